#include "bench/support/summary_reporter.h"

#include <algorithm>

namespace kx::bench {

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    ErrorCountingReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred || run.iterations == 0) continue;
        const std::string name = run.run_name.args.empty()
                                     ? run.run_name.function_name
                                     : run.run_name.function_name + "/" + run.run_name.args;
        Repetitions& repetitions = runs_[name];
        const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
        if (run.run_type == Run::RT_Iteration) {
            repetitions.seconds.push_back(seconds);
            for (const auto& [counter, value] : run.counters)
                repetitions.counters[counter].push_back(value.value);
        } else {
            const int count = static_cast<int>(run.repetitions);
            Take(repetitions.aggregateSeconds, run.aggregate_name, seconds, count);
            for (const auto& [counter, value] : run.counters)
                Take(repetitions.aggregateCounters[counter], run.aggregate_name, value.value,
                     count);
        }
    }
}

void SummaryReporter::Finalize() {
    ConsoleReporter::Finalize();
    Summarize(stdout);
    std::fflush(stdout);
}

SummaryReporter::Spread SummaryReporter::SpreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    spread.min = values.front();
    spread.median = values.size() % 2 == 1
                        ? values[values.size() / 2]
                        : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    spread.max = values.back();
    spread.runs = static_cast<int>(values.size());
    return spread;
}

void SummaryReporter::Take(Spread& spread, const std::string& aggregate, double value, int runs) {
    double* slot = aggregate == "min"      ? &spread.min
                   : aggregate == "median" ? &spread.median
                   : aggregate == "max"    ? &spread.max
                                           : nullptr;
    if (slot == nullptr) return;
    *slot = value;
    // Known once all three are.
    if (spread.min >= 0 && spread.median >= 0 && spread.max >= 0) spread.runs = runs;
}

SummaryReporter::Spread SummaryReporter::Time(const std::string& benchmark) const {
    const auto found = runs_.find(benchmark);
    if (found == runs_.end()) return {};
    const Repetitions& repetitions = found->second;
    return repetitions.seconds.empty() ? repetitions.aggregateSeconds
                                       : SpreadOf(repetitions.seconds);
}

SummaryReporter::Spread SummaryReporter::Counter(const std::string& benchmark,
                                                 const std::string& counter) const {
    const auto found = runs_.find(benchmark);
    if (found == runs_.end()) return {};
    const Repetitions& repetitions = found->second;
    const auto values = repetitions.counters.find(counter);
    if (values != repetitions.counters.end()) return SpreadOf(values->second);
    const auto aggregates = repetitions.aggregateCounters.find(counter);
    return aggregates == repetitions.aggregateCounters.end() ? Spread{} : aggregates->second;
}

}  // namespace kx::bench
