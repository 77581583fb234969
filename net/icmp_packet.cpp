#include "net/icmp_packet.h"

#include <algorithm>
#include <cstring>

#include "net/internet_checksum.h"

namespace kx {

namespace {

std::uint16_t ReadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void WriteU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::uint32_t ReadAddress(const std::uint8_t* p) {
    std::uint32_t address;
    std::memcpy(&address, p, sizeof address);  // stays in network byte order
    return address;
}

std::size_t CookieBytes(const EchoProbe& probe) {
    return std::min(probe.dataSize, kEchoCookieSize);
}

// Identifier, sequence and, as far as `icmp` holds it, the cookie.
bool CarriesProbe(const EchoProbe& probe, std::span<const std::uint8_t> icmp) {
    if (probe.identifierChecked && ReadU16(icmp.data() + 4) != probe.identifier) return false;
    if (ReadU16(icmp.data() + 6) != probe.sequence) return false;
    const std::size_t compared = std::min(CookieBytes(probe), icmp.size() - kIcmpHeaderSize);
    return std::memcmp(icmp.data() + kIcmpHeaderSize, probe.cookie.data(), compared) == 0;
}

}  // namespace

void BuildEchoRequest(const EchoProbe& probe, std::vector<std::uint8_t>& packet) {
    packet.assign(kIcmpHeaderSize + probe.dataSize, 0);
    std::uint8_t* p = packet.data();
    p[0] = kIcmpEchoRequestType;
    p[1] = 0;
    WriteU16(p + 4, probe.identifier);
    WriteU16(p + 6, probe.sequence);
    const std::size_t cookieBytes = CookieBytes(probe);
    std::memcpy(p + kIcmpHeaderSize, probe.cookie.data(), cookieBytes);
    for (std::size_t i = cookieBytes; i < probe.dataSize; ++i)
        p[kIcmpHeaderSize + i] = static_cast<std::uint8_t>(i);
    WriteU16(p + 2, InternetChecksumOf(packet));
}

std::optional<Ipv4Packet> ParseIpv4(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kIpv4MinHeaderSize || (bytes[0] >> 4) != 4) return std::nullopt;
    const std::size_t headerSize = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
    if (headerSize < kIpv4MinHeaderSize || bytes.size() < headerSize) return std::nullopt;
    Ipv4Packet packet;
    packet.protocol = bytes[9];
    packet.source = ReadAddress(bytes.data() + 12);
    packet.destination = ReadAddress(bytes.data() + 16);
    packet.payload = bytes.subspan(headerSize);
    return packet;
}

bool IsReplyTo(const EchoProbe& probe, std::uint32_t source, std::span<const std::uint8_t> icmp) {
    // Any host that sees the request could answer it; only the pinged one counts.
    if (source != probe.target) return false;
    if (icmp.size() < kIcmpHeaderSize + CookieBytes(probe)) return false;
    if (icmp[0] != kIcmpEchoReplyType || icmp[1] != 0) return false;
    return CarriesProbe(probe, icmp);
}

bool IsReplyInPacketTo(const EchoProbe& probe, std::span<const std::uint8_t> packet) {
    const std::optional<Ipv4Packet> ip = ParseIpv4(packet);
    return ip && ip->protocol == kIcmpProtocol && IsReplyTo(probe, ip->source, ip->payload);
}

bool QuotesRequestOf(const EchoProbe& probe, std::uint32_t quotedDestination,
                     std::span<const std::uint8_t> quoted) {
    if (quotedDestination != probe.target) return false;
    if (quoted.size() < kIcmpHeaderSize || quoted[0] != kIcmpEchoRequestType) return false;
    return CarriesProbe(probe, quoted);
}

}  // namespace kx
