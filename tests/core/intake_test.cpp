// The datagram intake: which datagrams count as beacons, how devices are
// matched and added, and the exact text of every line it writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/device_table.h"
#include "core/intake.h"
#include "tests/support/fakes.h"

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Twelve distinct beacon bytes; `seed` makes further identities.
Bytes BeaconBytes(std::uint8_t seed = 0) {
    Bytes b(12);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(seed * 16 + i);
    return b;
}

class IntakeTest : public ::testing::Test {
protected:
    void Feed(const std::string& address, std::uint16_t port, const Bytes& payload,
              IntakeFlags flags = {}) {
        IdUDPServer1UDPRead(table, address, port, payload, flags, context);
    }
    void SendBeacon(const std::string& address, const Bytes& payload, IntakeFlags flags = {}) {
        Feed(address, kBeaconPort, payload, flags);
    }

    test::FakeClock clock;
    test::FakeTimeOfDay timeOfDay;
    test::RecordingLog log;
    IntakeContext context{clock, timeOfDay, log};
    DeviceTable table;
};

// One datagram into a fresh table: lines written byte for byte, and which
// counter moves.
struct SingleDatagramCase {
    const char* name;
    std::uint16_t port;
    Bytes payload;
    IntakeFlags flags;
    Lines lines;
    std::uint32_t vendorPackets;
    std::uint32_t otherPackets;
    unsigned deviceCount;
};

class SingleDatagramTest : public IntakeTest,
                           public ::testing::WithParamInterface<SingleDatagramCase> {};

TEST_P(SingleDatagramTest, WritesExactLinesAndCounts) {
    const SingleDatagramCase& c = GetParam();
    Feed("10.0.0.7", c.port, c.payload, c.flags);
    EXPECT_EQ(log.lines, c.lines);
    EXPECT_EQ(table.VendorPackets, c.vendorPackets);
    EXPECT_EQ(table.OtherPackets, c.otherPackets);
    EXPECT_EQ(table.DeviceCount, c.deviceCount);
}

const Bytes kMixedCase = {0x00, 0x0A, 0xAB, 0xFF, 0x9F, 0xF9, 0x10, 0x01, 0xC3, 0x3C, 0xE0, 0x0E};

INSTANTIATE_TEST_SUITE_P(
    Lines, SingleDatagramTest,
    ::testing::Values(
        SingleDatagramCase{"FirstBeaconBothLinesInOrder",
                           kBeaconPort,
                           kMixedCase,
                           {true, false},
                           {"10.0.0.7: Discovered at 14:05:09",
                            "10.0.0.7   [00 0A AB FF 9F F9 10 01 C3 3C E0 0E ]"},
                           1,
                           0,
                           1},
        SingleDatagramCase{"FirstBeaconLoggingOff",
                           kBeaconPort,
                           kMixedCase,
                           {false, true},
                           {"10.0.0.7: Discovered at 14:05:09"},
                           1,
                           0,
                           1},
        SingleDatagramCase{"OtherPacketLine",
                           5000,
                           {10, 255, 0},
                           {false, true},
                           {"10.0.0.7:5000 [0A FF 00 ]"},
                           0,
                           1,
                           0},
        SingleDatagramCase{
            "EmptyOtherPacket", 5000, {}, {false, true}, {"10.0.0.7:5000 []"}, 0, 1, 0},
        SingleDatagramCase{
            "OtherPacketLoggingOffStillCounted", 5000, {1, 2}, {true, false}, {}, 0, 1, 0},
        SingleDatagramCase{"Port9020TwelveBytesIsOther",
                           9020,
                           kMixedCase,
                           {true, true},
                           {"10.0.0.7:9020 [00 0A AB FF 9F F9 10 01 C3 3C E0 0E ]"},
                           0,
                           1,
                           0},
        SingleDatagramCase{
            "Port9022TwelveBytesIsOther", 9022, kMixedCase, {true, false}, {}, 0, 1, 0},
        SingleDatagramCase{"Port0", 0, {0xAB}, {false, true}, {"10.0.0.7:0 [AB ]"}, 0, 1, 0},
        SingleDatagramCase{
            "Port65535", 65535, {0xAB}, {false, true}, {"10.0.0.7:65535 [AB ]"}, 0, 1, 0},
        SingleDatagramCase{"EmptyFromBeaconPort",
                           kBeaconPort,
                           {},
                           {false, false},
                           {"UDP packet from 10.0.0.7 has wrong length: 0 instead of 12!"},
                           0,
                           0,
                           0},
        SingleDatagramCase{"ElevenBytes",
                           kBeaconPort,
                           Bytes(11, 1),
                           {true, true},
                           {"UDP packet from 10.0.0.7 has wrong length: 11 instead of 12!"},
                           0,
                           0,
                           0},
        SingleDatagramCase{"ThirteenBytesFlagsOff",
                           kBeaconPort,
                           Bytes(13, 1),
                           {false, false},
                           {"UDP packet from 10.0.0.7 has wrong length: 13 instead of 12!"},
                           0,
                           0,
                           0},
        SingleDatagramCase{"ThirteenBytesNoBeaconLine",
                           kBeaconPort,
                           Bytes(13, 1),
                           {true, true},
                           {"UDP packet from 10.0.0.7 has wrong length: 13 instead of 12!"},
                           0,
                           0,
                           0},
        SingleDatagramCase{"LargestDatagram",
                           kBeaconPort,
                           Bytes(8192, 0),
                           {true, true},
                           {"UDP packet from 10.0.0.7 has wrong length: 8192 instead of 12!"},
                           0,
                           0,
                           0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntakeTest, OtherPacketLineCarriesEveryByte) {
    Bytes all(256);
    std::string expected = "10.0.0.7:40000 [";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
        expected += {kHex[i / 16], kHex[i % 16], ' '};
    }
    expected += "]";
    Feed("10.0.0.7", 40000, all, {false, true});
    EXPECT_EQ(log.lines, Lines{expected});
}

TEST_F(IntakeTest, DiscoveryFillsTheNewSlot) {
    clock.now = 123456;
    SendBeacon("192.168.1.20",
               {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xFB});
    ASSERT_EQ(table.DeviceCount, 1);
    const TKarta& slot = table.Devices[1];
    EXPECT_EQ(slot.IP, "192.168.1.20");
    EXPECT_EQ(slot.Serial, 0u);
    EXPECT_EQ(slot.IdLow, 0x03020100u);
    EXPECT_EQ(slot.IdMid, 0x07060504u);
    EXPECT_EQ(slot.IdHigh, 0xFB0A0908u);
    EXPECT_EQ(slot.LastSeen, 123456u);
    EXPECT_TRUE(slot.Connected);
    EXPECT_EQ(clock.reads, 1);
}

// A sequence of beacons and the slot count it must leave.
struct MatchingCase {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> beacons;
    unsigned deviceCount;
};

class MatchingTest : public IntakeTest, public ::testing::WithParamInterface<MatchingCase> {};

Bytes Changed(std::size_t index) {
    Bytes b = BeaconBytes();
    b[index] ^= 0x80;
    return b;
}

TEST_P(MatchingTest, TakesOneSlotPerIdentity) {
    const MatchingCase& c = GetParam();
    Lines expected;
    std::vector<std::string> slotAddresses;
    for (const auto& [address, bytes] : c.beacons) {
        const unsigned before = table.DeviceCount;
        SendBeacon(address, bytes);
        if (table.DeviceCount != before) {
            expected.push_back(address + ": Discovered at 14:05:09");
            slotAddresses.push_back(address);
        }
    }
    EXPECT_EQ(table.DeviceCount, c.deviceCount);
    EXPECT_EQ(table.VendorPackets, c.beacons.size());
    EXPECT_EQ(log.lines, expected);
    for (unsigned k = 1; k <= table.DeviceCount; ++k)
        EXPECT_EQ(table.Devices[k].IP, slotAddresses[k - 1]) << "slot " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Identity, MatchingTest,
    ::testing::Values(
        MatchingCase{
            "SameDeviceTwice", {{"10.0.0.7", BeaconBytes()}, {"10.0.0.7", BeaconBytes()}}, 1},
        MatchingCase{
            "SameBytesTwoAddresses", {{"10.0.0.7", BeaconBytes()}, {"10.0.0.8", BeaconBytes()}}, 2},
        MatchingCase{"AddressIsComparedWhole",
                     {{"10.0.0.7", BeaconBytes()}, {"10.0.0.70", BeaconBytes()}},
                     2},
        MatchingCase{
            "LowWordByteChanged", {{"10.0.0.7", BeaconBytes()}, {"10.0.0.7", Changed(0)}}, 2},
        MatchingCase{
            "MidWordByteChanged", {{"10.0.0.7", BeaconBytes()}, {"10.0.0.7", Changed(5)}}, 2},
        MatchingCase{
            "HighWordByteChanged", {{"10.0.0.7", BeaconBytes()}, {"10.0.0.7", Changed(11)}}, 2},
        // Words swapped between positions are different identities.
        MatchingCase{"WordsSwapped",
                     {{"10.0.0.7", {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}},
                      {"10.0.0.7", {3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}}},
                     2},
        MatchingCase{"InterleavedKnownDevices",
                     {{"10.0.0.7", BeaconBytes(1)},
                      {"10.0.0.8", BeaconBytes(2)},
                      {"10.0.0.7", BeaconBytes(1)},
                      {"10.0.0.9", BeaconBytes(3)},
                      {"10.0.0.8", BeaconBytes(2)}},
                     3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntakeTest, KnownDeviceOnlyMovesLastSeen) {
    clock.now = 1000;
    SendBeacon("10.0.0.7", BeaconBytes());
    log.lines.clear();
    const TKarta before = table.Devices[1];
    clock.now = 1100;
    SendBeacon("10.0.0.7", BeaconBytes(), {true, false});
    EXPECT_EQ(log.lines, Lines{"10.0.0.7   [00 01 02 03 04 05 06 07 08 09 0A 0B ]"});
    EXPECT_EQ(table.Devices[1].LastSeen, 1100u);
    EXPECT_TRUE(table.Devices[1].Connected);
    EXPECT_EQ(table.Devices[1].IP, before.IP);
    EXPECT_EQ(table.Devices[1].IdLow, before.IdLow);
    EXPECT_EQ(table.VendorPackets, 2u);
    EXPECT_EQ(clock.reads, 2);  // once per accepted beacon
}

// A datagram taken in some time after it arrived, given by its age or by its
// arrival tick: LastSeen and the time of day of its lines are those of its
// arrival, also across the tick's wrap.
TEST_F(IntakeTest, ArrivalAgeDatesLastSeenAndLinesBackToTheArrival) {
    struct Case {
        const char* name;
        std::uint32_t now;
        std::uint32_t age;
        std::uint32_t lastSeen;
    };
    const Case cases[] = {
        {"at once", 1000, 0, 1000},
        {"a refresh period later", 1000, 150, 850},
        {"across the wrap", 50, 120, 0xFFFFFFFFu - 69},
    };
    for (const bool byTick : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (byTick ? ", by arrival tick" : ", by age"));
            table = DeviceTable{};
            timeOfDay.before.clear();
            log.lines.clear();
            clock.now = c.now;
            context.arrivalAge = byTick ? 0 : c.age;
            context.arrivalTick.reset();
            if (byTick) context.arrivalTick = c.now - c.age;
            SendBeacon("10.0.0.7", BeaconBytes());  // discovered
            table.Devices[1].Connected = false;     // as the refresh leaves a lost device
            SendBeacon("10.0.0.7", BeaconBytes());  // re-established
            EXPECT_EQ(table.Devices[1].LastSeen, c.lastSeen);
            EXPECT_EQ(log.lines, (Lines{"10.0.0.7: Discovered at 14:05:09",
                                        "10.0.0.7: Connection established at 14:05:09"}));
            const std::vector<std::uint32_t> asked = c.age == 0
                                                         ? std::vector<std::uint32_t>{}
                                                         : std::vector<std::uint32_t>{c.age, c.age};
            EXPECT_EQ(timeOfDay.before, asked);
        }
}

TEST_F(IntakeTest, ReestablishedConnectionLoggedOnce) {
    SendBeacon("10.0.0.7", BeaconBytes());
    SendBeacon("10.0.0.8", BeaconBytes());
    table.Devices[2].Serial = 517;       // set by the hardware address sweep
    table.Devices[2].Connected = false;  // as the refresh leaves a lost device
    log.lines.clear();
    timeOfDay.text = "14:06:10";
    SendBeacon("10.0.0.8", BeaconBytes(), {true, false});
    SendBeacon("10.0.0.8", BeaconBytes());
    SendBeacon("10.0.0.8", BeaconBytes());
    EXPECT_EQ(log.lines, (Lines{"10.0.0.8: Connection established at 14:06:10",
                                "10.0.0.8   [00 01 02 03 04 05 06 07 08 09 0A 0B ]"}));
    EXPECT_TRUE(table.Devices[2].Connected);
    EXPECT_EQ(table.Devices[2].Serial, 517u);
    EXPECT_EQ(table.DeviceCount, 2);
}

TEST_F(IntakeTest, AfterClearKnownDeviceIsDiscoveredIntoSlotOne) {
    for (std::uint8_t i = 1; i <= 3; ++i)
        SendBeacon("10.0.0." + std::to_string(i), BeaconBytes(i));
    table.Devices[3].Serial = 517;
    table.Devices[1].Serial = 99;
    Feed("10.0.0.1", 5000, {1});
    ResetDeviceTable(table);
    EXPECT_EQ(table.DeviceCount, 0);
    EXPECT_EQ(table.VendorPackets, 0u);
    EXPECT_EQ(table.OtherPackets, 0u);
    log.lines.clear();

    clock.now = 777;
    SendBeacon("10.0.0.3", BeaconBytes(3));
    EXPECT_EQ(log.lines, Lines{"10.0.0.3: Discovered at 14:05:09"});
    ASSERT_EQ(table.DeviceCount, 1);
    EXPECT_EQ(table.Devices[1].IP, "10.0.0.3");
    EXPECT_EQ(table.Devices[1].Serial, 0u);
    EXPECT_EQ(table.Devices[1].LastSeen, 777u);
    EXPECT_EQ(table.Devices[1].IdLow, 0x33323130u);
    // The old occupant of slot 3 stays as it was, unseen.
    EXPECT_EQ(table.Devices[3].IP, "10.0.0.3");
    EXPECT_EQ(table.Devices[3].Serial, 517u);
}

class FullTableTest : public IntakeTest {
protected:
    void FillTen() {
        for (std::uint8_t i = 1; i <= 10; ++i) {
            clock.now = i;
            SendBeacon(Address(i), BeaconBytes(i));
        }
        log.lines.clear();
    }
    static std::string Address(int i) { return "10.0.0." + std::to_string(i); }
};

TEST_F(FullTableTest, TenDevicesFillSlotsInOrderAndStayKnown) {
    FillTen();
    ASSERT_EQ(table.DeviceCount, 10);
    for (unsigned k = 1; k <= 10; ++k) {
        EXPECT_EQ(table.Devices[k].IP, Address(k));
        EXPECT_EQ(table.Devices[k].LastSeen, k);
    }
    clock.now = 5000;
    table.Devices[10].Connected = false;
    SendBeacon(Address(10), BeaconBytes(10));
    SendBeacon(Address(10), BeaconBytes(10));
    SendBeacon(Address(1), BeaconBytes(1));
    EXPECT_EQ(log.lines, Lines{"10.0.0.10: Connection established at 14:05:09"});
    EXPECT_EQ(table.Devices[10].LastSeen, 5000u);
    EXPECT_EQ(table.Devices[1].LastSeen, 5000u);
    EXPECT_EQ(table.DeviceCount, 10);
    EXPECT_EQ(table.VendorPackets, 13u);
}

bool SameSlot(const TKarta& a, const TKarta& b) {
    return a.IP == b.IP && a.Serial == b.Serial && a.IdHigh == b.IdHigh && a.IdMid == b.IdMid &&
           a.IdLow == b.IdLow && a.LastSeen == b.LastSeen && a.Connected == b.Connected;
}

TEST_F(FullTableTest, EleventhDeviceIsCountedNotTrackedAndReportedOnce) {
    FillTen();
    std::vector<TKarta> before;
    for (unsigned k = 1; k <= 10; ++k)
        before.push_back(table.Devices[k]);
    clock.now = 9000;

    SendBeacon("10.0.0.99", BeaconBytes(11), {true, false});
    SendBeacon("10.0.0.99", BeaconBytes(11));
    SendBeacon("10.0.0.98", BeaconBytes(12));
    SendBeacon("10.0.0.1", BeaconBytes(7));  // known address, new bytes
    EXPECT_EQ(log.lines, (Lines{"10.0.0.99: Not tracked, all 10 device rows are in use",
                                "10.0.0.99   [B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB ]"}));
    EXPECT_EQ(table.DeviceCount, 10);
    EXPECT_EQ(table.VendorPackets, 14u);
    for (unsigned k = 1; k <= 10; ++k)
        EXPECT_TRUE(SameSlot(table.Devices[k], before[k - 1])) << k;

    // The clear command re-arms the report.
    ResetDeviceTable(table);
    FillTen();
    SendBeacon("10.0.0.98", BeaconBytes(12));
    EXPECT_EQ(log.lines, Lines{"10.0.0.98: Not tracked, all 10 device rows are in use"});
}

// Counter overflow: the counter is left at 0, "Integer overflow" is raised
// and the handling stops at the count.
TEST_F(IntakeTest, BeaconCounterOverflowAfterSlotUpdate) {
    table.VendorPackets = kMax;
    table.OtherPackets = 5;
    clock.now = 42;
    try {
        SendBeacon("10.0.0.7", BeaconBytes(), {true, true});
        FAIL() << "no overflow raised";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Integer overflow");
    }
    EXPECT_EQ(table.VendorPackets, 0u);
    EXPECT_EQ(table.OtherPackets, 5u);
    ASSERT_EQ(table.DeviceCount, 1);  // the slot was taken before the count
    EXPECT_EQ(table.Devices[1].LastSeen, 42u);
    EXPECT_EQ(log.lines, Lines{"10.0.0.7: Discovered at 14:05:09"});  // no beacon line

    SendBeacon("10.0.0.7", BeaconBytes());
    EXPECT_EQ(table.VendorPackets, 1u);
}

TEST_F(IntakeTest, OtherCounterOverflowWritesNoLine) {
    table.OtherPackets = kMax;
    table.VendorPackets = 5;
    EXPECT_THROW(Feed("10.0.0.7", 5000, {1, 2, 3}, {true, true}), IntegerOverflow);
    EXPECT_EQ(table.OtherPackets, 0u);
    EXPECT_EQ(table.VendorPackets, 5u);
    EXPECT_TRUE(log.lines.empty());
    Feed("10.0.0.7", 5000, {1}, {false, true});
    EXPECT_EQ(table.OtherPackets, 1u);
    EXPECT_EQ(log.lines, Lines{"10.0.0.7:5000 [01 ]"});
}

TEST_F(IntakeTest, CountersReachTheirLimitWithoutError) {
    table.VendorPackets = kMax - 1;
    table.OtherPackets = kMax - 1;
    EXPECT_NO_THROW(SendBeacon("10.0.0.7", BeaconBytes()));
    EXPECT_NO_THROW(Feed("10.0.0.7", 5000, {}));
    EXPECT_EQ(table.VendorPackets, kMax);
    EXPECT_EQ(table.OtherPackets, kMax);
    // A wrong-length datagram from the beacon port counts nowhere, even here.
    EXPECT_NO_THROW(Feed("10.0.0.7", kBeaconPort, {1}));
}

}  // namespace
}  // namespace kx
