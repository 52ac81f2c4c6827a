// The cost of a call below the log threshold next to a call that is logged:
//   - log_debug below the default threshold (info), its format taking two arguments;
//   - UTILS_LOG_DEBUG below the threshold, its argument an expression the macro skips;
//   - log_info_quiet into the log file of the global Logger, every message distinct.
// Google Benchmark runs each (the held-back ones on 1 and 8 threads) in rounds and prints
// every round and the aggregates. Then a side-by-side run: batches of held-back calls and
// of logged calls take turns, so that each ratio compares batches that ran within moments of
// each other; the median and the 10th and 90th percentiles over the rounds are printed.
// Options before the benchmark's own: --paired_rounds=N (0 skips), --paired_batch=N logged
// calls per batch (the held-back batches make 100 times as many calls).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "bench_support.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"

namespace {

namespace fs = boost::filesystem;

// Log size limit: large enough that rotations are rare, small enough to bound the disk used.
constexpr uint64_t max_log_size = uint64_t{256} << 20;

std::string& bench_dir() {
    static std::string dir;
    return dir;
}

// The held-back call's argument, as a program would compute one.
std::string describe(long i) { return "item " + std::to_string(i); }

void BM_log_debug_held_back(benchmark::State& state) {
    long i = 0;
    for (auto _ : state) {
        utils::log_debug("thread %d message number %ld\n", state.thread_index(), i++);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_debug_held_back)->Threads(1)->Threads(8)->UseRealTime();

void BM_macro_debug_held_back(benchmark::State& state) {
    long i = 0;
    for (auto _ : state) {
        UTILS_LOG_DEBUG("message %s\n", describe(i++).c_str());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_macro_debug_held_back)->Threads(1)->Threads(8)->UseRealTime();

// A Logger of its own in the global slot for the scope.
class FileLogger {
public:
    FileLogger()
        : logger_(std::make_unique<utils::Logger>(bench_dir(), bench_dir(), "threshold.log",
                                                  max_log_size, 0, "")) {
        utils::set_global_logger(logger_.get());
    }
    ~FileLogger() { utils::set_global_logger(nullptr); }
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

private:
    std::unique_ptr<utils::Logger> logger_;
};

void BM_log_info_quiet_logged(benchmark::State& state) {
    FileLogger file;
    static long i = 0;
    for (auto _ : state) utils::log_info_quiet("thread 0 message number %ld\n", i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_info_quiet_logged)->UseRealTime();

double seconds_of(const std::chrono::steady_clock::duration& d) {
    return std::chrono::duration<double>(d).count();
}

// Nanoseconds per call of `batch` calls of `f`.
template <class F>
double per_call(long batch, F f) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < batch; ++i) f(i);
    return seconds_of(std::chrono::steady_clock::now() - start) * 1e9 / static_cast<double>(batch);
}

void paired(int rounds, long batch) {
    FileLogger file;
    std::vector<double> function_ns, macro_ns, logged_ns, function_ratio, macro_ratio;
    static long message = 1000000000;
    for (int round = 0; round < rounds; ++round) {
        const double f = per_call(batch * 100, [](long i) {
            utils::log_debug("thread %d message number %ld\n", 0, i);
            benchmark::ClobberMemory();
        });
        const double m = per_call(batch * 100, [](long i) {
            UTILS_LOG_DEBUG("message %s\n", describe(i).c_str());
            benchmark::ClobberMemory();
        });
        const double l = per_call(
            batch, [](long) { utils::log_info_quiet("thread 0 message number %ld\n", message++); });
        function_ns.push_back(f);
        macro_ns.push_back(m);
        logged_ns.push_back(l);
        function_ratio.push_back(l / f);
        macro_ratio.push_back(l / m);
    }
    std::printf("\nSide by side, %d rounds (median [10th, 90th percentile]):\n", rounds);
    auto row = [](const char* name, const std::vector<double>& v) {
        std::printf("  %-44s %9.2f ns  [%.2f, %.2f]\n", name, bench_support::percentile(v, 0.5),
                    bench_support::percentile(v, 0.1), bench_support::percentile(v, 0.9));
    };
    row("log_debug below the threshold", function_ns);
    row("UTILS_LOG_DEBUG below the threshold", macro_ns);
    row("log_info_quiet logged into a file", logged_ns);
    auto ratio = [](const char* name, const std::vector<double>& v) {
        std::printf("  %-44s %9.0fx  [%.0f, %.0f]\n", name, bench_support::percentile(v, 0.5),
                    bench_support::percentile(v, 0.1), bench_support::percentile(v, 0.9));
    };
    ratio("logged / log_debug held back", function_ratio);
    ratio("logged / UTILS_LOG_DEBUG held back", macro_ratio);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("threshold-bench-%%%%-%%%%");
    fs::create_directories(dir);
    bench_dir() = dir.string();
    const long rounds = bench_support::take_option(argc, argv, "paired_rounds", 11);
    const long batch = bench_support::take_option(argc, argv, "paired_batch", 20000);
    utils::set_log_threshold(utils::log_level_info);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (rounds > 0 && batch > 0) paired(static_cast<int>(rounds), batch);
    fs::remove_all(dir);
    return 0;
}
