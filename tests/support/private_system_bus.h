// A private D-Bus system bus for one test: dbus-daemon with a copy of this
// machine's system bus configuration (its policies, so that NetworkManager,
// firewalld and their clients are held to the same rules as on the real
// bus) listening on a socket in a folder of the test's own. Nothing is
// activated on it: a daemon the test needs is started by the test. Daemons
// and clients find it through DBUS_SYSTEM_BUS_ADDRESS (SystemBusVariable()).
// It ends with the object; failures throw std::runtime_error.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace kx::test {

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // The value of DBUS_SYSTEM_BUS_ADDRESS for daemons and clients of this bus.
    const std::string& Address() const { return address_; }
    // "DBUS_SYSTEM_BUS_ADDRESS=<address>", for a child's environment.
    std::string SystemBusVariable() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address_; }
    // The folder the bus lives in (its socket, configuration and log).
    const std::string& Folder() const { return dir_; }
    // What dbus-daemon wrote so far.
    std::string Log() const;

private:
    std::string dir_;
    std::string address_;
    std::unique_ptr<Process> daemon_;
};

// The system bus configuration `original` (the text of system.conf, found in
// folder `originalFolder`) made into a private one: it listens on
// `listenAddress`, stays in the foreground as the user that starts it, writes
// no pid file, activates no service, and still includes the policies, its
// relative includes made absolute.
std::string PrivateSystemBusConfig(const std::string& original, const std::string& originalFolder,
                                   const std::string& listenAddress);

}  // namespace kx::test
