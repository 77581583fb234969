// A real desktop notification server for one test: dunst on a test's X
// display and private session bus, with dbus-monitor noting every Notify
// call it gets and the id it answers. Ends with the object; failures throw
// std::runtime_error.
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

class NotificationServer {
public:
    NotificationServer(const XDisplay& x, const SessionBus& bus);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // Every Notify call seen so far, in order.
    std::vector<NotifyCall> Calls() const;
    // How many notifications the server shows now (dunstctl).
    int Displayed() const;

private:
    const XDisplay& x_;
    const SessionBus& bus_;
    std::string logPath_;
    std::unique_ptr<Process> monitor_;
    std::unique_ptr<Process> server_;
};

// Reads the Notify calls and their replies out of dbus-monitor's text.
std::vector<NotifyCall> ParseNotifyCalls(const std::string& monitorText);

}  // namespace kx::test
