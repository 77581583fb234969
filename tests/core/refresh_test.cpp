// The liveness refresh: live or stale per row, the row and panel texts, the
// title and the one connection-lost line per loss.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/device_table.h"
#include "core/intake.h"
#include "core/refresh.h"
#include "tests/support/fakes.h"

namespace kx {
namespace {

using Lines = std::vector<std::string>;

class RefreshTest : public ::testing::Test {
protected:
    // Puts a device into slot k directly, as the intake would have left it.
    void Occupy(unsigned k, const std::string& ip, std::uint32_t lastSeen, bool connected = true,
                std::uint32_t serial = 0) {
        TKarta& slot = table.Devices[k];
        slot.IP = ip;
        slot.Serial = serial;
        slot.LastSeen = lastSeen;
        slot.Connected = connected;
        if (table.DeviceCount < k) table.DeviceCount = static_cast<std::uint8_t>(k);
    }
    RefreshFrame Refresh(std::uint32_t now, std::string_view separator = ",") {
        return RefreshDevices(table, now, separator, timeOfDay, log);
    }

    test::FakeTimeOfDay timeOfDay;
    test::RecordingLog log;
    DeviceTable table;
};

// One slot last heard `elapsed` ms before the refresh.
struct AgeCase {
    std::uint32_t elapsedMs;
    bool live;
    const char* caption;
};

class AgeTest : public RefreshTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(AgeTest, LiveFlagLampAndRowText) {
    const AgeCase& c = GetParam();
    const std::uint32_t lastSeen = 1'000'000;
    Occupy(1, "10.0.0.7", lastSeen);
    const RefreshFrame frame = Refresh(lastSeen + c.elapsedMs);
    ASSERT_EQ(frame.rowCount, 1u);
    EXPECT_EQ(frame.rows[0].caption, c.caption);
    EXPECT_EQ(frame.rows[0].lamp, c.live ? Colour::Lime : Colour::Red);
    EXPECT_EQ(frame.rows[0].labelColour, Colour::White);
    EXPECT_EQ(frame.liveCount, c.live ? 1u : 0u);
    EXPECT_EQ(table.Devices[1].Connected, c.live);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, AgeTest,
    ::testing::Values(AgeCase{0, true, "10.0.0.7      "}, AgeCase{299, true, "10.0.0.7      "},
                      AgeCase{300, false, "10.0.0.7        (0 sec ago)"},
                      AgeCase{999, false, "10.0.0.7        (0 sec ago)"},
                      AgeCase{1000, false, "10.0.0.7        (1 sec ago)"},
                      AgeCase{59'999, false, "10.0.0.7        (59 sec ago)"},
                      AgeCase{60'000, false, "10.0.0.7        (1 min ago)"},
                      AgeCase{89'999, false, "10.0.0.7        (1 min ago)"},
                      AgeCase{90'000, false, "10.0.0.7        (2 min ago)"},
                      AgeCase{151'000, false, "10.0.0.7        (3 min ago)"},
                      AgeCase{3'600'000, false, "10.0.0.7        (60 min ago)"}),
    [](const auto& info) { return "Elapsed" + std::to_string(info.param.elapsedMs); });

// Rounding of the minute count: to nearest, an exact half to the even one.
TEST(MinuteCountTest, RoundsHalfToEven) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {60, 1},  {89, 1},  {90, 2},    {91, 2},          {149, 2}, {150, 2},
        {151, 3}, {209, 3}, {210, 4},   {211, 4},         {270, 4}, {271, 5},
        {330, 6}, {390, 6}, {3599, 60}, {4294967, 71583},  // the largest elapsed time: 4294967295
                                                           // ms
    };
    for (const auto& [seconds, minutes] : cases)
        EXPECT_EQ(MinuteCount(seconds), minutes) << seconds << " s";
}

TEST_F(RefreshTest, RowTextWithSerial) {
    Occupy(1, "10.0.0.7", 10'000, true, 517);
    Occupy(2, "192.168.100.200", 14'900, true, 65535);
    const RefreshFrame frame = Refresh(15'000);
    EXPECT_EQ(frame.rows[0].caption, "10.0.0.7   517     (5 sec ago)");
    EXPECT_EQ(frame.rows[1].caption, "192.168.100.200   65535   ");
}

TEST_F(RefreshTest, PanelsLabelAndTitle) {
    Occupy(1, "10.0.0.1", 1000);
    Occupy(2, "10.0.0.2", 500);  // stale
    Occupy(3, "10.0.0.3", 1200);
    table.VendorPackets = 1'000'000;
    table.OtherPackets = 1'000'000;
    const RefreshFrame frame = Refresh(1200);
    EXPECT_EQ(frame.vendorPanel, "Veltrane packets: 1,000,000");
    EXPECT_EQ(frame.otherPanel, "non-Veltrane: 1000000");
    EXPECT_EQ(frame.deviceCountLabel, "Number of KX7300 devices: 3");
    EXPECT_EQ(frame.rowCount, 3u);
    EXPECT_EQ(frame.liveCount, 2u);
    EXPECT_EQ(frame.applicationTitle, "[2/3] KX.NET quick finder");
    EXPECT_EQ(frame.rows[0].lamp, Colour::Lime);
    EXPECT_EQ(frame.rows[1].lamp, Colour::Red);
    EXPECT_EQ(frame.rows[2].lamp, Colour::Lime);
    EXPECT_EQ(log.lines, Lines{"10.0.0.2: Connection lost at 14:05:09"});
}

TEST_F(RefreshTest, LargestCountersAndEmptySeparator) {
    table.VendorPackets = std::numeric_limits<std::uint32_t>::max();
    table.OtherPackets = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(Refresh(0, ",").vendorPanel, "Veltrane packets: 4,294,967,295");
    EXPECT_EQ(Refresh(0, "").vendorPanel, "Veltrane packets: 4294967295");
    EXPECT_EQ(Refresh(0, ",").otherPanel, "non-Veltrane: 4294967295");
}

TEST_F(RefreshTest, EmptyTableShowsNoRows) {
    // Left behind by a clear: connected, long stale, but beyond DeviceCount.
    Occupy(1, "10.0.0.1", 0);
    Occupy(2, "10.0.0.2", 0);
    ResetDeviceTable(table);
    const RefreshFrame frame = Refresh(100'000);
    EXPECT_EQ(frame.rowCount, 0u);
    EXPECT_EQ(frame.deviceCountLabel, "Number of KX7300 devices: 0");
    EXPECT_EQ(frame.applicationTitle, "[0/0] KX.NET quick finder");
    EXPECT_EQ(frame.vendorPanel, "Veltrane packets: 0");
    EXPECT_EQ(frame.otherPanel, "non-Veltrane: 0");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(table.Devices[1].Connected);
    EXPECT_TRUE(table.Devices[2].Connected);
    EXPECT_EQ(timeOfDay.reads, 0);
}

TEST_F(RefreshTest, SlotsBeyondDeviceCountAreNotExamined) {
    Occupy(1, "10.0.0.1", 99'900);
    Occupy(3, "10.0.0.3", 0);
    table.DeviceCount = 2;
    Occupy(2, "10.0.0.2", 99'950);
    const RefreshFrame frame = Refresh(100'000);
    EXPECT_EQ(frame.rowCount, 2u);
    EXPECT_EQ(frame.applicationTitle, "[2/2] KX.NET quick finder");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(table.Devices[3].Connected);
}

TEST_F(RefreshTest, TenRowsAtMost) {
    for (unsigned k = 1; k <= 10; ++k)
        Occupy(k, "10.0.0." + std::to_string(k), 1000 * k);
    const RefreshFrame frame = Refresh(10'100);
    EXPECT_EQ(frame.rowCount, 10u);
    EXPECT_EQ(frame.liveCount, 1u);
    EXPECT_EQ(frame.rows[9].caption, "10.0.0.10      ");
    EXPECT_EQ(frame.rows[0].caption, "10.0.0.1        (9 sec ago)");
    EXPECT_EQ(frame.applicationTitle, "[1/10] KX.NET quick finder");
    ASSERT_EQ(log.lines.size(), 9u);  // in slot order
    for (unsigned k = 1; k <= 9; ++k)
        EXPECT_EQ(log.lines[k - 1],
                  "10.0.0." + std::to_string(k) + ": Connection lost at 14:05:09");
}

// A wrap of TickCount between the last beacon and the refresh changes nothing.
TEST_F(RefreshTest, TickCountWrap) {
    const std::uint32_t lastSeen = std::numeric_limits<std::uint32_t>::max() - 99;
    Occupy(1, "10.0.0.1", lastSeen);
    Occupy(2, "10.0.0.2", lastSeen);
    Occupy(3, "10.0.0.3", std::numeric_limits<std::uint32_t>::max());
    RefreshFrame frame = Refresh(199);  // 299 ms after the first two
    EXPECT_EQ(frame.liveCount, 3u);
    EXPECT_TRUE(log.lines.empty());
    frame = Refresh(200);  // 300 ms
    EXPECT_EQ(frame.rows[0].caption, "10.0.0.1        (0 sec ago)");
    EXPECT_EQ(frame.rows[2].lamp, Colour::Lime);
    frame = Refresh(4900);
    EXPECT_EQ(frame.rows[1].caption, "10.0.0.2        (5 sec ago)");
    EXPECT_EQ(frame.rows[2].caption, "10.0.0.3        (4 sec ago)");
}

// Through the intake as well: a beacon stamped just before the wrap.
TEST_F(RefreshTest, BeaconBeforeWrapIsLiveAfterIt) {
    test::FakeClock clock;
    IntakeContext context{clock, timeOfDay, log};
    const std::vector<std::uint8_t> beacon(12, 7);
    clock.now = 0xFFFFFFF0u;
    IdUDPServer1UDPRead(table, "10.0.0.1", kBeaconPort, beacon, {}, context);
    log.lines.clear();
    EXPECT_EQ(Refresh(0x10).liveCount, 1u);
    EXPECT_EQ(Refresh(0x10 + 300 - 32).liveCount, 0u);
    EXPECT_EQ(log.lines, Lines{"10.0.0.1: Connection lost at 14:05:09"});
}

// Each loss of a connected device is logged once; the next loss only after a
// beacon has re-established the connection.
TEST_F(RefreshTest, ConnectionLostOncePerLoss) {
    test::FakeClock clock;
    IntakeContext context{clock, timeOfDay, log};
    const std::vector<std::uint8_t> beacon(12, 1);
    auto send = [&](std::uint32_t at) {
        clock.now = at;
        IdUDPServer1UDPRead(table, "10.0.0.7", kBeaconPort, beacon, {}, context);
    };

    send(1000);
    Refresh(1150);
    timeOfDay.text = "14:05:10";
    RefreshFrame frame = Refresh(1300);
    EXPECT_EQ(frame.rows[0].lamp, Colour::Red);
    timeOfDay.text = "14:05:11";
    frame = Refresh(7000);
    EXPECT_EQ(frame.rows[0].caption, "10.0.0.7        (6 sec ago)");
    frame = Refresh(200'000);
    EXPECT_EQ(frame.rows[0].caption, "10.0.0.7        (3 min ago)");
    EXPECT_EQ(frame.rows[0].lamp, Colour::Red);
    send(200'100);
    send(200'200);
    frame = Refresh(200'250);
    EXPECT_EQ(frame.rows[0].lamp, Colour::Lime);
    timeOfDay.text = "14:08:30";
    Refresh(200'500);
    Refresh(200'650);

    EXPECT_EQ(log.lines, (Lines{
                             "10.0.0.7: Discovered at 14:05:09",
                             "10.0.0.7: Connection lost at 14:05:10",
                             "10.0.0.7: Connection established at 14:05:11",
                             "10.0.0.7: Connection lost at 14:08:30",
                         }));
}

TEST_F(RefreshTest, StaleSlotAlreadyDisconnectedLogsNothing) {
    Occupy(1, "10.0.0.7", 0, false);
    Occupy(2, "10.0.0.8", 1000, false);  // live but not connected: left as it is
    const RefreshFrame frame = Refresh(1100);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(table.Devices[1].Connected);
    EXPECT_FALSE(table.Devices[2].Connected);
    EXPECT_EQ(frame.liveCount, 1u);
}

}  // namespace
}  // namespace kx
