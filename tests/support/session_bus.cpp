#include "tests/support/session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kx::test {

namespace {

std::string TempFolder(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + " failed");
    return pattern;
}

}  // namespace

bool BusAnswers(const std::string& address) {
    return RunToEnd(
               {"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
               {}, Millis{2000})
               .exitCode == 0;
}

SessionBus::SessionBus() : dir_(TempFolder("kxbus")) {
    const std::string socket = dir_ + "/bus";
    address_ = "unix:path=" + socket;
    daemon_ =
        std::make_unique<Process>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                           "--nopidfile", "--address=" + address_},
                                  ProcessOptions{.logPath = dir_ + "/dbus-daemon.log"});
    if (!WaitUntil([&] { return !daemon_->Running() || BusAnswers(address_); }, Millis{10000}) ||
        !daemon_->Running())
        throw std::runtime_error("dbus-daemon did not answer on " + address_ + ": " +
                                 FileText(dir_ + "/dbus-daemon.log"));
}

SessionBus::~SessionBus() {
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

BadgeListener::BadgeListener(const SessionBus& bus)
    : logPath_(TempFolder("kxbadge") + "/monitor.log") {
    monitor_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-monitor", "--address", bus.Address(),
                                 "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
        ProcessOptions{.logPath = logPath_});
    // dbus-monitor announces itself with the NameAcquired signal it receives.
    if (!WaitUntil([&] { return FileText(logPath_).find("NameAcquired") != std::string::npos; },
                   Millis{10000}))
        throw std::runtime_error("dbus-monitor did not start: " + FileText(logPath_));
}

BadgeListener::~BadgeListener() {
    monitor_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(logPath_).parent_path(), ignored);
}

std::vector<BadgeUpdate> BadgeListener::Updates() const {
    return ParseBadgeUpdates(FileText(logPath_));
}

bool BadgeListener::WaitForLast(long long count, bool visible, Millis limit) const {
    return WaitUntil(
        [&] {
            const std::vector<BadgeUpdate> updates = Updates();
            return !updates.empty() && updates.back().count == count &&
                   updates.back().countVisible == visible;
        },
        limit);
}

std::vector<BadgeUpdate> ParseBadgeUpdates(const std::string& monitorText) {
    // Each message starts on a line of its own at the margin; its arguments
    // follow on indented lines.
    std::vector<std::string> messages;
    std::stringstream lines(monitorText);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0])))
            messages.emplace_back();
        if (!messages.empty()) messages.back() += line + "\n";
    }
    static const std::regex uri(R"re(\n\s*string "([^"]*)")re");
    static const std::regex count(R"re(string "count"\s*variant\s+int64 (-?\d+))re");
    static const std::regex visible(
        R"re(string "count-visible"\s*variant\s+boolean (true|false))re");
    std::vector<BadgeUpdate> updates;
    for (const std::string& message : messages) {
        if (message.rfind("signal", 0) != 0 ||
            message.find("interface=com.canonical.Unity.LauncherEntry; member=Update") ==
                std::string::npos)
            continue;
        BadgeUpdate update;
        std::smatch m;
        if (std::regex_search(message, m, uri)) update.appUri = m[1];
        if (std::regex_search(message, m, count)) update.count = std::stoll(m[1]);
        if (std::regex_search(message, m, visible)) update.countVisible = m[1] == "true";
        updates.push_back(update);
    }
    return updates;
}

}  // namespace kx::test
