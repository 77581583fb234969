#include "net/interface_addresses.h"

#include <chrono>
#include <cstring>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kx {

namespace {

using namespace std::chrono_literals;

// The kernel answers at once; this bounds an answer that never ends.
constexpr auto kDumpWait = 1000ms;
// Notifications come in bursts; one wake reads at most this many datagrams.
constexpr int kMostDatagramsPerWake = 64;

std::optional<std::uint32_t> Ipv4Attribute(const AttributeTable& attributes, std::size_t type) {
    const auto bytes = attributes.Get(type);
    if (bytes.size() != sizeof(in_addr)) return std::nullopt;
    in_addr address{};
    std::memcpy(&address, bytes.data(), sizeof address);
    return ntohl(address.s_addr);
}

}  // namespace

std::optional<InterfaceAddress> ParseAddressMessage(const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWADDR) return std::nullopt;
    const auto* body = MessageBody<ifaddrmsg>(message);
    if (body == nullptr || body->ifa_family != AF_INET || body->ifa_prefixlen > 32)
        return std::nullopt;
    const AttributeTable attributes(message, sizeof(ifaddrmsg), IFA_MAX);
    std::optional<std::uint32_t> address = Ipv4Attribute(attributes, IFA_LOCAL);
    if (!address) address = Ipv4Attribute(attributes, IFA_ADDRESS);
    if (!address) return std::nullopt;
    return InterfaceAddress{body->ifa_index, {*address, body->ifa_prefixlen}};
}

std::optional<std::vector<InterfaceAddress>> DumpIpv4Addresses() {
    NetlinkSocket socket;
    if (!socket.IsOpen()) return std::nullopt;
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    NetlinkRequest request(RTM_GETADDR, NLM_F_DUMP, &body, sizeof body);
    const auto sequence = socket.Send(request);
    if (!sequence) return std::nullopt;

    std::vector<InterfaceAddress> addresses;
    bool done = false;
    bool failed = false;
    const auto take = [&](const nlmsghdr& message) {
        if (message.nlmsg_seq != *sequence || done) return;
        if (message.nlmsg_type == NLMSG_DONE) {
            done = true;
        } else if (message.nlmsg_type == NLMSG_ERROR) {
            done = failed = true;
        } else if (const auto address = ParseAddressMessage(message)) {
            addresses.push_back(*address);
        }
    };
    const SteadyDeadline deadline = std::chrono::steady_clock::now() + kDumpWait;
    while (!done) {
        const auto status = socket.Read(deadline, take);
        // A dump on a socket of its own joins no group, so an overrun here
        // lost part of the answer itself.
        if (status != NetlinkSocket::ReadStatus::Message) return std::nullopt;
    }
    if (failed) return std::nullopt;
    return addresses;
}

std::string InterfaceName(unsigned index) {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || ::if_indextoname(index, name) == nullptr) return {};
    return name;
}

InterfaceAddressWatch::InterfaceAddressWatch() {
    joined_ = socket_.IsOpen() && socket_.JoinGroup(RTNLGRP_IPV4_IFADDR);
}

bool InterfaceAddressWatch::TakeChanges() {
    if (!joined_) return false;
    bool changed = false;
    const auto take = [&](const nlmsghdr& message) {
        if (message.nlmsg_type == RTM_NEWADDR || message.nlmsg_type == RTM_DELADDR) changed = true;
    };
    for (int i = 0; i < kMostDatagramsPerWake; ++i) {
        // Only what is already queued: the deadline is barely in the future.
        const auto status = socket_.Read(std::chrono::steady_clock::now() + 1ms, take);
        if (status == NetlinkSocket::ReadStatus::Overrun) changed = true;
        if (status != NetlinkSocket::ReadStatus::Message &&
            status != NetlinkSocket::ReadStatus::Overrun)
            break;
    }
    return changed;
}

}  // namespace kx
