// Floods through the repeat filter of the process's shape: N texts, each once a second for two
// hours (a text's messages spread evenly over the second), and the lines the filter lets
// through against the lines of the algorithm (the reference model run on one text of the same
// times: the texts never meet, and no record of a flooding text is ever purged, so the
// algorithm gives every text the same lines). Floods of:
//   - texts aimed at one shard by the unseeded mixing of their string_hash32 (what a sender who
//     knows the code but not the process's seed can aim at);
//   - texts aimed at one shard under the filter's own seed (a sender who knows the seed);
//   - random texts.
// Each run prints the lines, the ratio to the algorithm's, the filter's counters and the time
// of the report of the suppressed tail at the end; last the peak resident memory of the process.
// Options: --seconds=N (7200), --threads=N (4, the texts split among them), --random=N,N,...
// (counts of random texts), --crafted=N,N,... (counts of aimed texts).

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <random>
#include <unordered_set>
#include <vector>

#include "support/repeat_reference.hpp"
#include "utils/base/repeat_filter.hpp"
#include "utils/numbers.hpp"

namespace {

using utils::detail::RepeatFilter;

constexpr uint64_t second = 1000000;
constexpr uint64_t t0 = 1700000000 * second;

// The shard a key took before shards were seeded: the splitmix64 finaliser of the key alone.
size_t unseeded_shard(uint32_t key) {
    uint64_t z = key;
    z += 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return (z ^ (z >> 31)) & 1023;
}

// `n` distinct keys of texts "flood text %d\n" that `aim` puts into shard 0 (all texts when no
// aim); the number of texts hashed to find them in `tried`.
template <typename Aim>
std::vector<uint32_t> texts_into_one_shard(size_t n, Aim aim, uint64_t& tried) {
    std::vector<uint32_t> keys;
    std::vector<bool> taken;
    char text[64];
    for (uint64_t i = 0; keys.size() < n; ++i) {
        const int length = std::snprintf(text, sizeof text, "flood text %llu\n",
                                         static_cast<unsigned long long>(i));
        const uint32_t key = utils::string_hash32(text, static_cast<size_t>(length));
        ++tried;
        if (!aim(key)) continue;
        bool seen = false;
        for (uint32_t k : keys) seen = seen || k == key;
        if (!seen) keys.push_back(key);
    }
    return keys;
}

// `n` texts of distinct keys, "random flood %d\n" of random numbers.
std::vector<uint32_t> random_texts(size_t n) {
    std::vector<uint32_t> keys;
    std::unordered_set<uint32_t> seen;
    std::mt19937_64 rng(n);
    char text[64];
    while (keys.size() < n) {
        const int length = std::snprintf(text, sizeof text, "random flood %llu\n",
                                         static_cast<unsigned long long>(rng()));
        const uint32_t key = utils::string_hash32(text, static_cast<size_t>(length));
        if (seen.insert(key).second) keys.push_back(key);
    }
    return keys;
}

// The algorithm's lines for one text sent once a second for `seconds`.
uint64_t algorithm_lines_per_text(uint64_t seconds) {
    test_support::RepeatReference reference;
    uint64_t lines = 0;
    for (uint64_t s = 0; s < seconds; ++s) lines += reference.check(1, t0 + s * second) != -2;
    return lines;
}

void flood(RepeatFilter& filter, const char* label, const std::vector<uint32_t>& keys,
           uint64_t seconds, int threads, uint64_t per_text) {
    std::atomic<uint64_t> lines{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    const size_t n = keys.size();
    for (int k = 0; k < threads; ++k) {
        workers.emplace_back([&, k] {
            uint64_t shown = 0;
            for (uint64_t s = 0; s < seconds; ++s) {
                for (size_t i = static_cast<size_t>(k); i < n; i += static_cast<size_t>(threads)) {
                    const uint64_t t = t0 + s * second + i * second / n;
                    shown += filter.check(keys[i], t) != -2;
                }
            }
            lines += shown;
        });
    }
    for (auto& w : workers) w.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto stats = filter.stats();
    const uint64_t expected = per_text * n;
    std::printf(
        "  %-44s %7zu texts: %12llu lines, algorithm %11llu, x%.3f  (evictions %llu, "
        "side evictions %llu, opened %llu; %.0f s)\n",
        label, n, static_cast<unsigned long long>(lines.load()),
        static_cast<unsigned long long>(expected),
        static_cast<double>(lines.load()) / static_cast<double>(expected),
        static_cast<unsigned long long>(stats.evictions),
        static_cast<unsigned long long>(stats.side_evictions),
        static_cast<unsigned long long>(stats.opened), elapsed);
    // The report of the suppressed tail at the end, one shard's lock held at a time.
    std::vector<utils::detail::RepeatSuppressed> tail;
    const auto report_start = std::chrono::steady_clock::now();
    filter.take_suppressed(tail);
    const double report_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - report_start)
            .count();
    std::printf("  %-44s %7zu texts reported in %.1f ms (%.1f us a shard)\n",
                "  suppressed tail:", tail.size(), report_ms, report_ms * 1000 / 1024);
    std::fflush(stdout);
}

std::vector<size_t> counts(const char* text) {
    std::vector<size_t> out;
    while (*text != '\0') {
        char* end = nullptr;
        out.push_back(std::strtoul(text, &end, 10));
        text = *end == ',' ? end + 1 : end;
        if (end == text && *end != '\0') break;
    }
    return out;
}

const char* option(int argc, char** argv, const char* name, const char* fallback) {
    const size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t seconds = std::strtoull(option(argc, argv, "--seconds", "7200"), nullptr, 10);
    const int threads = std::atoi(option(argc, argv, "--threads", "4"));
    const std::vector<size_t> crafted = counts(option(argc, argv, "--crafted", "96,1000"));
    const std::vector<size_t> random = counts(option(argc, argv, "--random", "45000,65536"));
    const uint64_t per_text = algorithm_lines_per_text(seconds);
    std::printf("Each text once a second for %llu s; the algorithm shows %llu lines of each.\n",
                static_cast<unsigned long long>(seconds),
                static_cast<unsigned long long>(per_text));
    // Texts aimed at one shard: first by the mixing without the seed, then with the filter's.
    for (const bool seeded : {false, true}) {
        for (size_t n : crafted) {
            RepeatFilter filter;
            uint64_t tried = 0;
            const auto keys = texts_into_one_shard(
                n,
                [&](uint32_t key) {
                    return (seeded ? filter.shard_index(key) : unseeded_shard(key)) == 0;
                },
                tried);
            char label[96];
            std::snprintf(label, sizeof label, "aimed %s (%llu tried)",
                          seeded ? "with the filter's seed" : "by the unseeded mixing",
                          static_cast<unsigned long long>(tried));
            flood(filter, label, keys, seconds, threads, per_text);
        }
    }
    for (size_t n : random) {
        RepeatFilter filter;
        flood(filter, "random texts", random_texts(n), seconds, threads, per_text);
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("Peak resident memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024);
    return 0;
}
