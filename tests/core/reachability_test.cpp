#include <gtest/gtest.h>

#include <vector>

#include "core/reachability.h"

using namespace kx;

namespace {

Ipv4Network Net(const char* dotted, std::uint8_t prefix) {
    return {*ParseDottedQuad(dotted), prefix};
}

TEST(Reachability, DottedQuadIsStrict) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"10.0.0.7", 0x0A000007u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"0.0.0.0", 0u},
        {"256.0.0.1", {}},
        {"10.0.0", {}},
        {"10.0.0.7.", {}},
        {"10.0.0.7 ", {}},
        {"-1.0.0.7", {}},
        {"+1.0.0.7", {}},
        {"10..0.7", {}},
        {"", {}},
        {"1000.0.0.1", {}},
        {"host.example", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseDottedQuad(c.text), c.value) << c.text;
    EXPECT_EQ(DottedQuad(0xC6120507u), "198.18.5.7");
}

TEST(Reachability, NetworkMembershipByPrefix) {
    const struct {
        const char* address;
        Ipv4Network network;
        bool inside;
    } cases[] = {
        {"10.0.0.200", Net("10.0.0.5", 24), true},
        {"10.0.1.1", Net("10.0.0.5", 24), false},
        {"10.0.1.1", Net("10.0.0.5", 23), true},
        {"10.0.0.5", Net("10.0.0.5", 32), true},
        {"10.0.0.6", Net("10.0.0.5", 32), false},
        {"198.18.5.7", Net("10.0.0.5", 0), true},  // a /0 holds everything
        {"127.0.0.11", Net("127.0.0.1", 8), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InNetwork(*ParseDottedQuad(c.address), c.network), c.inside) << c.address;
}

TEST(Reachability, OutsideEveryNetworkGivesTheRemedyWithAGuessedPrefix) {
    const std::vector<Ipv4Network> networks{Net("10.0.0.5", 24)};
    EXPECT_EQ(ReachabilityText("198.18.5.7", "enp3s0", networks),
              "198.18.5.7 was heard on enp3s0, whose networks are 10.0.0.5/24; this computer can "
              "reach it only with an address in the device's network on enp3s0, for example: "
              "sudo ip addr add 198.18.5.250/24 dev enp3s0 (the prefix /24 is a guess: use the "
              "device's own network if you know it)");
}

TEST(Reachability, NothingToSayWhenInsideOrUnknown) {
    const std::vector<Ipv4Network> networks{Net("192.168.1.2", 24), Net("10.0.0.5", 24)};
    EXPECT_EQ(ReachabilityText("10.0.0.9", "eth0", networks), "") << "second network holds it";
    EXPECT_EQ(ReachabilityText("10.0.0.9", "", networks), "") << "interface not known";
    EXPECT_EQ(ReachabilityText("not an address", "eth0", networks), "");
}

TEST(Reachability, SuggestionAvoidsTheDeviceAndKnowsLinkLocal) {
    const struct {
        const char* device;
        const char* interfaceName;
        const char* fragment;
    } cases[] = {
        {"198.18.5.250", "eth0", "sudo ip addr add 198.18.5.251/24 dev eth0 "},
        {"169.254.7.9", "eth0", "sudo ip addr add 169.254.0.250/16 dev eth0 (the prefix /16"},
        // Interface names may hold characters a shell reads as its own.
        {"198.18.5.7", "a;b$c", "dev 'a;b$c' "},
        {"198.18.5.7", "it's", "dev 'it'\\''s' "},
    };
    for (const auto& c : cases) {
        const std::string text = ReachabilityText(c.device, c.interfaceName, {});
        EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
        EXPECT_NE(text.find("which has no IPv4 address"), std::string::npos) << text;
    }
}

}  // namespace
