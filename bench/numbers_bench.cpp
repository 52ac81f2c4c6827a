// string_hash32 on 64-byte texts; scan_uint64 against strtoull on the same texts.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "utils/numbers.hpp"

namespace {

// Each text is 60 equal letters plus a four-digit number from 1000 to 1015, 64 bytes in all. The
// byte count after the loop relies on that length.
void BM_string_hash32_64_bytes(benchmark::State& state) {
    std::vector<std::string> texts;
    for (int i = 0; i < 16; ++i)
        texts.push_back(std::string(60, static_cast<char>('a' + i)) + std::to_string(1000 + i));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(utils::string_hash32(texts[i++ % texts.size()]));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_string_hash32_64_bytes);

// The texts mix lengths and forms: a leading space, a plus sign and 18446744073709551615, the
// largest 64-bit value.
const std::vector<std::string>& number_texts() {
    static const std::vector<std::string> texts = {
        "0",     "42",        " 18446744073709551615", "1394003289000000", "123456789", "+7",
        "99999", "1394003289"};
    return texts;
}

void BM_scan_uint64(benchmark::State& state) {
    const auto& texts = number_texts();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(utils::scan_uint64(texts[i++ % texts.size()]));
}
BENCHMARK(BM_scan_uint64);

// Walks the same texts in the same order as BM_scan_uint64, so the two times compare directly.
// Base 10 is fixed, so strtoull doesn't work out the base from a prefix.
void BM_strtoull(benchmark::State& state) {
    const auto& texts = number_texts();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::strtoull(texts[i++ % texts.size()].c_str(), nullptr, 10));
}
BENCHMARK(BM_strtoull);

}  // namespace

BENCHMARK_MAIN();
