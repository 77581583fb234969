// The finder's window as a user meets it, and its two start-up failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/beacon.h"
#include "tests/support/device_network.h"
#include "tests/support/finder_layout.h"
#include "tests/support/finder_window.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"
#include "tests/support/x_display.h"

namespace kx::test {
namespace {

TEST(FinderWindow, OpensShowsOneDeviceLiveThenStaleAndClosesWithExitCodeZero) {
    KX_REQUIRE(FinderDesktop());
    DeviceNetwork network(1);
    XDisplay session(kDesktop);
    FinderWindow finder(session, {KX_FINDER_PROGRAM, network.FinderNamespace()});
    const auto window = finder.WaitForWindow(kCaptionPattern, Millis{10000});
    ASSERT_TRUE(window) << "no window; finder log:\n" << FileText(finder.LogPath());

    EXPECT_EQ(finder.Utf8Property(*window, "_NET_WM_NAME"), "KX7300.NET quick finder");
    const std::string hints = finder.Property(*window, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 564 by 309"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 564 by 309"), std::string::npos) << hints;
    EXPECT_TRUE(finder.WaitForIconName(*window, "[0/0] KX.NET quick finder", Millis{5000}))
        << finder.Property(*window, "_NET_WM_ICON_NAME");

    auto shot = finder.Capture(*window);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, kClientWidth);
    EXPECT_EQ(shot->height, kClientHeight);
    for (int row = 1; row <= 10; ++row) {
        EXPECT_EQ(LampColour(*shot, row), kGrey) << "row " << row;
        EXPECT_EQ(BandWidth(*shot, row), 0) << "row " << row;
    }

    // The pane has the focus and starts empty: typed text is all it holds.
    finder.Type(*window, "typed note");
    EXPECT_EQ(finder.ReadLog(*window), "typed note");

    network.SetBeaconing(1, true);
    const std::string device = DeviceNetwork::DeviceAddress(1);
    EXPECT_TRUE(finder.WaitForIconName(*window, "[1/1] KX.NET quick finder", Millis{5000}));
    std::vector<std::string> lines;
    EXPECT_TRUE(WaitUntil([&] { return (lines = finder.ReadLogLines(*window)).size() >= 2; },
                          Millis{5000}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "typed note");
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(device + ": Discovered at \\d\\d:\\d\\d:\\d\\d")))
        << lines[1];
    shot = finder.Capture(*window);
    ASSERT_TRUE(shot);
    EXPECT_EQ(LampColour(*shot, 1), kLime);
    EXPECT_GT(BandWidth(*shot, 1), 0);
    EXPECT_EQ(LampColour(*shot, 2), kGrey);

    network.SetBeaconing(1, false);
    EXPECT_TRUE(finder.WaitForIconName(*window, "[0/1] KX.NET quick finder", Millis{5000}));
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto s = finder.Capture(*window);
            return s && LampColour(*s, 1) == kRed;
        },
        Millis{3000}));
    lines = finder.ReadLogLines(*window);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[2],
                                 std::regex(device + ": Connection lost at \\d\\d:\\d\\d:\\d\\d")))
        << lines[2];

    finder.CloseThroughWindowManager(*window);
    EXPECT_EQ(finder.Proc().WaitForExit(Millis{5000}), 0) << FileText(finder.LogPath());
}

// Another program's socket on the listener's port in `host`.
OwnedFd HoldBeaconPort(const std::string& host) {
    return OpenUdpSocketIn(host, "0.0.0.0", kBeaconPort);
}

TEST(FinderWindow, PortTakenShowsTheErrorBoxThenOpensAndRefreshesButReceivesNothing) {
    KX_REQUIRE(FinderDesktop());
    DeviceNetwork network(1);
    // Another program holds the port in the finder's namespace.
    const OwnedFd holder = HoldBeaconPort(network.FinderNamespace());

    XDisplay session(kDesktop);
    FinderWindow finder(session, {KX_FINDER_PROGRAM, network.FinderNamespace()});
    const auto box = finder.WaitForWindow(kErrorBoxPattern, Millis{10000});
    ASSERT_TRUE(box) << "no error box; finder log:\n" << FileText(finder.LogPath());
    // The report comes while the window is being created, before it shows.
    EXPECT_FALSE(finder.HasWindow(kCaptionPattern));
    finder.Key(*box, "Return");

    const auto window = finder.WaitForWindow(kCaptionPattern, Millis{10000});
    ASSERT_TRUE(window) << FileText(finder.LogPath());
    EXPECT_FALSE(finder.HasWindow(kErrorBoxPattern)) << "the error box is shown only once";
    EXPECT_TRUE(finder.WaitForIconName(*window, "[0/0] KX.NET quick finder", Millis{5000}));

    // Beacons reach the namespace, but the holder gets them, not the finder.
    network.SetBeaconing(1, true);
    std::uint8_t buffer[64];
    const bool holderGotOne =
        WaitUntil([&] { return ::recv(holder.get(), buffer, sizeof buffer, MSG_DONTWAIT) == 12; },
                  Millis{3000});
    EXPECT_TRUE(holderGotOne);
    std::this_thread::sleep_for(Millis{500});
    EXPECT_EQ(finder.Utf8Property(*window, "_NET_WM_ICON_NAME"), "[0/0] KX.NET quick finder");
    finder.Type(*window, "x");
    EXPECT_EQ(finder.ReadLog(*window), "x") << "the pane holds only what was typed";

    finder.CloseThroughWindowManager(*window);
    EXPECT_EQ(finder.Proc().WaitForExit(Millis{5000}), 0) << FileText(finder.LogPath());
}

// The session's logout while the port-taken report holds up the window's
// creation: the finder ends as if its window had been closed.
TEST(FinderWindow, SignalDuringThePortTakenReportEndsWithExitCodeZero) {
    KX_REQUIRE(FinderDesktop());
    DeviceNetwork network(0);
    const OwnedFd holder = HoldBeaconPort(network.FinderNamespace());

    XDisplay session(kDesktop);
    ::signal(SIGTERM, SIG_DFL);  // as a desktop session starts the finder
    FinderWindow finder(session, {KX_FINDER_PROGRAM, network.FinderNamespace()});
    ASSERT_TRUE(finder.WaitForWindow(kErrorBoxPattern, Millis{10000}))
        << "no error box; finder log:\n"
        << FileText(finder.LogPath());
    ASSERT_EQ(::kill(finder.Proc().Pid(), SIGTERM), 0) << std::strerror(errno);
    EXPECT_EQ(finder.Proc().WaitForExit(Millis{1000}), 0) << FileText(finder.LogPath());
}

// The lines of `text` that mention `word`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& word) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(word) != std::string::npos) lines.push_back(line);
    return lines;
}

TEST(FinderWindow, NoIcmpSocketEndsStartUpWithApplicationErrorAndExitCodeOne) {
    KX_REQUIRE(FinderDesktop());
    DeviceNetwork network(0);
    // Nobody may open ICMP datagram sockets here, and without capabilities
    // no raw socket either.
    ASSERT_EQ(network
                  .InNamespace(network.FinderNamespace(),
                               {"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"})
                  .exitCode,
              0);
    XDisplay session(kDesktop);
    FinderWindow finder(session, {KX_FINDER_PROGRAM, network.FinderNamespace(), true});
    const auto box = finder.WaitForWindow(kStartupErrorPattern, Millis{10000});
    ASSERT_TRUE(box) << "no error box; finder log:\n" << FileText(finder.LogPath());
    EXPECT_FALSE(finder.HasWindow(kCaptionPattern)) << "the window is never shown";
    EXPECT_TRUE(finder.Proc().Running()) << "the report waits for the user";

    finder.Key(*box, "Return");
    EXPECT_EQ(finder.Proc().WaitForExit(Millis{5000}), 1) << FileText(finder.LogPath());
    EXPECT_FALSE(finder.HasWindow(kCaptionPattern));

    // Standard error (the log; the finder writes nothing else there but Qt's
    // warnings) says once how to permit ICMP.
    const std::string program = std::filesystem::canonical(KX_FINDER_PROGRAM).string();
    const std::vector<std::string> hint{
        "Unable to get ping handle: this user may not send ICMP echo requests. Permit them with "
        "\"sysctl -w net.ipv4.ping_group_range='0 2147483647'\" (every group may ping) or with "
        "\"setcap cap_net_raw+ep " +
        program + "\" (this program may use raw sockets)."};
    EXPECT_EQ(LinesWith(FileText(finder.LogPath()), "ping_group_range"), hint);
}

// Whether a new socket may take the listener's port in `host`.
bool BeaconPortFree(const std::string& host) {
    try {
        OpenUdpSocketIn(host, "0.0.0.0", kBeaconPort);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The session's logout (SIGTERM), Ctrl+C in a terminal (SIGINT) and a closed
// terminal (SIGHUP).
class FinderShutdownSignal : public ::testing::TestWithParam<int> {};

TEST_P(FinderShutdownSignal, ClosesTheWindowAsItsCloseButtonDoesAndExitsZeroWithinASecond) {
    KX_REQUIRE(FinderDesktop());
    DeviceNetwork network(0);
    XDisplay session(kDesktop);
    // The finder starts with the signal's default action, as a session or a
    // terminal starts it, whatever this test process inherited.
    ::signal(GetParam(), SIG_DFL);
    FinderWindow finder(session, {KX_FINDER_PROGRAM, network.FinderNamespace()});
    ASSERT_TRUE(finder.WaitForWindow(kCaptionPattern, Millis{10000})) << "no window; finder log:\n"
                                                                      << FileText(finder.LogPath());
    ASSERT_FALSE(BeaconPortFree(network.FinderNamespace())) << "the listener holds the port";

    ASSERT_EQ(::kill(finder.Proc().Pid(), GetParam()), 0) << std::strerror(errno);
    EXPECT_EQ(finder.Proc().WaitForExit(Millis{1000}), 0) << FileText(finder.LogPath());
    EXPECT_TRUE(BeaconPortFree(network.FinderNamespace()));
}

INSTANTIATE_TEST_SUITE_P(Signals, FinderShutdownSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace kx::test
