// Datagrams per second from a loopback socket through the receive thread and
// the synchronous hand-off into the core intake, beside the bare limit of any
// synchronous hand-off: a two-thread round trip on a mutex and condition
// variable. Both run in the same process, one after the other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "bare_round_trip.h"
#include "device_table.h"
#include "dispatcher.h"
#include "intake.h"
#include "udp_server.h"

namespace kx {
namespace {

constexpr std::uint32_t kPerIteration = 20000;
constexpr std::uint32_t kMaxInFlight = 64;  // well inside the socket's default buffer

void BM_BareSynchronousRoundTrip(benchmark::State& state) {
    std::uint64_t served = 0;
    for (auto _ : state)
        served += bench::BareRoundTrips(kPerIteration);
    benchmark::DoNotOptimize(served);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPerIteration);
}

std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

struct NullPane : LogPane {
    void Add(const std::string&) override {}
    void ReplaceLast(const std::string&) override {}
    void RepaintNow() override {}
};
struct FixedClock : TickSource {
    std::uint32_t TickCount() override { return 1; }
};
struct FixedTime : TimeOfDaySource {
    std::string TimeOfDayText() override { return "12:00:00"; }
};

void BM_DatagramToIntake(benchmark::State& state) {
    Dispatcher dispatcher;
    TIdUDPServer server(dispatcher);
    server.DefaultPort = FreePort();
    NullPane pane;
    FixedClock clock;
    FixedTime timeOfDay;
    IntakeContext context{clock, timeOfDay, pane};
    DeviceTable table;

    std::atomic<std::uint32_t> handled{0};
    std::uint32_t expected = 1;
    std::uint64_t outOfOrder = 0;
    server.OnUDPRead = [&](TIdUDPServer&, std::span<const std::uint8_t> data,
                           const TIdSocketHandle& binding) {
        std::uint32_t number = 0;
        if (data.size() == sizeof number) std::memcpy(&number, data.data(), sizeof number);
        if (number != expected) ++outOfOrder;
        expected = number + 1;
        IdUDPServer1UDPRead(table, binding.PeerIP, binding.PeerPort, data, IntakeFlags{}, context);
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

    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(server.DefaultPort);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sender < 0) {
        state.SkipWithError("no sending socket");
        return;
    }

    std::uint32_t next = 1;
    bool timedOut = false;
    for (auto _ : state) {
        const std::uint32_t first = next;
        const std::uint32_t last = first + kPerIteration - 1;
        std::thread feeder([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (std::uint32_t n = first; n <= last; ++n) {
                while (n - 1 - handled.load(std::memory_order_acquire) >= kMaxInFlight)
                    if (std::chrono::steady_clock::now() > deadline) return;
                if (::sendto(sender, &n, sizeof n, 0, reinterpret_cast<const sockaddr*>(&target),
                             sizeof target) < 0)
                    return;
            }
        });
        // This thread is the window thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handled.load(std::memory_order_relaxed) < last) {
            if (std::chrono::steady_clock::now() > deadline) {
                timedOut = true;
                break;
            }
            if (dispatcher.WaitForPending(std::chrono::milliseconds(10))) dispatcher.RunPending();
        }
        feeder.join();
        next = last + 1;
        if (timedOut) break;
    }
    server.SetActive(false);
    ::close(sender);

    if (timedOut) state.SkipWithError("datagrams were lost");
    state.counters["out_of_order"] = static_cast<double>(outOfOrder);
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["counted"] = static_cast<double>(table.OtherPackets);
    state.SetItemsProcessed(static_cast<std::int64_t>(handled.load()));
}

BENCHMARK(BM_BareSynchronousRoundTrip)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatagramToIntake)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx

BENCHMARK_MAIN();
