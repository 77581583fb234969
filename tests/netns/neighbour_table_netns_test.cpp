// NeighbourTable::GetMac against a real peer in a test network of network
// namespaces. Every lookup runs unprivileged (lookup_probe, as nobody) in
// the client's namespace.
#include "net/neighbour_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "net/neighbour_probe_time.h"
#include "tests/support/peer_network.h"
#include "tests/support/requirements.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using test::PeerNetwork;

const std::string kPeerAddress = PeerNetwork::kPeerAddress;
const std::string kPeerMac = PeerNetwork::kPeerMac;  // digits only: no case to mind
const std::string kFailed = "00:00:00:00:00:00";

// A lookup that needs no ARP exchange ends in well under this.
constexpr auto kAtOnce = 300ms;

struct LookupOutcome {
    std::string mac;
    std::chrono::microseconds elapsed{};
};

class NeighbourTableNetns : public ::testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE(test::NetworkNamespaces());
        KX_REQUIRE(test::Tools({"setpriv"}));
        net = std::make_unique<PeerNetwork>();
    }

    LookupOutcome LookUp(const std::string& ip) {
        const test::RunResult r = test::RunToEnd(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KX_LOOKUP_PROBE, ip},
            {.netns = net->Client()}, 20s);
        LookupOutcome outcome;
        long long microseconds = -1;
        std::istringstream(r.out) >> outcome.mac >> microseconds;
        if (r.exitCode != 0 || microseconds < 0) {
            ADD_FAILURE() << "the lookup of '" << ip << "' did not run: " << r.err;
            return {};
        }
        outcome.elapsed = std::chrono::microseconds(microseconds);
        return outcome;
    }

    std::string ClientEntry() const {
        return net->OutputInClient(
            {"ip", "neigh", "show", kPeerAddress, "dev", net->ClientInterface()});
    }

    void FlushClientCache() {
        net->MustInClient({"ip", "neigh", "flush", "dev", net->ClientInterface()});
    }

    // Makes the client give up on an unanswered ARP resolution after 300 ms.
    void ShortenClientProbeTime() {
        net->Network().Sysctl(net->Client(),
                              "net.ipv4.neigh." + net->ClientInterface() + ".retrans_time_ms=100");
    }

    std::unique_ptr<PeerNetwork> net;
};

TEST_F(NeighbourTableNetns, AnswersFromTheCacheWithoutSendingAnything) {
    // A stale entry with an address the peer does not have: only the cache
    // can give this answer, and a datagram would move the entry to DELAY.
    net->MustInClient({"ip", "neigh", "replace", kPeerAddress, "lladdr", "00:16:42:0a:0b:0c", "nud",
                       "stale", "dev", net->ClientInterface()});
    const auto framesBefore = net->PeerReceivedFrames();

    const auto outcome = LookUp(kPeerAddress);

    EXPECT_EQ(outcome.mac, "00:16:42:0A:0B:0C");
    EXPECT_LT(outcome.elapsed, kAtOnce);
    EXPECT_EQ(net->PeerReceivedFrames(), framesBefore);
    EXPECT_NE(ClientEntry().find("STALE"), std::string::npos) << ClientEntry();
}

TEST_F(NeighbourTableNetns, ResolvesAnEmptyCacheThroughARealArpExchange) {
    FlushClientCache();
    ASSERT_EQ(ClientEntry(), "");

    const auto outcome = LookUp(kPeerAddress);

    EXPECT_EQ(outcome.mac, kPeerMac);
    EXPECT_NE(ClientEntry().find("REACHABLE"), std::string::npos) << ClientEntry();
    // The peer learnt the client from its ARP request.
    EXPECT_NE(net->OutputInPeer({"ip", "neigh", "show", PeerNetwork::kClientAddress}), "");
    // And the answer now comes from the cache.
    EXPECT_EQ(LookUp(kPeerAddress).mac, kPeerMac);
}

TEST_F(NeighbourTableNetns, PeerIgnoringArpFailsWithinTheProbeTimeAndAnOldFailureIsNotReused) {
    ShortenClientProbeTime();
    net->MustInPeer({"ip", "link", "set", "dev", net->PeerInterface(), "arp", "off"});
    FlushClientCache();

    const auto failed = LookUp(kPeerAddress);

    EXPECT_EQ(failed.mac, kFailed);
    // 3 probes of 100 ms, the margin, and room for a slow machine.
    EXPECT_GE(failed.elapsed, 250ms);
    EXPECT_LT(failed.elapsed, 1500ms);
    EXPECT_NE(ClientEntry().find("FAILED"), std::string::npos) << ClientEntry();

    // The FAILED entry is old news once the peer answers again.
    net->MustInPeer({"ip", "link", "set", "dev", net->PeerInterface(), "arp", "on"});
    EXPECT_EQ(LookUp(kPeerAddress).mac, kPeerMac);
}

TEST_F(NeighbourTableNetns, PeerWithItsLinkDownFailsAtOnceDespiteTheCache) {
    net->MustInClient({"ip", "neigh", "replace", kPeerAddress, "lladdr", kPeerMac, "nud",
                       "permanent", "dev", net->ClientInterface()});
    net->MustInPeer({"ip", "link", "set", "dev", net->PeerInterface(), "down"});

    const auto outcome = LookUp(kPeerAddress);

    EXPECT_EQ(outcome.mac, kFailed);
    EXPECT_LT(outcome.elapsed, kAtOnce);
}

struct AtOnceCase {
    const char* name;
    const char* text;
};

class NeighbourTableFailsAtOnce : public NeighbourTableNetns,
                                  public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(NeighbourTableFailsAtOnce, WithoutSendingAnything) {
    // The peer is the gateway to 192.168.77.0/24 and its address is cached,
    // so an answer through the gateway would look plausible.
    net->MustInClient({"ip", "route", "add", "192.168.77.0/24", "via", kPeerAddress});
    ASSERT_EQ(LookUp(kPeerAddress).mac, kPeerMac);
    const auto framesBefore = net->PeerReceivedFrames();

    const auto outcome = LookUp(GetParam().text);

    EXPECT_EQ(outcome.mac, kFailed);
    EXPECT_LT(outcome.elapsed, kAtOnce);
    EXPECT_EQ(net->PeerReceivedFrames(), framesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, NeighbourTableFailsAtOnce,
    ::testing::Values(
        AtOnceCase{"Empty", ""}, AtOnceCase{"ThreeParts", "10.77.0"},
        AtOnceCase{"FiveParts", "10.77.0.2.1"}, AtOnceCase{"TrailingSpace", "10.77.0.2 "},
        AtOnceCase{"Hexadecimal", "0x0a.77.0.2"}, AtOnceCase{"PartTooLarge", "10.77.0.256"},
        AtOnceCase{"Name", "peer"}, AtOnceCase{"OffLinkThroughGateway", "192.168.77.5"},
        AtOnceCase{"NoRoute", "10.99.0.5"}, AtOnceCase{"Loopback", "127.0.0.1"},
        AtOnceCase{"OwnAddress", "10.77.0.1"}, AtOnceCase{"SubnetBroadcast", "10.77.0.255"},
        AtOnceCase{"LimitedBroadcast", "255.255.255.255"}, AtOnceCase{"Multicast", "224.0.0.1"}),
    [](const ::testing::TestParamInfo<AtOnceCase>& info) { return std::string(info.param.name); });

TEST(NeighbourProbeTime, FollowsTheInterfaceSettingsAndFallsBackToTheDefaults) {
    // Our own namespace's loopback: its settings, as the system has them.
    const auto expected = [](const std::string& name) {
        const auto read = [&](const char* key) {
            return std::stoll(test::FileText("/proc/sys/net/ipv4/neigh/" + name + "/" + key));
        };
        return std::chrono::milliseconds((read("mcast_solicit") + read("app_solicit")) *
                                         read("retrans_time_ms"));
    };
    EXPECT_EQ(NeighbourProbeTime("lo"), expected("lo"));
    EXPECT_EQ(NeighbourProbeTime("no-such-if0"), 3000ms);
    EXPECT_EQ(NeighbourProbeTime("../../../../etc"), NeighbourProbeTime("default"));
}

}  // namespace
}  // namespace kx
