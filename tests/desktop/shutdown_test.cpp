// The real finder on a private X display, in a network namespace of the
// test's own: the shutdown signals end it as its close button does, and a
// start-up without ICMP permission says on standard error how to permit it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "beacon.h"
#include "process.h"
#include "requirements.h"
#include "test_network.h"
#include "x_client.h"
#include "x_display.h"

namespace kx {
namespace {

using test::Millis;
using Clock = std::chrono::steady_clock;

// What the finder needs from the machine for these tests.
test::Unmet FinderUnavailable() {
    if (test::Unmet ns = test::NetworkNamespaces()) return ns;
    return test::Tools({"Xvfb", "setpriv"});
}

std::vector<std::string> FinderEnvironment(const test::XDisplay& display) {
    return {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb", "LC_ALL=C.UTF-8"};
}

// Whether a new socket may take the listener's port in `host`.
bool BeaconPortFree(const std::string& host) {
    try {
        ::close(test::OpenUdpSocketIn(host, "0.0.0.0", kBeaconPort));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

class ShutdownSignal : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownSignal, ClosesTheWindowAndTheFinderExitsZeroWithinASecond) {
    KX_REQUIRE(FinderUnavailable());
    test::TestNetwork network("sig");
    const std::string host = network.AddHost("finder");
    test::XDisplay display;
    const std::string log = display.TempDir() + "/finder.log";
    // The finder starts as from a desktop session or a terminal: with the
    // signal's default action, whatever this test process inherited.
    ::signal(GetParam(), SIG_DFL);
    test::Process finder({KX_FINDER_PROGRAM},
                         {.env = FinderEnvironment(display), .netns = host, .logPath = log});
    test::XClient x(display.Name());
    ASSERT_NE(x.WaitForMappedWindowOf(finder.Pid(), Clock::now() + Millis{10000}), 0u)
        << "the window never showed:\n"
        << test::FileText(log);
    ASSERT_FALSE(BeaconPortFree(host)) << "the listener holds the port while the window is open";

    ASSERT_EQ(::kill(finder.Pid(), GetParam()), 0) << std::strerror(errno);
    EXPECT_EQ(finder.WaitForExit(Millis{1000}), 0) << test::FileText(log);
    EXPECT_TRUE(BeaconPortFree(host));
}

INSTANTIATE_TEST_SUITE_P(Finder, ShutdownSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// The lines of `text` that mention `word`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& word) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(word) != std::string::npos) lines.push_back(line);
    return lines;
}

TEST(FinderStartUp, WithoutIcmpPermissionTellsOnStandardErrorHowToPermitIt) {
    KX_REQUIRE(FinderUnavailable());
    test::TestNetwork network("hint");
    const std::string host = network.AddHost("finder");
    // No group may open ICMP datagram sockets here, and the finder runs as
    // nobody without capabilities, so no raw socket either.
    network.Sysctl(host, "net.ipv4.ping_group_range=1 0");
    test::XDisplay display;
    test::Process finder({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "--inh-caps=-all", "--bounding-set=-all", "--", KX_FINDER_PROGRAM},
                         {.env = FinderEnvironment(display), .netns = host, .capture = true});
    test::XClient x(display.Name());
    const std::uint32_t box = x.WaitForMappedWindowOf(finder.Pid(), Clock::now() + Millis{10000});
    ASSERT_NE(box, 0u) << "the error report never showed";
    x.RequestClose(box);
    const test::RunResult result = finder.Finish(Millis{5000});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);

    const std::string program = std::filesystem::canonical(KX_FINDER_PROGRAM).string();
    const std::vector<std::string> expected{
        "Unable to get ping handle: this user may not send ICMP echo requests. Permit them with "
        "\"sysctl -w net.ipv4.ping_group_range='0 2147483647'\" (every group may ping) or with "
        "\"setcap cap_net_raw+ep " +
        program + "\" (this program may use raw sockets)."};
    EXPECT_EQ(LinesWith(result.err, "ping_group_range"), expected) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace kx
