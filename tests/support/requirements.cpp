#include "tests/support/requirements.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "net/owned_fd.h"
#include "tests/support/process.h"

namespace kx::test {

namespace {

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

Unmet Root(const std::string& what) {
    if (::geteuid() != 0) return what + " needs root";
    return std::nullopt;
}

Unmet Tools(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (!OnPath(name))
            return std::string("the program ") + name +
                   " is not installed (scripts/install-deps.sh installs it)";
    return std::nullopt;
}

Unmet NetworkNamespaces() {
    if (Unmet root = Root("creating network namespaces")) return root;
    if (Unmet tools = Tools({"ip", "nsenter"})) return tools;
    const RunResult probe = RunToEnd({"ip", "netns", "list"});
    if (probe.exitCode != 0) return "ip netns does not work here: " + probe.err;
    return std::nullopt;
}

Unmet RawSockets() {
    const OwnedFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!fd.valid())
        return std::string("raw sockets need root or cap_net_raw: ") + std::strerror(errno);
    return std::nullopt;
}

}  // namespace kx::test
