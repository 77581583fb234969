#include "tests/support/test_firewalld.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace kx::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStockConfig = "/usr/lib/firewalld";
constexpr const char* kHostSettings = "/etc/firewalld/firewalld.conf";

// Run by sh in the new mount namespace: what firewalld writes outside its
// configuration lands on tmpfs, then it replaces the shell, so that the
// SIGTERM of the test's end reaches it.
constexpr const char* kStart =
    "set -e; mount --make-rprivate /; mount -t tmpfs tmpfs /run; mkdir -p /run/firewalld; "
    "mount -t tmpfs tmpfs /var/log; "
    "if [ -d /var/lib/firewalld ]; then mount -t tmpfs tmpfs /var/lib/firewalld; fi; "
    "exec firewalld --nofork --nopid --system-config \"$1\" --default-config \"$2\" "
    "--log-target console";

}  // namespace

TestFirewalld::TestFirewalld(const PrivateSystemBus& bus, const std::string& netns,
                             const std::vector<std::string>& services)
    : bus_(bus) {
    std::string pattern = "/tmp/kxfirewalld.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + " failed");
    dir_ = pattern;
    const std::string config = dir_ + "/config";
    fs::create_directories(config + "/services");
    fs::copy_file(kHostSettings, config + "/firewalld.conf");
    for (const std::string& service : services)
        fs::copy_file(service, config + "/services/" + fs::path(service).filename().string());

    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"unshare", "--mount", "sh", "-c", kStart, "firewalld", config,
                                 kStockConfig},
        ProcessOptions{
            .env = {bus.SystemBusVariable()}, .netns = netns, .logPath = dir_ + "/firewalld.log"});
    const bool running = WaitUntil(
        [&] { return !daemon_->Running() || Command({"--state"}).out.starts_with("running"); },
        Millis{60000});
    if (!running || !daemon_->Running()) {
        const std::string log = Log();
        daemon_.reset();
        fs::remove_all(dir_);
        throw std::runtime_error("firewalld did not start in " + netns + ": " + log);
    }
}

TestFirewalld::~TestFirewalld() {
    daemon_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

RunResult TestFirewalld::Command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"firewall-cmd"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunToEnd(argv, {.env = {bus_.SystemBusVariable()}}, Millis{20000});
}

std::string TestFirewalld::Log() const { return FileText(dir_ + "/firewalld.log"); }

}  // namespace kx::test
