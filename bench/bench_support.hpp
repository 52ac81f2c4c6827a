#pragma once

// What several benchmark programs share: options taken out of the command line, percentiles
// of a side-by-side run, and log_info_quiet into the global Logger's file.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "utils/log.hpp"
#include "utils/logger.hpp"

namespace bench_support {

// Takes "--name=N" out of the arguments; `fallback` when absent.
inline long take_option(int& argc, char** argv, const char* name, long fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            const long value = std::strtol(argv[i] + prefix.size(), nullptr, 10);
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            return value;
        }
    }
    return fallback;
}

// The value at fraction `p` (0 to 1) of `values` sorted, the nearest rank.
inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

// log_info_quiet of distinct messages into the file `name` of the global Logger, made in `dir`
// (its crash directory too) with `max_size`. Thread 0 first calls `before`, then makes the
// Logger, and removes it after the loop.
inline void log_info_quiet_into_global(benchmark::State& state, const std::string& dir,
                                       const char* name, uint64_t max_size,
                                       const std::function<void()>& before) {
    static std::unique_ptr<utils::Logger> logger;
    if (state.thread_index() == 0) {
        before();
        logger = std::make_unique<utils::Logger>(dir, dir, name, max_size, 0, "");
        utils::set_global_logger(logger.get());
    }
    long i = 0;
    const int thread = state.thread_index();
    for (auto _ : state) utils::log_info_quiet("thread %d message number %ld\n", thread, i++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        utils::set_global_logger(nullptr);
        logger.reset();
    }
}

}  // namespace bench_support
