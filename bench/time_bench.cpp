// parse_time of the ISO notation against the C library's strptime + timegm on the same texts.
// Prints the ratio of the two; the target is at most 2.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "utils/time.hpp"

namespace {

const std::vector<std::string>& iso_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> all;
        for (int i = 0; i < 64; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1990 + i % 40,
                          1 + i % 12, 1 + i % 28, i % 24, (i * 7) % 60, (i * 13) % 60);
            all.emplace_back(text);
        }
        return all;
    }();
    return texts;
}

void BM_parse_time_iso(benchmark::State& state) {
    const auto& texts = iso_texts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::parse_time(texts[i++ % texts.size()], true));
    }
}
BENCHMARK(BM_parse_time_iso);

void BM_strptime_timegm(benchmark::State& state) {
    const auto& texts = iso_texts();
    size_t i = 0;
    for (auto _ : state) {
        std::tm tm{};
        strptime(texts[i++ % texts.size()].c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        benchmark::DoNotOptimize(static_cast<uint64_t>(timegm(&tm)) * 1000000u);
    }
}
BENCHMARK(BM_strptime_timegm);

// Console output without colours, and the real time of each benchmark kept by name (the
// median when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const auto& run : reports) {
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(reports);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ours = reporter.times.find("BM_parse_time_iso");
    auto theirs = reporter.times.find("BM_strptime_timegm");
    if (ours != reporter.times.end() && theirs != reporter.times.end() && theirs->second > 0) {
        std::printf("parse_time / (strptime + timegm) = %.2f (target <= 2.00)\n",
                    ours->second / theirs->second);
    }
    benchmark::Shutdown();
    return 0;
}
