#include "tests/support/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "net/owned_fd.h"
#include "tests/support/test_network.h"

namespace kx::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what, int error) {
    throw std::runtime_error("HTTP GET: " + what + ": " + std::strerror(error));
}

int MillisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline; false when it passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, MillisLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) Fail("poll", errno);
    }
}

}  // namespace

HttpResponse HttpGet(const HttpTarget& target, const std::string& path,
                     const std::vector<std::string>& extraHeaders, Millis limit) {
    const auto deadline = Clock::now() + limit;
    OwnedFd fd;
    const auto open = [&fd] {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    };
    if (target.netns.empty())
        open();
    else
        RunInside(target.netns, open);
    if (!fd.valid()) Fail("socket", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target.port);
    if (::inet_pton(AF_INET, target.address.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("HTTP GET: not an IPv4 address: " + target.address);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        if (errno != EINPROGRESS) Fail("connect to " + target.address, errno);
        if (!WaitFor(fd.get(), POLLOUT, deadline))
            throw std::runtime_error("HTTP GET: no connection");
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) Fail("connect to " + target.address, error);
    }
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + target.address + "\r\n";
    for (const std::string& header : extraHeaders)
        request += header + "\r\n";
    request += "\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN) {
            if (!WaitFor(fd.get(), POLLOUT, deadline)) throw std::runtime_error("HTTP GET: send");
        } else if (errno != EINTR) {
            Fail("send", errno);
        }
    }
    std::string answer;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN) {
            if (!WaitFor(fd.get(), POLLIN, deadline))
                throw std::runtime_error("HTTP GET: no whole answer within the limit");
        } else if (errno != EINTR) {
            Fail("recv", errno);
        }
    }
    HttpResponse response;
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return response;
    response.headers = answer.substr(0, end);
    response.body = answer.substr(end + 4);
    if (std::sscanf(response.headers.c_str(), "HTTP/%*d.%*d %d", &response.status) != 1)
        response.status = 0;
    return response;
}

std::string UrlEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace kx::test
