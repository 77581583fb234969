#include "net/mac_sweep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fakes.h"

namespace kx {
namespace {

using test::FakeCheckBox;
using test::RecordingLog;

// Answers the queries in the order given and records what was asked.
class ScriptedArp : public HardwareAddressService {
public:
    explicit ScriptedArp(std::vector<MacAddress> answers) : answers_(std::move(answers)) {}
    MacAddress GetMac(const std::string& ipText) override {
        asked.push_back(ipText);
        if (onQuery) onQuery();
        return asked.size() <= answers_.size() ? answers_[asked.size() - 1] : MacAddress{};
    }
    std::vector<std::string> asked;
    std::function<void()> onQuery;

private:
    std::vector<MacAddress> answers_;
};

const std::string kSeparator(55, '-');
constexpr MacAddress kFailed{};

struct Slot {
    std::string ip;
    std::uint32_t serialBefore;
    MacAddress answer;
    std::uint32_t serialAfter;
};

struct SweepCase {
    const char* name;
    std::vector<Slot> slots;
    std::vector<std::string> lines;
};

class SweepTable : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepTable, LogsEveryDeviceAndTakesSerialsFromVendorAddresses) {
    const SweepCase& c = GetParam();
    DeviceTable table;
    std::vector<MacAddress> answers;
    for (unsigned k = 1; k <= c.slots.size(); ++k) {
        table.Devices[k].IP = c.slots[k - 1].ip;
        table.Devices[k].Serial = c.slots[k - 1].serialBefore;
        answers.push_back(c.slots[k - 1].answer);
    }
    table.DeviceCount = static_cast<std::uint8_t>(c.slots.size());
    ScriptedArp arp(answers);
    RecordingLog log;
    FakeCheckBox logPackets(true);

    QueryAllHardwareAddresses(table, arp, log, logPackets);

    EXPECT_EQ(log.lines, c.lines);
    EXPECT_FALSE(logPackets.Checked());
    EXPECT_EQ(log.repaints, 0);
    EXPECT_EQ(log.replacements, 0);
    std::vector<std::string> expectedAsked;
    for (unsigned k = 1; k <= c.slots.size(); ++k) {
        expectedAsked.push_back(c.slots[k - 1].ip);
        EXPECT_EQ(table.Devices[k].Serial, c.slots[k - 1].serialAfter) << "slot " << k;
    }
    EXPECT_EQ(arp.asked, expectedAsked);
    EXPECT_EQ(table.DeviceCount, c.slots.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, SweepTable,
    ::testing::Values(
        SweepCase{"OneVendorDevice",
                  {{"10.0.0.7", 0, {0x00, 0x16, 0x42, 0x01, 0x02, 0x05}, 517}},
                  {"10.0.0.7 >> 00:16:42:01:02:05  (KX.NET)"}},
        SweepCase{"VendorAddressWithZeroSerial",
                  {{"10.0.0.7", 99, {0x00, 0x16, 0x42, 0x0A, 0x00, 0x00}, 0}},
                  {"10.0.0.7 >> 00:16:42:0A:00:00  (KX.NET)"}},
        SweepCase{"OtherVendorLeavesTheSerial",
                  {{"10.0.0.7", 7, {0x00, 0x16, 0x43, 0x01, 0x02, 0x05}, 7}},
                  {"10.0.0.7 >> 00:16:43:01:02:05"}},
        SweepCase{"UpperCaseDigitsAndLeadingZeros",
                  {{"192.168.1.20", 0, {0xAB, 0xCD, 0xEF, 0x01, 0x0A, 0xF0}, 0}},
                  {"192.168.1.20 >> AB:CD:EF:01:0A:F0"}},
        SweepCase{"FailureAfterSuccessShowsZerosAndKeepsTheSerial",
                  {{"10.0.0.7", 0, {0x00, 0x16, 0x42, 0xFF, 0xFF, 0xFF}, 65535},
                   {"10.0.0.8", 300, kFailed, 300}},
                  {kSeparator, "10.0.0.7 >> 00:16:42:FF:FF:FF  (KX.NET)",
                   "10.0.0.8 >> 00:00:00:00:00:00"}},
        SweepCase{"SameAddressInTwoSlotsGivesBothTheSerial",
                  {{"10.0.0.9", 1, {0x00, 0x16, 0x42, 0x01, 0x02, 0x05}, 517},
                   {"10.0.0.9", 2, {0x00, 0x16, 0x42, 0x01, 0x02, 0x05}, 517}},
                  {kSeparator, "10.0.0.9 >> 00:16:42:01:02:05  (KX.NET)",
                   "10.0.0.9 >> 00:16:42:01:02:05  (KX.NET)"}},
        SweepCase{"TenSlotsInOrder",
                  {{"10.0.0.1", 0, {0x00, 0x16, 0x42, 0, 0, 1}, 1},
                   {"10.0.0.2", 0, kFailed, 0},
                   {"10.0.0.3", 0, {0x00, 0x16, 0x42, 0, 0, 3}, 3},
                   {"10.0.0.4", 0, kFailed, 0},
                   {"10.0.0.5", 0, {0x00, 0x16, 0x42, 0, 0, 5}, 5},
                   {"10.0.0.6", 0, kFailed, 0},
                   {"10.0.0.7", 0, {0x00, 0x16, 0x42, 0, 0, 7}, 7},
                   {"10.0.0.8", 0, kFailed, 0},
                   {"10.0.0.9", 0, {0x00, 0x16, 0x42, 0, 0, 9}, 9},
                   {"10.0.0.10", 0, {0x00, 0x16, 0x42, 0, 1, 0}, 256}},
                  {kSeparator, "10.0.0.1 >> 00:16:42:00:00:01  (KX.NET)",
                   "10.0.0.2 >> 00:00:00:00:00:00", "10.0.0.3 >> 00:16:42:00:00:03  (KX.NET)",
                   "10.0.0.4 >> 00:00:00:00:00:00", "10.0.0.5 >> 00:16:42:00:00:05  (KX.NET)",
                   "10.0.0.6 >> 00:00:00:00:00:00", "10.0.0.7 >> 00:16:42:00:00:07  (KX.NET)",
                   "10.0.0.8 >> 00:00:00:00:00:00", "10.0.0.9 >> 00:16:42:00:00:09  (KX.NET)",
                   "10.0.0.10 >> 00:16:42:00:01:00  (KX.NET)"}}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

TEST(MacSweep, NoDevicesDoesNothingAtAll) {
    DeviceTable table;
    table.Devices[1].IP = "10.0.0.7";  // a slot left over from before a clear
    ScriptedArp arp({});
    RecordingLog log;
    FakeCheckBox logPackets(true);

    QueryAllHardwareAddresses(table, arp, log, logPackets);

    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(arp.asked.empty());
    EXPECT_TRUE(logPackets.Checked());
}

TEST(MacSweep, UncheckedLogBoxStaysUnchecked) {
    DeviceTable table;
    table.Devices[1].IP = "10.0.0.7";
    table.DeviceCount = 1;
    ScriptedArp arp({kFailed});
    RecordingLog log;
    FakeCheckBox logPackets(false);

    QueryAllHardwareAddresses(table, arp, log, logPackets);

    EXPECT_FALSE(logPackets.Checked());
    EXPECT_EQ(log.lines, std::vector<std::string>{"10.0.0.7 >> 00:00:00:00:00:00"});
}

TEST(MacSweep, DeviceCountIsReadOnceBeforeTheQueries) {
    DeviceTable table;
    for (unsigned k = 1; k <= 3; ++k)
        table.Devices[k].IP = "10.0.0." + std::to_string(k);
    table.DeviceCount = 2;
    ScriptedArp arp({kFailed, kFailed, kFailed});
    arp.onQuery = [&] { table.DeviceCount = arp.asked.size() == 1 ? 3 : 1; };
    RecordingLog log;
    FakeCheckBox logPackets(true);

    QueryAllHardwareAddresses(table, arp, log, logPackets);

    EXPECT_EQ(arp.asked, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(log.lines.size(), 3u);
}

}  // namespace
}  // namespace kx
