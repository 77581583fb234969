// A real NetworkManager for one test, inside a test host (a network
// namespace) on a private system bus, managing one interface from a keyfile
// profile with a static address. It runs in a mount namespace of its own
// that hides everything of the machine it could touch: /run,
// /var/lib/NetworkManager and /etc/NetworkManager are empty tmpfs mounts,
// its configuration and profile live in a folder of the test's, and /sys is
// the namespace's own, read-only (without udev NetworkManager manages a
// device only then; otherwise it waits for udev for ever). No polkit, no DNS
// handling, no automatic profiles. It ends with the object; failures throw
// std::runtime_error with its log.
#pragma once

#include <memory>
#include <string>

#include "tests/support/private_system_bus.h"
#include "tests/support/process.h"

namespace kx::test {

class NetworkManagerDaemon {
public:
    // Starts it in `host` on `bus` and waits until `interfaceName` is
    // connected with the profile's `address` ("10.81.1.1/24").
    NetworkManagerDaemon(const PrivateSystemBus& bus, const std::string& host,
                         const std::string& interfaceName, const std::string& address);
    ~NetworkManagerDaemon();
    NetworkManagerDaemon(const NetworkManagerDaemon&) = delete;
    NetworkManagerDaemon& operator=(const NetworkManagerDaemon&) = delete;

    // The profile's keyfile, as the daemon reads it.
    const std::string& ProfilePath() const { return profilePath_; }
    // Its log (--debug writes it to standard error).
    std::string Log() const;
    // nmcli on its bus; the captured result.
    RunResult Nmcli(const std::vector<std::string>& args) const;
    // Stops the daemon (SIGTERM); the folder stays until the object goes.
    void Stop();

private:
    std::string busVariable_;
    std::string dir_;
    std::string profilePath_;
    std::unique_ptr<Process> daemon_;
};

}  // namespace kx::test
