// The ARP messages of the address probe as byte fixtures: the probe sent,
// and which messages heard meanwhile show the candidate in use.
#include <gtest/gtest.h>

#include <vector>

#include "net/arp_packet.h"

using namespace kx;

namespace {

constexpr MacAddress kOwn{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr MacAddress kOther{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr std::uint32_t kCandidate = 0x0A4D00FA;  // 10.77.0.250

std::vector<std::uint8_t> Packet(std::uint16_t op, const MacAddress& sha, std::uint32_t spa,
                                 std::uint32_t tpa) {
    std::vector<std::uint8_t> p = {0x00, 0x01, 0x08, 0x00,
                                   6,    4,    0x00, static_cast<std::uint8_t>(op)};
    for (const std::uint8_t byte : sha)  // (an insert here trips GCC 12's -Warray-bounds)
        p.push_back(byte);
    for (int i = 3; i >= 0; --i)
        p.push_back(static_cast<std::uint8_t>(spa >> (8 * i)));
    p.insert(p.end(), 6, 0);
    for (int i = 3; i >= 0; --i)
        p.push_back(static_cast<std::uint8_t>(tpa >> (8 * i)));
    return p;
}

TEST(ArpPacket, ProbeAsksForTheCandidateFromNoAddress) {
    const auto probe = ArpProbePacket(kOwn, kCandidate);
    const std::vector<std::uint8_t> expected = Packet(1, kOwn, 0, kCandidate);
    EXPECT_EQ(std::vector<std::uint8_t>(probe.begin(), probe.end()), expected);
    const auto parsed = ParseArpPacket(probe);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->operation, 1);
    EXPECT_EQ(parsed->senderAddress, 0u);
    EXPECT_EQ(parsed->targetAddress, kCandidate);
    EXPECT_FALSE(ShowsAddressInUse(*parsed, kCandidate, kOwn)) << "our own probe, reflected";
}

TEST(ArpPacket, WhatShowsTheCandidateInUse) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool inUse;
    } cases[] = {
        {"a reply from the candidate", Packet(2, kOther, kCandidate, 0), true},
        {"a request from the candidate", Packet(1, kOther, kCandidate, 0x0A4D0009), true},
        {"another host probing for it", Packet(1, kOther, 0, kCandidate), true},
        {"a request for it from an address", Packet(1, kOther, 0x0A4D0009, kCandidate), false},
        {"a reply from another address", Packet(2, kOther, 0x0A4D0009, kCandidate), false},
        {"another host probing elsewhere", Packet(1, kOther, 0, 0x0A4D00F9), false},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseArpPacket(c.bytes);
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(ShowsAddressInUse(*parsed, kCandidate, kOwn), c.inUse) << c.name;
    }
}

TEST(ArpPacket, AnythingButEthernetIpv4RequestsAndRepliesIsNothing) {
    std::vector<std::uint8_t> good = Packet(2, kOther, kCandidate, 0);
    EXPECT_TRUE(ParseArpPacket(good));
    const auto broken = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> p = good;
        p[at] = value;
        return ParseArpPacket(p).has_value();
    };
    EXPECT_FALSE(broken(1, 6)) << "hardware type";
    EXPECT_FALSE(broken(2, 0x86)) << "protocol type";
    EXPECT_FALSE(broken(4, 8)) << "hardware address length";
    EXPECT_FALSE(broken(5, 16)) << "protocol address length";
    EXPECT_FALSE(broken(7, 3)) << "RARP request";
    good.pop_back();
    EXPECT_FALSE(ParseArpPacket(good)) << "short";
    EXPECT_FALSE(ParseArpPacket({}));
}

}  // namespace
