#include "tests/support/network_manager_daemon.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kx::test {

namespace {

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream file(path);
        file << text;
        if (!file.flush()) throw std::runtime_error("cannot write " + path);
    }
    // NetworkManager ignores a keyfile that others may read.
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

}  // namespace

NetworkManagerDaemon::NetworkManagerDaemon(const PrivateSystemBus& bus, const std::string& host,
                                           const std::string& interfaceName,
                                           const std::string& address)
    : busVariable_(bus.SystemBusVariable()) {
    std::string pattern = "/tmp/kxnm.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + " failed");
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/profiles");
    const std::string config = dir_ + "/NetworkManager.conf";
    WriteFile(config,
              "[main]\n"
              "plugins=keyfile\n"
              "no-auto-default=*\n"
              "dns=none\n"
              "rc-manager=unmanaged\n"
              "hostname-mode=none\n"
              "auth-polkit=false\n"
              "[keyfile]\n"
              "path=" +
                  dir_ + "/profiles\n",
              0644);
    profilePath_ = dir_ + "/profiles/finder.nmconnection";
    WriteFile(profilePath_,
              "[connection]\n"
              "id=finder\n"
              "uuid=3f2a1c6e-8b7d-4e5f-9a0b-1c2d3e4f5a6b\n"
              "type=ethernet\n"
              "interface-name=" +
                  interfaceName +
                  "\n"
                  "[ipv4]\n"
                  "method=manual\n"
                  "address1=" +
                  address +
                  "\n"
                  "[ipv6]\n"
                  "method=disabled\n",
              0600);
    // The mounts are made in the mount namespace unshare gives it (private
    // propagation), so nothing of them reaches the machine.
    const std::string script =
        "set -e\n"
        "mount -t sysfs -o ro sysfs /sys\n"
        "mount -t tmpfs tmpfs /run\n"
        "mount -t tmpfs tmpfs /var/lib/NetworkManager\n"
        "mount -t tmpfs tmpfs /etc/NetworkManager\n"
        "exec NetworkManager --no-daemon --debug --config=\"$1\"\n";
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 script, "sh", config},
        ProcessOptions{.env = {busVariable_}, .netns = host, .logPath = dir_ + "/nm.log"});
    const bool connected = WaitUntil(
        [&] {
            if (!daemon_->Running()) return true;
            const RunResult r = Nmcli({"-t", "-f", "DEVICE,STATE", "device"});
            return r.out.find(interfaceName + ":connected\n") != std::string::npos;
        },
        Millis{30000});
    if (!connected || !daemon_->Running()) {
        const std::string log = Log();
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error("NetworkManager did not connect " + interfaceName + ": " +
                                 log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
    }
}

NetworkManagerDaemon::~NetworkManagerDaemon() {
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string NetworkManagerDaemon::Log() const { return FileText(dir_ + "/nm.log"); }

RunResult NetworkManagerDaemon::Nmcli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"nmcli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, {.env = {busVariable_}}, Millis{10000});
}

void NetworkManagerDaemon::Stop() {
    if (daemon_) daemon_->Stop(Millis{10000});
}

}  // namespace kx::test
