#include "bench/support/benchmark_main.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>

namespace kx::bench {

int BenchmarkMain(int argc, char** argv, ErrorCountingReporter& reporter,
                  const std::function<std::string()>& setUp,
                  const std::function<void()>& tearDown) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string unmet;
    try {
        if (setUp) unmet = setUp();
    } catch (const std::exception& error) {
        unmet = error.what();
    }
    if (!unmet.empty()) {
        std::fprintf(stderr, "%s: %s\n", argv[0], unmet.c_str());
        if (tearDown) tearDown();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (tearDown) tearDown();
    return reporter.ExitStatus();
}

}  // namespace kx::bench
