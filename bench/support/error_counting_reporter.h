// Google Benchmark's console output, counting the benchmarks that reported an
// error (SkipWithError: a test network, a display or a program that failed).
// A benchmark program exits with ExitStatus(), so a run that could not
// measure something fails instead of passing with a figure missing.
//
//   kx::bench::ErrorCountingReporter reporter;
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   return reporter.ExitStatus();
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

namespace kx::bench {

class ErrorCountingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only for a terminal: Google Benchmark applies --benchmark_color
    // to its own console reporter, not to one handed to it.
    ErrorCountingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.error_occurred) ++errors_;
    }
    int ExitStatus() const { return errors_ == 0 ? 0 : 1; }

private:
    int errors_ = 0;
};

}  // namespace kx::bench
