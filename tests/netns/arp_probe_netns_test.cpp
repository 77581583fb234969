// The RFC 5227 address probe on a real link of two namespaces: an address
// the peer holds is in use, another is free, a stop request ends a probe at
// once, and without CAP_NET_RAW the prober says it may not probe.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/reachability.h"
#include "net/arp_probe.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"

using namespace kx;
using namespace std::chrono_literals;

namespace {

// Short, so that the test is quick; the packets are the real ones.
const ArpProbeTiming kQuick{.probeWait = 50ms,
                            .probeCount = 3,
                            .probeMin = 100ms,
                            .probeMax = 200ms,
                            .announceWait = 300ms};

std::uint32_t Address(const char* dotted) { return *ParseDottedQuad(dotted); }

class ArpProbeNetns : public ::testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE(test::NetworkNamespaces());
        net = std::make_unique<test::TestNetwork>("arp");
        finder = net->AddHost("f");
        peer = net->AddHost("p");
        const auto link = net->Join({finder, "10.81.1.1/24"}, {peer, "10.77.0.9/24"});
        net->Ip(peer, {"addr", "add", "10.77.0.250/24", "dev", link.second});
        test::RunInside(finder, [&] { index = ::if_nametoindex(link.first.c_str()); });
        ASSERT_NE(index, 0u);
    }
    std::unique_ptr<test::TestNetwork> net;
    std::string finder, peer;
    unsigned index = 0;
};

TEST_F(ArpProbeNetns, AnAddressThePeerHoldsIsInUseAnotherIsFree) {
    test::RunInside(finder, [&] {
        ArpProber prober(index);
        const std::atomic<bool> stop{false};
        const struct {
            const char* address;
            ArpProbeOutcome outcome;
        } cases[] = {
            {"10.77.0.250", ArpProbeOutcome::InUse},  // its second address
            {"10.77.0.9", ArpProbeOutcome::InUse},    // the device itself
            {"10.77.0.249", ArpProbeOutcome::Free},
        };
        for (const auto& c : cases)
            EXPECT_EQ(prober.Probe(Address(c.address), kQuick, stop), c.outcome) << c.address;
    });
    // The probes taught the peer nothing: their sender address is 0.0.0.0.
    const test::RunResult neighbours = net->In(peer, {"ip", "-4", "neigh", "show"});
    EXPECT_EQ(neighbours.out.find("10.81.1.1"), std::string::npos) << neighbours.out;
}

TEST_F(ArpProbeNetns, AStopRequestEndsTheProbeSoon) {
    test::RunInside(finder, [&] {
        ArpProber prober(index);
        std::atomic<bool> stop{false};
        const ArpProbeTiming slow{
            .probeWait = 5s, .probeCount = 3, .probeMin = 5s, .probeMax = 5s, .announceWait = 5s};
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            stop = true;
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(prober.Probe(Address("10.77.0.249"), slow, stop), ArpProbeOutcome::Stopped);
        stopper.join();
        // Far below the 20 s the probe would take; a loose bound for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    });
}

TEST_F(ArpProbeNetns, WithoutCapNetRawItSaysItMayNotProbe) {
    test::RunInside(finder, [&] {
        // Capabilities belong to a thread: this one gives up all of its own.
        std::thread unprivileged([&] {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
            try {
                ArpProber prober(index);
                ADD_FAILURE() << "a packet socket without CAP_NET_RAW";
            } catch (const ArpProbeError& error) {
                EXPECT_TRUE(error.NotPermitted()) << error.what();
            }
        });
        unprivileged.join();
    });
}

}  // namespace
