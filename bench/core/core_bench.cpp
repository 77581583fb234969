// The window thread's share of the work per beacon and per timer tick, beside
// the floor of receiving anything at all: one recvfrom of a 12-byte datagram
// that already waits in a loopback socket. All three run in the same process
// and the summary at the end puts them side by side:
//   one intake of a beacon of the tenth known device, logging off: at most
//   0.1 x the recvfrom;
//   one refresh of ten rows: at most 1 x the recvfrom.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/benchmark_main.h"
#include "bench/support/measuring_window.h"
#include "bench/support/summary_reporter.h"
#include "core/device_facts.h"
#include "core/device_table.h"
#include "core/intake.h"
#include "core/refresh.h"
#include "core/seams.h"
#include "net/owned_fd.h"
#include "tests/support/fakes.h"

namespace kx {
namespace {

// ---- The floor: one recvfrom of a waiting 12-byte datagram. ----------------

constexpr int kRepetitions = 5;

double Fastest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Slowest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Every benchmark: kRepetitions runs of at least Google Benchmark's usual
// half second each, shown as their mean, median, min, max.
void Repeated(benchmark::internal::Benchmark* benchmark) {
    using namespace std::chrono_literals;
    benchmark->Repetitions(kRepetitions)
        ->MinTime(std::chrono::duration<double>(bench::MeasuringWindow(500ms, 20ms)).count())
        ->DisplayAggregatesOnly(true)
        ->ComputeStatistics("min", Fastest)
        ->ComputeStatistics("max", Slowest);
}

// Datagrams queued before each timed batch; far inside the default receive
// buffer. One iteration is one batch, timed by hand so that the sending and
// the timer's own pauses stay out of the figure; ns_per_recvfrom is the floor.
constexpr int kBatch = 64;

void BM_RecvfromLoopback12(benchmark::State& state) {
    OwnedFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    OwnedFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (receiver.get() < 0 || sender.get() < 0) return state.SkipWithError("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(receiver.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return state.SkipWithError("bind failed");

    const std::uint8_t beacon[kBeaconLength] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::uint8_t buffer[8192];
    double totalSeconds = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (::sendto(sender.get(), beacon, sizeof beacon, 0,
                         reinterpret_cast<const sockaddr*>(&address),
                         sizeof address) != static_cast<ssize_t>(sizeof beacon))
                return state.SkipWithError("sendto failed");
        }
        // Loopback delivery is done by the time sendto returns; this only
        // guards against a slow softirq so that no recvfrom below waits.
        pollfd watch{receiver.get(), POLLIN, 0};
        if (::poll(&watch, 1, 1000) != 1)
            return state.SkipWithError("the datagrams did not arrive");

        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = ::recvfrom(receiver.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got != static_cast<ssize_t>(sizeof beacon))
                return state.SkipWithError(got < 0 ? "recvfrom failed" : "wrong datagram length");
            benchmark::DoNotOptimize(from);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
    }
    const double recvfroms = static_cast<double>(state.iterations()) * kBatch;
    if (recvfroms > 0) state.counters["ns_per_recvfrom"] = totalSeconds * 1e9 / recvfroms;
}
BENCHMARK(BM_RecvfromLoopback12)->UseManualTime()->Unit(benchmark::kNanosecond)->Apply(Repeated);

// ---- A table of ten known devices. ----------------------------------------

// Addresses of the longest dotted form with a common prefix, so every
// comparison of the search reads the whole text.
std::string DeviceAddress(unsigned k) { return "192.168.100." + std::to_string(200 + k); }

DeviceTable TenDevices(std::uint32_t lastSeen) {
    DeviceTable table;
    for (unsigned k = 1; k <= kSlotCount; ++k) {
        TKarta& slot = table.Devices[k];
        slot.IP = DeviceAddress(k);
        slot.Serial = 4000 + k;
        // The same high and middle words everywhere, as one maker's devices
        // differ mostly in the low one.
        slot.IdHigh = 0x7300;
        slot.IdMid = 0x00C0FFEE;
        slot.IdLow = k;
        slot.LastSeen = lastSeen;
        slot.Connected = true;
    }
    table.DeviceCount = kSlotCount;
    table.VendorPackets = 1234567;
    table.OtherPackets = 89;
    return table;
}

// ---- One intake of a beacon of the tenth device, logging off. -------------

void BM_IntakeBeaconOfTenthDevice(benchmark::State& state) {
    DeviceTable table = TenDevices(1000);
    test::RecordingLog pane;
    test::FakeClock clock;
    clock.now = 1000;
    clock.step = 1;
    test::FakeTimeOfDay timeOfDay;
    IntakeContext context{clock, timeOfDay, pane};
    // The sender text is recorded by the listener before the intake runs.
    const std::string sender = DeviceAddress(10);
    const std::uint8_t beacon[kBeaconLength] = {10,   0,    0,    0,    0xEE, 0xFF,
                                                0xC0, 0x00, 0x00, 0x73, 0,    0};
    table.VendorPackets = 0;
    for (auto _ : state) {
        IdUDPServer1UDPRead(table, sender, kBeaconPort, beacon, IntakeFlags{}, context);
        benchmark::ClobberMemory();
    }
    // The beacon must have been the tenth slot's, found and stamped, silently.
    if (table.DeviceCount != kSlotCount || table.Devices[10].LastSeen != clock.now ||
        table.VendorPackets != static_cast<std::uint32_t>(state.iterations()) ||
        !pane.lines.empty())
        state.SkipWithError("the beacon was not taken as the tenth device's");
}
BENCHMARK(BM_IntakeBeaconOfTenthDevice)->Unit(benchmark::kNanosecond)->Apply(Repeated);

// The same, followed by what the session adds for each datagram: the count
// of datagrams by interface, the facts beside the table follow it, and the
// slot notes the interface it came in on.
void BM_IntakeWithFactsBeaconOfTenthDevice(benchmark::State& state) {
    DeviceTable table = TenDevices(1000);
    DeviceFactsTable facts;
    test::RecordingLog pane;
    test::FakeClock clock;
    clock.now = 1000;
    clock.step = 1;
    test::FakeTimeOfDay timeOfDay;
    // The facts see the intake's events, as the session hands them on.
    struct FactsFollow : FinderEventSink {
        DeviceFactsTable& facts;
        const DeviceTable& table;
        FactsFollow(DeviceFactsTable& f, const DeviceTable& t) : facts(f), table(t) {}
        void Emit(const FinderEvent& event) override { facts.Observe(table, event); }
    } follow(facts, table);
    for (unsigned k = 1; k <= table.DeviceCount; ++k) {
        FinderEvent discovered;
        discovered.slot = k;
        facts.Observe(table, discovered);
    }
    IntakeContext context{clock, timeOfDay, follow};
    const std::string sender = DeviceAddress(10);
    const std::uint8_t beacon[kBeaconLength] = {10,   0,    0,    0,    0xEE, 0xFF,
                                                0xC0, 0x00, 0x00, 0x73, 0,    0};
    // As FinderSession keeps it, with the loopback and one more interface,
    // and the interface of the datagram before at hand.
    std::map<unsigned, std::uint64_t> datagramsByInterface{{1, 0}, {2, 0}, {3, 0}};
    auto lastInterface = datagramsByInterface.end();
    for (auto _ : state) {
        if (lastInterface == datagramsByInterface.end() || lastInterface->first != 3)
            lastInterface = datagramsByInterface.try_emplace(3, 0).first;
        ++lastInterface->second;
        IdUDPServer1UDPRead(table, sender, kBeaconPort, beacon, IntakeFlags{}, context);
        facts.HeardOn(table, sender, 3);
        benchmark::ClobberMemory();
    }
    if (table.Devices[10].LastSeen != clock.now || facts[10].interfaceIndex != 3 ||
        !pane.lines.empty())
        state.SkipWithError("the beacon was not taken as the tenth device's");
}
BENCHMARK(BM_IntakeWithFactsBeaconOfTenthDevice)->Unit(benchmark::kNanosecond)->Apply(Repeated);

// ---- One refresh of ten rows. ---------------------------------------------

// elapsed: milliseconds since every device's last beacon; 100 keeps all ten
// rows live, 125000 makes them all stale ("  (2 min ago)").
void BM_RefreshTenRows(benchmark::State& state) {
    const std::uint32_t now = 500000;
    const auto elapsed = static_cast<std::uint32_t>(state.range(0));
    DeviceTable table = TenDevices(now - elapsed);
    test::RecordingLog pane;
    test::FakeTimeOfDay timeOfDay;
    // The first refresh after the rows went stale logs the losses; the ones
    // measured are the steady ticks after it.
    // The window keeps one frame from tick to tick, as here.
    RefreshFrame frame;
    RefreshDevices(frame, table, now, ",", timeOfDay, pane);
    const std::size_t linesBefore = pane.lines.size();
    const bool live = elapsed < kLiveWindowMs;
    for (auto _ : state) {
        RefreshDevices(frame, table, now, ",", timeOfDay, pane);
        benchmark::DoNotOptimize(frame);
    }
    const RefreshFrame check = RefreshDevices(table, now, ",", timeOfDay, pane);
    if (check.rowCount != kSlotCount || check.liveCount != (live ? kSlotCount : 0) ||
        pane.lines.size() != linesBefore)
        state.SkipWithError("the refresh did not show ten rows");
}
BENCHMARK(BM_RefreshTenRows)
    ->ArgName("elapsed_ms")
    ->Arg(100)
    ->Arg(125000)
    ->Unit(benchmark::kNanosecond)
    ->Apply(Repeated);

// ---- The summary: every figure against the recvfrom of the same run. -----

// Each benchmark runs kRepetitions times. On a shared machine whole runs
// come out slower or faster together, so the summary gives the ratios of
// the medians and, for the intrinsic cost, of the fastest repetitions.
class CoreSummary : public bench::SummaryReporter {
    // Nanoseconds per operation: the floor's own count per recvfrom where it
    // keeps one, else the real time per iteration.
    Spread Nanoseconds(const std::string& name) const {
        const Spread perRecvfrom = Counter(name, "ns_per_recvfrom");
        if (perRecvfrom.Known()) return perRecvfrom;
        Spread spread = Time(name);
        for (double* value : {&spread.min, &spread.median, &spread.max})
            *value *= 1e9;
        return spread;
    }

    void Summarize(std::FILE* out) const override {
        const Spread floor = Nanoseconds("BM_RecvfromLoopback12");
        std::fprintf(out,
                     "\nSummary (real time per operation: median, min and max of the "
                     "repetitions)\n");
        if (!floor.Known()) {
            std::fprintf(out, "  no recvfrom figure in this run: no ratios\n");
            return;
        }
        std::fprintf(out, "  %-48s %8.1f ns   min %8.1f   max %8.1f   (%d runs)\n",
                     "recvfrom of a 12-byte loopback datagram", floor.median, floor.min, floor.max,
                     floor.runs);
        Line(out, "intake, beacon of the tenth device, logging off", "BM_IntakeBeaconOfTenthDevice",
             floor, 0.1);
        Line(out, "the same with the facts beside the table",
             "BM_IntakeWithFactsBeaconOfTenthDevice", floor, 0.1);
        Line(out, "refresh of ten live rows", "BM_RefreshTenRows/elapsed_ms:100", floor, 1.0);
        Line(out, "refresh of ten stale rows", "BM_RefreshTenRows/elapsed_ms:125000", floor, 1.0);
    }

    void Line(std::FILE* out, const char* what, const std::string& name, const Spread& floor,
              double goal) const {
        const Spread figure = Nanoseconds(name);
        if (!figure.Known()) {
            std::fprintf(out, "  %-48s not run\n", what);
            return;
        }
        const double ratio = figure.median / floor.median;
        const double fastestRatio = figure.min / floor.min;
        std::fprintf(
            out,
            "  %-48s %8.1f ns = %.3f x recvfrom   min %8.1f ns = %.3f x   max %8.1f ns   "
            "(goal <= %.1f): %s\n",
            what, figure.median, ratio, figure.min, fastestRatio, figure.max, goal,
            ratio <= goal ? "met" : (fastestRatio <= goal ? "MISSED (fastest met)" : "MISSED"));
    }
};

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
    kx::CoreSummary reporter;
    return kx::bench::BenchmarkMain(argc, argv, reporter);
}
