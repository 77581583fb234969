#include "net/neighbour_table.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/neighbour_messages.h"
#include "net/neighbour_probe_time.h"
#include "net/netlink_socket.h"
#include "net/owned_fd.h"

namespace kx {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The kernel answers a request at once; this only bounds a lost reply.
constexpr auto kReplyWait = 1000ms;
// Added to the kernel's own probe time so that its FAILED notification, sent
// when the last probe times out, is still awaited.
constexpr auto kResolutionMargin = 500ms;
// The discard port: the trigger datagram carries nothing and asks for nothing.
constexpr std::uint16_t kDiscardPort = 9;

// Strictly four dotted decimal numbers; "10.1", hexadecimal parts and
// trailing text are not addresses here.
std::optional<in_addr> ParseDottedAddress(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return address;
}

SteadyDeadline ReplyDeadline(SteadyDeadline limit = SteadyDeadline::max()) {
    return std::min(Clock::now() + kReplyWait, limit);
}

// The interface through which the address is reached directly, or nothing
// when it is reached through a gateway, is one of our own, broadcast,
// multicast or unreachable: the table would then not hold the device itself.
std::optional<int> DirectInterface(NetlinkSocket& netlink, in_addr address) {
    rtmsg body{};
    body.rtm_family = AF_INET;
    body.rtm_dst_len = 32;
    NetlinkRequest request(RTM_GETROUTE, 0, &body, sizeof body);
    request.AddAttribute(RTA_DST, &address, sizeof address);
    const auto reply = netlink.Transact(request, ReplyDeadline());
    if (!reply) return std::nullopt;

    return DirectInterfaceOfRoute(*reinterpret_cast<const nlmsghdr*>(reply->data()));
}

// The interface's name when it can reach a neighbour by ARP right now: up,
// with carrier, neither loopback nor ARP-less, and with a 6-byte address.
std::optional<std::string> ArpInterfaceName(NetlinkSocket& netlink, int index) {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    NetlinkRequest request(RTM_GETLINK, 0, &body, sizeof body);
    request.AddU32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    const auto reply = netlink.Transact(request, ReplyDeadline());
    if (!reply) return std::nullopt;

    return ArpInterfaceOfLink(*reinterpret_cast<const nlmsghdr*>(reply->data()), index);
}

// The table's entry for (index, address) as it stands now. No entry reads as
// Pending; nothing means the query itself failed.
std::optional<NeighbourEntry> QueryEntry(NetlinkSocket& netlink, int index, in_addr address,
                                         SteadyDeadline deadline) {
    ndmsg body{};
    body.ndm_family = AF_INET;
    body.ndm_ifindex = index;
    NetlinkRequest request(RTM_GETNEIGH, 0, &body, sizeof body);
    request.AddAttribute(NDA_DST, &address, sizeof address);
    // Notifications queued before the reply describe older states of the
    // entry; the reply supersedes them, so they are passed over.
    const auto reply = netlink.Transact(request, deadline);
    if (!reply) {
        if (netlink.LastErrorReply() == ENOENT) return NeighbourEntry{};
        return std::nullopt;
    }
    // An answer about something else is a broken reply: nothing.
    return NeighbourEntryOf(*reinterpret_cast<const nlmsghdr*>(reply->data()), index, address);
}

// One empty datagram to the discard port. Sending it makes the kernel
// resolve the neighbour with its own ARP requests.
bool SendTrigger(in_addr address) {
    const OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kDiscardPort);
    target.sin_addr = address;
    bool sent = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    if (sent) {
        ssize_t result;
        do {
            result = ::send(fd.get(), "", 0, MSG_NOSIGNAL);
        } while (result < 0 && errno == EINTR);
        sent = result == 0;
    }
    return sent;
}

MacAddress Answer(const NeighbourEntry& entry) {
    return entry.state == EntryState::Valid ? entry.mac : MacAddress{};
}

}  // namespace

MacAddress NeighbourTable::GetMac(const std::string& ipText) {
    constexpr MacAddress failure{};
    const auto address = ParseDottedAddress(ipText);
    if (!address) return failure;

    NetlinkSocket netlink;
    if (!netlink.IsOpen()) return failure;
    const auto index = DirectInterface(netlink, *address);
    if (!index) return failure;
    const auto interfaceName = ArpInterfaceName(netlink, *index);
    if (!interfaceName) return failure;

    // Listen before looking, so that no change after the look is missed.
    if (!netlink.JoinGroup(RTNLGRP_NEIGH)) return failure;
    auto entry = QueryEntry(netlink, *index, *address, ReplyDeadline());
    if (!entry) return failure;
    if (entry->state == EntryState::Valid) return entry->mac;

    // A FAILED entry found here is old: the trigger starts a new resolution.
    const SteadyDeadline deadline =
        Clock::now() + NeighbourProbeTime(*interfaceName) + kResolutionMargin;
    if (!SendTrigger(*address)) return failure;
    entry = QueryEntry(netlink, *index, *address, ReplyDeadline(deadline));
    if (!entry) return failure;
    if (entry->state != EntryState::Pending) return Answer(*entry);

    // Every pass reads one datagram or ends at the deadline.
    for (;;) {
        std::optional<NeighbourEntry> outcome;
        const auto status = netlink.Read(deadline, [&](const nlmsghdr& message) {
            if (outcome || message.nlmsg_seq != 0) return;
            const auto update = NeighbourEntryOf(message, *index, *address);
            if (update && update->state != EntryState::Pending) outcome = update;
        });
        if (outcome) return Answer(*outcome);
        if (status == NetlinkSocket::ReadStatus::Timeout ||
            status == NetlinkSocket::ReadStatus::Error) {
            return failure;
        }
        if (status == NetlinkSocket::ReadStatus::Overrun) {
            // Notifications were lost: the table itself tells how it stands.
            entry = QueryEntry(netlink, *index, *address, ReplyDeadline(deadline));
            if (!entry) return failure;
            if (entry->state != EntryState::Pending) return Answer(*entry);
        }
    }
}

}  // namespace kx
