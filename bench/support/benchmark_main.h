// The body of every benchmark program's main: reads Google Benchmark's
// options (an unknown one ends the program with 1), runs the program's own
// `setUp` (a text it returns is why the program cannot measure at all: said
// on standard error, exit 1), runs the benchmarks through `reporter`, then
// `tearDown`, and exits 1 when a benchmark could not measure.
//
//   int main(int argc, char** argv) {
//       kx::bench::ErrorCountingReporter reporter;
//       return kx::bench::BenchmarkMain(argc, argv, reporter, [] { return StartNetwork(); });
//   }
#pragma once

#include <functional>
#include <string>

#include "bench/support/error_counting_reporter.h"

namespace kx::bench {

int BenchmarkMain(int argc, char** argv, ErrorCountingReporter& reporter,
                  const std::function<std::string()>& setUp = {},
                  const std::function<void()>& tearDown = {});

}  // namespace kx::bench
