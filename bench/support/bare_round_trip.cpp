#include "bench/support/bare_round_trip.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kx::bench {

std::uint64_t BareRoundTrips(std::uint32_t trips) {
    std::mutex mutex;
    std::condition_variable requestReady;
    std::condition_variable requestDone;
    bool requested = false;
    bool done = false;
    std::uint64_t served = 0;
    std::thread caller([&] {
        for (std::uint32_t i = 0; i < trips; ++i) {
            std::unique_lock lock(mutex);
            requested = true;
            requestReady.notify_one();
            requestDone.wait(lock, [&] { return done; });
            done = false;
        }
    });
    for (std::uint32_t i = 0; i < trips; ++i) {
        std::unique_lock lock(mutex);
        requestReady.wait(lock, [&] { return requested; });
        requested = false;
        ++served;
        done = true;
        requestDone.notify_one();
    }
    caller.join();
    return served;
}

double BareRoundTripsPerSecond(std::uint32_t trips) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t served = BareRoundTrips(trips);
    return static_cast<double>(served) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kx::bench
