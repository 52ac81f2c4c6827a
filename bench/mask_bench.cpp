/*
 * Times the outline and the fill level of square masks filled with random cells. Each benchmark
 * takes the side from its Arg and builds the mask before the timed loop, so making the cells isn't
 * measured.
 */
#include "utils/mask.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> random_mask(int side) {
    // Seeding with the side gives the same cells for the same side on every run, so results can be
    // compared.
    std::mt19937 rng(static_cast<unsigned>(side));
    std::vector<uint8_t> cells(static_cast<size_t>(side) * static_cast<size_t>(side));
    for (auto& c : cells) c = rng() % 2 ? 1 : 0;
    return cells;
}

void BM_MaskOutlineRandom(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const auto cells = random_mask(side);
    size_t bytes = 0;
    for (auto _ : state) {
        auto outline = utils::mask_outline(side, side, side, cells.data(), "stroke=red");
        bytes = outline.size();
        benchmark::DoNotOptimize(outline);
    }
    state.counters["cells"] = static_cast<double>(cells.size());
    state.counters["out_bytes"] = static_cast<double>(bytes);
    // Counts cells, not calls: side 1000 adds 1,000,000 items per iteration, which makes rates
    // comparable across sides.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cells.size()));
}
BENCHMARK(BM_MaskOutlineRandom)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_MaskFillLevel(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const auto cells = random_mask(side);
    for (auto _ : state) benchmark::DoNotOptimize(utils::mask_fill_level(side, side, cells.data()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cells.size()));
}
BENCHMARK(BM_MaskFillLevel)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
