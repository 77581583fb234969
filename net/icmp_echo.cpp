#include "icmp_echo.h"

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

#include "echo_status.h"

namespace kx {

namespace {

constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::size_t kMaxIpHeaderSize = 60;
constexpr std::size_t kCookieSize = 8;  // bytes of TPing::cookie_
// Packets read per wake-up or drain: a busy raw socket sees every echo reply
// of the host, and this keeps one pass short.
constexpr int kReadsPerPass = 256;

std::int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint16_t ReadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void WriteU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += ReadU16(data + i);
    if (length % 2) sum += static_cast<std::uint32_t>(data[length - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// One entry of the socket's error queue: the quoted packet lands in the
// buffer, the extended error in the control data.
struct QueuedError {
    msghdr msg{};
    iovec iov{};
    alignas(cmsghdr) char control[512];

    // Bytes of the quoted packet; -1 with errno when none could be read.
    ssize_t Receive(int fd, std::vector<std::uint8_t>& buffer) {
        iov = {buffer.data(), buffer.size()};
        msg = {};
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

int OpenIcmpSocket(IcmpSocketKind& kind) {
    // An ICMP datagram socket needs no privilege where ping_group_range admits
    // the group; a raw socket needs CAP_NET_RAW. Any failure of the first is
    // worth the second: EPERM/EACCES (not admitted) as much as an old kernel.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    kind = IcmpSocketKind::Datagram;
    if (fd >= 0) return fd;
    fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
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

TPing::TPing() {
    fd_ = OpenIcmpSocket(kind_);
    if (fd_ < 0) throw EchoServiceError("Unable to get ping handle");

    // ICMP errors about our requests are read from the error queue, where they
    // come with the quoted request that lets us tell ours from others'.
    const int on = 1;
    const int tos = 0;
    if (setsockopt(fd_, SOL_IP, IP_RECVERR, &on, sizeof on) != 0 ||
        setsockopt(fd_, SOL_IP, IP_TOS, &tos, sizeof tos) != 0) {
        close(fd_);
        fd_ = -1;
        throw EchoServiceError("Unable to get ping handle");
    }
    if (kind_ == IcmpSocketKind::Raw) {
        // Let only echo replies reach the raw socket. Only a saving: a failure
        // changes nothing, since every reply is matched anyway.
        icmp_filter filter{};
        filter.data = ~(1U << ICMP_ECHOREPLY);
        (void)setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }

    std::uint8_t seed[sizeof cookie_ + 4];
    FillRandom(seed, sizeof seed);
    std::memcpy(cookie_, seed, sizeof cookie_);
    identifier_ = ReadU16(seed + sizeof cookie_);
    sequence_ = ReadU16(seed + sizeof cookie_ + 2);
}

TPing::~TPing() {
    if (fd_ >= 0) close(fd_);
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
    ++sequence_;
    BuildRequest();
    const std::int64_t deadline = MonotonicNs() + static_cast<std::int64_t>(Timeout) * 1'000'000;
    if (!SendRequest()) return 0;
    return AwaitReply(deadline);
}

bool TPing::Resolve() {
    in_addr dotted{};
    if (inet_aton(address_.c_str(), &dotted) != 0) {
        target_ = dotted.s_addr;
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
    target_ = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    resolved_ = true;
    return true;
}

bool TPing::ApplyIpSettings() {
    const int ttl = TTL;
    const int pmtu = (Flags & kDontFragment) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    return setsockopt(fd_, SOL_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
           setsockopt(fd_, SOL_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) == 0;
}

void TPing::DrainStale() {
    // Late replies and errors of earlier echoes must not answer this one.
    reply_.resize(kMaxIpHeaderSize + kIcmpHeaderSize + std::max<std::size_t>(Size, kCookieSize));
    for (int i = 0; i < kReadsPerPass; ++i) {
        const ssize_t n = recv(fd_, reply_.data(), reply_.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    }
    QueuedError entry;
    for (int i = 0; i < kReadsPerPass; ++i) {
        if (entry.Receive(fd_, reply_) < 0 && errno != EINTR) break;
    }
    ClearPendingError(fd_);
}

void TPing::BuildRequest() {
    request_.assign(kIcmpHeaderSize + Size, 0);
    std::uint8_t* p = request_.data();
    p[0] = ICMP_ECHO;
    p[1] = 0;
    WriteU16(p + 4, identifier_);  // a datagram socket puts its own here
    WriteU16(p + 6, sequence_);
    const std::size_t cookieBytes = std::min<std::size_t>(Size, kCookieSize);
    std::memcpy(p + kIcmpHeaderSize, cookie_, cookieBytes);
    for (std::size_t i = cookieBytes; i < Size; ++i) {
        p[kIcmpHeaderSize + i] = static_cast<std::uint8_t>(i);
    }
    WriteU16(p + 2, InternetChecksum(p, request_.size()));
}

bool TPing::SendRequest() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target_;
    for (;;) {
        const ssize_t sent = sendto(fd_, request_.data(), request_.size(), 0,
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
        pollfd watch{fd_, POLLIN, 0};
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
        const ssize_t n = recv(fd_, reply_.data(), reply_.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: all read. Anything else is a pending ICMP error handed
            // out once here; its details wait in the error queue.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            continue;
        }
        const std::uint8_t* icmp = reply_.data();
        std::size_t length = static_cast<std::size_t>(n);
        if (kind_ == IcmpSocketKind::Raw) {  // a raw socket hands over the IP header too
            if (length < 20) continue;
            const std::size_t ipHeader = static_cast<std::size_t>(icmp[0] & 0x0F) * 4;
            if (ipHeader < 20 || length < ipHeader) continue;
            icmp += ipHeader;
            length -= ipHeader;
        }
        if (IsOwnReply(icmp, length)) return true;
    }
    return false;
}

bool TPing::ReadErrors() {
    bool answered = false;
    QueuedError entry;
    for (int i = 0; i < kReadsPerPass; ++i) {
        const ssize_t n = entry.Receive(fd_, reply_);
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
                if (!IsOwnRequest(reply_.data(), static_cast<std::size_t>(n))) continue;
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
    ClearPendingError(fd_);
    return answered;
}

bool TPing::IsOwnReply(const std::uint8_t* icmp, std::size_t length) const {
    if (length < kIcmpHeaderSize || icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0) return false;
    // A datagram socket only receives replies to its own identifier, which
    // the kernel chose, so the identifier is ours to check on raw sockets only.
    if (kind_ == IcmpSocketKind::Raw && ReadU16(icmp + 4) != identifier_) return false;
    if (ReadU16(icmp + 6) != sequence_) return false;
    const std::size_t cookieBytes = std::min<std::size_t>(Size, kCookieSize);
    return length >= kIcmpHeaderSize + cookieBytes &&
           std::memcmp(icmp + kIcmpHeaderSize, cookie_, cookieBytes) == 0;
}

bool TPing::IsOwnRequest(const std::uint8_t* icmp, std::size_t length) const {
    if (length < kIcmpHeaderSize || icmp[0] != ICMP_ECHO) return false;
    if (kind_ == IcmpSocketKind::Raw && ReadU16(icmp + 4) != identifier_) return false;
    if (ReadU16(icmp + 6) != sequence_) return false;
    // Routers need quote only 8 bytes of our request; check the cookie when
    // they quoted it.
    const std::size_t cookieBytes = std::min<std::size_t>(Size, kCookieSize);
    if (length < kIcmpHeaderSize + cookieBytes) return true;
    return std::memcmp(icmp + kIcmpHeaderSize, cookie_, cookieBytes) == 0;
}

}  // namespace kx
