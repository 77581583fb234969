#include "watch/list_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "net/owned_fd.h"
#include "session/list_request.h"

namespace kx::watch {

namespace {

using Clock = std::chrono::steady_clock;

// The bound on an answer: ten devices take some 2 KB.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

ListAnswer Refused(std::string problem) {
    return ListAnswer{ListAnswer::Status::Refused, {}, std::move(problem)};
}

// Waits until `fd` is ready for `events` or the deadline; false at the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

ListAnswer AskForList(const std::string& path, bool json, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Refused(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        const int error = errno;
        // No file, or a file no watch listens on any more.
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) return {};
        if (error == EAGAIN) return Refused(path + ": the watch is busy");
        return Refused(path + ": " + std::strerror(error));
    }
    const std::string request = ListRequest(json) + "\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n =
            ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && WaitFor(fd.get(), POLLOUT, deadline)) continue;
        break;  // refused before it was asked: its answer may still say why
    }
    std::string reply;
    for (;;) {
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
            if (reply.size() > kMaxAnswerBytes) return Refused(path + ": the answer is too long");
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && WaitFor(fd.get(), POLLIN, deadline)) continue;
        if (errno == EAGAIN) return Refused(path + ": the watch did not answer in time");
        if (reply.empty()) return Refused(path + ": " + std::strerror(errno));
        break;
    }
    const std::size_t end = reply.find('\n');
    if (end == std::string::npos) return Refused(path + ": the answer was cut short");
    const std::string status = reply.substr(0, end);
    if (status == "ok") return ListAnswer{ListAnswer::Status::Answered, reply.substr(end + 1), {}};
    if (status.starts_with("error ")) return Refused(path + ": " + status.substr(6));
    return Refused(path + ": not the answer of a kxnet-finder-watch");
}

}  // namespace kx::watch
