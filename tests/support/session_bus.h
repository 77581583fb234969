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
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The value of DBUS_SESSION_BUS_ADDRESS for clients of this bus.
    const std::string& Address() const { return address_; }

private:
    std::string dir_;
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

// Whether the bus at this D-Bus address answers a call within 2 s.
bool BusAnswers(const std::string& address);

// Reads the badge signals out of dbus-monitor's text.
std::vector<BadgeUpdate> ParseBadgeUpdates(const std::string& monitorText);

}  // namespace kx::test
