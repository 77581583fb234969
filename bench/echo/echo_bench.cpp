// The "Ping all" sweep over ten answering loopback addresses (127.0.0.1 to
// 127.0.0.10) beside ten runs of `ping -c1 -W1` to the same addresses, and one
// echo round trip beside the time ping reports for its own, all in one run.
// The summary at the end puts them side by side:
//   the sweep faster than the ten pings;
//   our echo round trip within 1 ms of ping's reported time.
// Only loopback addresses are probed. Needs an ICMP socket (root or an admitting
// net.ipv4.ping_group_range) and iputils ping on the PATH; without them the
// benchmarks say why they were skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/benchmark_main.h"
#include "bench/support/summary_reporter.h"
#include "core/device_table.h"
#include "core/seams.h"
#include "core/system_sources.h"
#include "net/icmp_echo.h"
#include "net/ping_sweep.h"
#include "tests/support/fakes.h"
#include "tests/support/process.h"

namespace kx {
namespace {

constexpr unsigned kAddressCount = 10;

std::string LoopbackAddress(unsigned k) { return "127.0.0." + std::to_string(k); }

std::unique_ptr<TPing> echo;  // the one component of the run, as the window has one
std::string skipReason;

bool Usable(benchmark::State& state) {
    if (!skipReason.empty()) state.SkipWithError(skipReason.c_str());
    return skipReason.empty();
}

// ---- iputils ping as a child process. --------------------------------------

struct PingRun {
    bool started = false;    // the program could be started at all
    bool answered = false;   // exit status 0: the reply came
    double reportedUs = -1;  // ping's own "time=" figure, -1 when absent
};

// Runs `ping -c1 -W1 address` to its end, in the C locale so that its report
// reads "time=0.045 ms" whatever the user's locale, and reads that report.
// ping bounds itself to about a second; a child still running after five is
// killed.
PingRun RunPing(const std::string& address) {
    PingRun result;
    test::RunResult run;
    try {
        test::Process ping({"ping", "-c1", "-W1", address}, {.env = {"LC_ALL=C"}, .capture = true});
        result.started = true;
        run = ping.Finish(std::chrono::seconds(5));
    } catch (const std::exception&) {
        return result;
    }
    result.answered = run.exitCode == 0;
    const std::string& output = run.out;
    const auto at = output.find("time=");
    if (at != std::string::npos) {
        char* end = nullptr;
        const double value = std::strtod(output.c_str() + at + 5, &end);
        if (end != output.c_str() + at + 5 && std::strncmp(end, " ms", 3) == 0)
            result.reportedUs = value * 1000;
    }
    return result;
}

// ---- Our sweep over the ten addresses. --------------------------------------

void BM_PingSweepTenLoopback(benchmark::State& state) {
    if (!Usable(state)) return;
    DeviceTable table;
    for (unsigned k = 1; k <= kAddressCount; ++k)
        table.Devices[k].IP = LoopbackAddress(k);
    table.DeviceCount = kAddressCount;
    MonotonicTickSource clock;
    test::RecordingLog pane;
    test::FakeCheckBox logPackets;
    for (auto _ : state) {
        pane.lines.clear();
        PingAllDevices(table, *echo, clock, pane, logPackets);
        state.PauseTiming();
        // The separator and one outcome line per address, every one a reply.
        bool allAnswered = pane.lines.size() == kAddressCount + 1;
        for (std::size_t i = 1; allAnswered && i < pane.lines.size(); ++i)
            allAnswered = pane.lines[i].find(" ... OK (") != std::string::npos;
        state.ResumeTiming();
        if (!allAnswered) {
            const std::string first = pane.lines.size() > 1 ? pane.lines[1] : "no outcome lines";
            return state.SkipWithError(("not every address answered: " + first).c_str());
        }
    }
}
BENCHMARK(BM_PingSweepTenLoopback)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Ten runs of ping to the same addresses. --------------------------------

void BM_TenPingProcesses(benchmark::State& state) {
    if (!Usable(state)) return;
    double reportedUs = 0;
    int reports = 0;
    for (auto _ : state) {
        for (unsigned k = 1; k <= kAddressCount; ++k) {
            const PingRun run = RunPing(LoopbackAddress(k));
            if (!run.started) return state.SkipWithError("ping could not be started");
            if (!run.answered)
                return state.SkipWithError(
                    ("ping " + LoopbackAddress(k) + " got no reply").c_str());
            if (run.reportedUs >= 0) {
                reportedUs += run.reportedUs;
                ++reports;
            }
        }
    }
    if (reports > 0) state.counters["ping_reported_us"] = reportedUs / reports;
}
BENCHMARK(BM_TenPingProcesses)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- One echo round trip through the component. -----------------------------

void BM_EchoRoundTrip(benchmark::State& state) {
    if (!Usable(state)) return;
    unsigned k = 0;
    const std::vector<std::string> addresses = [] {
        std::vector<std::string> all;
        for (unsigned n = 1; n <= kAddressCount; ++n)
            all.push_back(LoopbackAddress(n));
        return all;
    }();
    state.SetLabel(echo->SocketKind() == IcmpSocketKind::Raw ? "raw ICMP socket"
                                                             : "ICMP datagram socket");
    for (auto _ : state) {
        // As in the sweep: a new address text each time, resolved anew.
        k = k % kAddressCount + 1;
        echo->SetAddress(addresses[k - 1]);
        if (echo->SendEcho() != 1)
            return state.SkipWithError(
                ("no reply from " + echo->Address() + ": " + echo->ErrorText()).c_str());
    }
}
BENCHMARK(BM_EchoRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- The summary. -----------------------------------------------------------

class EchoSummary : public bench::SummaryReporter {
    void Summarize(std::FILE* out) const override {
        std::fprintf(out, "\nSummary (real time: median, min and max of the repetitions)\n");
        const Spread sweep = Time("BM_PingSweepTenLoopback");
        const Spread pings = Time("BM_TenPingProcesses");
        const Spread echoTrip = Time("BM_EchoRoundTrip");
        const Spread pingReported = Counter("BM_TenPingProcesses", "ping_reported_us");
        if (sweep.Known() && pings.Known()) {
            const double ratio = sweep.median / pings.median;
            std::fprintf(out,
                         "  sweep of 10 addresses %.3f ms (%.3f .. %.3f), ten ping runs %.3f ms "
                         "(%.3f .. %.3f): %.4f x (goal < 1): %s\n",
                         sweep.median * 1e3, sweep.min * 1e3, sweep.max * 1e3, pings.median * 1e3,
                         pings.min * 1e3, pings.max * 1e3, ratio, ratio < 1 ? "met" : "MISSED");
        } else {
            std::fprintf(out, "  sweep against ten pings: not measured\n");
        }
        if (echoTrip.Known() && pingReported.Known()) {
            const double difference = echoTrip.median * 1e6 - pingReported.median;
            std::fprintf(out,
                         "  echo round trip %.1f us (%.1f .. %.1f), ping's reported time %.1f us "
                         "(%.1f .. %.1f): %+.1f us (goal <= +1000 us): %s\n",
                         echoTrip.median * 1e6, echoTrip.min * 1e6, echoTrip.max * 1e6,
                         pingReported.median, pingReported.min, pingReported.max, difference,
                         difference <= 1000 ? "met" : "MISSED");
        } else {
            std::fprintf(out, "  echo round trip against ping's report: not measured\n");
        }
    }
};

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
    kx::EchoSummary reporter;
    // Without the component every benchmark that needs it reports why.
    const auto setUp = [] {
        try {
            kx::echo = std::make_unique<kx::TPing>();
        } catch (const std::exception& error) {
            kx::skipReason = std::string("no echo component: ") + error.what();
        }
        return std::string();
    };
    return kx::bench::BenchmarkMain(argc, argv, reporter, setUp, [] { kx::echo.reset(); });
}
