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
        {"169.254.7.9", "eth0", "sudo ip addr add 169.254.7.250/16 dev eth0 (the prefix /16"},
        // RFC 3927 keeps 169.254.0.0/24 and 169.254.255.0/24 from hosts.
        {"169.254.3.4", "eth0", "sudo ip addr add 169.254.3.250/16 dev eth0 "},
        {"169.254.0.9", "eth0", "sudo ip addr add 169.254.1.250/16 dev eth0 "},
        {"169.254.255.9", "eth0", "sudo ip addr add 169.254.254.250/16 dev eth0 "},
        {"169.254.1.250", "eth0", "sudo ip addr add 169.254.1.251/16 dev eth0 "},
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

// A sender with a network's own address or its broadcast address is no
// device of that network: the text says what the address is instead of
// calling it reachable, and names no command.
TEST(Reachability, TheNetworksOwnAndBroadcastAddressesAreNamedForWhatTheyAre) {
    const std::vector<Ipv4Network> networks{Net("198.18.4.1", 24), Net("10.0.0.5", 16)};
    const struct {
        const char* device;
        const char* text;  // empty: a host, nothing to say
    } cases[] = {
        {"198.18.4.255",
         "198.18.4.255 is the broadcast address of 198.18.4.1/24 on enp3s0, not the address of "
         "one device: it can't be pinged, and the device that sends from it needs an address of "
         "its own in that network"},
        {"198.18.4.0", "198.18.4.0 is the network's own address of 198.18.4.1/24 on enp3s0, "},
        {"10.0.255.255", "10.0.255.255 is the broadcast address of 10.0.0.5/16 on enp3s0, "},
        {"10.0.0.255", ""},  // a host of the /16
        {"198.18.4.7", ""},
    };
    for (const auto& c : cases) {
        const Reachability reach = ReachabilityOf(c.device, "enp3s0", networks);
        EXPECT_EQ(reach.text.substr(0, std::string(c.text).size()), c.text) << c.device;
        if (*c.text == 0) {
            EXPECT_EQ(reach.text, "") << c.device;
        }
        EXPECT_EQ(reach.command, "") << c.device;
    }
    // Overlapping networks: a host of either is reachable.
    const std::vector<Ipv4Network> overlapping{Net("10.0.0.1", 24), Net("10.0.1.1", 23)};
    EXPECT_EQ(ReachabilityText("10.0.0.255", "eth0", overlapping), "");
    // A /31 (RFC 3021) and a /32 have neither address.
    const std::vector<Ipv4Network> pointToPoint{Net("10.9.0.0", 31), Net("10.9.1.1", 32)};
    EXPECT_EQ(ReachabilityText("10.9.0.1", "eth0", pointToPoint), "");
    EXPECT_EQ(ReachabilityText("10.9.1.1", "eth0", pointToPoint), "");
}

TEST(Reachability, TheCommandStandsInTheTextAndFewerNetworksAreNamedWhenAsked) {
    std::vector<Ipv4Network> many;
    for (std::uint32_t i = 0; i < 500; ++i)
        many.push_back({0x0A000005u + (i << 8), 24});
    const Reachability reach = ReachabilityOf("198.18.5.7", "eth0", many, 3);
    EXPECT_EQ(reach.command, "sudo ip addr add 198.18.5.250/24 dev eth0");
    EXPECT_NE(reach.text.find(reach.command + " (the prefix"), std::string::npos) << reach.text;
    EXPECT_NE(reach.text.find(", whose networks are 10.0.0.5/24, 10.0.1.5/24, 10.0.2.5/24 and 497 "
                              "more; "),
              std::string::npos)
        << reach.text;
    EXPECT_LT(reach.text.size(), 400u) << "500 networks make no longer a text than three";
    EXPECT_EQ(NetworksText(std::span(many).first(3), 3), "10.0.0.5/24, 10.0.1.5/24, 10.0.2.5/24");
    EXPECT_EQ(NetworksText({}, 3), "none");
    EXPECT_NE(ReachabilityText("198.18.5.7", "eth0", many).find("10.1.243.5/24; "),
              std::string::npos)
        << "the details name every network";
}

}  // namespace
