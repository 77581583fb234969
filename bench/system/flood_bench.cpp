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
//   with one, two or three such hosts, each a sender of its own over a link
//   of its own, and the finder held to two cores (KX_BENCH_FINDER_CORES,
//   by default the second and third this program may use; each sender on a
//   core of its own, KX_BENCH_SENDER_CORES, by default the three after
//   them), also the window thread's CPU time per line it logged;
// - the watch under the same three senders, writing --json with both kinds
//   of datagrams logged into a pipe read by cat, beside the landed watch;
// - the pure beacon flood: the same with beacons of nine devices only;
// - CPU at rest: ten devices on hosts of their own beaconing every 100 ms,
//   at random phases (0) or in step (1), beside the listening window (a bare
//   Qt window that takes in each datagram on its window thread).
// Needs root (namespaces, raw sockets) and Xvfb.
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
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

// Cores given with taskset: from the environment, or else the second and
// third this process may run on for the finder (the first is where the
// system's own work tends to go) and the three after them for the senders;
// on a machine of fewer cores, the first two and the senders left free.
std::string FinderCores() {
    if (const char* value = std::getenv("KX_BENCH_FINDER_CORES"); value != nullptr && *value)
        return value;
    const std::vector<int> cores = test::AllowedCores();
    if (cores.size() < 2) return "0";
    const std::size_t first = cores.size() >= 6 ? 1 : 0;
    return std::to_string(cores[first]) + "," + std::to_string(cores[first + 1]);
}
// Empty: the sender is not pinned.
std::string SenderCore(int sender) {
    std::vector<std::string> each;
    if (const char* value = std::getenv("KX_BENCH_SENDER_CORES"); value != nullptr && *value) {
        const std::string cores = value;
        for (std::size_t from = 0;;) {
            const auto comma = cores.find(',', from);
            each.push_back(cores.substr(from, comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    } else if (const std::vector<int> cores = test::AllowedCores(); cores.size() >= 6) {
        for (std::size_t k = 3; k < 6; ++k)
            each.push_back(std::to_string(cores[k]));
    }
    return each.empty() ? std::string() : each[static_cast<std::size_t>(sender) % each.size()];
}

// `argv` run by taskset on `cores`.
std::vector<std::string> Pinned(const std::string& cores, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"taskset", "-c", cores});
    return argv;
}

// One flood's network: the finder's host, a host for each sender, each over
// a link of jumbo frames of its own (the simulator's raw over-long datagrams
// go as one packet), and the quiet device's host.
struct FloodNetwork {
    std::string finder, quiet;
    std::vector<std::string> floods;
    static constexpr const char* kFinderOnQuiet = "10.78.0.1";
    static constexpr const char* kQuiet = "10.78.0.2";
    // The finder's address on sender `k`'s link, and the sender's.
    static std::string FinderOn(int k) { return "10." + std::to_string(79 - k * 2) + ".0.1"; }
    static std::string SenderNet(int k) { return "10." + std::to_string(79 - k * 2) + ".0."; }

    explicit FloodNetwork(int senders = 1) {
        finder = setting.network->AddHost("ff");
        quiet = setting.network->AddHost("fq");
        for (int k = 0; k < senders; ++k) {
            floods.push_back(setting.network->AddHost("fx"));
            const auto link = setting.network->Join({finder, SenderNet(k) + "1/24", ""},
                                                    {floods.back(), SenderNet(k) + "2/24", ""});
            setting.network->Ip(finder, {"link", "set", link.first, "mtu", "9000"});
            setting.network->Ip(floods.back(), {"link", "set", link.second, "mtu", "9000"});
        }
        setting.network->Join({finder, "10.78.0.1/24", ""}, {quiet, "10.78.0.2/24", ""});
    }
};

std::vector<std::string> FloodArguments(bool pureBeacons, std::chrono::milliseconds length,
                                        int sender = 0) {
    const std::string net = FloodNetwork::SenderNet(sender);
    std::vector<std::string> args{
        KX_BEACON_SIMULATOR, "--target", FloodNetwork::FinderOn(sender), "--from",
        net + "10",          "--no-keys"};
    if (pureBeacons) {
        // Nine, so that the quiet device still gets a row of its own.
        for (int k = 1; k <= 9; ++k) {
            char bytes[25];
            std::snprintf(bytes, sizeof bytes, "%02X0000004B584E455453494D", k);
            args.insert(args.end(), {"--device", net + std::to_string(10 + k) + "=" + bytes});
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

// The floods of `senders` hosts, each sender on a core of its own when
// `pinned`; their logs at `stem`-sim<k>.log.
struct Senders {
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<std::string> logs;
    Senders(const FloodNetwork& net, bool pureBeacons, std::chrono::milliseconds length,
            const std::string& stem, bool pinned) {
        for (std::size_t k = 0; k < net.floods.size(); ++k) {
            logs.push_back(stem + "-sim" + std::to_string(k) + ".log");
            std::vector<std::string> args =
                FloodArguments(pureBeacons, length, static_cast<int>(k));
            if (pinned && !SenderCore(static_cast<int>(k)).empty())
                args = Pinned(SenderCore(static_cast<int>(k)), args);
            processes.push_back(std::make_unique<Process>(
                args, test::ProcessOptions{.netns = net.floods[k], .logPath = logs.back()}));
        }
    }
    ~Senders() {
        std::error_code ignored;
        for (const auto& log : logs)
            std::filesystem::remove(log, ignored);
    }
    Clock::time_point Started() const { return processes.front()->Started(); }
    void WaitForExit(std::chrono::milliseconds limit) {
        for (auto& process : processes)
            process->WaitForExit(limit);
    }
    // Datagrams sent by them all; `perSecond` over `after`.
    std::uint64_t Sent() const;
};

struct FloodFigures {
    double green = 0;          // share of the quiet lamp's refreshes that were green
    double firstGreenMs = -1;  // the quiet device's first beacon to its lamp green
    double counted = 0;        // of the datagrams sent
    double sentPerSecond = 0;
    std::uint64_t inDatagrams = 0, rcvbufErrors = 0;
    double windowNsPerLine = 0;      // the window thread's CPU per line it logged
    std::uint64_t droppedLines = 0;  // the watch's: lines its output gave up on
    // The watch's CPU time over the flood per datagram it counted: its loop
    // thread's, and the listener's receive thread's.
    double loopNsPerDatagram = 0, receiveNsPerDatagram = 0;
    bool ok = false;
};

std::uint64_t SentBy(const std::string& output) {
    return SummaryCount(output, "beacons") + SummaryCount(output, "other") +
           SummaryCount(output, "wrong_length") + SummaryCount(output, "overlong");
}

std::uint64_t Senders::Sent() const {
    std::uint64_t sent = 0;
    for (const auto& log : logs)
        sent += SentBy(test::FileText(log));
    return sent;
}

// CPU time a thread of `pid` has run, from the scheduler's own account.
std::chrono::nanoseconds ThreadCpu(pid_t pid, pid_t tid) {
    const std::string text = test::FileText("/proc/" + std::to_string(pid) + "/task/" +
                                            std::to_string(tid) + "/schedstat");
    return std::chrono::nanoseconds(std::strtoll(text.c_str(), nullptr, 10));
}

// How a flood is made: how many senders, and whether the finder is held to
// its two cores (and each sender to one of its own).
struct FloodShape {
    bool pureBeacons = false;
    int senders = 1;
    bool pinned = false;
};

// A reporting finder under the flood.
FloodFigures FloodFinder(const std::string& reportingFinder, bool logging, FloodShape shape) {
    FloodFigures figures;
    FloodNetwork net(shape.senders);
    const std::string stem = "/tmp/kxfloodbench-" + std::to_string(::getpid());
    const std::string report = stem + ".report";
    // The probe counts from the session's events and leaves the pane's text
    // unread: the window thread's time is then the window's own.
    std::vector<std::string> args{reportingFinder, "--report",           report,
                                  "--steady",      FloodNetwork::kQuiet, "--pane-unwatched"};
    if (logging) args.push_back("--log-packets");
    if (shape.pinned) args = Pinned(FinderCores(), args);
    Process finder(args, {.env = setting.DisplayEnvironment(), .netns = net.finder});
    const std::uint32_t window =
        setting.xClient->WaitForMappedWindowOf(finder.Pid(), Clock::now() + 15s);
    if (window == 0) return figures;
    std::this_thread::sleep_for(300ms);

    const auto length =
        MeasuringWindow(std::chrono::milliseconds(10000), std::chrono::milliseconds(1000));
    const auto windowCpuBefore = ThreadCpu(finder.Pid(), finder.Pid());
    Senders flood(net, shape.pureBeacons, length, stem, shape.pinned);
    std::this_thread::sleep_for(length / 5);
    Process quiet({KX_BEACON_SIMULATOR, "--plain", "--device",
                   std::string(FloodNetwork::kQuiet) + "=0102030405060708090A0B0C,100ms",
                   "--target", FloodNetwork::kFinderOnQuiet, "--no-keys", "--duration", "60s"},
                  {.netns = net.quiet});
    const auto quietStart = quiet.Started();
    flood.WaitForExit(length + 5s);
    const auto floodAfter = Clock::now() - flood.Started();
    // The lines of the flood's end are in by now (a frame, a refresh).
    std::this_thread::sleep_for(300ms);
    const auto windowCpu = ThreadCpu(finder.Pid(), finder.Pid()) - windowCpuBefore;
    quiet.Kill();
    setting.xClient->RequestClose(window);
    figures.ok = finder.WaitForExit(5000ms) == 0;
    const test::FinderReport r = test::ReadFinderReport(report);
    std::error_code ignored;
    std::filesystem::remove(report, ignored);

    const std::uint64_t sent = flood.Sent();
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
    // Lines logged: the length and error lines always, the rest when ticked.
    const std::uint64_t lines = r["wrong_length_lines"] + r["too_long_entries"] +
                                (logging ? r["vendor_packets"] + r["other_packets"] : 0);
    figures.windowNsPerLine =
        lines == 0 ? 0 : static_cast<double>(windowCpu.count()) / static_cast<double>(lines);
    figures.ok = figures.ok && sent > 0 && r["steady_samples"] > 0;
    return figures;
}

// The floor: a bare recvmmsg loop on port 9021 under the same flood, on one
// of the finder's cores when pinned.
FloodFigures FloodBareLoop(FloodShape shape) {
    FloodFigures figures;
    FloodNetwork net(shape.senders);
    const OwnedFd socket = test::OpenUdpSocketIn(net.finder, "0.0.0.0", 9021);
    const int fd = socket.get();
    const std::string stem = "/tmp/kxfloodbench-" + std::to_string(::getpid()) + "-bare";
    std::atomic<bool> stop{false};
    std::uint64_t received = 0;
    std::thread loop([&] {
        if (shape.pinned) {
            cpu_set_t cores;
            CPU_ZERO(&cores);
            CPU_SET(std::atoi(FinderCores().c_str()), &cores);
            // Unpinned, the loop only runs faster: the figure stays a floor.
            (void)pthread_setaffinity_np(pthread_self(), sizeof cores, &cores);
        }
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
    std::uint64_t sent = 0;
    Clock::duration floodAfter{};
    {
        Senders flood(net, shape.pureBeacons, length, stem, shape.pinned);
        flood.WaitForExit(length + 5s);
        floodAfter = Clock::now() - flood.Started();
        std::this_thread::sleep_for(200ms);
        sent = flood.Sent();
    }
    stop = true;
    loop.join();
    figures.counted = sent == 0 ? 0 : static_cast<double>(received) / static_cast<double>(sent);
    figures.sentPerSecond =
        static_cast<double>(sent) / std::chrono::duration<double>(floodAfter).count();
    figures.ok = sent > 0;
    return figures;
}

void Flood(benchmark::State& state, FloodShape shape) {
    const bool logging = state.range(0) != 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const FloodFigures finder = FloodFinder(KX_REPORTING_FINDER, logging, shape);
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
        state.counters["window_ns_per_line"] = finder.windowNsPerLine;
        if (!setting.landed.empty()) {
            const FloodFigures landed =
                FloodFinder(setting.landed + "/tests/support/reporting_finder", logging, shape);
            if (!landed.ok) {
                state.SkipWithError("the landed build did not measure under the flood");
                return;
            }
            state.counters["landed_quiet_green_share"] = landed.green;
            state.counters["landed_counted_of_sent"] = landed.counted;
            state.counters["landed_sent_per_s"] = landed.sentPerSecond;
            state.counters["landed_udp_rcvbuf_errors"] = static_cast<double>(landed.rcvbufErrors);
            state.counters["landed_window_ns_per_line"] = landed.windowNsPerLine;
            if (landed.windowNsPerLine > 0)
                state.counters["window_per_line_to_landed"] =
                    finder.windowNsPerLine / landed.windowNsPerLine;
        }
        const FloodFigures bare = FloodBareLoop(shape);
        if (!bare.ok) {
            state.SkipWithError("the bare loop did not measure under the flood");
            return;
        }
        state.counters["bare_counted_of_sent"] = bare.counted;
        state.counters["bare_sent_per_s"] = bare.sentPerSecond;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_MixedFlood(benchmark::State& state) { Flood(state, {}); }
BENCHMARK(BM_MixedFlood)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Arguments: logging boxes ticked (1) or not (0), senders.
void BM_MixedFloodOnTwoCores(benchmark::State& state) {
    Flood(state, {.senders = static_cast<int>(state.range(1)), .pinned = true});
}
BENCHMARK(BM_MixedFloodOnTwoCores)
    ->ArgsProduct({{0, 1}, {1, 2, 3}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The watch the pipeline's shell `shell` started: 0 until it runs.
pid_t WatchUnder(pid_t shell) {
    const std::string children = test::FileText("/proc/" + std::to_string(shell) + "/task/" +
                                                std::to_string(shell) + "/children");
    for (const char* at = children.c_str(); *at != '\0';) {
        char* end = nullptr;
        const long child = std::strtol(at, &end, 10);
        if (end == at) break;
        at = end;
        if (test::FileText("/proc/" + std::to_string(child) + "/comm").starts_with("kxnet-finder"))
            return static_cast<pid_t>(child);
    }
    return 0;
}

// CPU time the threads of `pid` have run: its loop's (the main thread) and
// the others' (the listener's receive thread).
struct WatchCpu {
    std::chrono::nanoseconds loop{}, others{};
};
WatchCpu WatchCpuOf(pid_t pid) {
    WatchCpu cpu;
    if (pid == 0) return cpu;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const auto tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
        (tid == pid ? cpu.loop : cpu.others) += ThreadCpu(pid, tid);
    }
    return cpu;
}

// The watch under the flood, held to the finder's two cores, writing JSON
// with both kinds of datagrams logged into a pipe read by cat; what cat
// passes on is counted by awk. Counted: the datagrams the session counted
// (its summary's beacons and other) and the length and error events.
FloodFigures FloodWatch(const std::string& watch, int senders) {
    FloodFigures figures;
    FloodNetwork net(senders);
    const std::string stem = "/tmp/kxfloodbench-" + std::to_string(::getpid()) + "-watch";
    const std::string counts = stem + ".counts";
    const auto length =
        MeasuringWindow(std::chrono::milliseconds(10000), std::chrono::milliseconds(1000));
    const double seconds = std::chrono::duration<double>(length + 2s).count();
    const std::string pipeline =
        "exec taskset -c " + FinderCores() + " " + watch +
        " --json --log-packets --log-other --seconds " + std::to_string(seconds) +
        " | cat | awk '"
        R"(/"event":"wrong-length"/ { w++; next } )"
        R"(/"event":"overlong"/ { o++; next } )"
        R"(/"event":"summary"/ { s = $0 } )"
        R"(END { print "wrong_length=" w + 0; print "overlong=" o + 0; print s })"
        "'";
    Process program({"sh", "-c", pipeline}, {.netns = net.finder, .logPath = counts});
    std::this_thread::sleep_for(500ms);  // listening long before the flood
    const pid_t watchPid = WatchUnder(program.Pid());
    const WatchCpu cpuBefore = WatchCpuOf(watchPid);
    std::uint64_t sent = 0;
    Clock::duration floodAfter{};
    WatchCpu cpuAfter;
    {
        Senders flood(net, false, length, stem, true);
        flood.WaitForExit(length + 5s);
        floodAfter = Clock::now() - flood.Started();
        // The last take-ins of the flood are done by now.
        std::this_thread::sleep_for(200ms);
        cpuAfter = WatchCpuOf(watchPid);
        sent = flood.Sent();
    }
    figures.ok = program.WaitForExit(10000ms) == 0;
    // The namespace is the watch's alone: what its socket took and dropped.
    test::RunInside(net.finder, [&figures] {
        figures.inDatagrams = test::UdpCounter("InDatagrams");
        figures.rcvbufErrors = test::UdpCounter("RcvbufErrors");
    });
    const std::string output = test::FileText(counts);
    std::error_code ignored;
    std::filesystem::remove(counts, ignored);
    const auto json = [&output](const std::string& key) {
        const auto at = output.rfind("\"" + key + "\":");
        return at == std::string::npos
                   ? 0
                   : std::strtoull(output.c_str() + at + key.size() + 3, nullptr, 10);
    };
    figures.droppedLines = json("dropped");
    const std::uint64_t counted = json("beacons") + json("other") +
                                  SummaryCount(output, "wrong_length") +
                                  SummaryCount(output, "overlong");
    figures.counted = sent == 0 ? 0 : static_cast<double>(counted) / static_cast<double>(sent);
    figures.sentPerSecond =
        static_cast<double>(sent) / std::chrono::duration<double>(floodAfter).count();
    if (counted > 0) {
        figures.loopNsPerDatagram = static_cast<double>((cpuAfter.loop - cpuBefore.loop).count()) /
                                    static_cast<double>(counted);
        figures.receiveNsPerDatagram =
            static_cast<double>((cpuAfter.others - cpuBefore.others).count()) /
            static_cast<double>(counted);
    }
    figures.ok = figures.ok && sent > 0 && output.find("\"summary\"") != std::string::npos;
    if (!figures.ok)
        std::fprintf(stderr, "%s: sent %llu, its pipeline's counts: %s\n", watch.c_str(),
                     static_cast<unsigned long long>(sent), output.c_str());
    return figures;
}

// Argument: senders.
void BM_WatchIntoPipeOnTwoCores(benchmark::State& state) {
    const int senders = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const auto start = Clock::now();
        const FloodFigures watch = FloodWatch(KX_WATCH, senders);
        if (!watch.ok) {
            state.SkipWithError("the watch did not measure under the flood");
            return;
        }
        state.counters["counted_of_sent"] = watch.counted;
        state.counters["sent_per_s"] = watch.sentPerSecond;
        state.counters["udp_in_datagrams"] = static_cast<double>(watch.inDatagrams);
        state.counters["udp_rcvbuf_errors"] = static_cast<double>(watch.rcvbufErrors);
        state.counters["dropped_lines"] = static_cast<double>(watch.droppedLines);
        state.counters["loop_ns_per_datagram"] = watch.loopNsPerDatagram;
        state.counters["receive_ns_per_datagram"] = watch.receiveNsPerDatagram;
        if (!setting.landed.empty()) {
            const FloodFigures landed =
                FloodWatch(setting.landed + "/watch/kxnet-finder-watch", senders);
            if (!landed.ok) {
                state.SkipWithError("the landed watch did not measure under the flood");
                return;
            }
            state.counters["landed_counted_of_sent"] = landed.counted;
            state.counters["landed_sent_per_s"] = landed.sentPerSecond;
            state.counters["landed_udp_rcvbuf_errors"] = static_cast<double>(landed.rcvbufErrors);
            state.counters["landed_dropped_lines"] = static_cast<double>(landed.droppedLines);
            state.counters["landed_loop_ns_per_datagram"] = landed.loopNsPerDatagram;
        }
        const FloodFigures bare = FloodBareLoop({.senders = senders, .pinned = true});
        if (!bare.ok) {
            state.SkipWithError("the bare loop did not measure under the flood");
            return;
        }
        state.counters["bare_counted_of_sent"] = bare.counted;
        state.counters["bare_sent_per_s"] = bare.sentPerSecond;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_WatchIntoPipeOnTwoCores)
    ->Arg(3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_PureBeaconFlood(benchmark::State& state) { Flood(state, {.pureBeacons = true}); }
BENCHMARK(BM_PureBeaconFlood)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
    using kx::bench::setting;
    if (const char* landed = std::getenv("KX_BENCH_LANDED_BUILD")) setting.landed = landed;
    return kx::bench::SystemBenchMain(argc, argv, setting, "fb");
}
