// A private D-Bus session bus for one test (dbus-daemon --session on a socket
// in a folder of its own) and a listener on it that notes every launcher-entry
// badge signal (com.canonical.Unity.LauncherEntry.Update), through
// dbus-monitor. Both end with their objects; failures throw
// std::runtime_error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kx::test {

class SessionBus {
public:
    // Where the bus listens: a socket in its folder, or on loopback by TCP
    // (plain, or with a nonce file), where it takes anonymous clients.
    // UnixSocketNoActivation: a socket, and no service is started for a name
    // (a test starts every daemon on it itself).
    enum class Transport { UnixSocket, Tcp, NonceTcp, UnixSocketNoActivation };

    // `netns`: the network namespace the daemon (and its TCP port) is in,
    // where its clients must be too; empty: this process's.
    explicit SessionBus(Transport transport = Transport::UnixSocket, const std::string& netns = {});
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The value of DBUS_SESSION_BUS_ADDRESS for clients of this bus.
    const std::string& Address() const { return address_; }
    const std::string& Netns() const { return netns_; }

private:
    std::string dir_;
    std::string netns_;
    std::string address_;
    std::unique_ptr<Process> daemon_;
};

struct BadgeUpdate {
    std::string appUri;
    std::optional<long long> count;
    std::optional<bool> countVisible;
};

class BadgeListener {
public:
    explicit BadgeListener(const SessionBus& bus);  // listening when it returns
    ~BadgeListener();
    BadgeListener(const BadgeListener&) = delete;
    BadgeListener& operator=(const BadgeListener&) = delete;

    // Every badge signal seen so far, in order.
    std::vector<BadgeUpdate> Updates() const;
    // Waits until the last signal seen is `count` with `visible`.
    bool WaitForLast(long long count, bool visible, Millis limit) const;

private:
    std::string logPath_;
    std::unique_ptr<Process> monitor_;
};

// Whether the bus at this D-Bus address answers a call within 2 s, asked
// from the network namespace `netns` (empty: this process's).
bool BusAnswers(const std::string& address, const std::string& netns = {});

// Reads the badge signals out of dbus-monitor's text.
std::vector<BadgeUpdate> ParseBadgeUpdates(const std::string& monitorText);

}  // namespace kx::test
