// Whole-program figures of the listener under floods and at rest, each side
// by side in the same run with the bare floor it is held to, and with the
// landed build when KX_BENCH_LANDED_BUILD names its build tree (one with
// tests/support/reporting_finder and ui/KXNet_sniffer built):
// - the mixed flood: one host floods the finder over a link of its own, as
//   fast as one sender goes, with 12-byte datagrams from port 5000 and
//   13-byte ones from port 9021 in turn and an 8,193-byte one in about a
//   hundred, while a quiet device beacons every 100 ms from a host of its
//   own, started 2 s into the flood: the share of refreshes its lamp was
//   green, its first beacon to its lamp green, and the share of the datagrams
//   sent that the finder counted, beside a bare recvmmsg loop under the same
//   flood; both logging boxes ticked (1) or not (0);
// - the pure beacon flood: the same with beacons of nine devices only;
// - CPU at rest: ten devices on hosts of their own beaconing every 100 ms,
//   at random phases (0) or in step (1), beside the listening window (a bare
//   Qt window that takes in each datagram on its window thread).
// Needs root (namespaces, raw sockets) and Xvfb.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/benchmark_main.h"
#include "bench/support/error_counting_reporter.h"
#include "bench/support/measuring_window.h"
#include "bench/support/system_bench.h"
#include "tests/support/finder_report.h"
#include "tests/support/process.h"
#include "tests/support/process_usage.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"
#include "tests/support/x_client.h"
#include "tests/support/x_display.h"

namespace kx::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Process;

struct Setting : SystemBenchSetting {
    std::string landed;  // the landed build's tree, or empty
} setting;

std::int64_t Nanoseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The number after `key=` in the simulator's summary line, 0 if absent.
std::uint64_t SummaryCount(const std::string& output, const std::string& key) {
    const auto at = output.rfind(key + "=");
    return at == std::string::npos
               ? 0
               : std::strtoull(output.c_str() + at + key.size() + 1, nullptr, 10);
}

// CPU shares of programs side by side, each with ten devices on hosts of
// their own beaconing every 100 ms.
void BM_AtRestTenDevicesOnHostsOfTheirOwn(benchmark::State& state) {
    const bool inStep = state.range(0) != 0;
    struct Program {
        std::string name, path;
    };
    std::vector<Program> programs{{"finder", KX_FINDER}, {"listening", KX_LISTENING_WINDOW}};
    if (!setting.landed.empty())
        programs.push_back({"landed", setting.landed + "/ui/KXNet_sniffer"});
    std::mt19937 random(std::random_device{}());
    for (auto _ : state) {
        struct Side {
            std::unique_ptr<Process> process;
            std::uint32_t window = 0;
            std::vector<std::unique_ptr<Process>> devices;
        };
        std::vector<Side> sides(programs.size());
        for (std::size_t s = 0; s < programs.size(); ++s) {
            const std::string host = setting.network->AddHost("r" + std::to_string(s));
            sides[s].process = std::make_unique<Process>(
                std::vector<std::string>{programs[s].path},
                test::ProcessOptions{.env = setting.DisplayEnvironment(), .netns = host});
            sides[s].window =
                setting.xClient->WaitForMappedWindowOf(sides[s].process->Pid(), Clock::now() + 15s);
            if (sides[s].window == 0) {
                state.SkipWithError((programs[s].name + " did not show").c_str());
                return;
            }
            for (int d = 0; d < 10; ++d) {
                const std::string net =
                    "10." + std::to_string(91 + s) + "." + std::to_string(d) + ".";
                const std::string device = setting.network->AddHost("d");
                setting.network->Join({host, net + "1/24", ""}, {device, net + "2/24", ""});
                char bytes[25];
                std::snprintf(bytes, sizeof bytes, "%02X0000004B58524553542121", d + 1);
                sides[s].devices.push_back(std::make_unique<Process>(
                    std::vector<std::string>{KX_BEACON_SIMULATOR, "--plain", "--device",
                                             net + "2=" + bytes + ",100ms", "--target", net + "1",
                                             "--no-keys", "--duration", "60s"},
                    test::ProcessOptions{.netns = device}));
                if (!inStep) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
            }
        }
        std::this_thread::sleep_for(MeasuringWindow<Clock::duration>(2s, 500ms));
        std::vector<std::chrono::nanoseconds> before;
        for (auto& side : sides)
            before.push_back(test::CpuTime(side.process->Pid()));
        const auto from = Clock::now();
        std::this_thread::sleep_for(
            MeasuringWindow(std::chrono::seconds(30), std::chrono::seconds(1)));
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        for (std::size_t s = 0; s < sides.size(); ++s) {
            const double share =
                std::chrono::duration<double>(test::CpuTime(sides[s].process->Pid()) - before[s])
                    .count() /
                seconds;
            state.counters[programs[s].name + "_cpu_percent"] = share * 100;
        }
        for (std::size_t s = 0; s < sides.size(); ++s) {
            for (auto& device : sides[s].devices)
                device->Kill();
            setting.xClient->RequestClose(sides[s].window);
            if (sides[s].process->WaitForExit(5000ms) != 0)
                state.SkipWithError((programs[s].name + " did not close with 0").c_str());
        }
        state.counters["finder_to_listening"] =
            state.counters["finder_cpu_percent"] / state.counters["listening_cpu_percent"];
        if (!setting.landed.empty())
            state.counters["landed_to_listening"] =
                state.counters["landed_cpu_percent"] / state.counters["listening_cpu_percent"];
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_AtRestTenDevicesOnHostsOfTheirOwn)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// One flood's network: the finder's host, the flood's host over a link of
// jumbo frames (the simulator's raw over-long datagrams go as one packet) and
// the quiet device's host.
struct FloodNetwork {
    std::string finder, flood, quiet;
    static constexpr const char* kFinderOnFlood = "10.79.0.1";
    static constexpr const char* kFinderOnQuiet = "10.78.0.1";
    static constexpr const char* kQuiet = "10.78.0.2";

    FloodNetwork() {
        finder = setting.network->AddHost("ff");
        flood = setting.network->AddHost("fx");
        quiet = setting.network->AddHost("fq");
        const auto link =
            setting.network->Join({finder, "10.79.0.1/24", ""}, {flood, "10.79.0.2/24", ""});
        setting.network->Ip(finder, {"link", "set", link.first, "mtu", "9000"});
        setting.network->Ip(flood, {"link", "set", link.second, "mtu", "9000"});
        setting.network->Join({finder, "10.78.0.1/24", ""}, {quiet, "10.78.0.2/24", ""});
    }
};

std::vector<std::string> FloodArguments(bool pureBeacons, std::chrono::milliseconds length) {
    std::vector<std::string> args{
        KX_BEACON_SIMULATOR, "--target", FloodNetwork::kFinderOnFlood, "--from",
        "10.79.0.10",        "--no-keys"};
    if (pureBeacons) {
        // Nine, so that the quiet device still gets a row of its own.
        for (int k = 1; k <= 9; ++k) {
            char bytes[25];
            std::snprintf(bytes, sizeof bytes, "%02X0000004B584E455453494D", k);
            args.insert(args.end(),
                        {"--device", "10.79.0." + std::to_string(10 + k) + "=" + bytes});
        }
        args.insert(args.end(), {"--flood-kinds", "beacons"});
    } else {
        args.insert(args.end(), {"--flood-kinds", "other,wrong_length,overlong", "--other-port",
                                 "5000", "--overlong-every", "50"});
    }
    const std::string ms = std::to_string(length.count()) + "ms";
    args.insert(args.end(), {"--flood", ms, "--duration", ms});
    return args;
}

struct FloodFigures {
    double green = 0;          // share of the quiet lamp's refreshes that were green
    double firstGreenMs = -1;  // the quiet device's first beacon to its lamp green
    double counted = 0;        // of the datagrams sent
    double sentPerSecond = 0;
    std::uint64_t inDatagrams = 0, rcvbufErrors = 0;
    bool ok = false;
};

std::uint64_t SentBy(const std::string& output) {
    return SummaryCount(output, "beacons") + SummaryCount(output, "other") +
           SummaryCount(output, "wrong_length") + SummaryCount(output, "overlong");
}

// A reporting finder under the flood.
FloodFigures FloodFinder(const std::string& reportingFinder, bool logging, bool pureBeacons) {
    FloodFigures figures;
    FloodNetwork net;
    const std::string stem = "/tmp/kxfloodbench-" + std::to_string(::getpid());
    const std::string report = stem + ".report", simulatorLog = stem + "-sim.log";
    std::vector<std::string> args{reportingFinder, "--report", report, "--steady",
                                  FloodNetwork::kQuiet};
    if (logging) args.push_back("--log-packets");
    Process finder(args, {.env = setting.DisplayEnvironment(), .netns = net.finder});
    const std::uint32_t window =
        setting.xClient->WaitForMappedWindowOf(finder.Pid(), Clock::now() + 15s);
    if (window == 0) return figures;
    std::this_thread::sleep_for(300ms);

    const auto length =
        MeasuringWindow(std::chrono::milliseconds(10000), std::chrono::milliseconds(1000));
    Process flood(FloodArguments(pureBeacons, length),
                  {.netns = net.flood, .logPath = simulatorLog});
    std::this_thread::sleep_for(length / 5);
    Process quiet({KX_BEACON_SIMULATOR, "--plain", "--device",
                   std::string(FloodNetwork::kQuiet) + "=0102030405060708090A0B0C,100ms",
                   "--target", FloodNetwork::kFinderOnQuiet, "--no-keys", "--duration", "60s"},
                  {.netns = net.quiet});
    const auto quietStart = quiet.Started();
    flood.WaitForExit(length + 5s);
    const auto floodAfter = Clock::now() - flood.Started();
    quiet.Kill();
    setting.xClient->RequestClose(window);
    figures.ok = finder.WaitForExit(5000ms) == 0;
    const test::FinderReport r = test::ReadFinderReport(report);
    const std::string output = test::FileText(simulatorLog);
    std::error_code ignored;
    std::filesystem::remove(report, ignored);
    std::filesystem::remove(simulatorLog, ignored);

    const std::uint64_t sent = SentBy(output);
    const std::uint64_t counted =
        r["vendor_packets"] + r["other_packets"] + r["wrong_length_lines"] + r["too_long_entries"];
    figures.counted = sent == 0 ? 0 : static_cast<double>(counted) / static_cast<double>(sent);
    figures.sentPerSecond =
        static_cast<double>(sent) / std::chrono::duration<double>(floodAfter).count();
    figures.green = r["steady_samples"] == 0 ? 0
                                             : static_cast<double>(r["steady_green"]) /
                                                   static_cast<double>(r["steady_samples"]);
    if (r["steady_first_green"] != 0)
        figures.firstGreenMs =
            static_cast<double>(static_cast<std::int64_t>(r["steady_first_green"]) -
                                Nanoseconds(quietStart)) /
            1e6;
    figures.inDatagrams = r["in_datagrams"];
    figures.rcvbufErrors = r["rcvbuf_errors"];
    figures.ok = figures.ok && sent > 0 && r["steady_samples"] > 0;
    return figures;
}

// The floor: a bare recvmmsg loop on port 9021 under the same flood.
FloodFigures FloodBareLoop(bool pureBeacons) {
    FloodFigures figures;
    FloodNetwork net;
    const OwnedFd socket = test::OpenUdpSocketIn(net.finder, "0.0.0.0", 9021);
    const int fd = socket.get();
    const std::string simulatorLog =
        "/tmp/kxfloodbench-" + std::to_string(::getpid()) + "-bare.log";
    std::atomic<bool> stop{false};
    std::uint64_t received = 0;
    std::thread loop([&] {
        constexpr int kBatch = 64;
        static std::uint8_t buffers[kBatch][8192];
        iovec parts[kBatch];
        mmsghdr messages[kBatch];
        while (!stop) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 50) <= 0) continue;
            for (int i = 0; i < kBatch; ++i) {
                parts[i] = {buffers[i], sizeof buffers[i]};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, messages, kBatch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
            if (n > 0) received += static_cast<std::uint64_t>(n);
        }
    });
    const auto length =
        MeasuringWindow(std::chrono::milliseconds(10000), std::chrono::milliseconds(1000));
    Process flood(FloodArguments(pureBeacons, length),
                  {.netns = net.flood, .logPath = simulatorLog});
    flood.WaitForExit(length + 5s);
    const auto floodAfter = Clock::now() - flood.Started();
    std::this_thread::sleep_for(200ms);
    stop = true;
    loop.join();
    const std::uint64_t sent = SentBy(test::FileText(simulatorLog));
    std::error_code ignored;
    std::filesystem::remove(simulatorLog, ignored);
    figures.counted = sent == 0 ? 0 : static_cast<double>(received) / static_cast<double>(sent);
    figures.sentPerSecond =
        static_cast<double>(sent) / std::chrono::duration<double>(floodAfter).count();
    figures.ok = sent > 0;
    return figures;
}

void Flood(benchmark::State& state, bool pureBeacons) {
    const bool logging = state.range(0) != 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const FloodFigures finder = FloodFinder(KX_REPORTING_FINDER, logging, pureBeacons);
        if (!finder.ok) {
            state.SkipWithError("the finder did not measure under the flood");
            return;
        }
        state.counters["quiet_green_share"] = finder.green;
        state.counters["first_beacon_to_green_ms"] = finder.firstGreenMs;
        state.counters["counted_of_sent"] = finder.counted;
        state.counters["sent_per_s"] = finder.sentPerSecond;
        state.counters["udp_in_datagrams"] = static_cast<double>(finder.inDatagrams);
        state.counters["udp_rcvbuf_errors"] = static_cast<double>(finder.rcvbufErrors);
        if (!setting.landed.empty()) {
            const FloodFigures landed = FloodFinder(
                setting.landed + "/tests/support/reporting_finder", logging, pureBeacons);
            if (!landed.ok) {
                state.SkipWithError("the landed build did not measure under the flood");
                return;
            }
            state.counters["landed_quiet_green_share"] = landed.green;
            state.counters["landed_counted_of_sent"] = landed.counted;
            state.counters["landed_udp_rcvbuf_errors"] = static_cast<double>(landed.rcvbufErrors);
        }
        const FloodFigures bare = FloodBareLoop(pureBeacons);
        if (!bare.ok) {
            state.SkipWithError("the bare loop did not measure under the flood");
            return;
        }
        state.counters["bare_counted_of_sent"] = bare.counted;
        state.counters["bare_sent_per_s"] = bare.sentPerSecond;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_MixedFlood(benchmark::State& state) { Flood(state, false); }
BENCHMARK(BM_MixedFlood)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PureBeaconFlood(benchmark::State& state) { Flood(state, true); }
BENCHMARK(BM_PureBeaconFlood)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
    using kx::bench::setting;
    if (const char* landed = std::getenv("KX_BENCH_LANDED_BUILD")) setting.landed = landed;
    return kx::bench::SystemBenchMain(argc, argv, setting, "fb");
}
