#include "tests/support/private_system_bus.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "tests/support/session_bus.h"

namespace kx::test {

namespace {

// Where Debian's dbus keeps the system bus configuration.
constexpr const char* kSystemConfigFolder = "/usr/share/dbus-1";

std::string RemoveAll(const std::string& text, const char* pattern) {
    return std::regex_replace(text, std::regex(pattern), "");
}

// An include's folder or file, absolute: dbus-daemon reads a relative one
// against the configuration file's own folder, which for the copy is not the
// original's.
std::string AbsoluteIncludes(const std::string& text, const std::string& folder) {
    static const std::regex include(
        R"re((<include(?:dir)?\b[^>]*>)\s*([^<\s/][^<]*?)\s*(</include(?:dir)?>))re");
    return std::regex_replace(text, include, "$1" + folder + "/$2$3");
}

}  // namespace

std::string PrivateSystemBusConfig(const std::string& original, const std::string& originalFolder,
                                   const std::string& listenAddress) {
    // Comments first: they quote elements in passing.
    std::string text = RemoveAll(original, R"re(<!--[\s\S]*?-->)re");
    // Run in the foreground as the test's user, on no socket but ours, and
    // start nothing on demand (an activated service would be the host's).
    text = RemoveAll(text, R"re(<user>[^<]*</user>)re");
    text = RemoveAll(text, R"re(<fork\s*/>)re");
    text = RemoveAll(text, R"re(<pidfile>[^<]*</pidfile>)re");
    text = RemoveAll(text, R"re(<syslog\s*/>)re");
    text = RemoveAll(text, R"re(<listen>[^<]*</listen>)re");
    text = RemoveAll(text, R"re(<standard_system_servicedirs\s*/>)re");
    text = RemoveAll(text, R"re(<servicedir>[^<]*</servicedir>)re");
    text = RemoveAll(text, R"re(<servicehelper>[^<]*</servicehelper>)re");
    text = AbsoluteIncludes(text, originalFolder);
    const std::string::size_type open = text.find("<busconfig>");
    if (open == std::string::npos)
        throw std::runtime_error("the system bus configuration has no <busconfig>");
    text.insert(open + std::string("<busconfig>").size(),
                "\n  <listen>" + listenAddress + "</listen>\n");
    return text;
}

PrivateSystemBus::PrivateSystemBus() {
    std::string pattern = "/tmp/kxsysbus.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + " failed");
    dir_ = pattern;
    // A daemon that drops to another user (NetworkManager does not, but
    // clients may run as one) must still reach the socket.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    address_ = "unix:path=" + dir_ + "/system_bus_socket";

    const std::string originalPath = std::string(kSystemConfigFolder) + "/system.conf";
    const std::string original = FileText(originalPath);
    if (original.empty()) throw std::runtime_error("cannot read " + originalPath);
    const std::string configPath = dir_ + "/system.conf";
    {
        std::ofstream config(configPath);
        config << PrivateSystemBusConfig(original, kSystemConfigFolder, address_);
        if (!config.flush()) throw std::runtime_error("cannot write " + configPath);
    }
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + configPath, "--nofork",
                                 "--nopidfile", "--nosyslog"},
        ProcessOptions{.logPath = dir_ + "/dbus-daemon.log"});
    if (!WaitUntil([&] { return !daemon_->Running() || BusAnswers(address_); }, Millis{10000}) ||
        !daemon_->Running()) {
        const std::string log = Log();
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error("the private system bus did not answer on " + address_ + ": " +
                                 log);
    }
}

PrivateSystemBus::~PrivateSystemBus() {
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string PrivateSystemBus::Log() const { return FileText(dir_ + "/dbus-daemon.log"); }

}  // namespace kx::test
