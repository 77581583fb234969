// A small rtnetlink client: one socket, requests with sequence numbers,
// replies and notifications read with a deadline, and the parsing helpers the
// neighbour lookup needs. No privileges are needed for any of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "net/owned_fd.h"

namespace kx {

using SteadyDeadline = std::chrono::steady_clock::time_point;

// One request message: header, fixed body, then attributes, each aligned the
// way netlink wants.
class NetlinkRequest {
public:
    NetlinkRequest(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t bodySize);
    void AddAttribute(std::uint16_t type, const void* data, std::size_t size);
    void AddU32(std::uint16_t type, std::uint32_t value) {
        AddAttribute(type, &value, sizeof value);
    }

    nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    std::span<const std::byte> Bytes() const { return bytes_; }

private:
    void Append(const void* data, std::size_t size);
    std::vector<std::byte> bytes_;
};

// The attributes of one message after its fixed body, by type. Types beyond
// the table's size are ignored.
class AttributeTable {
public:
    AttributeTable(const nlmsghdr& message, std::size_t bodySize, std::size_t maxType);
    // The payload of attribute `type`, empty when it is absent.
    std::span<const std::byte> Get(std::size_t type) const;
    bool Has(std::size_t type) const { return type < slots_.size() && slots_[type] != nullptr; }

private:
    std::vector<const rtattr*> slots_;
};

// The fixed body of a message when the message is long enough to hold it.
template <typename Body>
const Body* MessageBody(const nlmsghdr& message) {
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof(Body))) return nullptr;
    return static_cast<const Body*>(NLMSG_DATA(&message));
}

// Calls `onMessage` for every whole message of a datagram, in order; a
// message whose length runs past the datagram's end ends the walk. The bytes
// must be aligned for nlmsghdr, as a receive buffer is.
void ForEachMessage(std::span<const std::byte> datagram,
                    const std::function<void(const nlmsghdr&)>& onMessage);

class NetlinkSocket {
public:
    enum class ReadStatus { Message, Timeout, Overrun, Error };

    NetlinkSocket();  // check IsOpen(); never throws for a system failure
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    bool IsOpen() const { return fd_.valid(); }
    // For an event loop that waits for notifications; -1 when not open.
    int Descriptor() const { return fd_.get(); }
    bool JoinGroup(unsigned group);

    // Sends the request with the next sequence number and returns that
    // number, or nothing when the kernel refused the message.
    std::optional<std::uint32_t> Send(NetlinkRequest& request);

    // Waits until `deadline` for the next datagram and calls `onMessage` for
    // every message in it. Overrun means the kernel dropped notifications
    // because our receive queue was full.
    ReadStatus Read(SteadyDeadline deadline, const std::function<void(const nlmsghdr&)>& onMessage);

    // The one reply to request `sequence`: the kernel's answer message, or
    // nothing on an error reply, a timeout or a broken socket. Notifications
    // that arrive before the reply go to `onNotification` when given.
    std::optional<std::vector<std::byte>> Transact(
        NetlinkRequest& request, SteadyDeadline deadline,
        const std::function<void(const nlmsghdr&)>& onNotification = {});

    // The kernel's error number from the last error reply of Transact (0 when
    // the last failure was not an error reply).
    int LastErrorReply() const { return lastErrorReply_; }

private:
    OwnedFd fd_;
    std::uint32_t portId_ = 0;
    std::uint32_t nextSequence_ = 1;
    int lastErrorReply_ = 0;
    std::vector<std::byte> buffer_;
};

}  // namespace kx
