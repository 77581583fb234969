// A real desktop notification server for one test: dunst on a test's X
// display and private session bus, with dbus-monitor noting every Notify
// call it gets and the id it answers. Each ends with its object; failures
// throw std::runtime_error.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/session_bus.h"
#include "tests/support/x_display.h"

namespace kx::test {

struct NotifyCall {
    std::string appName;
    unsigned replacesId = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::map<std::string, std::string> hints;  // each value as dbus-monitor writes it
    std::optional<unsigned> answeredId;        // the server's reply
};

// Every Notify call on a bus and the id it was answered with, through
// dbus-monitor: listening when the constructor returns.
class NotifyMonitor {
public:
    NotifyMonitor(const SessionBus& bus, const std::string& logPath);
    ~NotifyMonitor();
    NotifyMonitor(const NotifyMonitor&) = delete;
    NotifyMonitor& operator=(const NotifyMonitor&) = delete;

    // Every Notify call seen so far, in order.
    std::vector<NotifyCall> Calls() const;

private:
    std::string logPath_;
    std::unique_ptr<Process> monitor_;
};

class NotificationServer {
public:
    NotificationServer(const XDisplay& x, const SessionBus& bus);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    std::vector<NotifyCall> Calls() const { return monitor_.Calls(); }
    // How many notifications the server shows now (dunstctl).
    int Displayed() const;

private:
    const XDisplay& x_;
    const SessionBus& bus_;
    NotifyMonitor monitor_;
    std::unique_ptr<Process> server_;
};

// Reads the Notify calls and their replies out of dbus-monitor's text.
std::vector<NotifyCall> ParseNotifyCalls(const std::string& monitorText);

}  // namespace kx::test
