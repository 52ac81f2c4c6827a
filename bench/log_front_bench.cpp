// check_repeat on a message already in suppression (the drop path), on 1 and 8 threads.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "utils/log.hpp"

namespace {

// Every call passes this same time, so the message's record never ages during a run.
constexpr uint64_t t0 = 1700000000ull * 1000000ull;
const char* const flooded = "20240131 23:59:07 WARNING: the same warning over and over\n";

bool put_in_suppression() {
    for (int i = 0; i < 200; ++i) utils::check_repeat(flooded, t0);
    // One more call after the 200 confirms that the message now gets -2, the result the benchmark
    // means to time.
    return utils::check_repeat(flooded, t0) == -2;
}

void BM_check_repeat_drop(benchmark::State& state) {
    // A static initializer runs once; other threads wait here until it finishes.
    static const bool suppressed = put_in_suppression();
    if (!suppressed) {
        state.SkipWithError("the message is not in suppression");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(utils::check_repeat(flooded, t0));
}
BENCHMARK(BM_check_repeat_drop)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
