#include "net/icmp_echo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/echo_status.h"
#include "net/icmp_packet.h"

namespace kx {

namespace {

// Packets read per wake-up or drain: a busy raw socket sees every echo reply
// of the host, and this keeps one pass short.
constexpr int kReadsPerPass = 256;

std::int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One entry of the socket's error queue: the quoted packet from its ICMP
// header on lands in the buffer, the extended error in the control data and
// the destination of the quoted request in the address.
struct QueuedError {
    msghdr msg{};
    iovec iov{};
    sockaddr_in quotedDestination{};
    alignas(cmsghdr) char control[512];

    // Bytes of the quoted packet; -1 with errno when none could be read.
    ssize_t Receive(int fd, std::vector<std::uint8_t>& buffer) {
        iov = {buffer.data(), buffer.size()};
        msg = {};
        quotedDestination = {};
        msg.msg_name = &quotedDestination;
        msg.msg_namelen = sizeof quotedDestination;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        return recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    }
};

// An error the queue held also stands as the socket's pending error, which
// would keep poll reporting; reading SO_ERROR clears it.
void ClearPendingError(int fd) {
    int pending = 0;
    socklen_t length = sizeof pending;
    (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
}

OwnedFd OpenIcmpSocket(IcmpSocketKind& kind) {
    // An ICMP datagram socket needs no privilege where ping_group_range admits
    // the group; a raw socket needs CAP_NET_RAW. Any failure of the first is
    // worth the second: EPERM/EACCES (not admitted) as much as an old kernel.
    // When both fail, errno is the raw socket's.
    OwnedFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
    kind = IcmpSocketKind::Datagram;
    if (fd.valid()) return fd;
    fd.reset(socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
    kind = IcmpSocketKind::Raw;
    return fd;
}

void FillRandom(std::uint8_t* out, std::size_t length) {
    const ssize_t got = getrandom(out, length, GRND_NONBLOCK);
    if (got == static_cast<ssize_t>(length)) return;
    // No entropy yet: the cookie only has to differ from other senders', so
    // the clock and the process id will do.
    std::uint64_t mix =
        static_cast<std::uint64_t>(MonotonicNs()) ^ (static_cast<std::uint64_t>(getpid()) << 40);
    for (std::size_t i = 0; i < length; ++i) {
        mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
        out[i] = static_cast<std::uint8_t>(mix >> 56);
    }
}

}  // namespace

TPing::TPing() : fd_(OpenIcmpSocket(kind_)) {
    if (!fd_.valid()) throw EchoServiceError("Unable to get ping handle", errno);

    // ICMP errors about our requests are read from the error queue, where they
    // come with the quoted request that lets us tell ours from others'.
    const int on = 1;
    const int tos = 0;
    if (setsockopt(fd_.get(), SOL_IP, IP_RECVERR, &on, sizeof on) != 0 ||
        setsockopt(fd_.get(), SOL_IP, IP_TOS, &tos, sizeof tos) != 0) {
        throw EchoServiceError("Unable to get ping handle");
    }
    if (kind_ == IcmpSocketKind::Raw) {
        // Let only echo replies reach the raw socket. Only a saving: a failure
        // changes nothing, since every reply is matched anyway.
        icmp_filter filter{};
        filter.data = ~(1U << ICMP_ECHOREPLY);
        (void)setsockopt(fd_.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }

    probe_.identifierChecked = kind_ == IcmpSocketKind::Raw;
    std::uint8_t seed[kEchoCookieSize + 4];
    FillRandom(seed, sizeof seed);
    std::memcpy(probe_.cookie.data(), seed, kEchoCookieSize);
    std::memcpy(&probe_.identifier, seed + kEchoCookieSize, 2);
    std::memcpy(&probe_.sequence, seed + kEchoCookieSize + 2, 2);
}

void TPing::SetAddress(const std::string& address) {
    if (address == address_) return;
    address_ = address;
    resolved_ = false;
}

std::string TPing::Address() const { return address_; }

std::string TPing::ErrorText() const { return EchoStatusText(status_); }

std::int32_t TPing::SendEcho() {
    status_ = EchoStatus::Success;
    if (!resolved_ && !Resolve()) {
        status_ = EchoStatus::BadDestination;
        return 0;
    }
    if (!ApplyIpSettings()) {
        status_ = EchoStatus::BadOption;
        return 0;
    }
    DrainStale();
    ++probe_.sequence;
    probe_.dataSize = Size;
    BuildEchoRequest(probe_, request_);
    const std::int64_t deadline = MonotonicNs() + static_cast<std::int64_t>(Timeout) * 1'000'000;
    if (!SendRequest()) return 0;
    return AwaitReply(deadline);
}

bool TPing::Resolve() {
    in_addr dotted{};
    if (inet_aton(address_.c_str(), &dotted) != 0) {
        probe_.target = dotted.s_addr;
        resolved_ = true;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address
    addrinfo* found = nullptr;
    if (getaddrinfo(address_.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;  // not remembered: the next echo looks it up again
    }
    probe_.target = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    resolved_ = true;
    return true;
}

bool TPing::ApplyIpSettings() {
    const int ttl = TTL;
    const int pmtu = (Flags & kDontFragment) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    return setsockopt(fd_.get(), SOL_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
           setsockopt(fd_.get(), SOL_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) == 0;
}

void TPing::DrainStale() {
    // Late replies and errors of earlier echoes must not answer this one.
    reply_.resize(kIpv4MaxHeaderSize + kIcmpHeaderSize +
                  std::max<std::size_t>(Size, kEchoCookieSize));
    for (int i = 0; i < kReadsPerPass; ++i) {
        const ssize_t n = recv(fd_.get(), reply_.data(), reply_.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    }
    QueuedError entry;
    for (int i = 0; i < kReadsPerPass; ++i) {
        if (entry.Receive(fd_.get(), reply_) < 0 && errno != EINTR) break;
    }
    ClearPendingError(fd_.get());
}

bool TPing::SendRequest() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = probe_.target;
    for (;;) {
        const ssize_t sent = sendto(fd_.get(), request_.data(), request_.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent == static_cast<ssize_t>(request_.size())) return true;
        if (sent < 0 && errno == EINTR) continue;
        status_ = sent < 0 ? EchoStatusForSendError(errno) : EchoStatus::GeneralFailure;
        return false;
    }
}

std::int32_t TPing::AwaitReply(std::int64_t deadlineNs) {
    for (;;) {
        const std::int64_t left = deadlineNs - MonotonicNs();
        if (left <= 0) {
            status_ = EchoStatus::RequestTimedOut;
            return 0;
        }
        pollfd watch{fd_.get(), POLLIN, 0};
        const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                            static_cast<long>(left % 1'000'000'000)};
        const int ready = ppoll(&watch, 1, &wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            status_ = EchoStatus::GeneralFailure;
            return 0;
        }
        if (ready == 0) continue;  // the deadline check above decides
        if (watch.revents & POLLNVAL) {
            status_ = EchoStatus::GeneralFailure;
            return 0;
        }
        if ((watch.revents & POLLERR) && ReadErrors()) return 0;
        if ((watch.revents & POLLIN) && ReadReplies()) {
            status_ = EchoStatus::Success;
            return 1;
        }
    }
}

bool TPing::ReadReplies() {
    for (int i = 0; i < kReadsPerPass; ++i) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd_.get(), reply_.data(), reply_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: all read. Anything else is a pending ICMP error handed
            // out once here; its details wait in the error queue.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            continue;
        }
        const std::span<const std::uint8_t> packet(reply_.data(), static_cast<std::size_t>(n));
        // A raw socket hands over the IP header too, with the sender in it.
        const bool ours = kind_ == IcmpSocketKind::Raw
                              ? IsReplyInPacketTo(probe_, packet)
                              : fromLength >= sizeof from && from.sin_family == AF_INET &&
                                    IsReplyTo(probe_, from.sin_addr.s_addr, packet);
        if (ours) return true;
    }
    return false;
}

bool TPing::ReadErrors() {
    bool answered = false;
    QueuedError entry;
    for (int i = 0; i < kReadsPerPass; ++i) {
        const ssize_t n = entry.Receive(fd_.get(), reply_);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // EAGAIN: queue empty
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&entry.msg); c != nullptr && !answered;
             c = CMSG_NXTHDR(&entry.msg, c)) {
            if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err error{};
            std::memcpy(&error, CMSG_DATA(c), sizeof error);
            if (error.ee_origin == SO_EE_ORIGIN_ICMP) {
                // The payload is our request as the sender of the error quoted it.
                const std::span<const std::uint8_t> quoted(reply_.data(),
                                                           static_cast<std::size_t>(n));
                if (entry.msg.msg_namelen < sizeof entry.quotedDestination ||
                    !QuotesRequestOf(probe_, entry.quotedDestination.sin_addr.s_addr, quoted))
                    continue;
                if (!IsEchoFailure(error.ee_type)) continue;
                status_ = EchoStatusForIcmpError(error.ee_type, error.ee_code);
                answered = true;
            } else if (error.ee_origin == SO_EE_ORIGIN_LOCAL) {
                // Raised by our own stack for the request just sent (stale
                // ones were drained); it quotes nothing to match.
                status_ = EchoStatusForSendError(static_cast<int>(error.ee_errno));
                answered = true;
            }
        }
        if (answered) break;
    }
    ClearPendingError(fd_.get());
    return answered;
}

}  // namespace kx
