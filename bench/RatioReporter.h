// A console reporter that also prints, after the usual table, the ratio of
// the times of named pairs of benchmarks (first / second), so that a run
// states the figure it exists for. A pair may carry a goal: the largest
// ratio it should show, printed with whether the run met it.
#ifndef OSTRIM_BENCH_RATIOREPORTER_H
#define OSTRIM_BENCH_RATIOREPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrim_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // `goals[i]` belongs to `pairs[i]`; 0, or no entry, means none.
    RatioReporter(std::string title, Pairs pairs, std::vector<double> goals = {})
        : title_(std::move(title)), pairs_(std::move(pairs)), goals_(std::move(goals)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions, the median stands for the name.
            // A pair may also name a benchmark by its function name alone,
            // without the settings that the full name carries
            // ("/min_time:2.000/real_time").
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                nanos_.emplace(run.run_name.str(), run.GetAdjustedRealTime());
                nanos_.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                nanos_[run.run_name.str()] = run.GetAdjustedRealTime();
                nanos_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%s\n", title_.c_str());
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            const auto& pair = pairs_[i];
            auto first = nanos_.find(pair.first);
            auto second = nanos_.find(pair.second);
            if (first == nanos_.end() || second == nanos_.end()) continue;
            const double ratio = first->second / second->second;
            // Small ratios keep their digits.
            std::printf(ratio < 0.1 ? "  %-32s / %-32s %8.5f" : "  %-32s / %-32s %6.2f",
                        pair.first.c_str(), pair.second.c_str(), ratio);
            const double goal = i < goals_.size() ? goals_[i] : 0;
            if (goal > 0)
                std::printf("  (goal <= %.2f: %s)", goal, ratio <= goal ? "met" : "NOT met");
            std::printf("\n");
        }
    }

private:
    std::string title_;
    Pairs pairs_;
    std::vector<double> goals_;
    std::map<std::string, double> nanos_;
};

}  // namespace ostrim_bench

#endif
