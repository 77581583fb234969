#include "tests/support/notification_server.h"

#include <regex>
#include <sstream>
#include <stdexcept>

namespace kx::test {

namespace {

// The quoted text of a `string "..."` line, as dbus-monitor writes it.
std::string Quoted(const std::string& line) {
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    if (open == std::string::npos || close <= open) return {};
    return line.substr(open + 1, close - open - 1);
}

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// The value of a `uint32 N` line.
unsigned Unsigned(const std::string& line) {
    return static_cast<unsigned>(std::stoul(Trimmed(line).substr(7)));
}

}  // namespace

std::vector<NotifyCall> ParseNotifyCalls(const std::string& monitorText) {
    // Split into messages: a header line, then its indented arguments.
    std::vector<std::pair<std::string, std::vector<std::string>>> messages;
    std::stringstream lines(monitorText);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ')
            messages.push_back({line, {}});
        else if (!messages.empty())
            messages.back().second.push_back(line);
    }
    static const std::regex serial(R"( sender=(\S+) .* serial=(\d+) )");
    static const std::regex reply(R"( destination=(\S+) serial=\d+ reply_serial=(\d+))");
    std::vector<NotifyCall> calls;
    std::map<std::string, std::size_t> bySenderSerial;  // "sender serial" -> index in calls
    for (const auto& [header, args] : messages) {
        std::smatch m;
        if (header.rfind("method call", 0) == 0 &&
            header.find("member=Notify") != std::string::npos &&
            std::regex_search(header, m, serial) && args.size() >= 8) {
            NotifyCall call;
            call.appName = Quoted(args[0]);
            call.replacesId = Unsigned(args[1]);
            call.icon = Quoted(args[2]);
            call.summary = Quoted(args[3]);
            call.body = Quoted(args[4]);
            for (std::size_t i = 0; i + 2 < args.size(); ++i) {
                if (Trimmed(args[i]) != "dict entry(") continue;
                const std::string value = Trimmed(args[i + 2]);
                call.hints[Quoted(args[i + 1])] = Trimmed(value.substr(value.find(' ')));
            }
            bySenderSerial[m[1].str() + " " + m[2].str()] = calls.size();
            calls.push_back(call);
        } else if (header.rfind("method return", 0) == 0 && std::regex_search(header, m, reply) &&
                   args.size() == 1 && Trimmed(args[0]).rfind("uint32 ", 0) == 0) {
            const auto it = bySenderSerial.find(m[1].str() + " " + m[2].str());
            if (it != bySenderSerial.end()) calls[it->second].answeredId = Unsigned(args[0]);
        }
    }
    return calls;
}

NotifyMonitor::NotifyMonitor(const SessionBus& bus, const std::string& logPath)
    : logPath_(logPath) {
    monitor_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-monitor", "--address", bus.Address(),
                                 "type='method_call',interface='org.freedesktop.Notifications'",
                                 "type='method_return'"},
        ProcessOptions{.logPath = logPath_});
    if (!WaitUntil([&] { return FileText(logPath_).find("NameAcquired") != std::string::npos; },
                   Millis{10000}))
        throw std::runtime_error("dbus-monitor did not start: " + FileText(logPath_));
}

NotifyMonitor::~NotifyMonitor() = default;

std::vector<NotifyCall> NotifyMonitor::Calls() const {
    return ParseNotifyCalls(FileText(logPath_));
}

NotificationServer::NotificationServer(const XDisplay& x, const SessionBus& bus)
    : x_(x), bus_(bus), monitor_(bus, x.TempDir() + "/notifications.log") {
    // An empty configuration: dunst's defaults, nothing of the user's.
    const std::string config = x.TempDir() + "/dunstrc";
    RunOrThrow({"touch", config});
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"dunst", "-config", config},
        ProcessOptions{.env = {"DISPLAY=" + x.Name(), "DBUS_SESSION_BUS_ADDRESS=" + bus.Address()},
                       .logPath = x.TempDir() + "/dunst.log"});
    if (!WaitUntil([&] { return !server_->Running() || Displayed() >= 0; }, Millis{10000}) ||
        !server_->Running())
        throw std::runtime_error("dunst did not answer: " + FileText(x.TempDir() + "/dunst.log"));
}

NotificationServer::~NotificationServer() { server_.reset(); }

int NotificationServer::Displayed() const {
    const RunResult r =
        RunToEnd({"dunstctl", "count", "displayed"},
                 {.env = {"DISPLAY=" + x_.Name(), "DBUS_SESSION_BUS_ADDRESS=" + bus_.Address()}},
                 Millis{3000});
    if (r.exitCode != 0) return -1;
    try {
        return std::stoi(r.out);
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace kx::test
