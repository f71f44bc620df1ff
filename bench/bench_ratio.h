// Runs the registered benchmarks and then prints each measurement against
// its floor: "name / floor = ratio (goal ...)". With repetitions the medians
// are compared, otherwise the single runs.
#ifndef OSTRIM_BENCH_RATIO_H
#define OSTRIM_BENCH_RATIO_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchratio {

struct Ratio {
    std::string measured;
    std::string floor;
    double goal;  // the ratio measured / floor should not exceed this; 0: none
};

class Reporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that saved output stays plain.
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = run.run_name.str();
            if (!median && medians_.count(name)) continue;
            if (median) medians_[name] = true;
            seconds_[name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }

    // Prints every ratio whose two sides ran (a --benchmark_filter may skip some).
    void PrintRatios(const std::vector<Ratio>& ratios) const {
        std::printf("\nratios (real time per iteration, measured / floor):\n");
        for (const Ratio& ratio : ratios) {
            const auto measured = seconds_.find(ratio.measured);
            const auto floor = seconds_.find(ratio.floor);
            if (measured == seconds_.end() || floor == seconds_.end()) continue;
            const double value = measured->second / floor->second;
            std::printf("  %-44s / %-40s = %6.2fx", ratio.measured.c_str(), ratio.floor.c_str(),
                        value);
            if (ratio.goal > 0)
                std::printf("  (goal <= %.2fx: %s)", ratio.goal,
                            value <= ratio.goal ? "met" : "NOT met");
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, bool> medians_;
};

// The body of main for a benchmark program with ratios.
inline int Run(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(ratios);
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchratio

#endif
