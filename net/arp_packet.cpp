#include "net/arp_packet.h"

#include <algorithm>

namespace kx {

namespace {

constexpr std::uint16_t kEthernet = 1;
constexpr std::uint16_t kIpv4 = 0x0800;
constexpr std::uint16_t kRequest = 1;
constexpr std::uint16_t kReply = 2;

void Put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void Put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint16_t Get16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t Get32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           at[3];
}

}  // namespace

std::array<std::uint8_t, kArpPacketSize> ArpProbePacket(const MacAddress& ownMac,
                                                        std::uint32_t candidate) {
    std::array<std::uint8_t, kArpPacketSize> packet{};
    Put16(&packet[0], kEthernet);
    Put16(&packet[2], kIpv4);
    packet[4] = 6;
    packet[5] = 4;
    Put16(&packet[6], kRequest);
    std::copy(ownMac.begin(), ownMac.end(), &packet[8]);
    // Sender address 0.0.0.0 (bytes 14-17) and target hardware address zero.
    Put32(&packet[24], candidate);
    return packet;
}

std::optional<ArpMessage> ParseArpPacket(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kArpPacketSize) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    if (Get16(p) != kEthernet || Get16(p + 2) != kIpv4 || p[4] != 6 || p[5] != 4)
        return std::nullopt;
    ArpMessage message;
    message.operation = Get16(p + 6);
    if (message.operation != kRequest && message.operation != kReply) return std::nullopt;
    std::copy(p + 8, p + 14, message.senderMac.begin());
    message.senderAddress = Get32(p + 14);
    std::copy(p + 18, p + 24, message.targetMac.begin());
    message.targetAddress = Get32(p + 24);
    return message;
}

bool ShowsAddressInUse(const ArpMessage& message, std::uint32_t candidate,
                       const MacAddress& ownMac) {
    // Our own probes come back to a packet socket too (PACKET_OUTGOING is
    // skipped by the caller, but a bridge may reflect them).
    if (message.senderMac == ownMac) return false;
    if (message.senderAddress == candidate) return true;
    return message.operation == kRequest && message.senderAddress == 0 &&
           message.targetAddress == candidate;
}

}  // namespace kx
