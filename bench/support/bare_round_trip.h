// The reference of every hand-off figure: the limit of any synchronous
// hand-off, two threads, a mutex and two condition variables, one request at
// a time.
#pragma once

#include <cstdint>

namespace kx::bench {

// Runs `trips` round trips; returns how many requests were served.
std::uint64_t BareRoundTrips(std::uint32_t trips);

// Round trips per second over `trips` of them.
double BareRoundTripsPerSecond(std::uint32_t trips = 200000);

}  // namespace kx::bench
