#include "net/neighbour_messages.h"

#include <linux/if.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "net/netlink_socket.h"

namespace kx {

namespace {

constexpr std::uint16_t kValidStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;

bool SameAddress(std::span<const std::byte> attribute, in_addr address) {
    return attribute.size() == sizeof address &&
           std::memcmp(attribute.data(), &address, sizeof address) == 0;
}

}  // namespace

std::optional<int> DirectInterfaceOfRoute(const nlmsghdr& reply) {
    const auto* route = MessageBody<rtmsg>(reply);
    if (reply.nlmsg_type != RTM_NEWROUTE || !route || route->rtm_type != RTN_UNICAST) {
        return std::nullopt;
    }
    const AttributeTable attributes(reply, sizeof(rtmsg), RTA_MAX);
    if (attributes.Has(RTA_GATEWAY) || attributes.Has(RTA_VIA) || attributes.Has(RTA_MULTIPATH)) {
        return std::nullopt;
    }
    const auto outgoing = attributes.Get(RTA_OIF);
    if (outgoing.size() != sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t index;
    std::memcpy(&index, outgoing.data(), sizeof index);
    if (index == 0 || index > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    return static_cast<int>(index);
}

std::optional<std::string> ArpInterfaceOfLink(const nlmsghdr& reply, int index) {
    const auto* link = MessageBody<ifinfomsg>(reply);
    if (reply.nlmsg_type != RTM_NEWLINK || !link || link->ifi_index != index) return std::nullopt;
    const unsigned required = IFF_UP | IFF_LOWER_UP;
    if ((link->ifi_flags & required) != required) return std::nullopt;
    if (link->ifi_flags & (IFF_LOOPBACK | IFF_NOARP)) return std::nullopt;

    const AttributeTable attributes(reply, sizeof(ifinfomsg), IFLA_MAX);
    const auto operstate = attributes.Get(IFLA_OPERSTATE);
    if (operstate.size() == 1) {
        const auto state = static_cast<unsigned>(operstate[0]);
        if (state != IF_OPER_UP && state != IF_OPER_UNKNOWN) return std::nullopt;
    }
    if (attributes.Get(IFLA_ADDRESS).size() != sizeof(MacAddress)) return std::nullopt;
    const auto name = attributes.Get(IFLA_IFNAME);
    if (name.empty()) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(name.data());
    return std::string(text, strnlen(text, name.size()));
}

std::optional<NeighbourEntry> NeighbourEntryOf(const nlmsghdr& message, int index,
                                               in_addr address) {
    if (message.nlmsg_type != RTM_NEWNEIGH && message.nlmsg_type != RTM_DELNEIGH)
        return std::nullopt;
    const auto* neighbour = MessageBody<ndmsg>(message);
    if (!neighbour || neighbour->ndm_family != AF_INET || neighbour->ndm_ifindex != index) {
        return std::nullopt;
    }
    const AttributeTable attributes(message, sizeof(ndmsg), NDA_MAX);
    if (!SameAddress(attributes.Get(NDA_DST), address)) return std::nullopt;

    NeighbourEntry entry;
    if (message.nlmsg_type == RTM_DELNEIGH) return entry;  // gone; a new one may follow
    const auto hardware = attributes.Get(NDA_LLADDR);
    if ((neighbour->ndm_state & kValidStates) && hardware.size() == entry.mac.size()) {
        entry.state = EntryState::Valid;
        std::memcpy(entry.mac.data(), hardware.data(), entry.mac.size());
    } else if (neighbour->ndm_state & NUD_FAILED) {
        entry.state = EntryState::Failed;
    }
    return entry;
}

}  // namespace kx
