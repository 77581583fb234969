// The length of a benchmark's measuring window: the full length for the
// figures (scripts/bench.sh), a short one when KX_BENCH_QUICK is set to
// anything but "0" (the test command), where a benchmark still fails when it
// cannot measure but its figure is not read.
//
//   const auto window = bench::MeasuringWindow(std::chrono::seconds(30), std::chrono::seconds(3));
#pragma once

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <type_traits>

namespace kx::bench {

inline bool QuickRun() {
    const char* value = std::getenv("KX_BENCH_QUICK");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// Either duration, in their common unit (1s and 200ms give milliseconds).
template <class Full, class Quick>
std::common_type_t<Full, Quick> MeasuringWindow(Full full, Quick quick) {
    return QuickRun() ? std::common_type_t<Full, Quick>(quick)
                      : std::common_type_t<Full, Quick>(full);
}

}  // namespace kx::bench
