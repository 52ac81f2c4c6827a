// parse_key_values on inputs of growing size: pieces without "=" (only ";") and ordinary pairs.
// Each fourfold input should take about four times as long.
#include "utils/encoders.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

namespace {

void BM_ParseKeyValuesSemicolons(benchmark::State& state) {
    // Built before the loop, so only parsing is timed.
    const std::string text(static_cast<std::size_t>(state.range(0)), ';');
    for (auto _ : state) benchmark::DoNotOptimize(utils::parse_key_values(text));
    // Counts bytes over all iterations; if parsing time is linear, the reported rate stays about
    // level across the three sizes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseKeyValuesSemicolons)
    ->Arg(50000)
    ->Arg(200000)
    ->Arg(800000)
    ->Unit(benchmark::kMillisecond);

void BM_ParseKeyValuesPairs(benchmark::State& state) {
    std::string text;
    // Stops at the first length that reaches the requested size, so the text may run over by part
    // of a pair.
    for (int i = 0; text.size() < static_cast<std::size_t>(state.range(0)); ++i) {
        // Keys repeat after 1000 pairs while values stay distinct: i = 1234 appends
        // "key234=value1234;", giving key234 a second value.
        text += "key" + std::to_string(i % 1000) + "=value" + std::to_string(i) + ";";
    }
    for (auto _ : state) benchmark::DoNotOptimize(utils::parse_key_values(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseKeyValuesPairs)
    ->Arg(50000)
    ->Arg(200000)
    ->Arg(800000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
