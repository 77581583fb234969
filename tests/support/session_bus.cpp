#include "tests/support/session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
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

// A session bus's configuration that listens at `listen`; on loopback by
// TCP no credentials come with a connection: anonymous clients are let in.
std::string TcpBusConfig(const std::string& listen) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>" +
           listen +
           "</listen><auth>ANONYMOUS</auth><allow_anonymous/>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

}  // namespace

bool BusAnswers(const std::string& address, const std::string& netns) {
    return RunToEnd(
               {"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
               {.netns = netns}, Millis{2000})
               .exitCode == 0;
}

SessionBus::SessionBus(Transport transport, const std::string& netns)
    : dir_(TempFolder("kxbus")), netns_(netns) {
    const std::string log = dir_ + "/dbus-daemon.log";
    std::vector<std::string> argv{"dbus-daemon", "--nofork", "--nopidfile"};
    if (transport == Transport::UnixSocket) {
        address_ = "unix:path=" + dir_ + "/bus";
        argv.insert(argv.end(), {"--session", "--address=" + address_});
    } else if (transport == Transport::UnixSocketNoActivation) {
        // A configuration of its own names no folder of service files.
        address_ = "unix:path=" + dir_ + "/bus";
        const std::string config = dir_ + "/bus.conf";
        std::ofstream(config) << TcpBusConfig(address_);
        argv.push_back("--config-file=" + config);
    } else {
        const std::string config = dir_ + "/bus.conf";
        std::ofstream(config) << TcpBusConfig(
            std::string(transport == Transport::Tcp ? "tcp" : "nonce-tcp") +
            ":host=127.0.0.1,port=0,family=ipv4");
        argv.insert(argv.end(), {"--config-file=" + config, "--print-address=1"});
    }
    daemon_ = std::make_unique<Process>(argv, ProcessOptions{.netns = netns, .logPath = log});
    if (address_.empty()) {
        // The port is the daemon's choice: its first line says it.
        WaitUntil(
            [&] { return !daemon_->Running() || FileText(log).find('\n') != std::string::npos; },
            Millis{10000});
        const std::string printed = FileText(log);
        address_ = printed.substr(0, printed.find('\n'));
    }
    if (!WaitUntil([&] { return !daemon_->Running() || BusAnswers(address_, netns_); },
                   Millis{10000}) ||
        !daemon_->Running())
        throw std::runtime_error("dbus-daemon did not answer on " + address_ + ": " +
                                 FileText(log));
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
        ProcessOptions{.netns = bus.Netns(), .logPath = logPath_});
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
