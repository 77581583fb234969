#include <gtest/gtest.h>

#include "core/device_facts.h"
#include "core/device_report.h"
#include "core/intake.h"
#include "core/refresh.h"
#include "tests/support/fakes.h"

using namespace kx;

namespace {

// A table the way the intake and the refresh leave it, driven by hand, with
// the events they would tell.
struct FactsFixture : ::testing::Test {
    void Discover(const std::string& ip, std::uint32_t at) {
        table.DeviceCount = static_cast<std::uint8_t>(table.DeviceCount + 1);
        TKarta& slot = table.Devices[table.DeviceCount];
        slot = TKarta{};
        slot.IP = ip;
        slot.LastSeen = at;
        slot.Connected = true;
        FinderEvent event = Event(FinderEventKind::Discovered, table.DeviceCount, at);
        event.timeOfDay = timeOfDay.TimeOfDayText();
        facts.Observe(table, event);
    }
    void Set(unsigned slot, bool connected, std::uint32_t lastSeen) {
        const bool was = table.Devices[slot].Connected;
        table.Devices[slot].Connected = connected;
        table.Devices[slot].LastSeen = lastSeen;
        if (was && !connected) facts.Observe(table, Event(FinderEventKind::Lost, slot, lastSeen));
        if (!was && connected) facts.Observe(table, Event(FinderEventKind::Back, slot, lastSeen));
    }
    void Answer(const std::string& address, const MacAddress& mac) {
        FinderEvent event = Event(FinderEventKind::HardwareAddress, 0, 0);
        event.address = address;
        event.mac = mac;
        facts.Observe(table, event);
    }
    void Echo(const std::string& address, bool replied, std::int32_t ms) {
        FinderEvent event = Event(FinderEventKind::PingResult, 0, 0);
        event.address = address;
        event.replied = replied;
        event.elapsedMs = ms;
        facts.Observe(table, event);
    }
    static FinderEvent Event(FinderEventKind kind, unsigned slot, std::uint32_t tick) {
        FinderEvent event;
        event.kind = kind;
        event.slot = slot;
        event.tick = tick;
        return event;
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

// The facts follow the real intake and refresh through their events.
TEST_F(FactsFixture, IntakeAndRefreshEventsTellDiscoveriesLossesReturnsAndInterfaces) {
    struct Follow : FinderEventSink {
        FactsFixture& f;
        explicit Follow(FactsFixture& fixture) : f(fixture) {}
        void Emit(const FinderEvent& event) override { f.facts.Observe(f.table, event); }
    } follow(*this);
    test::FakeClock clock;
    clock.now = 1120;
    const std::uint8_t beacon[kBeaconLength] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    IntakeContext arrived(clock, timeOfDay, follow, 120);
    IdUDPServer1UDPRead(table, "10.0.0.7", kBeaconPort, beacon, IntakeFlags{}, arrived);
    EXPECT_EQ(facts[1].firstHeardTick, 1000u) << "discovered";
    EXPECT_EQ(timeOfDay.before, std::vector<std::uint32_t>{120})
        << "first heard when the beacon arrived, as its log line says";
    RefreshFrame frame;
    RefreshDevices(frame, table, 1300, "", timeOfDay, follow);
    EXPECT_EQ(facts[1].lossCount, 1u);
    clock.now = 1800;
    IntakeContext now(clock, timeOfDay, follow);
    IdUDPServer1UDPRead(table, "10.0.0.7", kBeaconPort, beacon, IntakeFlags{}, now);
    clock.now = 1900;
    IdUDPServer1UDPRead(table, "10.0.0.7", kBeaconPort, beacon, IntakeFlags{}, now);
    EXPECT_EQ(facts.LostMsTotal(table, 1, 2000), 800u) << "up to the first beacon back";

    for (unsigned index : {3u, 5u, 3u}) {
        facts.HeardOn(table, "10.0.0.7", index);
        EXPECT_EQ(facts[1].interfaceIndex, index);
    }
}

TEST_F(FactsFixture, ClearForgetsAndANewDeviceInTheSlotStartsAfresh) {
    Discover("10.0.0.7", 1000);
    facts.HeardOn(table, "10.0.0.7", 3);
    Answer("10.0.0.7", {0x00, 0x16, 0x42, 1, 2, 5});
    Echo("10.0.0.7", true, 4);
    Set(1, false, 1000);

    table.DeviceCount = 0;  // the clear command
    facts.Clear();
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
    Answer("10.0.0.7", {0, 0x16, 0x42, 0, 0, 1});
    Answer("10.0.0.7", {});  // a failed query changes nothing
    for (unsigned slot : {1u, 3u}) {
        EXPECT_EQ(facts[slot].interfaceIndex, 3u);
        EXPECT_EQ(HardwareAddressText(*facts[slot].hardwareAddress), "00:16:42:00:00:01");
    }
    EXPECT_EQ(facts[2].interfaceIndex, 0u);
    EXPECT_FALSE(facts[2].hardwareAddress);

    Echo("10.0.0.9", true, 12);
    Echo("10.0.0.9", false, 1000);
    EXPECT_EQ(facts[2].lastRoundTripMs, 12);
    EXPECT_TRUE(facts[2].lastEchoFailed);
}

TEST_F(FactsFixture, DeviceListHasAHeaderAndOneTabSeparatedLinePerDevice) {
    Discover("10.0.0.7", 1000);
    Discover("198.18.5.7", 1000);
    table.Devices[1].Serial = 517;
    Answer("10.0.0.7", {0x00, 0x16, 0x42, 1, 2, 5});
    facts.HeardOn(table, "198.18.5.7", 3);
    Set(2, false, 1000);
    const DeviceNames names = ParseNames("00:16:42:01:02:05 Hall pump\n").names;
    EXPECT_EQ(DeviceListText(table, facts, 3999, interfaces, names),
              "address\tserial\thardware address\tstate\tseconds since last heard\tinterface\t"
              "name\n"
              "10.0.0.7\t517\t00:16:42:01:02:05\tlive\t2\t\tHall pump\n"
              "198.18.5.7\t\t\tlost\t2\teth0\t\n");
    table.DeviceCount = 0;
    EXPECT_EQ(DeviceListText(table, facts, 0, interfaces, names),
              "address\tserial\thardware address\tstate\tseconds since last heard\tinterface\t"
              "name\n");
}

// A name is filed under the device's steadiest key; all of its keys are
// what can name it.
TEST_F(FactsFixture, NameKeysGoFromSerialToHardwareAddressToAddress) {
    Discover("10.0.0.7", 1000);
    Discover("10.0.0.8", 1000);
    Discover("10.0.0.9", 1000);
    Answer("10.0.0.7", {0x00, 0x16, 0x42, 1, 2, 5});
    table.Devices[1].Serial = 517;
    Answer("10.0.0.8", {0x02, 0, 0, 0, 0, 8});
    Answer("10.0.0.9", {});  // a failed query: no hardware address
    const struct {
        unsigned slot;
        std::vector<std::string> keys;
    } cases[] = {
        {1, {"517", "00:16:42:01:02:05", "10.0.0.7"}},
        {2, {"02:00:00:00:00:08", "10.0.0.8"}},
        {3, {"10.0.0.9"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameKeysOf(table, facts, c.slot), c.keys) << "slot " << c.slot;
        EXPECT_EQ(PreferredNameKey(table, facts, c.slot), c.keys.front());
    }
}

TEST_F(FactsFixture, DetailsSayWhereTheDeviceWasHeardAndWhyItCannotBeReached) {
    Discover("198.18.5.7", 1000);
    facts.HeardOn(table, "198.18.5.7", 3);
    Echo("198.18.5.7", true, 7);
    const std::string text = DeviceDetailsText(table, facts, 1, 2234, interfaces, DeviceNames{});
    EXPECT_EQ(text,
              "Address: 198.18.5.7\n"
              "Name: none\n"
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
    EXPECT_NE(DeviceDetailsText(table, facts, 1, 2234, interfaces, DeviceNames{})
                  .find("Reachability: in a network of eth0\n"),
              std::string::npos);
    // The name as it is written, after the address.
    const DeviceNames names = ParseNames("10.0.0.9 <b>Gate</b> & more\n").names;
    EXPECT_NE(DeviceDetailsText(table, facts, 1, 2234, interfaces, names)
                  .find("Address: 10.0.0.9\nName: <b>Gate</b> & more\nSerial number: none\n"),
              std::string::npos);
    table.Devices[1].IP = "10.0.0.255";
    EXPECT_NE(DeviceDetailsText(table, facts, 1, 2234, interfaces, {})
                  .find("Reachability: 10.0.0.255 is the broadcast address of 10.0.0.5/24 on eth0, "
                        "not the address of one device"),
              std::string::npos)
        << "the interface's broadcast address is not called a network of it";
}

}  // namespace
