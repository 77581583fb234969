#include "session/control_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kx {

namespace {

// A variable's value; none when unset or empty. $RUNTIME_DIRECTORY lists
// every RuntimeDirectory= of the unit, separated by colons: the first is ours.
std::optional<std::string> Directory(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string directory(value);
    directory = directory.substr(0, directory.find(':'));
    if (directory.empty()) return std::nullopt;
    return directory;
}

std::string Why(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

std::optional<ControlPlace> OwnControlPlace() {
    if (auto service = Directory("RUNTIME_DIRECTORY"))
        return ControlPlace{*service, PeerRule::AnyLocalUser};
    return UserControlPlace();
}

std::optional<ControlPlace> UserControlPlace() {
    if (auto user = Directory("XDG_RUNTIME_DIR"))
        return ControlPlace{*user, PeerRule::OwnerAndRoot};
    return std::nullopt;
}

std::vector<std::string> ControlSocketsToAsk() {
    std::vector<std::string> paths;
    const auto add = [&paths](const std::string& directory) {
        const std::string path = directory + "/" + kControlSocketName;
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    };
    if (auto service = Directory("RUNTIME_DIRECTORY")) add(*service);
    if (auto user = Directory("XDG_RUNTIME_DIR")) add(*user);
    add(kServiceRuntimeDirectory);
    return paths;
}

ControlListener::~ControlListener() {
    // Only while the lock is held is the file ours to remove.
    if (lock_.valid() && !path_.empty()) (void)::unlink(path_.c_str());
}

ControlTaking TakeControlPlace(const ControlPlace& place) {
    ControlTaking taking;
    const std::string path = place.SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        taking.problem = path + ": the path is longer than a local socket's " +
                         std::to_string(sizeof address.sun_path - 1) + " bytes";
        return taking;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const std::string lockPath = place.directory + "/" + kControlLockName;
    OwnedFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
        taking.problem = Why(lockPath, errno);
        return taking;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) < 0) {
        taking.problem =
            errno == EWOULDBLOCK
                ? "another finder (a kxnet-finder-watch or a KXNet_sniffer window) answers at " +
                      path
                : Why(lockPath, errno);
        return taking;
    }
    // The lock is ours, so a socket file here is a dead watch's.
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
        taking.problem = Why(path, errno);
        return taking;
    }
    OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        taking.problem = Why("socket", errno);
        return taking;
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        taking.problem = Why(path, errno);
        return taking;
    }
    // Connecting needs write permission on the file. Set before listen, so
    // that nobody is let in under the umask's mode in between.
    const mode_t mode = place.rule == PeerRule::AnyLocalUser ? 0666 : 0600;
    if (::chmod(path.c_str(), mode) < 0 || ::listen(socket.get(), 16) < 0) {
        taking.problem = Why(path, errno);
        (void)::unlink(path.c_str());
        return taking;
    }
    ControlListener listener;
    listener.path_ = path;
    listener.lock_ = std::move(lock);
    listener.socket_ = std::move(socket);
    taking.listener.emplace(std::move(listener));
    return taking;
}

}  // namespace kx
