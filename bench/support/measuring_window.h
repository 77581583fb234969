// The length of a benchmark's measuring window: the full length for the
// figures (scripts/bench.sh), a short one when KX_BENCH_QUICK is set to
// anything but "0" (the test command), where a benchmark still fails when it
// cannot measure but its figure is not read.
//
//   const auto window = bench::MeasuringWindow(std::chrono::seconds(30), std::chrono::seconds(3));
#pragma once

#include <cstdlib>
#include <string_view>

namespace bench {

inline bool QuickRun() {
    const char* value = std::getenv("KX_BENCH_QUICK");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

template <class Duration>
Duration MeasuringWindow(Duration full, Duration quick) {
    return QuickRun() ? quick : full;
}

}  // namespace bench
