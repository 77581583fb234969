// The finder among three device hosts that send real beacons from their own
// addresses: discovery, loss and return, packet logging, the listener's
// error entries, both sweeps, the clear command and the close.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QString>
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "core/beacon.h"
#include "tests/support/device_network.h"
#include "tests/support/finder_layout.h"
#include "tests/support/finder_window.h"
#include "tests/support/requirements.h"
#include "tests/support/x_display.h"
#include "ui/toolkit/window_fonts.h"

namespace kx::test {
namespace {

std::string Dump(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines)
        text += "  |" + l + "|\n";
    return text;
}

std::size_t CountMatching(const std::vector<std::string>& lines, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, re); }));
}

// Index of the first line equal to `text` at or after `from`, or npos.
std::size_t Find(const std::vector<std::string>& lines, const std::string& text,
                 std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i] == text) return i;
    return std::string::npos;
}

std::string Escaped(const std::string& address) {
    return std::regex_replace(address, std::regex("\\."), "\\.");
}

const std::string kTime = "\\d\\d:\\d\\d:\\d\\d";

// The width the finder's row font gives a row's text.
int RowTextWidth(const std::string& text) {
    return QFontMetrics(kx::RowFont()).boundingRect(QString::fromStdString(text)).width();
}

class FinderInTestNetwork : public ::testing::Test {
protected:
    // Text is measured with the finder's own fonts.
    static void SetUpTestSuite() { kx::LoadWindowFonts(); }

    void SetUp() override {
        KX_REQUIRE(FinderDesktop());
        network_.emplace(3);
        session_.emplace(kDesktop);
        finder_.emplace(*session_,
                        FinderWindow::Options{KX_FINDER_PROGRAM, network_->FinderNamespace()});
        const auto window = finder_->WaitForWindow(kCaptionPattern, Millis{10000});
        ASSERT_TRUE(window) << FileText(finder_->LogPath());
        window_ = *window;
    }

    std::vector<std::string> Log() { return finder_->ReadLogLines(window_); }

    // Reads the log pane until `done` holds for it.
    std::vector<std::string> LogWhen(
        const std::function<bool(const std::vector<std::string>&)>& done,
        Millis limit = Millis{5000}) {
        std::vector<std::string> lines;
        WaitUntil([&] { return done(lines = Log()); }, limit);
        return lines;
    }

    bool IconName(const std::string& counts) {
        return finder_->WaitForIconName(window_, counts + " KX.NET quick finder", Millis{5000});
    }

    bool LampsBecome(const std::vector<std::uint32_t>& colours) {
        return WaitUntil(
            [&] {
                const auto shot = finder_->Capture(window_);
                if (!shot) return false;
                for (std::size_t r = 0; r < colours.size(); ++r)
                    if (LampColour(*shot, static_cast<int>(r) + 1) != colours[r]) return false;
                return true;
            },
            Millis{3000});
    }

    std::optional<DeviceNetwork> network_;
    std::optional<XDisplay> session_;
    std::optional<FinderWindow> finder_;
    std::string window_;
};

TEST_F(FinderInTestNetwork, TracksSweepsClearsAndCloses) {
    const std::string d1 = DeviceNetwork::DeviceAddress(1), d2 = DeviceNetwork::DeviceAddress(2),
                      d3 = DeviceNetwork::DeviceAddress(3), spare = DeviceNetwork::SpareAddress(3);

    // Discovery, one device after the other, so that device k takes row k.
    for (int k = 1; k <= 3; ++k) {
        network_->SetBeaconing(k, true);
        const std::string pattern =
            Escaped(DeviceNetwork::DeviceAddress(k)) + ": Discovered at " + kTime;
        const auto lines = LogWhen([&](const auto& l) { return CountMatching(l, pattern) == 1; });
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(k)) << Dump(lines);
        EXPECT_EQ(CountMatching(lines, pattern), 1u) << Dump(lines);
    }
    EXPECT_TRUE(IconName("[3/3]"));
    EXPECT_TRUE(LampsBecome({kLime, kLime, kLime, kGrey}));

    // Device 2 falls silent and comes back: one lost line, one established line.
    network_->SetBeaconing(2, false);
    EXPECT_TRUE(IconName("[2/3]"));
    EXPECT_TRUE(LampsBecome({kLime, kRed, kLime}));
    network_->SetBeaconing(2, true);
    EXPECT_TRUE(IconName("[3/3]"));
    const std::string established = Escaped(d2) + ": Connection established at " + kTime;
    auto lines = LogWhen([&](const auto& l) { return CountMatching(l, established) == 1; });
    EXPECT_EQ(lines.size(), 5u) << Dump(lines);
    EXPECT_EQ(CountMatching(lines, Escaped(d2) + ": Connection lost at " + kTime), 1u)
        << Dump(lines);
    EXPECT_EQ(CountMatching(lines, established), 1u) << Dump(lines);
    EXPECT_EQ(CountMatching(lines, ".*Connection (lost|established).*"), 2u) << Dump(lines);
    EXPECT_TRUE(LampsBecome({kLime, kLime, kLime, kGrey}));

    // Packet logging of both kinds, ticked by clicks.
    finder_->Click(window_, kLogPacketsBoxX, kLogPacketsBoxY);
    finder_->Click(window_, kLogOtherBoxX, kLogOtherBoxY);
    const std::string beaconLine = d1 + "   [01 10 20 30 40 50 60 70 80 90 A0 B0 ]";
    lines = LogWhen([&](const auto& l) { return Find(l, beaconLine) != std::string::npos; });
    EXPECT_NE(Find(lines, beaconLine), std::string::npos) << Dump(lines);
    network_->SendFrom(3, spare, 5000, {0x0A, 0xFF, 0x00});
    const std::string otherLine = spare + ":5000 [0A FF 00 ]";
    lines = LogWhen([&](const auto& l) { return Find(l, otherLine) != std::string::npos; });
    EXPECT_NE(Find(lines, otherLine), std::string::npos) << Dump(lines);

    // Wrong length and over-long, both from the beacon port of an address
    // that sends nothing else.
    network_->SendFrom(3, spare, kBeaconPort, std::vector<std::uint8_t>(13, 0x55));
    const std::string wrongLength =
        "UDP packet from " + spare + " has wrong length: 13 instead of 12!";
    lines = LogWhen([&](const auto& l) { return Find(l, wrongLength) != std::string::npos; });
    EXPECT_NE(Find(lines, wrongLength), std::string::npos) << Dump(lines);
    network_->SendFrom(3, spare, kBeaconPort, std::vector<std::uint8_t>(8193, 0x66));
    lines = LogWhen([&](const auto& l) { return Find(l, "UDP error! ") != std::string::npos; });
    const std::size_t entry = Find(lines, "UDP error! ");
    ASSERT_NE(entry, std::string::npos) << Dump(lines);
    ASSERT_LT(entry + 3, lines.size()) << Dump(lines);
    // The entry names the over-long datagram's own sender.
    EXPECT_EQ(lines[entry + 1], spare) << Dump(lines);
    EXPECT_EQ(lines[entry + 2], "  Socket Error # 10040") << Dump(lines);
    EXPECT_EQ(lines[entry + 3], "Message too long.") << Dump(lines);
    EXPECT_EQ(CountMatching(lines, Escaped(spare) + " +\\[.*"), 0u)
        << "no beacon line for the 13 bytes";
    EXPECT_EQ(CountMatching(lines, ".*Discovered at.*"), 3u) << Dump(lines);

    // The MAC sweep: device 1 carries the maker's prefix, serial 517.
    auto shot = finder_->Capture(window_);
    ASSERT_TRUE(shot);
    const int band1Before = BandWidth(*shot, 1), band2Before = BandWidth(*shot, 2);
    EXPECT_GT(band1Before, 0);
    finder_->Click(window_, kMacX, kMacY);
    const std::string macSeparator(55, '-');
    const std::string mac1 = d1 + " >> 00:16:42:01:02:05  (KX.NET)";
    const std::string mac3 = d3 + " >> 02:00:00:00:00:03";
    lines = LogWhen([&](const auto& l) { return Find(l, mac3) != std::string::npos; });
    const std::size_t sweep = Find(lines, macSeparator);
    ASSERT_NE(sweep, std::string::npos) << Dump(lines);
    ASSERT_LT(sweep + 3, lines.size()) << Dump(lines);
    EXPECT_EQ(lines[sweep + 1], mac1);
    EXPECT_EQ(lines[sweep + 2], d2 + " >> 02:00:00:00:00:02");
    EXPECT_EQ(lines[sweep + 3], mac3);
    // Row 1's text gains the serial 517 between its two separators, as wide
    // as the row font draws it; row 2 has no serial and keeps its width.
    const int growth = RowTextWidth(d1 + "   517   ") - RowTextWidth(d1 + "      ");
    EXPECT_TRUE(WaitUntil(
        [&] {
            shot = finder_->Capture(window_);
            return shot && std::abs(BandWidth(*shot, 1) - band1Before - growth) <= 1;
        },
        Millis{3000}))
        << "row 1 band " << (shot ? BandWidth(*shot, 1) : -1) << ", was " << band1Before
        << ", expected growth " << growth;
    EXPECT_EQ(BandWidth(*shot, 2), band2Before) << "no serial in row 2";
    // The sweep unticked beacon logging; other packets are still logged.
    network_->SendFrom(3, spare, 5001, {0x01});
    const std::string laterOther = spare + ":5001 [01 ]";
    lines = LogWhen([&](const auto& l) { return Find(l, laterOther) != std::string::npos; });
    const std::size_t later = Find(lines, laterOther, sweep);
    ASSERT_NE(later, std::string::npos) << Dump(lines);
    for (std::size_t i = sweep + 4; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("   ["), std::string::npos)
            << "beacon line after the sweep: " << lines[i];

    // The ping sweep, with device 3 ignoring echo requests.
    ASSERT_EQ(network_
                  ->InNamespace(network_->DeviceNamespace(3),
                                {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"})
                  .exitCode,
              0);
    finder_->Click(window_, kPingX, kPingY);
    const std::string timedOut = "Ping " + d3 + " ... Request timed out";
    lines = LogWhen([&](const auto& l) { return Find(l, timedOut) != std::string::npos; },
                    Millis{8000});
    const std::size_t pings = Find(lines, std::string(47, '-'));
    ASSERT_NE(pings, std::string::npos) << Dump(lines);
    ASSERT_LT(pings + 3, lines.size()) << Dump(lines);
    EXPECT_TRUE(std::regex_match(lines[pings + 1],
                                 std::regex("Ping " + Escaped(d1) + " \\.\\.\\. OK \\(\\d+ ms\\)")))
        << lines[pings + 1];
    EXPECT_TRUE(std::regex_match(lines[pings + 2],
                                 std::regex("Ping " + Escaped(d2) + " \\.\\.\\. OK \\(\\d+ ms\\)")))
        << lines[pings + 2];
    EXPECT_EQ(lines[pings + 3], timedOut);
    EXPECT_EQ(CountMatching(lines, "Pinging .*"), 0u) << "every progress line is replaced";

    // Clear: silence the devices first so that nothing comes back at once.
    for (int k = 1; k <= 3; ++k)
        network_->SetBeaconing(k, false);
    EXPECT_TRUE(IconName("[0/3]"));
    finder_->Click(window_, kClearX, kClearY);
    EXPECT_TRUE(IconName("[0/0]"));
    shot = finder_->Capture(window_);
    ASSERT_TRUE(shot);
    for (int row = 1; row <= 10; ++row) {
        EXPECT_EQ(LampColour(*shot, row), kGrey) << "row " << row;
        EXPECT_EQ(BandWidth(*shot, row), 0) << "row " << row;
    }
    finder_->Click(window_, 450, 100);
    finder_->Type(window_, "after clear");
    EXPECT_EQ(finder_->ReadLog(window_), "after clear") << "the pane was emptied";
    // A device known before is discovered again, into row 1.
    network_->SetBeaconing(2, true);
    EXPECT_TRUE(IconName("[1/1]"));
    lines = LogWhen([&](const auto& l) { return l.size() >= 2; });
    ASSERT_EQ(lines.size(), 2u) << Dump(lines);
    EXPECT_EQ(lines[0], "after clear");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(Escaped(d2) + ": Discovered at " + kTime)))
        << lines[1];
    EXPECT_TRUE(LampsBecome({kLime, kGrey, kGrey}));

    finder_->CloseThroughWindowManager(window_);
    EXPECT_EQ(finder_->Proc().WaitForExit(Millis{5000}), 0) << FileText(finder_->LogPath());
}

}  // namespace
}  // namespace kx::test
