// The watch's cost of one logged datagram's JSON line, from the event to the
// line queued on standard output, as a flood brings them: an other-port
// datagram's line and a wrong-length one in turn, a millisecond apart, the
// lines of a take-in held and leaving together (into /dev/null, so that the
// write itself costs next to nothing). Its reference in the same run is the
// same lines built field by field with core's JsonLine (a string for each
// field and for the line, the time through Rfc3339LocalTime) and queued as a
// string each. Google Benchmark's own aggregates with --benchmark_repetitions.
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

#include "bench/support/benchmark_main.h"
#include "bench/support/error_counting_reporter.h"
#include "bench/support/measuring_window.h"
#include "core/json_line.h"
#include "core/text_format.h"
#include "net/owned_fd.h"
#include "watch/event_output.h"

namespace kx::bench {
namespace {

constexpr int kLinesPerTakeIn = 1000;
constexpr std::uint8_t kBytes[12] = {0x0A, 0xFF, 0x00, 0x01, 0x4B, 0x58,
                                     0x4E, 0x45, 0x54, 0x53, 0x49, 0x4D};

struct Flood {
    FinderEvent other, wrongLength;
    Flood() {
        other.kind = FinderEventKind::OtherLogged;
        other.address = "10.79.0.10";
        other.port = 5000;
        other.bytes = kBytes;
        wrongLength.kind = FinderEventKind::WrongLength;
        wrongLength.address = "10.79.0.10";
        wrongLength.length = 13;
    }
    const FinderEvent& At(int i) const { return i % 2 == 0 ? other : wrongLength; }
};

timespec Moment(int i) { return {1798203909 + i / 1000, i % 1000 * 1000000L}; }

void Timed(benchmark::internal::Benchmark* benchmark) {
    using namespace std::chrono_literals;
    benchmark->MinTime(std::chrono::duration<double>(MeasuringWindow(500ms, 20ms)).count())
        ->Unit(benchmark::kNanosecond);
}

void BM_JsonLinesIntoTheWatchsQueue(benchmark::State& state) {
    const OwnedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null.valid()) throw std::runtime_error("/dev/null can't be opened");
    watch::EventOutput out(null.get(), true);
    const DeviceTable table;
    const DeviceFactsTable facts;
    const DeviceNames names;
    const Flood flood;
    for (auto _ : state) {
        const watch::EventOutput::Batch batch(out);
        for (int i = 0; i < kLinesPerTakeIn; ++i)
            out.WriteEvent(
                flood.At(i), {table, facts, names}, Moment(i),
                i % 2 == 0 ? watch::EventOutput::Kind::Droppable : watch::EventOutput::Kind::Event);
    }
    if (!out.Good()) state.SkipWithError(out.ErrorText().c_str());
    state.SetItemsProcessed(state.iterations() * kLinesPerTakeIn);
    state.counters["ns_per_line"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kLinesPerTakeIn),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_JsonLinesIntoTheWatchsQueue)->Apply(Timed);

std::string HexText(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += HexByte(b);
    }
    return text;
}

void BM_JsonLinesThroughJsonLine(benchmark::State& state) {
    const Flood flood;
    std::deque<std::string> queue;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerTakeIn; ++i) {
            const FinderEvent& event = flood.At(i);
            JsonLine line;
            line.String("time", Rfc3339LocalTime(Moment(i)));
            if (event.kind == FinderEventKind::OtherLogged)
                line.String("event", "other")
                    .String("address", event.address)
                    .Number("port", event.port)
                    .Number("length", static_cast<std::int64_t>(event.bytes.size()))
                    .String("bytes", HexText(event.bytes));
            else
                line.String("event", "wrong-length")
                    .String("address", event.address)
                    .Number("length", static_cast<std::int64_t>(event.length));
            queue.push_back(line.Text() + "\n");
        }
        benchmark::DoNotOptimize(queue.back().data());
        queue.clear();  // as written
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerTakeIn);
    state.counters["ns_per_line"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kLinesPerTakeIn),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_JsonLinesThroughJsonLine)->Apply(Timed);

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
    kx::bench::ErrorCountingReporter reporter;
    return kx::bench::BenchmarkMain(argc, argv, reporter);
}
