#include "session/control_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kx {

namespace {

void Watch(int epoll, int fd, std::uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, op, fd, &event) < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

}  // namespace

bool PeerAllowed(PeerRule rule, uid_t ownerUid, uid_t peerUid) {
    return rule == PeerRule::AnyLocalUser || peerUid == ownerUid || peerUid == 0;
}

ControlServer::ControlServer(OwnedFd listening, PeerRule rule, Answerer answer)
    : listening_(std::move(listening)),
      rule_(rule),
      answer_(std::move(answer)),
      owner_(::geteuid()),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (!epoll_.valid()) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    if (!timer_.valid()) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    Watch(epoll_.get(), listening_.get(), EPOLLIN, EPOLL_CTL_ADD);
    Watch(epoll_.get(), timer_.get(), EPOLLIN, EPOLL_CTL_ADD);
}

void ControlServer::OnReadable() {
    epoll_event events[32];
    const int ready = ::epoll_wait(epoll_.get(), events, 32, 0);
    if (ready < 0) return;  // EINTR: the next poll wakes us again
    for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listening_.get()) {
            Accept();
        } else if (fd == timer_.get()) {
            std::uint64_t expirations = 0;
            (void)::read(timer_.get(), &expirations, sizeof expirations);
        } else if (connections_.contains(fd)) {
            OnConnection(fd, events[i].events);
        }
    }
    ResumeAcceptingWhenDue();
    CloseExpired();
}

void ControlServer::Refuse(int fd, const std::string& why) {
    const std::string line = "error " + why + "\n";
    // A fresh socket's buffer takes one short line; should it not, the peer
    // sees the connection closed, which also says no.
    (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void ControlServer::Accept() {
    // Bounded by the backlog: each round takes one waiting connection.
    for (std::size_t taken = 0; taken < 64; ++taken) {
        OwnedFd fd(::accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN) PauseAccepting();  // EMFILE, ENFILE, ENOMEM: the peer waits
            return;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0) continue;
        if (!PeerAllowed(rule_, owner_, peer.uid)) {
            Refuse(fd.get(), "this watch answers only its own user and root");
            continue;
        }
        if (connections_.size() >= kMaxConnections) {
            Refuse(fd.get(), "busy: too many requests at once");
            continue;
        }
        const int raw = fd.get();
        try {
            Watch(epoll_.get(), raw, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
        } catch (const std::system_error&) {
            continue;
        }
        connections_.emplace(
            raw, Connection{std::move(fd), Clock::now() + kConnectionLimit, {}, {}, 0, false});
        ArmTimer();
    }
}

void ControlServer::PauseAccepting() {
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listening_.get(), nullptr) < 0) return;
    acceptingAgainAt_ = Clock::now() + kAcceptPause;
    ArmTimer();
}

void ControlServer::ResumeAcceptingWhenDue() {
    if (!acceptingAgainAt_ || Clock::now() < *acceptingAgainAt_) return;
    try {
        Watch(epoll_.get(), listening_.get(), EPOLLIN, EPOLL_CTL_ADD);
        acceptingAgainAt_.reset();
    } catch (const std::system_error&) {
        acceptingAgainAt_ = Clock::now() + kAcceptPause;  // tried again after another pause
    }
}

void ControlServer::OnConnection(int fd, std::uint32_t events) {
    Connection& c = connections_.at(fd);
    if (c.answering) {
        if ((events & (EPOLLERR | EPOLLHUP)) != 0) return Close(fd);
        return WriteReply(c);
    }
    char buffer[kMaxRequestBytes + 1];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return Close(fd);  // gone before asking, or failed
    c.request.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = c.request.find('\n');
    if (end == std::string::npos) {
        if (c.request.size() > kMaxRequestBytes) {
            Refuse(fd, "request too long");
            Close(fd);
        }
        return;
    }
    if (end > kMaxRequestBytes) {
        Refuse(fd, "request too long");
        return Close(fd);
    }
    try {
        c.reply = answer_(std::string_view(c.request).substr(0, end));
    } catch (const std::exception& error) {
        c.reply = std::string("error ") + error.what() + "\n";
    }
    c.answering = true;
    try {
        Watch(epoll_.get(), fd, EPOLLOUT, EPOLL_CTL_MOD);
    } catch (const std::system_error&) {
        return Close(fd);
    }
    WriteReply(c);
}

void ControlServer::WriteReply(Connection& c) {
    const int fd = c.fd.get();
    while (c.written < c.reply.size()) {
        const ssize_t n = ::send(fd, c.reply.data() + c.written, c.reply.size() - c.written,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;  // the rest once the peer has read
        if (n <= 0) return Close(fd);
        c.written += static_cast<std::size_t>(n);
    }
    Close(fd);
}

void ControlServer::Close(int fd) {
    // Closing the descriptor also takes it out of the epoll set.
    connections_.erase(fd);
    ArmTimer();
}

void ControlServer::CloseExpired() {
    const auto now = Clock::now();
    std::erase_if(connections_, [now](const auto& entry) { return entry.second.deadline <= now; });
    ArmTimer();
}

void ControlServer::ArmTimer() {
    itimerspec expiry{};
    std::optional<Clock::time_point> soonest = acceptingAgainAt_;
    for (const auto& [fd, c] : connections_)
        soonest = soonest ? std::min(*soonest, c.deadline) : c.deadline;
    if (soonest) {
        const auto left =
            std::max<Clock::duration>(*soonest - Clock::now(), std::chrono::milliseconds(1));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        expiry.it_value.tv_sec = ns / 1000000000;
        expiry.it_value.tv_nsec = ns % 1000000000;
    }
    // Should this fail, expired connections are still closed at the next
    // request; nothing here is worth ending the watch for.
    (void)::timerfd_settime(timer_.get(), 0, &expiry, nullptr);
}

}  // namespace kx
