#include <gtest/gtest.h>

#include "core/device_facts.h"
#include "core/device_report.h"
#include "tests/support/fakes.h"

using namespace kx;

namespace {

// A table the way the intake and the refresh leave it, driven by hand.
struct FactsFixture : ::testing::Test {
    void Discover(const std::string& ip, std::uint32_t at) {
        table.DeviceCount = static_cast<std::uint8_t>(table.DeviceCount + 1);
        TKarta& slot = table.Devices[table.DeviceCount];
        slot = TKarta{};
        slot.IP = ip;
        slot.LastSeen = at;
        slot.Connected = true;
        facts.Observe(table, timeOfDay);
    }
    void Set(unsigned slot, bool connected, std::uint32_t lastSeen) {
        table.Devices[slot].Connected = connected;
        table.Devices[slot].LastSeen = lastSeen;
        facts.Observe(table, timeOfDay);
    }
    InterfaceLookup interfaces = [](unsigned index) {
        if (index != 3) return InterfaceView{};
        return InterfaceView{"eth0", {{0x0A000005u, 24}}};
    };

    DeviceTable table;
    DeviceFactsTable facts;
    test::FakeTimeOfDay timeOfDay;
};

TEST_F(FactsFixture, CountsLossesAndTheirSilenceIncludingTheRunningOne) {
    Discover("10.0.0.7", 1000);
    EXPECT_EQ(facts[1].firstHeardText, "14:05:09");
    Set(1, false, 1000);  // the refresh saw 300 ms of silence
    Set(1, true, 3500);   // back after 2.5 s
    EXPECT_EQ(facts[1].lossCount, 1u);
    EXPECT_EQ(facts.LostMsTotal(table, 1, 4000), 2500u);
    Set(1, false, 4000);
    EXPECT_EQ(facts[1].lossCount, 2u);
    EXPECT_EQ(facts.LostMsTotal(table, 1, 5000), 3500u) << "the running loss counts too";
    Set(1, false, 4000);
    EXPECT_EQ(facts[1].lossCount, 2u) << "a loss is counted once";
}

// After each datagram the window calls the cheap ObserveIntake; losses are
// only ever found by the refresh, which calls Observe.
TEST_F(FactsFixture, IntakeSeesDiscoveriesReconnectionsAndMovesBetweenInterfaces) {
    table.DeviceCount = 1;
    table.Devices[1] = TKarta{"10.0.0.7", 0, 0, 0, 0, 1000, true};
    facts.ObserveIntake(table, timeOfDay, 120);
    EXPECT_EQ(facts[1].firstHeardTick, 1000u) << "discovered";
    EXPECT_EQ(timeOfDay.before, std::vector<std::uint32_t>{120})
        << "first heard when the beacon arrived, as its log line says";
    Set(1, false, 1000);  // the refresh
    table.Devices[1].Connected = true;
    table.Devices[1].LastSeen = 1800;
    facts.ObserveIntake(table, timeOfDay);
    table.Devices[1].LastSeen = 1900;
    facts.ObserveIntake(table, timeOfDay);
    EXPECT_EQ(facts.LostMsTotal(table, 1, 2000), 800u) << "up to the first beacon back";

    for (unsigned index : {3u, 5u, 3u}) {
        facts.HeardOn(table, "10.0.0.7", index);
        EXPECT_EQ(facts[1].interfaceIndex, index);
    }
}

TEST_F(FactsFixture, ClearForgetsAndANewDeviceInTheSlotStartsAfresh) {
    Discover("10.0.0.7", 1000);
    facts.HeardOn(table, "10.0.0.7", 3);
    facts.HardwareAddressFound(table, "10.0.0.7", {0x00, 0x16, 0x42, 1, 2, 5});
    facts.EchoAnswered(table, "10.0.0.7", true, 4);
    Set(1, false, 1000);

    table.DeviceCount = 0;  // the clear command
    facts.Observe(table, timeOfDay);
    timeOfDay.text = "15:00:00";
    Discover("10.0.0.8", 9000);
    EXPECT_EQ(facts[1].interfaceIndex, 0u);
    EXPECT_EQ(facts[1].lossCount, 0u);
    EXPECT_FALSE(facts[1].hardwareAddress);
    EXPECT_FALSE(facts[1].lastRoundTripMs);
    EXPECT_EQ(facts[1].firstHeardText, "15:00:00");
}

TEST_F(FactsFixture, AnswersGoToEverySlotOfTheAddressAndFailuresKeepTheLastTime) {
    Discover("10.0.0.7", 0);
    Discover("10.0.0.9", 0);
    Discover("10.0.0.7", 0);  // a second identity on the same address
    facts.HeardOn(table, "10.0.0.7", 3);
    facts.HardwareAddressFound(table, "10.0.0.7", {0, 0x16, 0x42, 0, 0, 1});
    facts.HardwareAddressFound(table, "10.0.0.7", {});  // a failed query changes nothing
    for (unsigned slot : {1u, 3u}) {
        EXPECT_EQ(facts[slot].interfaceIndex, 3u);
        EXPECT_EQ(HardwareAddressText(*facts[slot].hardwareAddress), "00:16:42:00:00:01");
    }
    EXPECT_EQ(facts[2].interfaceIndex, 0u);
    EXPECT_FALSE(facts[2].hardwareAddress);

    facts.EchoAnswered(table, "10.0.0.9", true, 12);
    facts.EchoAnswered(table, "10.0.0.9", false, 1000);
    EXPECT_EQ(facts[2].lastRoundTripMs, 12);
    EXPECT_TRUE(facts[2].lastEchoFailed);
}

TEST_F(FactsFixture, DeviceListHasAHeaderAndOneTabSeparatedLinePerDevice) {
    Discover("10.0.0.7", 1000);
    Discover("198.18.5.7", 1000);
    table.Devices[1].Serial = 517;
    facts.HardwareAddressFound(table, "10.0.0.7", {0x00, 0x16, 0x42, 1, 2, 5});
    facts.HeardOn(table, "198.18.5.7", 3);
    Set(2, false, 1000);
    EXPECT_EQ(DeviceListText(table, facts, 3999, interfaces),
              "address\tserial\thardware address\tstate\tseconds since last heard\tinterface\n"
              "10.0.0.7\t517\t00:16:42:01:02:05\tlive\t2\t\n"
              "198.18.5.7\t\t\tlost\t2\teth0\n");
    table.DeviceCount = 0;
    EXPECT_EQ(DeviceListText(table, facts, 0, interfaces),
              "address\tserial\thardware address\tstate\tseconds since last heard\tinterface\n");
}

TEST_F(FactsFixture, DetailsSayWhereTheDeviceWasHeardAndWhyItCannotBeReached) {
    Discover("198.18.5.7", 1000);
    facts.HeardOn(table, "198.18.5.7", 3);
    facts.EchoAnswered(table, "198.18.5.7", true, 7);
    const std::string text = DeviceDetailsText(table, facts, 1, 2234, interfaces);
    EXPECT_EQ(text,
              "Address: 198.18.5.7\n"
              "Serial number: none\n"
              "Hardware address: not known\n"
              "Interface: eth0, networks 10.0.0.5/24\n"
              "First heard: 14:05:09\n"
              "Last heard: 1.2 s ago\n"
              "Lost this session: 0 times, 0.0 s in total\n"
              "Last round-trip time: 7 ms\n"
              "Reachability: " +
                  ReachabilityText("198.18.5.7", "eth0", interfaces(3).networks) + "\n");
    EXPECT_EQ(SlotReachabilityText(table, facts, 1, interfaces),
              ReachabilityText("198.18.5.7", "eth0", interfaces(3).networks));

    table.Devices[1].IP = "10.0.0.9";
    EXPECT_EQ(SlotReachabilityText(table, facts, 1, interfaces), "");
    EXPECT_NE(DeviceDetailsText(table, facts, 1, 2234, interfaces)
                  .find("Reachability: in a network of eth0\n"),
              std::string::npos);
}

}  // namespace
