#include "net/netlink_socket.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace kx {

namespace {

// Large enough for any single rtnetlink message we ask for; a datagram that
// does not fit is reported by MSG_TRUNC and treated as a broken reply.
constexpr std::size_t kReceiveBufferSize = 32 * 1024;

int MillisecondsUntil(SteadyDeadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Round up so that poll does not wake a fraction of a millisecond early.
    return static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
}

}  // namespace

NetlinkRequest::NetlinkRequest(std::uint16_t type, std::uint16_t flags, const void* body,
                               std::size_t bodySize) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    Append(&header, sizeof header);
    Append(body, bodySize);
}

void NetlinkRequest::Append(const void* data, std::size_t size) {
    const std::size_t start = bytes_.size();
    bytes_.resize(start + NLMSG_ALIGN(size));
    if (size > 0) std::memcpy(bytes_.data() + start, data, size);
    Header()->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
}

void NetlinkRequest::AddAttribute(std::uint16_t type, const void* data, std::size_t size) {
    const std::size_t start = bytes_.size();
    bytes_.resize(start + RTA_SPACE(size));
    auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + start);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    if (size > 0) std::memcpy(RTA_DATA(attribute), data, size);
    Header()->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
}

AttributeTable::AttributeTable(const nlmsghdr& message, std::size_t bodySize, std::size_t maxType)
    : slots_(maxType + 1, nullptr) {
    const std::size_t offset = NLMSG_LENGTH(NLMSG_ALIGN(bodySize));
    if (message.nlmsg_len < offset) return;
    const auto* first = reinterpret_cast<const std::byte*>(&message) + offset;
    int length = static_cast<int>(message.nlmsg_len - offset);
    for (auto* attribute = reinterpret_cast<const rtattr*>(first); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type < slots_.size()) slots_[attribute->rta_type] = attribute;
    }
}

std::span<const std::byte> AttributeTable::Get(std::size_t type) const {
    if (!Has(type)) return {};
    const rtattr* attribute = slots_[type];
    return {static_cast<const std::byte*>(RTA_DATA(attribute)),
            static_cast<std::size_t>(RTA_PAYLOAD(attribute))};
}

void ForEachMessage(std::span<const std::byte> datagram,
                    const std::function<void(const nlmsghdr&)>& onMessage) {
    // NLMSG_OK and NLMSG_NEXT, in unsigned arithmetic.
    for (std::size_t offset = 0; datagram.size() - offset >= sizeof(nlmsghdr);) {
        const auto* message = reinterpret_cast<const nlmsghdr*>(datagram.data() + offset);
        if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > datagram.size() - offset)
            return;
        onMessage(*message);
        const std::size_t next = NLMSG_ALIGN(message->nlmsg_len);
        if (next >= datagram.size() - offset) return;
        offset += next;
    }
}

NetlinkSocket::NetlinkSocket() : buffer_(kReceiveBufferSize) {
    OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;  // port id 0: the kernel picks one
    socklen_t localSize = sizeof local;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        localSize != sizeof local || local.nl_family != AF_NETLINK) {
        return;
    }
    fd_ = std::move(fd);
    portId_ = local.nl_pid;
}

bool NetlinkSocket::JoinGroup(unsigned group) {
    if (!fd_.valid()) return false;
    return ::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
}

std::optional<std::uint32_t> NetlinkSocket::Send(NetlinkRequest& request) {
    if (!fd_.valid()) return std::nullopt;
    const std::uint32_t sequence = nextSequence_++;
    if (nextSequence_ == 0) nextSequence_ = 1;  // 0 is what notifications carry
    request.Header()->nlmsg_seq = sequence;
    request.Header()->nlmsg_pid = portId_;
    request.Header()->nlmsg_flags |= NLM_F_REQUEST;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto bytes = request.Bytes();
    ssize_t sent;
    do {
        sent = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                        reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    return sequence;
}

NetlinkSocket::ReadStatus NetlinkSocket::Read(
    SteadyDeadline deadline, const std::function<void(const nlmsghdr&)>& onMessage) {
    if (!fd_.valid()) return ReadStatus::Error;
    // A busy socket is always readable; the deadline still ends the wait.
    if (std::chrono::steady_clock::now() >= deadline) return ReadStatus::Timeout;
    pollfd waiter{fd_.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&waiter, 1, MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ReadStatus::Error;
        if (ready == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return ReadStatus::Timeout;
            continue;  // poll's wait is capped; the deadline is not reached yet
        }
        break;
    }

    sockaddr_nl sender{};
    iovec part{buffer_.data(), buffer_.size()};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    ssize_t received;
    do {
        received = ::recvmsg(fd_.get(), &header, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == ENOBUFS) return ReadStatus::Overrun;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::Message;  // spurious wake
        return ReadStatus::Error;
    }
    if (header.msg_flags & MSG_TRUNC) return ReadStatus::Error;
    if (sender.nl_pid != 0) return ReadStatus::Message;  // not from the kernel: ignore it

    ForEachMessage(std::span(buffer_).first(static_cast<std::size_t>(received)), onMessage);
    return ReadStatus::Message;
}

std::optional<std::vector<std::byte>> NetlinkSocket::Transact(
    NetlinkRequest& request, SteadyDeadline deadline,
    const std::function<void(const nlmsghdr&)>& onNotification) {
    lastErrorReply_ = 0;
    const auto sequence = Send(request);
    if (!sequence) return std::nullopt;

    std::optional<std::vector<std::byte>> reply;
    bool answered = false;
    const auto take = [&](const nlmsghdr& message) {
        if (message.nlmsg_seq != *sequence || message.nlmsg_pid != portId_) {
            if (onNotification && message.nlmsg_seq == 0 && !answered) onNotification(message);
            return;
        }
        if (answered) return;
        answered = true;
        if (message.nlmsg_type == NLMSG_ERROR) {
            const auto* error = MessageBody<nlmsgerr>(message);
            lastErrorReply_ = error ? -error->error : EPROTO;
            return;
        }
        const auto* first = reinterpret_cast<const std::byte*>(&message);
        reply.emplace(first, first + message.nlmsg_len);
    };
    // Bounded by the deadline: every pass either reads a datagram or ends.
    while (!answered) {
        const ReadStatus status = Read(deadline, take);
        if (status == ReadStatus::Timeout || status == ReadStatus::Error) return std::nullopt;
        // An overrun lost notifications and possibly the reply; keep reading
        // until the deadline, which ends the wait either way.
    }
    return reply;
}

}  // namespace kx
