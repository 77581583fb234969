#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/reach_plan.h"

using namespace kx;

namespace {

std::vector<std::string> Texts(const std::vector<std::uint32_t>& addresses) {
    std::vector<std::string> texts;
    for (std::uint32_t a : addresses)
        texts.push_back(DottedQuad(a));
    return texts;
}

TEST(ReachPlan, MasksAndGuessedNetworksHoldAtBothEndsOfThePrefix) {
    const struct {
        std::uint8_t prefix;
        std::uint32_t mask;
    } masks[] = {
        {0, 0},           {1, 0x80000000u}, {24, 0xFFFFFF00u}, {31, 0xFFFFFFFEu}, {32, 0xFFFFFFFFu},
        {33, 0xFFFFFFFFu}};
    for (const auto& m : masks)
        EXPECT_EQ(NetworkMask(m.prefix), m.mask) << int{m.prefix};
    const struct {
        const char* device;
        const char* network;
    } networks[] = {{"198.18.5.7", "198.18.5.0/24"}, {"169.254.7.9", "169.254.0.0/16"}};
    for (const auto& n : networks)
        EXPECT_EQ(NetworkText(GuessedNetwork(*ParseDottedQuad(n.device))), n.network) << n.device;
}

TEST(ReachPlan, CandidatesStartAtTheSuggestionAndSkipTheDeviceNetworkAndBroadcast) {
    const struct {
        const char* device;
        std::size_t count;
        std::vector<std::string> expected;
    } cases[] = {
        {"10.77.0.9", 3, {"10.77.0.250", "10.77.0.249", "10.77.0.248"}},
        // The device holds the suggestion's first choice: 251, then downwards past it.
        {"10.77.0.250", 3, {"10.77.0.251", "10.77.0.249", "10.77.0.248"}},
        {"10.77.0.251", 2, {"10.77.0.250", "10.77.0.249"}},
        // Link-local is one /16, whose first and last /24 no host may take.
        {"169.254.7.9", 2, {"169.254.7.250", "169.254.7.249"}},
        {"10.0.0.1", 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Texts(CandidateAddresses(*ParseDottedQuad(c.device), c.count)), c.expected)
            << c.device;
}

TEST(ReachPlan, LinkLocalCandidatesStayOutOfTheReservedEnds) {
    const std::vector<std::uint32_t> all = CandidateAddresses(*ParseDottedQuad("169.254.1.3"), 600);
    ASSERT_EQ(all.size(), 600u);
    EXPECT_EQ(DottedQuad(all.front()), "169.254.1.250");
    for (const std::uint32_t address : all)
        EXPECT_FALSE(ReservedLinkLocal(address)) << DottedQuad(address);
}

TEST(ReachPlan, AWholeNetworkOfCandidatesHoldsEveryHostButTheDevices) {
    const std::uint32_t device = *ParseDottedQuad("192.0.2.9");
    const std::vector<std::uint32_t> all = CandidateAddresses(device, 1000);
    EXPECT_EQ(all.size(), 253u) << "254 hosts of a /24 less the device's own";
    for (const char* never : {"192.0.2.0", "192.0.2.255", "192.0.2.9"})
        EXPECT_EQ(std::count(all.begin(), all.end(), *ParseDottedQuad(never)), 0) << never;
    std::vector<std::uint32_t> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no repeats";
    EXPECT_EQ(DottedQuad(all.back()), "192.0.2.254");
}

TEST(ReachPlan, CommandsQuoteTheInterfaceAsTheReachabilityTextDoes) {
    const std::uint32_t device = *ParseDottedQuad("198.18.5.7");
    EXPECT_EQ(AddAddressCommand(device, "enp3s0"), "sudo ip addr add 198.18.5.250/24 dev enp3s0");
    EXPECT_EQ(AddAddressCommand(device, "x;rm"), "sudo ip addr add 198.18.5.250/24 dev 'x;rm'");
    EXPECT_EQ(RemoveAddressCommand({*ParseDottedQuad("198.18.5.250"), 24}, "a'b"),
              "sudo ip addr del 198.18.5.250/24 dev 'a'\\''b'");
    // The command is the remedy of the reachability text, word for word.
    const Ipv4Network home{*ParseDottedQuad("10.0.0.5"), 24};
    EXPECT_NE(ReachabilityText("198.18.5.7", "$(id)", {&home, 1})
                  .find(AddAddressCommand(device, "$(id)")),
              std::string::npos);
}

}  // namespace
