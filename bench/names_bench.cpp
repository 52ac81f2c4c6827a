/*
 * Times natural_compare against the C library's strverscmp on one shared list of generated names,
 * and best_name_match on a small fixed candidate list. Both comparison loops step through the list
 * by the same index formula, so they see the same pairs in the same order.
 */
#include "utils/names.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Version-like names: "fw-3.12.7-rc2", "build_2024.1.15", ...
std::vector<std::string> version_names(size_t count) {
    std::mt19937 rng(42);
    const char* prefixes[] = {"fw-", "build_", "v", "release-", "cam"};
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        std::string name = prefixes[rng() % 5];
        const int parts = 2 + static_cast<int>(rng() % 3);
        for (int p = 0; p < parts; ++p) {
            if (p > 0) name += '.';
            // The first part stays below 30 and later ones below 200, so digit runs differ in
            // length, as in "v7.150.3".
            name += std::to_string(rng() % (p == 0 ? 30 : 200));
        }
        if (rng() % 3 == 0) name += "-rc" + std::to_string(rng() % 5);
        names.push_back(name);
    }
    return names;
}

const std::vector<std::string>& names() {
    // Built on the first call, which both benchmarks make before their timed loop, then shared.
    static const std::vector<std::string> value = version_names(4096);
    return value;
}

void BM_NaturalCompare(benchmark::State& state) {
    const auto& list = names();
    size_t i = 0;
    for (auto _ : state) {
        const auto& a = list[i % list.size()];
        // With 4096 names an entry never meets itself: the indexes differ by 6i + 1, which is odd
        // and so no multiple of 4096. For i = 1, entry 1 meets entry 8.
        const auto& b = list[(i * 7 + 1) % list.size()];
        benchmark::DoNotOptimize(utils::natural_compare(a, b));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NaturalCompare);

void BM_Strverscmp(benchmark::State& state) {
    const auto& list = names();
    size_t i = 0;
    for (auto _ : state) {
        const auto& a = list[i % list.size()];
        const auto& b = list[(i * 7 + 1) % list.size()];
        benchmark::DoNotOptimize(strverscmp(a.c_str(), b.c_str()));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Strverscmp);

void BM_BestNameMatch(benchmark::State& state) {
    const std::vector<std::string> candidates = {"QX 1000", "QX-2040", "QX_2040_B",
                                                 "CAM5A",   "X1",      "UNIFIED"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(utils::best_name_match("Vend QX-2040-FX", "vend", candidates));
    }
}
BENCHMARK(BM_BestNameMatch);

}  // namespace

BENCHMARK_MAIN();
