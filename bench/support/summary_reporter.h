// The benchmarks' reporter: Google Benchmark's console output with its
// count of errors (error_counting_reporter.h), and at the end a summary that sets each figure
// beside its reference from the same run. It keeps, per benchmark (its function and arguments,
// without the repetition and time-type parts), every repetition's real time per iteration and
// counters; a figure is their min, median and max (the "min", "median" and "max" aggregates where
// only those are reported).
//
//   class EchoSummary : public bench::SummaryReporter {
//       void Summarize(std::FILE* out) const override {
//           const Spread sweep = Time("BM_PingSweepTenLoopback");
//           if (sweep.Known()) std::fprintf(out, "%.3f ms\n", sweep.median * 1e3);
//       }
//   };
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/error_counting_reporter.h"

namespace kx::bench {

class SummaryReporter : public ErrorCountingReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

protected:
    struct Spread {
        double min = -1;
        double median = -1;
        double max = -1;
        int runs = 0;
        bool Known() const { return runs > 0; }
    };

    // Real time per iteration, in seconds; nothing known when not run.
    Spread Time(const std::string& benchmark) const;
    // A counter's value over the repetitions.
    Spread Counter(const std::string& benchmark, const std::string& counter) const;

    // Writes the summary; called once all benchmarks have run.
    virtual void Summarize(std::FILE* out) const = 0;

private:
    struct Repetitions {
        std::vector<double> seconds;
        std::map<std::string, std::vector<double>> counters;
        // Where only aggregates are reported (DisplayAggregatesOnly): the
        // "min", "median" and "max" rows.
        Spread aggregateSeconds;
        std::map<std::string, Spread> aggregateCounters;
    };
    static Spread SpreadOf(std::vector<double> values);
    static void Take(Spread& spread, const std::string& aggregate, double value, int runs);

    std::map<std::string, Repetitions> runs_;
};

}  // namespace kx::bench
