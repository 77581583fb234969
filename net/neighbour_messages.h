// What the hardware-address query reads from rtnetlink: the kernel's route,
// link and neighbour messages, one message at a time, as NetlinkSocket hands
// them on (their length already checked against the datagram). Plain
// functions on bytes, so that they run in tests and the fuzzer without a
// socket; any message, however malformed, gives an answer or nothing.
#pragma once

#include <netinet/in.h>

#include <linux/netlink.h>

#include <optional>
#include <string>

#include "net/hardware_address_service.h"

namespace kx {

enum class EntryState { Valid, Failed, Pending };

struct NeighbourEntry {
    EntryState state = EntryState::Pending;
    MacAddress mac{};  // set when Valid
};

// The interface through which a route reply (RTM_NEWROUTE) reaches its
// destination directly, or nothing when the route goes through a gateway, is
// not unicast (local, broadcast, unreachable) or names no interface.
std::optional<int> DirectInterfaceOfRoute(const nlmsghdr& reply);

// The name of the interface a link reply (RTM_NEWLINK) describes, when it is
// `index` and can reach a neighbour by ARP right now: up, with carrier,
// neither loopback nor ARP-less, and with a 6-byte address.
std::optional<std::string> ArpInterfaceOfLink(const nlmsghdr& reply, int index);

// What a neighbour message (RTM_NEWNEIGH, RTM_DELNEIGH) says about the entry
// (index, address): Valid with the hardware address, Failed, or Pending (an
// entry still resolving, or one deleted); nothing when it is about another
// entry or is no neighbour message.
std::optional<NeighbourEntry> NeighbourEntryOf(const nlmsghdr& message, int index, in_addr address);

}  // namespace kx
