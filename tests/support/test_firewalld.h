// A real firewalld for one test, inside a test network's namespace and a
// mount namespace of its own: tmpfs over /run and /var/log, its system
// configuration in a folder of the test's (a copy of this machine's
// firewalld.conf and the service files the test gives), the stock default
// configuration, on a private system bus. It touches nothing of the host's
// firewall, bus or files, and ends with the object (SIGTERM). Failures throw
// std::runtime_error with firewalld's log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/private_system_bus.h"
#include "tests/support/process.h"

namespace kx::test {

class TestFirewalld {
public:
    // Starts it in network namespace `netns` with the service files
    // `services` in its system configuration, and waits until it runs.
    TestFirewalld(const PrivateSystemBus& bus, const std::string& netns,
                  const std::vector<std::string>& services);
    ~TestFirewalld();
    TestFirewalld(const TestFirewalld&) = delete;
    TestFirewalld& operator=(const TestFirewalld&) = delete;

    // firewall-cmd with these arguments, on the test's bus.
    RunResult Command(const std::vector<std::string>& arguments) const;
    std::string Log() const;

private:
    const PrivateSystemBus& bus_;
    std::string dir_;
    std::unique_ptr<Process> daemon_;
};

}  // namespace kx::test
