// ICMP echo packets as plain bytes: building our request, and telling the
// reply to it and the errors about it from everything else an ICMP socket
// hands over (replies to other programs, late replies, other hosts' replies).
// No socket here; icmp_echo.cpp reads and writes the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kx {

inline constexpr std::size_t kIcmpHeaderSize = 8;
inline constexpr std::size_t kIpv4MinHeaderSize = 20;
inline constexpr std::size_t kIpv4MaxHeaderSize = 60;
inline constexpr std::size_t kEchoCookieSize = 8;
inline constexpr std::uint8_t kIcmpProtocol = 1;
inline constexpr std::uint8_t kIcmpEchoReplyType = 0;
inline constexpr std::uint8_t kIcmpEchoRequestType = 8;

// One echo request of ours: where it goes and what tells its answers apart.
struct EchoProbe {
    std::uint32_t target = 0;  // the pinged IPv4 address, network byte order
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::array<std::uint8_t, kEchoCookieSize> cookie{};  // leads the data
    std::size_t dataSize = 56;                           // data bytes after the header
    // A datagram ICMP socket writes an identifier of its own into every
    // request and hands it only replies that carry it, so there the
    // identifier is not ours to compare.
    bool identifierChecked = true;
};

// The request into `packet` (resized): the header, the cookie (cut short
// when dataSize is smaller) and then filler bytes; the checksum filled in.
void BuildEchoRequest(const EchoProbe& probe, std::vector<std::uint8_t>& packet);

// The fields of an IPv4 header we look at, and what follows the header.
struct Ipv4Packet {
    std::uint32_t source = 0;  // network byte order
    std::uint32_t destination = 0;
    std::uint8_t protocol = 0;
    std::span<const std::uint8_t> payload;
};

// Nothing when `bytes` do not start with a whole IPv4 header.
std::optional<Ipv4Packet> ParseIpv4(std::span<const std::uint8_t> bytes);

// An ICMP message (from its header on) that `source` sent: the reply to
// `probe` only when it comes from the pinged address and carries our
// identifier, sequence and cookie.
bool IsReplyTo(const EchoProbe& probe, std::uint32_t source, std::span<const std::uint8_t> icmp);

// The same for a whole IPv4 packet, as a raw ICMP socket hands it over.
bool IsReplyInPacketTo(const EchoProbe& probe, std::span<const std::uint8_t> packet);

// The request an ICMP error quotes (from its ICMP header on) and the
// destination of the quoted IPv4 header: whether the error is about `probe`.
// Who sent the error does not matter (a router on the way may); routers
// need quote only the 8-byte header, so the cookie is compared where quoted.
bool QuotesRequestOf(const EchoProbe& probe, std::uint32_t quotedDestination,
                     std::span<const std::uint8_t> quoted);

}  // namespace kx
