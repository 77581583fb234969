// Whole-program figures of kxnet-finder-watch, each beside the window
// program or a reference measured in the same run, in network namespaces of
// the run's own and, for the windows, on a private X display (needs root):
// - start to listening on UDP port 9021, beside the finder window started
//   the same way and probed the same way;
// - CPU share and resident memory with ten devices on hosts of their own,
//   each beaconing every 100 ms, beside the bare listening window (the floor
//   of a Qt program woken for every lone datagram) and the finder window,
//   each under the same traffic of its own;
// - the same with --metrics-listen scraped every second, beside the watch
//   without it and the listening window, and the time a scrape of /metrics
//   takes with ten devices, beside node_exporter serving the same metrics
//   from the watch's textfile;
// - the share of a pure beacon flood that the watch counts, of what the
//   kernel accepted for its socket;
// - `--list` answered by a running watch that knows ten devices on hosts of
//   their own, start to exit, beside /bin/true started the same way; and the
//   request and answer alone, on the watch's socket.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/benchmark_main.h"
#include "bench/support/error_counting_reporter.h"
#include "bench/support/measuring_window.h"
#include "bench/support/system_bench.h"
#include "core/text_format.h"
#include "net/owned_fd.h"
#include "tests/support/http_get.h"
#include "tests/support/process.h"
#include "tests/support/process_usage.h"
#include "tests/support/requirements.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_network.h"
#include "tests/support/x_display.h"
#include "watch/list_client.h"

namespace kx::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Process;

constexpr int kDevices = 10;

SystemBenchSetting setting;

// The UDP sockets of a namespace, read again on every call: the table is
// the namespace's for as long as the file stays open.
class UdpTable {
public:
    explicit UdpTable(const std::string& host) {
        test::RunInside(
            host, [&] { fd_.reset(::open("/proc/thread-self/net/udp", O_RDONLY | O_CLOEXEC)); });
        if (!fd_.valid()) throw std::runtime_error("cannot open the UDP table of " + host);
    }

    // Whether a socket is bound to port 9021 on every address.
    bool Listening() {
        char text[8192];
        const ssize_t n = ::pread(fd_.get(), text, sizeof text - 1, 0);
        if (n <= 0) return false;
        text[n] = '\0';
        return std::strstr(text, " 00000000:233D 00000000:0000 07 ") != nullptr;
    }

private:
    OwnedFd fd_;
};

// Starts `argv` in `host` and returns it once it listens on port 9021
// (nothing when it does not within 10 s); `after` is the time from its start.
std::unique_ptr<Process> StartListening(const std::vector<std::string>& argv,
                                        const std::string& host, bool display,
                                        Clock::duration& after, const std::string& logPath = {}) {
    UdpTable udp(host);
    auto process = std::make_unique<Process>(
        argv, test::ProcessOptions{
                  .env = display ? setting.DisplayEnvironment() : std::vector<std::string>{},
                  .netns = host,
                  .logPath = logPath});
    const auto until = process->Started() + 10s;
    while (!udp.Listening()) {
        if (Clock::now() > until || !process->Running()) return nullptr;
        std::this_thread::sleep_for(100us);
    }
    after = Clock::now() - process->Started();
    return process;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// SIGTERM, and the exit code within 5 s.
std::optional<int> Terminate(Process& process) {
    ::kill(process.Pid(), SIGTERM);
    return process.WaitForExit(5000ms);
}

// The last line of the watch's --json output: its summary.
std::optional<nlohmann::json> Summary(const std::string& logPath) {
    const std::string text = test::FileText(logPath);
    const auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return std::nullopt;
    const auto start = text.rfind('\n', end);
    const auto event = nlohmann::json::parse(
        text.substr(start == std::string::npos ? 0 : start + 1, end + 1), nullptr, false);
    if (event.is_discarded() || event.value("event", "") != "summary") return std::nullopt;
    return event;
}

void BM_StartToListening(benchmark::State& state) {
    constexpr int kRounds = 7;
    for (auto _ : state) {
        std::vector<double> watchMs, windowMs;
        for (int round = 0; round < kRounds; ++round) {
            for (const bool window : {false, true}) {
                const std::string host = setting.network->AddHost("start");
                Clock::duration after{};
                const auto process =
                    StartListening(window ? std::vector<std::string>{KX_FINDER}
                                          : std::vector<std::string>{KX_WATCH, "--json"},
                                   host, window, after);
                if (!process || Terminate(*process) != 0) {
                    state.SkipWithError(window ? "the finder window did not listen and end"
                                               : "the watch did not listen and end");
                    return;
                }
                (window ? windowMs : watchMs)
                    .push_back(std::chrono::duration<double, std::milli>(after).count());
            }
        }
        state.counters["watch_ms"] = Median(watchMs);  // goal <= 10
        state.counters["window_ms"] = Median(windowMs);
        state.counters["ratio"] = Median(watchMs) / Median(windowMs);
        state.SetIterationTime(Median(watchMs) / 1000);
    }
}

// The times the threads of `pid` were switched out, so far: how often it
// went to sleep (and was woken again) or was preempted; -1 when it is gone.
long ContextSwitches(int pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string status = test::FileText(tasks + "/" + entry->d_name + "/status");
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
            if (const auto at = status.find(key); at != std::string::npos)
                total += std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
    }
    ::closedir(dir);
    return total;
}

// The share of a core each process used over the measuring window, after
// a moment to settle; `seconds` is the measured length.
std::vector<double> CpuShares(const std::vector<int>& pids, double& seconds,
                              std::vector<double>& switchesPerSecond) {
    std::this_thread::sleep_for(MeasuringWindow<Clock::duration>(2s, 500ms));
    std::vector<std::chrono::nanoseconds> before(pids.size());
    std::vector<long> switchesBefore(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
        before[i] = test::CpuTime(pids[i]);
        switchesBefore[i] = ContextSwitches(pids[i]);
    }
    const auto from = Clock::now();
    std::this_thread::sleep_for(MeasuringWindow<Clock::duration>(30s, 1s));
    seconds = std::chrono::duration<double>(Clock::now() - from).count();
    std::vector<double> shares(pids.size());
    switchesPerSecond.resize(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
        shares[i] =
            std::chrono::duration<double>(test::CpuTime(pids[i]) - before[i]).count() / seconds;
        switchesPerSecond[i] =
            static_cast<double>(ContextSwitches(pids[i]) - switchesBefore[i]) / seconds;
    }
    return shares;
}

// Ten devices each on a host of its own, joined to `host` by a link of its
// own (10.<subnet>.<device>.0/24) and beaconing every 100 ms from an
// ordinary socket, so that their beacons arrive one by one.
std::vector<std::unique_ptr<Process>> TenDevicesOnHostsOfTheirOwn(const std::string& host,
                                                                  int subnet) {
    std::vector<std::unique_ptr<Process>> devices;
    for (int d = 0; d < kDevices; ++d) {
        const std::string net = "10." + std::to_string(subnet) + "." + std::to_string(d) + ".";
        const std::string device = setting.network->AddHost("dev");
        setting.network->Join({host, net + "1/24", ""}, {device, net + "2/24", ""});
        std::string bytes = HexByte(static_cast<std::uint8_t>(d + 1));
        for (int b = 1; b < 12; ++b)
            bytes += HexByte(static_cast<std::uint8_t>(0x10 * b));
        devices.push_back(std::make_unique<Process>(
            std::vector<std::string>{KX_BEACON_SIMULATOR, "--plain", "--device",
                                     net + "2=" + bytes + ",100ms", "--target", net + "1",
                                     "--no-keys", "--duration", "120s"},
            test::ProcessOptions{.netns = device}));
    }
    return devices;
}

// One program under the at-rest traffic: ten devices of its own.
struct RestSide {
    const char* name;
    std::vector<std::string> argv;
    bool display;
    std::string host;
    std::string logPath{};
    std::unique_ptr<Process> process{};
    std::vector<std::unique_ptr<Process>> devices{};
};

// Starts every side, each with its devices on subnets from `subnet` on;
// empty when all listen, else which did not.
std::string StartAtRest(std::vector<RestSide>& sides, int subnet) {
    for (RestSide& side : sides) {
        Clock::duration after{};
        side.process = StartListening(side.argv, side.host, side.display, after, side.logPath);
        if (!side.process) return std::string(side.name) + " did not listen";
        side.devices = TenDevicesOnHostsOfTheirOwn(side.host, subnet++);
    }
    return {};
}

// Ends the devices and the sides (SIGTERM, but the bare listening window,
// which has no signal handling of its own, is killed); empty when every
// side that can ended with 0.
std::string StopAtRest(std::vector<RestSide>& sides) {
    std::string failed;
    for (RestSide& side : sides) {
        for (auto& device : side.devices)
            device->Kill();
        if (side.argv.front() == KX_LISTENING_WINDOW)
            side.process->Kill();
        else if (Terminate(*side.process) != 0)
            failed = std::string(side.name) + " did not end with 0";
    }
    return failed;
}

// Whether the watch's summary in `log` knew all ten devices; the log's
// start when not.
std::string KnewTenDevices(const std::string& logPath) {
    const auto summary = Summary(logPath);
    if (summary && summary->value("known", 0) == kDevices) return {};
    return "the watch did not know the ten devices: " + test::FileText(logPath).substr(0, 2000);
}

void BM_AtRestTenDevicesOnHostsOfTheirOwn(benchmark::State& state) {
    for (auto _ : state) {
        const std::string watchLog = setting.display->TempDir() + "/rest-watch.log";
        std::vector<RestSide> sides;
        sides.push_back(
            {"watch", {KX_WATCH, "--json"}, false, setting.network->AddHost("restw"), watchLog});
        sides.push_back(
            {"listening", {KX_LISTENING_WINDOW}, true, setting.network->AddHost("restl")});
        sides.push_back({"finder", {KX_FINDER}, true, setting.network->AddHost("restf")});
        if (const std::string unmet = StartAtRest(sides, 84); !unmet.empty()) {
            state.SkipWithError(unmet.c_str());
            return;
        }
        double seconds = 0;
        std::vector<double> switches;
        const auto share =
            CpuShares({sides[0].process->Pid(), sides[1].process->Pid(), sides[2].process->Pid()},
                      seconds, switches);
        const long resident = test::ResidentKilobytes(sides[0].process->Pid());
        const long peak = test::PeakResidentKilobytes(sides[0].process->Pid());
        const long listeningResident = test::ResidentKilobytes(sides[1].process->Pid());
        if (const std::string failed = StopAtRest(sides); !failed.empty())
            state.SkipWithError(failed.c_str());
        if (const std::string unmet = KnewTenDevices(watchLog); !unmet.empty()) {
            state.SkipWithError(unmet.c_str());
            return;
        }
        // Goal: the watch at most the listening window's floor.
        state.counters["watch_cpu_percent"] = share[0] * 100;
        state.counters["listening_cpu_percent"] = share[1] * 100;
        state.counters["finder_cpu_percent"] = share[2] * 100;
        if (share[1] > 0) state.counters["watch_to_listening"] = share[0] / share[1];
        // Each wake-up costs a switch: the watch's two threads wake for every
        // lone datagram, the listening window's one.
        state.counters["watch_switches_per_s"] = switches[0];
        state.counters["listening_switches_per_s"] = switches[1];
        state.counters["watch_rss_MB"] = resident / 1024.0;  // goal <= 8
        state.counters["watch_peak_rss_MB"] = peak / 1024.0;
        state.counters["listening_rss_MB"] = listeningResident / 1024.0;
        state.SetIterationTime(seconds);
    }
}

constexpr std::uint16_t kMetricsPort = 10020;

// Scrapes /metrics of the watch in `host` every `period` from a thread of
// its own, as Prometheus does (asking for gzip), until destroyed; counts the
// scrapes that failed.
class Scraper {
public:
    Scraper(std::string host, Clock::duration period)
        : host_(std::move(host)), thread_([this, period] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!stop_) {
                  lock.unlock();
                  try {
                      const auto page = Scrape(host_);
                      if (page.status == 200)
                          ++done_;
                      else
                          ++failed_;
                  } catch (const std::runtime_error&) {
                      ++failed_;
                  }
                  lock.lock();
                  wake_.wait_for(lock, period, [this] { return stop_; });
              }
          }) {}
    ~Scraper() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    static test::HttpResponse Scrape(const std::string& host, std::uint16_t port = kMetricsPort) {
        return test::HttpGet({"127.0.0.1", port, host}, "/metrics", {"Accept-Encoding: gzip"});
    }
    int Done() const { return done_; }
    int Failed() const { return failed_; }

private:
    std::string host_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<int> done_{0}, failed_{0};
    std::thread thread_;
};

// The watch with --metrics-listen scraped every second, beside the watch
// without it and the bare listening window, each under ten devices of its
// own, in the same run.
void BM_MetricsAtRestScrapedEverySecond(benchmark::State& state) {
    for (auto _ : state) {
        const std::string plainLog = setting.display->TempDir() + "/metrics-plain.log";
        const std::string metricsLog = setting.display->TempDir() + "/metrics-watch.log";
        std::vector<RestSide> sides;
        sides.push_back(
            {"watch", {KX_WATCH, "--json"}, false, setting.network->AddHost("mrw"), plainLog});
        sides.push_back(
            {"watch with metrics",
             {KX_WATCH, "--json", "--metrics-listen", "127.0.0.1:" + std::to_string(kMetricsPort)},
             false,
             setting.network->AddHost("mrm"),
             metricsLog});
        sides.push_back(
            {"listening", {KX_LISTENING_WINDOW}, true, setting.network->AddHost("mrl")});
        if (const std::string unmet = StartAtRest(sides, 87); !unmet.empty()) {
            state.SkipWithError(unmet.c_str());
            return;
        }
        double seconds = 0;
        std::vector<double> switches;
        std::vector<double> share;
        int scrapes = 0, failedScrapes = 0;
        {
            Scraper scraper(sides[1].host, 1s);
            share = CpuShares(
                {sides[0].process->Pid(), sides[1].process->Pid(), sides[2].process->Pid()},
                seconds, switches);
            scrapes = scraper.Done();
            failedScrapes = scraper.Failed();
        }
        const long plainResident = test::ResidentKilobytes(sides[0].process->Pid());
        const long resident = test::ResidentKilobytes(sides[1].process->Pid());
        const long peak = test::PeakResidentKilobytes(sides[1].process->Pid());
        if (const std::string failed = StopAtRest(sides); !failed.empty())
            state.SkipWithError(failed.c_str());
        for (const std::string& log : {plainLog, metricsLog})
            if (const std::string unmet = KnewTenDevices(log); !unmet.empty()) {
                state.SkipWithError(unmet.c_str());
                return;
            }
        if (failedScrapes > 0 || scrapes == 0) {
            state.SkipWithError("scrapes of the watch's /metrics failed");
            return;
        }
        // Goals: at most 1.2 x the watch without metrics, at most the bare
        // listening window; resident at most 16 MB (8 MB without).
        state.counters["metrics_cpu_percent"] = share[1] * 100;
        state.counters["watch_cpu_percent"] = share[0] * 100;
        state.counters["listening_cpu_percent"] = share[2] * 100;
        if (share[0] > 0) state.counters["metrics_to_watch"] = share[1] / share[0];
        if (share[2] > 0) state.counters["metrics_to_listening"] = share[1] / share[2];
        state.counters["scrapes"] = scrapes;
        state.counters["metrics_switches_per_s"] = switches[1];
        state.counters["metrics_rss_MB"] = resident / 1024.0;
        state.counters["metrics_peak_rss_MB"] = peak / 1024.0;
        state.counters["watch_rss_MB"] = plainResident / 1024.0;
        state.SetIterationTime(seconds);
    }
}

// Milliseconds of each of `count` scrapes of /metrics on `port` in `host`,
// one after another, each on a new connection (as Prometheus without
// keep-alive); nothing when one fails.
std::optional<std::vector<double>> ScrapeTimes(const std::string& host, std::uint16_t port,
                                               int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto from = Clock::now();
        const auto page = Scraper::Scrape(host, port);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
        if (page.status != 200) return std::nullopt;
    }
    std::sort(times.begin(), times.end());
    return times;
}

double Quantile(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

// Scrapes of the watch's /metrics with ten devices, beside scrapes of
// node_exporter serving the same metrics from the watch's textfile (its
// textfile collector alone), in the same run.
void BM_MetricsScrapeTenDevices(benchmark::State& state) {
    for (auto _ : state) {
        const std::string host = setting.network->AddHost("scrape");
        const std::string dir = setting.display->TempDir() + "/textfile";
        std::filesystem::create_directories(dir);
        const std::string log = setting.display->TempDir() + "/scrape-watch.log";
        std::vector<RestSide> sides;
        sides.push_back(
            {"watch with metrics",
             {KX_WATCH, "--json", "--metrics-listen", "127.0.0.1:" + std::to_string(kMetricsPort),
              "--metrics-file", dir + "/kxnet.prom"},
             false,
             host,
             log});
        if (const std::string unmet = StartAtRest(sides, 90); !unmet.empty()) {
            state.SkipWithError(unmet.c_str());
            return;
        }
        Process exporter(
            {"prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=" + dir, "--web.listen-address=127.0.0.1:9100"},
            {.netns = host});
        const bool ready = test::WaitUntil(
            [&] {
                try {
                    const auto page = test::HttpGet({"127.0.0.1", 9100, host}, "/metrics");
                    return page.body.find("kxnet_devices_live 10") != std::string::npos;
                } catch (const std::runtime_error&) {
                    return false;
                }
            },
            10s);
        const int count = MeasuringWindow(1000, 100);
        const auto watchTimes = ready ? ScrapeTimes(host, kMetricsPort, count) : std::nullopt;
        const auto exporterTimes = ready ? ScrapeTimes(host, 9100, count) : std::nullopt;
        exporter.Stop();
        StopAtRest(sides);
        if (!watchTimes || !exporterTimes) {
            state.SkipWithError("the watch or node_exporter did not serve the ten devices");
            return;
        }
        state.counters["watch_p50_ms"] = Quantile(*watchTimes, 0.5);
        state.counters["watch_p99_ms"] = Quantile(*watchTimes, 0.99);  // goal <= 5
        state.counters["watch_max_ms"] = watchTimes->back();
        state.counters["exporter_p50_ms"] = Quantile(*exporterTimes, 0.5);
        state.counters["exporter_p99_ms"] = Quantile(*exporterTimes, 0.99);
        state.SetIterationTime(Quantile(*watchTimes, 0.99) / 1000);
    }
}

struct UdpCounts {
    std::uint64_t delivered = 0, dropped = 0;
};

UdpCounts CountsIn(const std::string& host) {
    UdpCounts counts;
    test::RunInside(host, [&] {
        counts.delivered = test::UdpCounter("InDatagrams");
        counts.dropped = test::UdpCounter("RcvbufErrors");
    });
    return counts;
}

void BM_PureBeaconFlood(benchmark::State& state) {
    for (auto _ : state) {
        const std::string host = setting.network->AddHost("flood");
        const std::string watchLog = setting.display->TempDir() + "/flood-watch.log";
        const std::string simulatorLog = setting.display->TempDir() + "/flood-simulator.log";
        Clock::duration after{};
        const auto watch = StartListening({KX_WATCH, "--json"}, host, false, after, watchLog);
        if (!watch) {
            state.SkipWithError("the watch did not listen");
            return;
        }
        const UdpCounts before = CountsIn(host);
        const auto length = MeasuringWindow<std::chrono::seconds>(10s, 1s);
        const std::string lengthText = std::to_string(length.count()) + "s";
        Process simulator({KX_BEACON_SIMULATOR, "--devices", "3", "--flood", lengthText,
                           "--flood-kinds", "beacons", "--duration", lengthText, "--no-keys"},
                          {.netns = host, .logPath = simulatorLog});
        const auto simulatorExit = simulator.WaitForExit(length + 10s);
        const double floodSeconds =
            std::chrono::duration<double>(Clock::now() - simulator.Started()).count();
        std::this_thread::sleep_for(500ms);  // what the socket still holds is taken in
        const UdpCounts afterFlood = CountsIn(host);
        const auto watchExit = Terminate(*watch);
        const auto summary = Summary(watchLog);
        if (simulatorExit != 0 || watchExit != 0 || !summary) {
            state.SkipWithError(
                ("the simulator or the watch failed: " + test::FileText(simulatorLog) +
                 test::FileText(watchLog).substr(0, 2000))
                    .c_str());
            return;
        }
        const double delivered = static_cast<double>(afterFlood.delivered - before.delivered);
        const double accepted =
            delivered + static_cast<double>(afterFlood.dropped - before.dropped);
        const double counted = summary->value("beacons", 0.0);
        if (accepted <= 0) {
            state.SkipWithError("the kernel accepted no datagram");
            return;
        }
        state.counters["counted_share_of_accepted"] = counted / accepted;  // goal >= 0.97
        state.counters["counted_share_of_delivered"] = counted / delivered;
        state.counters["counted_per_s"] = counted / floodSeconds;
        state.counters["accepted_per_s"] = accepted / floodSeconds;
        state.SetIterationTime(floodSeconds);
    }
}

// Milliseconds `argv` takes from its start to its exit; nothing when it
// does not exit with 0 within 5 s, or does not write `expectedLines` lines.
std::optional<double> RunMs(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, std::size_t expectedLines) {
    const auto started = Clock::now();
    const test::RunResult run = test::RunToEnd(argv, {.env = env, .capture = true}, 5000ms);
    const auto took = Clock::now() - started;
    if (run.exitCode != 0 ||
        static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')) != expectedLines)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(took).count();
}

void BM_ListFromARunningWatch(benchmark::State& state) {
    const int rounds = MeasuringWindow<int>(50, 5);
    for (auto _ : state) {
        test::TempFolder runtime;
        const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.Path(),
                                              "RUNTIME_DIRECTORY="};
        const std::string host = setting.network->AddHost("list");
        const std::string watchLog = runtime.Path() + "/watch.log";
        Process watch({KX_WATCH, "--json"}, {.env = env, .netns = host, .logPath = watchLog});
        const auto devices = TenDevicesOnHostsOfTheirOwn(host, 90);
        const std::string socket = runtime.Path() + "/kxnet-finder-watch.sock";
        // The header and ten devices, once all ten are known.
        const std::vector<std::string> list = {KX_WATCH, "--list"};
        const auto until = Clock::now() + 10s;
        while (!RunMs(list, env, 1 + kDevices)) {
            if (Clock::now() > until) {
                state.SkipWithError(("the watch did not tell ten devices: " +
                                     test::FileText(watchLog).substr(0, 2000))
                                        .c_str());
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
        std::vector<double> listMs, trueMs, answerMs;
        for (int round = 0; round < rounds; ++round) {
            const auto listed = RunMs(list, env, 1 + kDevices);
            const auto reference = RunMs({"/bin/true"}, env, 0);
            const auto asked = Clock::now();
            const watch::ListAnswer answer = watch::AskForList(socket, false, 2000ms);
            const auto answered = Clock::now();
            if (!listed || !reference || answer.status != watch::ListAnswer::Status::Answered) {
                state.SkipWithError("a --list, /bin/true or a request failed");
                return;
            }
            listMs.push_back(*listed);
            trueMs.push_back(*reference);
            answerMs.push_back(std::chrono::duration<double, std::milli>(answered - asked).count());
        }
        for (const auto& device : devices)
            device->Kill();
        if (Terminate(watch) != 0) state.SkipWithError("the watch did not end with 0");
        state.counters["list_ms"] = Median(listMs);  // goal <= 10
        state.counters["list_max_ms"] = *std::max_element(listMs.begin(), listMs.end());
        state.counters["true_ms"] = Median(trueMs);
        state.counters["answer_ms"] = Median(answerMs);
        state.SetIterationTime(Median(listMs) / 1000);
    }
}

BENCHMARK(BM_StartToListening)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtRestTenDevicesOnHostsOfTheirOwn)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_MetricsAtRestScrapedEverySecond)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_MetricsScrapeTenDevices)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PureBeaconFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ListFromARunningWatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
    return kx::bench::SystemBenchMain(argc, argv, kx::bench::setting, "bw");
}
