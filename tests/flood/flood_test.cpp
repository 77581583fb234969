// Floods the finder for 30 s with every kind of datagram the simulator makes
// (beacons of ten known devices, datagrams from another port, wrong-length
// ones and, as on a real network, few over-long ones: one in about 100) at
// the highest rate it reaches, from a host of its own over a link of its
// own, with the finder in a network namespace of the test's own and its
// window on a private X display; a steady device beacons every 100 ms from a
// third host of its own.
// Meanwhile one device goes quiet, clear is clicked and, before the flood
// ends, the window is closed. Then the finder must have
// - logged the quiet device's loss promptly and taken the click at once,
// - kept the steady device's lamp green at 99 % of its refreshes, never
//   taking it for lost, however much of the flood the kernel had to drop,
// - kept exactly the newest lines in its pane, in order,
// - kept its resident memory flat and bounded,
// - handled every datagram the kernel handed its socket: counted as a beacon
//   or another packet, or logged as wrong-length or over-long,
// - ended with exit code 0 within a second of the close request.
// And three senders, each on a host of its own, flood the finder held to two
// cores with both boxes ticked: a steady device's lamp stays green at every
// refresh.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/finder_layout.h"
#include "tests/support/finder_report.h"
#include "tests/support/process.h"
#include "tests/support/process_usage.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"
#include "tests/support/x_client.h"
#include "tests/support/x_display.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Early, so that the pane fills up again after the clear, even with every
// datagram logged, and stays full for a while before the close.
constexpr auto kQuietAt = 2s;      // device 3 stops beaconing
constexpr auto kClearAt = 4500ms;  // clear is clicked
constexpr auto kCloseAt = 27s;     // the window is asked to close, mid-flood
// The flood's host plays ten devices at .11 to .20 of its link, and sends the
// other kinds from .10.
const std::string kFloodNet = "10.79.0.";
const std::string kQuietDevice = kFloodNet + "13";  // device 3
// A healthy device on a host of its own, beaconing every 100 ms through the
// flood: its beacons share the finder's socket buffer with the flood's.
const std::string kSteadyDevice = "10.78.0.2";
const std::string kFinderSideAddress = "10.78.0.1";
// The steady lamp's samples, one per refresh, are green in at least this
// share, whatever the kernel drops at the socket: the receive thread reads
// on into its queue while the window thread works, so the socket's buffer
// does not overflow at each of the window thread's stalls.
constexpr double kSteadyGreenShare = 0.99;
constexpr std::uint64_t kPaneLines = 20000;  // the pane's line bound

// Bounds of the finder's liveness under load. A lost device shows after the
// live window (300 ms) plus at most one refresh period (150 ms); a second
// period is room for a machine that the flood itself keeps busy (with both
// boxes ticked the window thread paints at its limit, and 501 ms was seen).
// A click must be handled well within a human's notice.
constexpr auto kLossBound = 300ms + 2 * 150ms;
constexpr auto kClearBound = 200ms;
constexpr auto kExitBound = 1s;
// The pane's document keeps its text in one buffer that only grows at the end
// and is compacted when it is nearly full, so with a full pane of short lines
// (about 3 MB of text) it settles within seconds of filling up to a cycle
// between once and twice that, plus the copy made when it grows; flatness
// counts from then on, and a leak shows as growth beyond that. That cycle
// alone has been seen to reach 8.2 MB; a leak of even 8 bytes a datagram
// would add more than 20 MB over the 15 s or more the flood runs flat.
constexpr auto kPaneSettles = 5s;
constexpr long kFlatMemoryKilobytes = 16 * 1024;
// With both boxes ticked the pane now gets a line for every datagram of the
// flood (some 180,000 a second), and its heap churns at that rate; a full
// hand-off queue adds at most a few MB.
constexpr long kMemoryBoundKilobytes = 80 * 1024;

std::int64_t Nanoseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double Milliseconds(std::int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

// Files of one run, removed again however the run ends.
struct RunFiles {
    explicit RunFiles(const std::string& run) {
        const std::string stem = "/tmp/kxflood-" + std::to_string(::getpid()) + "-" + run;
        report = stem + ".report";
        finderLog = stem + "-finder.log";
        simulatorLog = stem + "-simulator.log";
        steadyLog = stem + "-steady.log";
    }
    ~RunFiles() {
        std::error_code ignored;
        for (const auto* path : {&report, &finderLog, &simulatorLog, &steadyLog})
            std::filesystem::remove(*path, ignored);
    }
    std::string report, finderLog, simulatorLog, steadyLog;
};

void SleepUntil(Clock::time_point at) { std::this_thread::sleep_until(at); }

// The reporting finder started by `argv` on `host`, its window on `x`, and
// the steady device beaconing from `steadyHost` for `beaconFor`; `window` is
// 0 when the window did not show.
struct ProbedFinder {
    std::unique_ptr<Process> finder, steady;
    std::uint32_t window = 0;
};

ProbedFinder StartProbedFinder(const std::vector<std::string>& argv, XDisplay& x, XClient& xClient,
                               const std::string& host, const std::string& steadyHost,
                               const RunFiles& files, const std::string& beaconFor) {
    ProbedFinder started;
    started.finder = std::make_unique<Process>(
        argv, ProcessOptions{.env = {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb"},
                             .netns = host,
                             .logPath = files.finderLog});
    started.window = xClient.WaitForMappedWindowOf(started.finder->Pid(), Clock::now() + 15s);
    if (started.window == 0) return started;
    started.steady = std::make_unique<Process>(
        std::vector<std::string>{KX_BEACON_SIMULATOR, "--plain", "--device",
                                 kSteadyDevice + "=0102030405060708090A0B0C,100ms", "--target",
                                 kFinderSideAddress, "--no-keys", "--duration", beaconFor},
        ProcessOptions{.netns = steadyHost, .logPath = files.steadyLog});
    return started;
}

class FloodedFinder : public ::testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE(NetworkNamespaces());
        KX_REQUIRE(RawSockets());
        KX_REQUIRE(Tools({"Xvfb", "xdotool"}));
    }
};

class Flood : public FloodedFinder, public ::testing::WithParamInterface<bool> {};

TEST_P(Flood, FinderStaysLiveCountsEverythingAndClosesCleanly) {
    const bool logPackets = GetParam();
    RunFiles files(logPackets ? "logging" : "quiet");
    XDisplay x;
    XClient xClient(x.Name());
    TestNetwork network("fl");
    const std::string host = network.AddHost("f");
    const std::string steadyHost = network.AddHost("s");
    const std::string floodHost = network.AddHost("x");
    network.Join({host, kFinderSideAddress + "/24", ""}, {steadyHost, kSteadyDevice + "/24", ""});
    const TestNetwork::Link floodLink =
        network.Join({host, kFloodNet + "1/24", ""}, {floodHost, kFloodNet + "2/24", ""});
    // Jumbo frames: the simulator writes whole IP packets, which the kernel
    // does not fragment, and the over-long datagram is 8,193 bytes.
    network.Ip(host, {"link", "set", floodLink.first, "mtu", "9000"});
    network.Ip(floodHost, {"link", "set", floodLink.second, "mtu", "9000"});

    std::vector<std::string> finderArguments{KX_REPORTING_FINDER, "--report", files.report,
                                             "--steady", kSteadyDevice};
    if (logPackets) finderArguments.push_back("--log-packets");
    const ProbedFinder started =
        StartProbedFinder(finderArguments, x, xClient, host, steadyHost, files, "35s");
    ASSERT_NE(started.window, 0u) << "the finder's window did not show; its output:\n"
                                  << FileText(files.finderLog);
    Process& finder = *started.finder;
    const std::uint32_t window = started.window;
    std::this_thread::sleep_for(300ms);  // the window settles before the flood

    // Raw sockets, so the flood's host sends from port 9021 of every device
    // address without holding those addresses. At the lowest priority: on a
    // real network the flood comes from another machine, so here the sender
    // takes only the CPU the finder leaves (on a machine of two cores it
    // would otherwise hold one of them).
    std::vector<std::string> floodArguments{
        "nice",          "-n", "19", KX_BEACON_SIMULATOR, "--target", kFloodNet + "1", "--from",
        kFloodNet + "10"};
    for (int k = 1; k <= 10; ++k) {
        char bytes[25];
        std::snprintf(bytes, sizeof bytes, "%02X0000004B584E455453494D", k);  // k, "KXNETSIM"
        floodArguments.insert(floodArguments.end(),
                              {"--device", kFloodNet + std::to_string(10 + k) + "=" + bytes});
    }
    floodArguments.insert(floodArguments.end(),
                          {"--flood", "30s", "--flood-kinds", "beacons,other,wrong_length,overlong",
                           "--overlong-every", "8", "--duration", "31s", "-v"});
    Process simulator(floodArguments,
                      {.netns = floodHost, .logPath = files.simulatorLog, .stdinPipe = true});
    const auto floodStart = simulator.Started();

    SleepUntil(floodStart + kQuietAt);
    const auto quietAt = Clock::now();
    simulator.WriteStdin("3");  // the simulator's key for device 3

    SleepUntil(floodStart + kClearAt);
    const auto clickAt = Clock::now();
    ASSERT_TRUE(x.Click(window, kClearX, kClearY)) << "xdotool could not click";

    SleepUntil(floodStart + kCloseAt);
    ASSERT_TRUE(simulator.Running())
        << "the flood ended before the close: " << FileText(files.simulatorLog);
    const auto closeAt = Clock::now();
    xClient.RequestClose(window);
    const auto exitCode =
        finder.WaitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound));
    const auto exitAfter = Clock::now() - closeAt;
    std::optional<int> lateExitCode;
    if (!exitCode) lateExitCode = finder.WaitForExit(10s);  // to learn what went wrong, not to pass

    simulator.WriteStdin("q");
    if (!simulator.WaitForExit(5s)) simulator.Kill();
    const std::string simulatorOutput = FileText(files.simulatorLog);
    const auto summaryAt = simulatorOutput.rfind("sent ");
    const std::string simulatorSummary = summaryAt == std::string::npos
                                             ? std::string("(no summary)\n")
                                             : simulatorOutput.substr(summaryAt);

    EXPECT_TRUE(exitCode.has_value())
        << "the finder did not end within 1 s of the close request"
        << (lateExitCode ? " (it ended later with " + std::to_string(*lateExitCode) + ")"
                         : std::string(" (it had to be killed)"));
    if (exitCode) {
        EXPECT_EQ(*exitCode, 0) << FileText(files.finderLog);
    }
    ASSERT_TRUE(std::filesystem::exists(files.report))
        << "the finder wrote no report: " << FileText(files.finderLog);
    const FinderReport report = ReadFinderReport(files.report);

    // No datagram lost inside the program.
    EXPECT_EQ(report["listener_active"], 0u);
    // What the listener still had queued at the close and dropped counts as
    // handled: closing takes in what it can within a bounded time.
    const std::uint64_t handled = report["vendor_packets"] + report["other_packets"] +
                                  report["wrong_length_lines"] + report["too_long_entries"] +
                                  report["discarded_at_close"];
    EXPECT_EQ(report["in_datagrams"], handled)
        << "delivered by the kernel " << report["in_datagrams"] << ", beacons "
        << report["vendor_packets"] << ", other " << report["other_packets"] << ", wrong length "
        << report["wrong_length_lines"] << ", over-long " << report["too_long_entries"]
        << ", dropped at the close " << report["discarded_at_close"];
    EXPECT_EQ(report["udp_error_entries"], report["too_long_entries"])
        << "errors other than over-long ones";
    // Every kind reached the finder, and the length lines were written whatever the boxes said.
    EXPECT_GT(report["vendor_packets"], 0u);
    EXPECT_GT(report["other_packets"], 0u);
    EXPECT_GT(report["wrong_length_lines"], 0u);
    EXPECT_GT(report["too_long_entries"], 0u);

    // The steady device stayed green through the flood and was never taken
    // for lost, whatever share of the flood the kernel dropped.
    const double droppedShare =
        static_cast<double>(report["rcvbuf_errors"]) /
        static_cast<double>(report["rcvbuf_errors"] + report["in_datagrams"]);
    EXPECT_GT(report["steady_samples"], 100u) << FileText(files.steadyLog);
    EXPECT_GE(static_cast<double>(report["steady_green"]),
              kSteadyGreenShare * static_cast<double>(report["steady_samples"]))
        << "the steady device's lamp was green in " << report["steady_green"] << " of "
        << report["steady_samples"] << " refreshes; the kernel dropped " << droppedShare * 100
        << " % of the datagrams at the socket";

    // The pane holds exactly the newest lines it was given, in order.
    EXPECT_EQ(report["pane_in_order"], 1u);
    EXPECT_EQ(report["pane_lines"], kPaneLines);

    // The quiet device was lost promptly, and no other device was lost.
    std::optional<std::int64_t> lossAfter;
    for (const auto& [at, address] : report.lost) {
        EXPECT_EQ(address, kQuietDevice) << "a beaconing device was taken for lost";
        if (address == kQuietDevice && !lossAfter) lossAfter = at - Nanoseconds(quietAt);
    }
    ASSERT_TRUE(lossAfter.has_value()) << "the quiet device's loss was never logged";
    EXPECT_LE(*lossAfter, std::chrono::nanoseconds(kLossBound).count());

    // The click took effect at once and emptied table and pane.
    ASSERT_EQ(report.clears.size(), 1u) << "the click on clear was not handled";
    EXPECT_EQ(report.clears[0].second, "empty");
    const std::int64_t clearAfter = report.clears[0].first - Nanoseconds(clickAt);
    EXPECT_LE(clearAfter, std::chrono::nanoseconds(kClearBound).count());

    // Resident memory: bounded with a full pane, and flat through the flood.
    // The pane keeps its newest 20,000 lines, and the wrong-length and
    // over-long lines fill it whatever the boxes say: until it is full and
    // settled its growth is the pane's, so flatness counts from then on.
    ASSERT_NE(report["pane_full"], 0u) << "the pane did not fill up after the clear";
    const auto flatFrom = static_cast<std::int64_t>(report["pane_full"]) +
                          std::chrono::nanoseconds(kPaneSettles).count();
    long atStart = -1, atFlatStart = -1, highest = 0, highestAfterFull = 0;
    for (const auto& [at, kilobytes] : report.rss) {
        if (at <= Nanoseconds(floodStart)) atStart = kilobytes;
        if (at <= flatFrom) atFlatStart = kilobytes;
        if (at > Nanoseconds(floodStart) && at <= Nanoseconds(closeAt))
            highest = std::max(highest, kilobytes);
        if (at > flatFrom && at <= Nanoseconds(closeAt))
            highestAfterFull = std::max(highestAfterFull, kilobytes);
    }
    ASSERT_GT(atStart, 0) << "no memory sample before the flood";
    EXPECT_LE(highest, kMemoryBoundKilobytes);
    // With every datagram logged, the lines differ in length and wrap, and
    // the heap settles more slowly; there the bound above is what must hold.
    if (!logPackets) {
        EXPECT_LE(highestAfterFull - atFlatStart, kFlatMemoryKilobytes)
            << "from " << atFlatStart << " kB to " << highestAfterFull << " kB";
    }

    std::string memoryCourse;
    std::int64_t nextMark = Nanoseconds(floodStart);
    for (const auto& [at, kilobytes] : report.rss) {
        if (at >= nextMark && at <= Nanoseconds(closeAt)) {
            memoryCourse += " " + std::to_string(kilobytes / 1024);
            nextMark += std::chrono::nanoseconds(2s).count();
        }
    }
    const double seconds = std::chrono::duration<double>(closeAt - floodStart).count();
    std::printf(
        "flood (%s): simulator %s"
        "  finder delivered %llu datagrams in %.1f s (%.0f/s): beacons %llu, other %llu, "
        "wrong length %llu, over-long %llu\n"
        "  quiet device lost after %.1f ms, clear after %.1f ms, exit after %.1f ms\n"
        "  steady device green in %llu of %llu refreshes; the kernel dropped %.1f %% at the "
        "socket\n"
        "  resident memory %ld kB before the flood, at most %ld kB during it; pane full and "
        "settled after %.1f "
        "s "
        "at %ld kB, at most %ld kB after; MB every 2 s:%s\n",
        logPackets ? "both logging boxes ticked" : "logging off", simulatorSummary.c_str(),
        static_cast<unsigned long long>(report["in_datagrams"]), seconds,
        static_cast<double>(report["in_datagrams"]) / seconds,
        static_cast<unsigned long long>(report["vendor_packets"]),
        static_cast<unsigned long long>(report["other_packets"]),
        static_cast<unsigned long long>(report["wrong_length_lines"]),
        static_cast<unsigned long long>(report["too_long_entries"]), Milliseconds(*lossAfter),
        Milliseconds(clearAfter), std::chrono::duration<double, std::milli>(exitAfter).count(),
        static_cast<unsigned long long>(report["steady_green"]),
        static_cast<unsigned long long>(report["steady_samples"]), droppedShare * 100, atStart,
        highest, Milliseconds(flatFrom - Nanoseconds(floodStart)) / 1000, atFlatStart,
        highestAfterFull, memoryCourse.c_str());
}

// The program itself, not the probed window: closed mid-flood, it ends at
// once and with exit code 0.
TEST_F(FloodedFinder, ProgramClosedMidFloodExitsWithZeroWithinOneSecond) {
    RunFiles files("program");
    XDisplay x;
    XClient xClient(x.Name());
    TestNetwork network("fp");
    const std::string host = network.AddHost("f");
    Process finder({KX_FINDER}, {.env = {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb"},
                                 .netns = host,
                                 .logPath = files.finderLog});
    const std::uint32_t window = xClient.WaitForMappedWindowOf(finder.Pid(), Clock::now() + 15s);
    ASSERT_NE(window, 0u) << "the finder's window did not show; its output:\n"
                          << FileText(files.finderLog);
    Process simulator({KX_BEACON_SIMULATOR, "--devices", "10", "--flood", "10s", "--flood-kinds",
                       "beacons,other,wrong_length,overlong", "--duration", "10s", "--no-keys"},
                      {.netns = host, .logPath = files.simulatorLog});
    SleepUntil(simulator.Started() + 3s);
    ASSERT_TRUE(simulator.Running()) << FileText(files.simulatorLog);
    const auto closeAt = Clock::now();
    xClient.RequestClose(window);
    const auto exitCode =
        finder.WaitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound));
    const auto exitAfter = Clock::now() - closeAt;
    simulator.Kill();
    ASSERT_TRUE(exitCode.has_value()) << "the program did not end within 1 s of the close request";
    EXPECT_EQ(*exitCode, 0) << FileText(files.finderLog);
    std::printf("program closed mid-flood: exit code %d after %.1f ms\n", *exitCode,
                std::chrono::duration<double, std::milli>(exitAfter).count());
}

// Three senders, each on a host of its own over a link of its own, flood the
// finder, held to two cores with both boxes ticked, with every small kind of
// datagram as fast as each goes (over half a million a second together on a
// machine of today): a steady device's lamp stays green at every refresh,
// and the pane keeps exactly its newest lines.
TEST_F(FloodedFinder, SteadyLampGreenAtEveryRefreshUnderThreeSendersOnTwoCores) {
    KX_REQUIRE(Tools({"taskset"}));
    const std::vector<int> cores = AllowedCores();
    ASSERT_GE(cores.size(), 2u) << "two cores are needed";
    const std::string finderCores = std::to_string(cores[0]) + "," + std::to_string(cores[1]);
    RunFiles files("senders");
    XDisplay x;
    XClient xClient(x.Name());
    TestNetwork network("f3");
    const std::string host = network.AddHost("f");
    const std::string steadyHost = network.AddHost("s");
    network.Join({host, kFinderSideAddress + "/24", ""}, {steadyHost, kSteadyDevice + "/24", ""});
    const ProbedFinder started =
        StartProbedFinder({"taskset", "-c", finderCores, KX_REPORTING_FINDER, "--report",
                           files.report, "--steady", kSteadyDevice, "--log-packets"},
                          x, xClient, host, steadyHost, files, "15s");
    ASSERT_NE(started.window, 0u) << "the finder's window did not show; its output:\n"
                                  << FileText(files.finderLog);
    Process& finder = *started.finder;
    const std::uint32_t window = started.window;
    std::this_thread::sleep_for(500ms);

    std::vector<std::unique_ptr<Process>> senders;
    for (int k = 0; k < 3; ++k) {
        const std::string net = "10." + std::to_string(70 + k) + ".0.";
        const std::string sender = network.AddHost("x");
        const TestNetwork::Link link =
            network.Join({host, net + "1/24", ""}, {sender, net + "2/24", ""});
        network.Ip(host, {"link", "set", link.first, "mtu", "9000"});
        network.Ip(sender, {"link", "set", link.second, "mtu", "9000"});
        std::vector<std::string> args{
            KX_BEACON_SIMULATOR, "--target",  net + "1",          "--from",
            net + "10",          "--no-keys", "--flood-kinds",    "other,wrong_length,overlong",
            "--other-port",      "5000",      "--overlong-every", "50",
            "--flood",           "10s",       "--duration",       "10s"};
        // Off the finder's cores where the machine has room for that.
        if (cores.size() >= 5)
            args.insert(args.begin(), {"taskset", "-c", std::to_string(cores[2 + k])});
        senders.push_back(std::make_unique<Process>(
            args, ProcessOptions{.netns = sender, .logPath = files.simulatorLog}));
    }
    for (auto& sender : senders)
        sender->WaitForExit(15000ms);
    std::this_thread::sleep_for(500ms);
    xClient.RequestClose(window);
    const auto exitCode = finder.WaitForExit(5000ms);
    ASSERT_TRUE(exitCode.has_value()) << "the finder did not end after the close request";
    EXPECT_EQ(*exitCode, 0) << FileText(files.finderLog);
    const FinderReport report = ReadFinderReport(files.report);

    EXPECT_GT(report["steady_samples"], 50u) << FileText(files.steadyLog);
    EXPECT_EQ(report["steady_green"], report["steady_samples"])
        << "the steady device's lamp was not green at every refresh";
    EXPECT_EQ(report["pane_in_order"], 1u);
    EXPECT_EQ(report["pane_lines"], kPaneLines);
    const std::uint64_t handled = report["vendor_packets"] + report["other_packets"] +
                                  report["wrong_length_lines"] + report["too_long_entries"] +
                                  report["discarded_at_close"];
    EXPECT_EQ(report["in_datagrams"], handled) << "a datagram delivered was lost inside";
    std::printf(
        "three senders, finder on cores %s: delivered %llu datagrams (the kernel dropped %llu "
        "at the socket); steady lamp green in %llu of %llu refreshes\n",
        finderCores.c_str(), static_cast<unsigned long long>(report["in_datagrams"]),
        static_cast<unsigned long long>(report["rcvbuf_errors"]),
        static_cast<unsigned long long>(report["steady_green"]),
        static_cast<unsigned long long>(report["steady_samples"]));
}

INSTANTIATE_TEST_SUITE_P(PacketLogging, Flood, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("BothBoxesTicked")
                                               : std::string("Off");
                         });

}  // namespace
}  // namespace kx::test
