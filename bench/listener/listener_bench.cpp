// Datagrams per second from a loopback socket through the receive thread and
// the synchronous hand-off into the core intake, beside the bare limit of any
// synchronous hand-off: a two-thread round trip on a mutex and condition
// variable. Both run in the same process, one after the other.
// Then a flood: one sending thread as fast as it can, into the listener and
// into a bare recvmmsg loop (the receiving side's ceiling), one after the
// other; each reports the share of the datagrams sent that it took in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bench/support/bare_round_trip.h"
#include "bench/support/error_counting_reporter.h"
#include "bench/support/measuring_window.h"
#include "core/device_table.h"
#include "core/intake.h"
#include "net/dispatcher.h"
#include "net/owned_fd.h"
#include "net/udp_server.h"
#include "tests/support/fakes.h"
#include "tests/support/loopback.h"

namespace kx {
namespace {

// Starting and joining the feeder thread falls inside the timed loop, so each iteration carries
// enough datagrams to make that cost small per item.
constexpr std::uint32_t kPerIteration = 20000;
constexpr std::uint32_t kMaxInFlight = 64;  // well inside the socket's default buffer

void BM_BareSynchronousRoundTrip(benchmark::State& state) {
    std::uint64_t served = 0;
    for (auto _ : state)
        served += bench::BareRoundTrips(kPerIteration);
    benchmark::DoNotOptimize(served);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPerIteration);
}

// A listener on a free port in front of the core intake, with nothing logged;
// the benchmark's thread is the window thread.
struct ListenerIntoIntake {
    // The port is picked here, but nothing listens until the caller has set OnUDPRead and called
    // SetActive(true).
    ListenerIntoIntake() {
        server.DefaultPort = test::FreeUdpPort();
        clock.now = 1;
    }
    void TakeIn(std::span<const std::uint8_t> data, const TIdSocketHandle& binding) {
        IdUDPServer1UDPRead(table, binding.PeerIP, binding.PeerPort, data, IntakeFlags{}, context);
    }
    // Declaration order matters: the server is built on the dispatcher, and the context on the
    // clock, time of day and pane, so each must come after what it uses.
    Dispatcher dispatcher;
    TIdUDPServer server{dispatcher};
    test::RecordingLog pane;  // nothing is logged: the datagrams are not beacons
    test::FakeClock clock;
    test::FakeTimeOfDay timeOfDay;
    IntakeContext context{clock, timeOfDay, pane};
    DeviceTable table;
};

void BM_DatagramToIntake(benchmark::State& state) {
    ListenerIntoIntake listener;
    Dispatcher& dispatcher = listener.dispatcher;
    TIdUDPServer& server = listener.server;
    DeviceTable& table = listener.table;

    // Counts finished intakes. It is never reset between iterations, so with nothing lost it
    // equals the number of the last datagram handled.
    std::atomic<std::uint32_t> handled{0};
    std::uint32_t expected = 1;
    std::uint64_t outOfOrder = 0;
    // Set before SetActive so that no datagram can arrive without a handler. After a gap the
    // expected number restarts from what came: 1, 2, 4, 5 counts one break, at 4. A datagram of
    // the wrong size reads as number 0 and counts as a break too.
    server.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t> data,
                           const TIdSocketHandle& binding) {
        std::uint32_t number = 0;
        if (data.size() == sizeof number) std::memcpy(&number, data.data(), sizeof number);
        if (number != expected) ++outOfOrder;
        expected = number + 1;
        listener.TakeIn(data, binding);
        // Stored only after the intake, so a datagram counts as in flight until its work is done.
        // With a single writer, a load and a store do without an atomic read-modify-write; the
        // release pairs with the feeder's acquire.
        handled.store(handled.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    };
    std::uint64_t errors = 0;
    server.OnUDPException = [&](TIdUDPServer&, const TIdSocketHandle&, const std::string&) {
        ++errors;
    };
    try {
        server.SetActive(true);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }

    const OwnedFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(server.DefaultPort);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!sender.valid()) {
        state.SkipWithError("no sending socket");
        return;
    }

    // Numbering runs on across iterations to stay in step with handled: the first sends 1 to
    // 20000, the second 20001 to 40000.
    std::uint32_t next = 1;
    bool timedOut = false;
    for (auto _ : state) {
        const std::uint32_t first = next;
        const std::uint32_t last = first + kPerIteration - 1;
        // Sending needs its own thread because this one must keep running the dispatcher, or no
        // hand-off would complete. The lambda borrows locals of this iteration, so it has to be
        // joined before they go out of scope.
        std::thread feeder([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (std::uint32_t n = first; n <= last; ++n) {
                // n - 1 datagrams have been sent so far, so the difference is the number in
                // flight. With none handled, n = 65 gives 64 and spins; one finished intake gives
                // 63 and lets it go.
                while (n - 1 - handled.load(std::memory_order_acquire) >= kMaxInFlight)
                    if (std::chrono::steady_clock::now() > deadline) return;
                if (::sendto(sender.get(), &n, sizeof n, 0,
                             reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
                    return;
            }
        });
        // This thread is the window thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits for the intakes, not for the sends. If the feeder gave up early or a datagram was
        // lost, last is never reached and the deadline ends the wait.
        while (handled.load(std::memory_order_relaxed) < last) {
            if (std::chrono::steady_clock::now() > deadline) {
                timedOut = true;
                break;
            }
            // The short wait brings control back to the deadline check even when nothing arrives.
            if (dispatcher.WaitForPending(std::chrono::milliseconds(10))) dispatcher.RunPending();
        }
        feeder.join();
        next = last + 1;
        // Leaves the timed loop only after the join. Google Benchmark accepts a loop left early
        // only if the run is marked as skipped, which the SkipWithError below does.
        if (timedOut) break;
    }
    // The handlers refer to locals that are destroyed before the listener is, so the server is
    // stopped while those still exist.
    server.SetActive(false);

    if (timedOut) state.SkipWithError("datagrams were lost");
    state.counters["out_of_order"] = static_cast<double>(outOfOrder);
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["counted"] = static_cast<double>(table.OtherPackets);
    state.SetItemsProcessed(static_cast<std::int64_t>(handled.load()));
}

// A loopback socket's sender that sends 12-byte datagrams as fast as it can
// until told to stop, counting what the kernel accepted.
class Flooder {
public:
    explicit Flooder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        target_.sin_family = AF_INET;
        target_.sin_port = htons(port);
        target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Started last, once the target is filled in, because the thread reads it at once.
        thread_ = std::thread([this] { Send(); });
    }
    ~Flooder() { Stop(); }
    // May be called twice: the benchmarks stop the flood themselves and the destructor calls this
    // again, when joinable() is already false. After the join, sent() no longer changes.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t sent() const { return sent_.load(); }

private:
    void Send() {
        const std::uint8_t beacon[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        // An upper bound in case Stop is never reached; the floods themselves are meant to end far
        // sooner.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fd_.valid() && !stop_ && std::chrono::steady_clock::now() < deadline)
            if (::sendto(fd_.get(), beacon, sizeof beacon, 0,
                         reinterpret_cast<const sockaddr*>(&target_), sizeof target_) > 0)
                sent_.fetch_add(1, std::memory_order_relaxed);
    }
    OwnedFd fd_;
    sockaddr_in target_{};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

const auto kFloodLength =
    bench::MeasuringWindow(std::chrono::seconds(2), std::chrono::milliseconds(500));

// Rates are taken over the planned length, not a measured one. Over 2 s, 600000 sent and 450000
// taken in give 300000 and 225000 per second and a share of 0.75.
void ReportFlood(benchmark::State& state, std::uint64_t sent, std::uint64_t takenIn) {
    const double seconds = std::chrono::duration<double>(kFloodLength).count();
    state.counters["sent_per_s"] = static_cast<double>(sent) / seconds;
    state.counters["taken_in_per_s"] = static_cast<double>(takenIn) / seconds;
    state.counters["share"] = static_cast<double>(takenIn) / static_cast<double>(sent);
}

void BM_FloodThroughListener(benchmark::State& state) {
    for (auto _ : state) {
        ListenerIntoIntake listener;
        Dispatcher& dispatcher = listener.dispatcher;
        TIdUDPServer& server = listener.server;
        const DeviceTable& table = listener.table;
        server.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t> data,
                               const TIdSocketHandle& binding) { listener.TakeIn(data, binding); };
        try {
            server.SetActive(true);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        Flooder flooder(server.DefaultPort);
        const auto until = std::chrono::steady_clock::now() + kFloodLength;
        while (std::chrono::steady_clock::now() < until)
            if (dispatcher.WaitForPending(std::chrono::milliseconds(10))) dispatcher.RunPending();
        // Sending ends first, which fixes the sent count, and the server stops before the table is
        // read.
        flooder.Stop();
        server.SetActive(false);
        ReportFlood(state, flooder.sent(), table.OtherPackets);
    }
}

void BM_FloodThroughBareRecvmmsg(benchmark::State& state) {
    for (auto _ : state) {
        const std::uint16_t port = test::FreeUdpPort();
        const OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        if (!fd.valid() ||
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
            state.SkipWithError("could not bind");
            return;
        }
        constexpr unsigned kBatch = 64;
        // 64 buffers of 8192 bytes put 512 KiB on this thread's stack.
        std::uint8_t buffers[kBatch][8192];
        iovec parts[kBatch];
        mmsghdr messages[kBatch];
        std::uint64_t received = 0;
        Flooder flooder(port);
        const auto until = std::chrono::steady_clock::now() + kFloodLength;
        while (std::chrono::steady_clock::now() < until) {
            // The headers are rebuilt for every call because recvmmsg writes results back into
            // them.
            for (unsigned i = 0; i < kBatch; ++i) {
                parts[i] = {buffers[i], sizeof buffers[i]};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // Returns at once when the queue is empty, so the loop polls without sleeping and
            // keeps checking the time; a result of 0 or -1 adds nothing.
            const int got = ::recvmmsg(fd.get(), messages, kBatch, MSG_DONTWAIT, nullptr);
            if (got > 0) received += static_cast<std::uint64_t>(got);
        }
        flooder.Stop();
        ReportFlood(state, flooder.sent(), received);
    }
}

// The short run of the test command takes two rounds of each.
const int kRounds = bench::QuickRun() ? 2 : 10;

// Real time is used here and below because much of the work happens on other threads, which this
// thread's CPU time would leave out.
BENCHMARK(BM_BareSynchronousRoundTrip)
    ->Iterations(kRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatagramToIntake)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMillisecond);
// One iteration already lasts the whole flood, and a further one would overwrite the counters of
// the one before.
BENCHMARK(BM_FloodThroughListener)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FloodThroughBareRecvmmsg)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever is left is a mistake and ends the
    // program before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kx::bench::ErrorCountingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.ExitStatus();
}
