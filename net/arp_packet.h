// The ARP messages of an address probe (RFC 5227): the probe this computer
// broadcasts for a candidate address, and the reading of what others send
// meanwhile. Plain functions on bytes (the ARP payload of an Ethernet frame,
// as a packet socket of type SOCK_DGRAM hands it over), so that they run in
// tests without a socket; any input gives an answer or nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/finder_events.h"

namespace kx {

inline constexpr std::size_t kArpPacketSize = 28;  // Ethernet and IPv4 addresses

struct ArpMessage {
    std::uint16_t operation = 0;  // 1 request, 2 reply
    MacAddress senderMac{};
    std::uint32_t senderAddress = 0;  // host byte order
    MacAddress targetMac{};
    std::uint32_t targetAddress = 0;
};

// An ARP probe: a request for `candidate` from `ownMac` whose sender address
// is 0.0.0.0, so that no host's neighbour table learns a binding from it.
std::array<std::uint8_t, kArpPacketSize> ArpProbePacket(const MacAddress& ownMac,
                                                        std::uint32_t candidate);

// An Ethernet/IPv4 ARP request or reply; nothing for anything else.
std::optional<ArpMessage> ParseArpPacket(std::span<const std::uint8_t> bytes);

// Whether the message shows `candidate` to be in use, as RFC 5227 (2.1.1)
// has it: another host sends from that address, or probes for it too.
bool ShowsAddressInUse(const ArpMessage& message, std::uint32_t candidate,
                       const MacAddress& ownMac);

}  // namespace kx
