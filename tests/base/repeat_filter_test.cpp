#include "utils/base/repeat_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/repeat_reference.hpp"

namespace {

using test_support::RepeatReference;
using utils::detail::RepeatFilter;
using utils::detail::RepeatFilterShape;

constexpr uint64_t second = 1000000;
constexpr uint64_t minute = 60 * second;
constexpr uint64_t hour = 60 * minute;
constexpr uint64_t t0 = 1700000000 * second;

using Message = std::pair<uint32_t, uint64_t>;  // key, time

// A kind of traffic: which keys, how often floods start, how the clock moves.
struct Traffic {
    const char* name;
    uint32_t seed;
    RepeatFilterShape shape;
    uint32_t keys;
    size_t messages;
    unsigned flood_per_mille;  // chance that a message starts a flood of one key
    bool clock_goes_back;      // now and then by up to three hours
    bool dense = false;        // most gaps under a second: hundreds of keys within two hours
    uint64_t grain = 1;        // gaps in whole multiples of it: times meet each other's edges
};

// A long random sequence: single messages of random keys and floods of one key (fast, or slow
// enough to cross the hour boundaries of suppression), with times spread over hours. Gaps of
// exactly the algorithm's boundaries (a minute, an hour, two hours, one more microsecond) are
// frequent, so that every strict comparison is met at its edge.
std::vector<Message> traffic(const Traffic& p) {
    std::mt19937_64 rng(p.seed);
    auto below = [&](uint64_t n) { return rng() % n; };
    std::vector<uint32_t> pool(p.keys);
    for (uint32_t& key : pool) key = static_cast<uint32_t>(rng());
    pool[0] = 0;
    const uint64_t edges[] = {
        0,        1,        minute,       minute + 1,        hour,
        hour + 1, 2 * hour, 2 * hour + 1, 2 * hour + minute, 2 * hour + minute + 1};
    auto gap = [&]() -> uint64_t {
        const uint64_t r = below(100);
        uint64_t g = 0;
        if (p.dense && r < 95) {
            g = below(second);
        } else if (r < 20) {
            g = edges[below(sizeof edges / sizeof edges[0])];
        } else if (r < 65) {
            g = below(2 * second);
        } else if (r < 88) {
            g = below(2 * minute);
        } else if (r < 98) {
            g = below(40 * minute);
        } else {
            g = below(3 * hour);
        }
        return g / p.grain * p.grain;
    };
    std::vector<Message> out;
    uint64_t t = t0;
    while (out.size() < p.messages) {
        if (p.clock_goes_back && below(200) == 0) {
            t -= below(3 * hour);
        } else {
            t += gap();
        }
        const uint32_t key = pool[below(pool.size())];
        if (below(1000) < p.flood_per_mille) {
            const bool slow = below(2) == 0;
            // Often just at the flood limit, where a kept or a purged record tells apart.
            const uint64_t limits[] = {99, 100, 101, 201};
            const uint64_t n = below(3) == 0 ? limits[below(4)] : 50 + below(350);
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t step = slow ? 15 * second + below(50 * second) : below(3 * second);
                t += step / p.grain * p.grain;
                out.emplace_back(key, t);
            }
        } else {
            out.emplace_back(key, t);
        }
    }
    return out;
}

// How many of each kind of verdict a run gave, to show that the traffic reached them all.
struct Verdicts {
    size_t dropped = 0;
    size_t noted = 0;
    size_t zero = 0;
    void count(int v) {
        if (v == -2) ++dropped;
        if (v == 0) ++zero;
        if (v > 0) ++noted;
    }
};

class SameAsTheAlgorithm : public ::testing::TestWithParam<Traffic> {};

TEST_P(SameAsTheAlgorithm, EveryVerdictWhileTheKeysFit) {
    const Traffic& p = GetParam();
    RepeatFilter filter(p.shape);
    RepeatReference reference;
    Verdicts seen;
    const std::vector<Message> messages = traffic(p);
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto& [key, t] = messages[i];
        const int expected = reference.check(key, t);
        const int got = filter.check(key, t);
        ASSERT_EQ(got, expected) << "message " << i << " of key " << key << " at " << t;
        seen.count(expected);
    }
    const auto stats = filter.stats();
    EXPECT_EQ(stats.evictions, 0u) << "the traffic must fit the table";
    EXPECT_EQ(stats.side_evictions, 0u) << "the traffic must fit the side table";
    EXPECT_GT(seen.dropped, 0u);
    EXPECT_GT(seen.noted, 0u);
    EXPECT_GT(seen.zero, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Traffics, SameAsTheAlgorithm,
    ::testing::Values(
        // Many keys in the table of the process, floods now and then.
        Traffic{"many_keys", 1, RepeatFilterShape(), 20000, 200000, 3, false},
        // A few keys sharing the buckets of one small shard, floods all the time.
        Traffic{"crowded_shard", 2, RepeatFilterShape{0, 4, 4, 4, 0}, 14, 200000, 25, false},
        // Records written after the clock went back by more than an hour outlive a purge.
        Traffic{"clock_goes_back", 3, RepeatFilterShape{2, 5, 8, 4, 2}, 60, 200000, 10, true},
        // Times in whole minutes: records end exactly at purge times, purges come exactly a
        // minute apart.
        Traffic{"whole_minutes", 5, RepeatFilterShape{1, 5, 8, 4, 2}, 40, 200000, 15, false, false,
                minute},
        // Windows that wrap around the end of their shard.
        Traffic{"window_wraps", 4, RepeatFilterShape{0, 2, 4, 3, 0}, 8, 100000, 25, true}),
    [](const ::testing::TestParamInfo<Traffic>& info) { return std::string(info.param.name); });

// Messages of one key at one time; the verdict of the last of them.
struct Burst {
    uint32_t key;
    uint64_t t;
    int count;
    int last_verdict;
};

struct PurgeEdge {
    const char* name;
    std::vector<Burst> bursts;
};

class PurgeEdges : public ::testing::TestWithParam<PurgeEdge> {};

TEST_P(PurgeEdges, KeepOrForgetTheFullRecord) {
    // Key 1 has 100 messages in the window that began at a0; its next message is dropped if its
    // record is kept, shown if it was purged. Key 2 only moves the purge time.
    RepeatFilter filter(RepeatFilterShape{1, 3, 4, 2, 0});
    RepeatReference reference;
    for (const Burst& b : GetParam().bursts) {
        for (int i = 0; i < b.count; ++i) {
            const int expected = reference.check(b.key, b.t);
            ASSERT_EQ(filter.check(b.key, b.t), expected) << "key " << b.key << " at " << b.t;
            if (i + 1 == b.count) {
                EXPECT_EQ(expected, b.last_verdict) << "key " << b.key;
            }
        }
    }
}

constexpr uint64_t a0 = t0;

INSTANTIATE_TEST_SUITE_P(
    Cases, PurgeEdges,
    ::testing::Values(
        PurgeEdge{"kept_when_its_two_hours_end_at_the_purge",
                  {{1, a0, 100, -1}, {2, a0 + 2 * hour, 1, -1}, {1, a0 + 2 * hour, 1, -2}}},
        PurgeEdge{"gone_one_microsecond_later",
                  {{1, a0, 100, -1}, {2, a0 + 2 * hour + 1, 1, -1}, {1, a0 + 2 * hour + 1, 1, -1}}},
        PurgeEdge{"no_purge_a_minute_after_the_last",
                  {{1, a0, 100, -1},
                   {2, a0 + 2 * hour - 30 * second, 1, -1},
                   {1, a0 + 2 * hour + 30 * second, 1, -2}}},
        PurgeEdge{"a_purge_one_microsecond_past_the_minute",
                  {{1, a0, 100, -1},
                   {2, a0 + 2 * hour - 30 * second, 1, -1},
                   {1, a0 + 2 * hour + 30 * second + 1, 1, -1}}},
        // After the clock went back by four hours, a record older than the purge time by more
        // than two hours stays until the next purge.
        PurgeEdge{"written_after_the_clock_went_back_it_waits_for_the_next_purge",
                  {{2, a0 + 5 * hour, 1, -1},
                   {1, a0 + hour, 100, -1},
                   {1, a0 + hour + 1, 1, -2},
                   {2, a0 + 5 * hour + minute, 1, -1},
                   {1, a0 + hour + 2, 1, -2},
                   {2, a0 + 5 * hour + minute + 1, 1, -1},
                   {1, a0 + hour + 3, 1, -1}}}),
    [](const ::testing::TestParamInfo<PurgeEdge>& info) { return std::string(info.param.name); });

TEST(RepeatFilterTurnover, KeysComeAndGoInATinyTable) {
    // Eight slots in two buckets: a key often lands past its home bucket, and later finds a slot
    // there freed by a key gone quiet for two hours, while its own record lives on further along.
    // Each key is active for up to 50 minutes, floods now and then, and is never heard of again;
    // a new key starts only while the keys heard within two hours and two minutes fit the table.
    RepeatFilter filter(RepeatFilterShape{0, 1, 2, 3, 0});
    RepeatReference reference;
    std::mt19937_64 rng(11);
    struct Active {
        uint32_t key;
        uint64_t until;
    };
    std::vector<Active> active;
    std::vector<std::pair<uint32_t, uint64_t>> last_heard;  // key, time of its last message
    Verdicts seen;
    uint64_t t = t0;
    size_t messages = 0;
    auto send = [&](uint32_t key) {
        const int expected = reference.check(key, t);
        ASSERT_EQ(filter.check(key, t), expected) << "message " << messages << " of key " << key;
        seen.count(expected);
        ++messages;
        for (auto& [k, heard] : last_heard) {
            if (k == key) heard = t;
        }
    };
    while (messages < 300000) {
        t += rng() % 4 == 0 ? rng() % (10 * minute) : rng() % (30 * second);
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](const Active& a) { return a.until < t; }),
                     active.end());
        last_heard.erase(
            std::remove_if(last_heard.begin(), last_heard.end(),
                           [&](const auto& h) { return h.second + 2 * hour + 2 * minute < t; }),
            last_heard.end());
        if (active.size() < 4 && last_heard.size() < 8 && rng() % 3 == 0) {
            const auto key = static_cast<uint32_t>(rng());
            active.push_back({key, t + rng() % (50 * minute)});
            last_heard.emplace_back(key, t);
            send(key);
            if (HasFatalFailure()) return;
            continue;
        }
        if (active.empty()) continue;
        const uint32_t key = active[rng() % active.size()].key;
        const uint64_t n = rng() % 8 == 0 ? 95 + rng() % 15 : 1;
        for (uint64_t i = 0; i < n; ++i) {
            t += rng() % (2 * second);
            send(key);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_EQ(filter.stats().evictions, 0u) << "the keys must fit the table";
    EXPECT_EQ(filter.stats().side_evictions, 0u);
    EXPECT_GT(seen.dropped, 0u);
    EXPECT_GT(seen.noted, 0u);
}
// A barrier for the threads of one test.
class Barrier {
public:
    explicit Barrier(size_t count) : count_(count) {}
    void wait() {
        std::unique_lock<std::mutex> hold(mutex_);
        const size_t round = round_;
        if (++waiting_ == count_) {
            waiting_ = 0;
            ++round_;
            done_.notify_all();
        } else {
            done_.wait(hold, [&] { return round_ != round; });
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    size_t count_;
    size_t waiting_ = 0;
    size_t round_ = 0;
};

TEST(RepeatFilterThreads, ConcurrentSendersGetTheVerdictsOfTheAlgorithm) {
    // Each thread sends its own keys; all of them send in the same rounds, 7 minutes apart,
    // within the first 20 seconds of each. So whichever thread runs the purge of a round, every
    // record is in or out of it alike (no time plus two hours falls into a round), and the
    // verdicts are those of the algorithm run over the rounds one thread after the other.
    constexpr size_t threads = 6;
    constexpr size_t rounds = 80;
    constexpr uint32_t keys_per_thread = 8;
    RepeatFilter filter(RepeatFilterShape{1, 4, 8, 6, 2});

    // plan[thread][round]: the messages of that thread in that round.
    std::vector<std::vector<std::vector<Message>>> plan(threads);
    std::mt19937_64 rng(7);
    for (size_t k = 0; k < threads; ++k) {
        plan[k].resize(rounds);
        for (size_t r = 0; r < rounds; ++r) {
            const uint64_t start = t0 + r * 7 * minute;
            const size_t n = rng() % 4 == 0 ? 150 + rng() % 100 : rng() % 20;
            for (size_t i = 0; i < n; ++i) {
                const auto key = static_cast<uint32_t>(k * keys_per_thread +
                                                       (i % 3 == 0 ? 0 : rng() % keys_per_thread));
                plan[k][r].emplace_back(key * 2654435761u, start + rng() % (20 * second));
            }
        }
    }

    std::vector<std::vector<int>> got(threads);
    Barrier barrier(threads);
    std::vector<std::thread> senders;
    for (size_t k = 0; k < threads; ++k) {
        senders.emplace_back([&, k] {
            for (size_t r = 0; r < rounds; ++r) {
                barrier.wait();
                for (const auto& [key, t] : plan[k][r]) got[k].push_back(filter.check(key, t));
            }
        });
    }
    for (auto& t : senders) t.join();

    RepeatReference reference;
    std::vector<size_t> next(threads, 0);
    Verdicts seen;
    for (size_t r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < threads; ++k) {
            for (const auto& [key, t] : plan[k][r]) {
                const int expected = reference.check(key, t);
                ASSERT_EQ(got[k][next[k]], expected)
                    << "thread " << k << ", round " << r << ", key " << key;
                ++next[k];
                seen.count(expected);
            }
        }
    }
    EXPECT_EQ(filter.stats().evictions, 0u);
    EXPECT_GT(seen.dropped, 0u);
    EXPECT_GT(seen.noted, 0u);
}

TEST(RepeatFilterFull, PastItsSizeItOnlyEverShowsMore) {
    // 64 slots in 2 shards, windows of 2 buckets, 4 side records a shard: 400 keys overflow the
    // table, the side tables and the memory of dropped keys many times over.
    RepeatFilter filter(RepeatFilterShape{1, 3, 2, 2, 0});
    RepeatReference reference;
    const Traffic overload{"overload", 9, RepeatFilterShape(), 400, 300000, 30, true, true};
    size_t shown_more = 0;
    uint64_t latest = t0;
    for (const auto& [key, t] : traffic(overload)) {
        const int expected = reference.check(key, t);
        const int got = filter.check(key, t);
        if (expected != -2) {
            ASSERT_NE(got, -2) << "key " << key << " at " << t;
        }
        if (expected == -2 && got != -2) ++shown_more;
        latest = std::max(latest, t);
    }
    const auto stats = filter.stats();
    EXPECT_GT(stats.evictions, 1000u);
    EXPECT_GT(stats.side_evictions, 0u);
    EXPECT_GT(stats.opened, 0u);
    EXPECT_GT(shown_more, 0u);
    EXPECT_LE(stats.records, filter.capacity());

    // Once the overload is over and two hours more have passed, a traffic that fits is
    // filtered exactly again, for the keys dropped before too.
    const Traffic calm{"calm", 10, RepeatFilterShape(), 4, 100000, 25, false};
    Verdicts seen;
    for (const auto& [key, t] : traffic(calm)) {
        const uint64_t later = t - t0 + latest + 3 * hour;
        const int expected = reference.check(key, later);
        ASSERT_EQ(filter.check(key, later), expected) << "key " << key << " at " << later;
        seen.count(expected);
    }
    EXPECT_GT(seen.dropped, 0u);
    EXPECT_GT(seen.noted, 0u);
}

TEST(RepeatFilterFull, TheTableOfTheProcessHoldsAMillionKeysThenFailsOpen) {
    RepeatFilter filter;
    std::mt19937_64 rng(11);
    // One flooding key among the distinct ones: it stays exact throughout.
    const uint32_t flood = 0x5eed;
    RepeatReference flood_reference;
    uint64_t t = t0;
    for (uint32_t i = 0; i < 2200000; ++i) {
        t += 1000;  // 2.2 million keys within an hour: nothing is purged
        if (i % 1000 == 0) {
            ASSERT_EQ(filter.check(flood, t), flood_reference.check(flood, t)) << i;
        }
        const auto key = static_cast<uint32_t>(rng());
        if (key == flood) continue;
        ASSERT_EQ(filter.check(key, t), -1) << "a first message is always shown, key " << i;
        if (i == 1048576) {
            EXPECT_EQ(filter.stats().evictions, 0u) << "a million keys fit";
        }
    }
    EXPECT_GT(filter.stats().evictions, 0u);
    EXPECT_EQ(filter.capacity(), 2097152u);
}

// Huge pages only once they cost no memory: the table of the process asks for them when nearly
// every page of it holds records, a small table never; no verdict changes.
TEST(RepeatFilterHugePages, TheTableAsksForThemOnlyOnceNearlyEveryPageIsInUse) {
    RepeatFilter filter;
    std::mt19937_64 rng(5);
    uint64_t t = t0;
    uint32_t keys = 0;
    for (; keys < 400000 && !filter.huge_pages_advised(); ++keys) {
        t += 1000;
        ASSERT_EQ(filter.check(static_cast<uint32_t>(rng()), t), -1) << keys;
        if (keys == 20000) {
            ASSERT_FALSE(filter.huge_pages_advised()) << "20,000 records leave pages untouched";
        }
    }
    ASSERT_TRUE(filter.huge_pages_advised());
    // 7/8 of the shards with 8 records for each of their 8 pages, at least.
    EXPECT_GE(filter.stats().records, 57344u);
    const uint64_t pages = filter.capacity() / 4 * 64 / 4096;
    EXPECT_GE(keys, 7 * pages) << "most pages hold several records";
    filter.clear();
    EXPECT_FALSE(filter.huge_pages_advised());

    RepeatFilterShape small;
    small.shard_bits = 4;
    small.bucket_bits = 6;
    RepeatFilter tiny(small, 1);
    for (uint32_t i = 0; i < 20000; ++i) tiny.check(static_cast<uint32_t>(rng()), t += 1000);
    EXPECT_FALSE(tiny.huge_pages_advised());
}

TEST(RepeatFilterClear, ForgetsRecordsAndThePurgeTime) {
    RepeatFilter filter;
    for (int i = 0; i < 101; ++i) filter.check(42, t0);
    EXPECT_EQ(filter.check(42, t0), -2);
    filter.clear();
    EXPECT_EQ(filter.stats().records, 0u);
    // A purge time of 0 again: a time far in the past purges and counts afresh.
    EXPECT_EQ(filter.check(42, 2 * minute), -1);
    for (int i = 0; i < 99; ++i) filter.check(42, 2 * minute);
    EXPECT_EQ(filter.check(42, 2 * minute), -2);
}

// The shard a key took when shards were chosen by the key alone (the splitmix64 finaliser):
// what a sender who knows the code, but not the process's seed, can aim texts at.
size_t unseeded_shard(uint32_t key, unsigned shard_bits) {
    uint64_t z = key;
    z += 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return (z ^ (z >> 31)) & ((size_t{1} << shard_bits) - 1);
}

// `n` distinct keys for which `aimed` holds, in the order found.
template <typename Aimed>
std::vector<uint32_t> aimed_keys(size_t n, Aimed aimed) {
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; keys.size() < n; ++k) {
        const uint32_t key = k * 2654435761u;
        if (aimed(key)) keys.push_back(key);
    }
    return keys;
}

// Floods every key once a second (spread over the second) for `seconds` from `start`, checking
// each verdict; returns the reserve chunks held at the peak.
template <typename Check>
uint64_t flood_each_second(RepeatFilter& filter, const std::vector<uint32_t>& keys, uint64_t start,
                           uint64_t seconds, Check check) {
    uint64_t peak = 0;
    for (uint64_t s = 0; s < seconds; ++s) {
        for (size_t i = 0; i < keys.size(); ++i) {
            const uint64_t t = start + s * second + i * second / keys.size();
            check(keys[i], t, filter.check(keys[i], t));
            if (::testing::Test::HasFatalFailure()) return peak;
        }
        if (s % 300 == 150) peak = std::max(peak, filter.stats().reserve_chunks);
    }
    return peak;
}

enum class Aim { unseeded, own_seed };

struct CrowdedShard {
    const char* name;
    RepeatFilterShape shape;
    Aim aim;
    size_t keys;
    bool reserve_used;  // the keys outnumber the shard's own suppression records
};

class CrowdedShards : public ::testing::TestWithParam<CrowdedShard> {};

TEST_P(CrowdedShards, FloodsOfTextsAimedAtOneShardGetTheVerdictsOfTheAlgorithm) {
    // Every key floods once a second for half an hour, then is heard once 61 minutes and once
    // 122 minutes later: the second ends its suppression, and the reserve is handed back.
    const CrowdedShard& p = GetParam();
    RepeatFilter filter(p.shape, 0x243f6a8885a308d3u);
    const std::vector<uint32_t> keys = aimed_keys(p.keys, [&](uint32_t key) {
        return p.aim == Aim::unseeded ? unseeded_shard(key, p.shape.shard_bits) == 0
                                      : filter.shard_index(key) == 0;
    });
    RepeatReference reference;
    Verdicts seen;
    auto same = [&](uint32_t key, uint64_t t, int got) {
        const int expected = reference.check(key, t);
        ASSERT_EQ(got, expected) << "key " << key << " at " << (t - t0) / second << " s";
        seen.count(expected);
    };
    const uint64_t peak = flood_each_second(filter, keys, t0, 30 * 60, same);
    if (HasFatalFailure()) return;
    for (const uint64_t later : {30 * minute + 61 * minute, 30 * minute + 122 * minute}) {
        for (uint32_t key : keys) {
            same(key, t0 + later, filter.check(key, t0 + later));
            if (HasFatalFailure()) return;
        }
    }
    const auto stats = filter.stats();
    EXPECT_EQ(stats.side_evictions, 0u);
    EXPECT_EQ(stats.evictions, 0u);
    EXPECT_EQ(peak > 0, p.reserve_used) << "chunks of the reserve held at the peak: " << peak;
    EXPECT_EQ(stats.reserve_chunks, 0u) << "every chunk is handed back once suppression ends";
    EXPECT_GT(seen.dropped, 0u);
    EXPECT_GT(seen.noted, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Aims, CrowdedShards,
    ::testing::Values(
        // 96 texts that all went into shard 0 while the shard was the key's alone.
        CrowdedShard{"aimed_by_the_unseeded_mixing", RepeatFilterShape(), Aim::unseeded, 96, false},
        // A sender who knows the seed: 96, then 1,000 suppressed keys in one shard of 64 own
        // suppression records.
        CrowdedShard{"aimed_with_the_seed", RepeatFilterShape(), Aim::own_seed, 96, true},
        CrowdedShard{"a_thousand_aimed_with_the_seed", RepeatFilterShape(), Aim::own_seed, 1000,
                     true},
        // A small table: 4 own records in each shard, chunks of one record.
        CrowdedShard{"small_shards", RepeatFilterShape{2, 5, 8, 2, 0}, Aim::own_seed, 8, true}),
    [](const ::testing::TestParamInfo<CrowdedShard>& info) {
        return std::string(info.param.name);
    });

TEST(RepeatFilterReserve, WhenTheReserveIsGoneItOnlyEverShowsMore) {
    // Two shards of 4 own suppression records, a reserve of 4 records: 20 keys flooding in one
    // shard take the shard's own, the whole reserve, and open the rest.
    RepeatFilter filter(RepeatFilterShape{1, 5, 8, 2, 0}, 7);
    const std::vector<uint32_t> keys =
        aimed_keys(20, [&](uint32_t key) { return filter.shard_index(key) == 1; });
    RepeatReference reference;
    size_t shown_more = 0;
    const uint64_t peak =
        flood_each_second(filter, keys, t0, 20 * 60, [&](uint32_t key, uint64_t t, int got) {
            const int expected = reference.check(key, t);
            if (expected != -2) {
                ASSERT_NE(got, -2) << "key " << key << " at " << t;
            }
            if (expected == -2 && got != -2) ++shown_more;
        });
    EXPECT_EQ(peak, 4u) << "the whole reserve, in chunks of one record";
    EXPECT_GT(filter.stats().side_evictions, 0u);
    EXPECT_GT(shown_more, 0u);
}

TEST(RepeatFilterThreads, CrowdedShardsTakeAndGiveBackTheReserveConcurrently) {
    // Four shards of 4 own suppression records, a reserve of 8 single records. Each thread
    // floods 6 keys of its own shard, then lets them end their suppression, in rounds: the
    // shards take chunks of the reserve and give them back at the same time, and every verdict
    // is the algorithm's for each thread's keys on their own (the threads keep to one phase, so
    // the purge time they share treats their records alike).
    constexpr size_t threads = 4;
    RepeatFilter filter(RepeatFilterShape{2, 5, 8, 2, 0}, 3);
    std::vector<std::vector<uint32_t>> keys(threads);
    for (size_t k = 0; k < threads; ++k)
        keys[k] = aimed_keys(6, [&](uint32_t key) { return filter.shard_index(key) == k; });
    std::vector<std::string> failures(threads);
    std::vector<uint64_t> peak(threads, 0);
    Barrier barrier(threads);
    std::vector<std::thread> senders;
    for (size_t k = 0; k < threads; ++k) {
        senders.emplace_back([&, k] {
            RepeatReference reference;
            auto same = [&](uint32_t key, uint64_t t) {
                const int expected = reference.check(key, t);
                const int got = filter.check(key, t);
                if (got != expected && failures[k].empty())
                    failures[k] = "key " + std::to_string(key) + " at " + std::to_string(t) + ": " +
                                  std::to_string(got) + ", not " + std::to_string(expected);
            };
            uint64_t t = t0;
            for (int round = 0; round < 6; ++round) {
                // 150 messages of each key within five minutes, then one after 61 minutes
                // (still more than 100 in the hour) and one after another 61 (suppression ends).
                barrier.wait();
                for (int i = 0; i < 150; ++i) {
                    for (uint32_t key : keys[k])
                        same(key, t + static_cast<uint64_t>(i) * 2 * second);
                }
                peak[k] = std::max(peak[k], filter.stats().reserve_chunks);
                barrier.wait();
                t += 5 * minute + 61 * minute;
                for (uint32_t key : keys[k]) same(key, t);
                barrier.wait();
                t += 61 * minute;
                for (uint32_t key : keys[k]) same(key, t);
                t += minute;
            }
        });
    }
    for (auto& t : senders) t.join();
    for (size_t k = 0; k < threads; ++k) EXPECT_EQ(failures[k], "") << "thread " << k;
    EXPECT_GT(*std::max_element(peak.begin(), peak.end()), 0u);
    EXPECT_EQ(filter.stats().side_evictions, 0u);
    EXPECT_EQ(filter.stats().reserve_chunks, 0u);
}

TEST(RepeatFilterSeed, TheSeedChoosesTheShards) {
    RepeatFilter one(RepeatFilterShape(), 1);
    RepeatFilter again(RepeatFilterShape(), 1);
    RepeatFilter other(RepeatFilterShape(), 2);
    size_t same_shard = 0;
    for (uint32_t key = 0; key < 4096; ++key) {
        ASSERT_EQ(one.shard_index(key), again.shard_index(key));
        same_shard += one.shard_index(key) == other.shard_index(key);
    }
    // By chance about 4 of 4096 (one in 1024 shards).
    EXPECT_LT(same_shard, 30u);
    EXPECT_NE(RepeatFilter::random_seed(), RepeatFilter::random_seed());
}

// The suppressed tail as the reference model has it: the count per key not yet reported.
class TailReference {
public:
    // What a report now should give, from the reference's state; marks it reported.
    std::map<uint32_t, int32_t> take(const RepeatReference& reference) {
        std::map<uint32_t, int32_t> out;
        std::map<uint32_t, std::pair<uint64_t, int32_t>> now;
        for (const auto& s : reference.suppressed()) {
            const auto it = reported_.find(s.key);
            const int32_t before =
                it != reported_.end() && it->second.first == s.last_shown ? it->second.second : 0;
            if (s.pending > before) out[s.key] = s.pending - before;
            now[s.key] = {s.last_shown, std::max(s.pending, before)};
        }
        reported_.swap(now);
        return out;
    }

private:
    std::map<uint32_t, std::pair<uint64_t, int32_t>> reported_;  // key: last shown, reported
};

std::map<uint32_t, int32_t> counts_of(const std::vector<utils::detail::RepeatSuppressed>& tail) {
    std::map<uint32_t, int32_t> out;
    for (const auto& s : tail) {
        EXPECT_TRUE(out.emplace(s.key, s.count).second) << "key " << s.key << " twice";
    }
    return out;
}

struct TailTraffic {
    const char* name;
    RepeatFilterShape shape;
    Traffic traffic;
};

class SuppressedTail : public ::testing::TestWithParam<TailTraffic> {};

TEST_P(SuppressedTail, CountsPerKeyAreTheAlgorithmsAndNoVerdictChanges) {
    // Reports now and then in a long traffic: each gives the messages every key in suppression
    // dropped and no earlier report gave; the verdicts go on as the algorithm's.
    const TailTraffic& p = GetParam();
    RepeatFilter filter(p.shape, 99);
    RepeatReference reference;
    TailReference expected_tail;
    const std::vector<Message> messages = traffic(p.traffic);
    size_t reported_keys = 0;
    size_t reports_with_earlier_part = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto& [key, t] = messages[i];
        ASSERT_EQ(filter.check(key, t), reference.check(key, t)) << "message " << i;
        if (i % 97 == 0 || i + 1 == messages.size()) {
            std::vector<utils::detail::RepeatSuppressed> tail;
            filter.take_suppressed(tail);
            const auto expected = expected_tail.take(reference);
            ASSERT_EQ(counts_of(tail), expected) << "report after message " << i;
            reported_keys += expected.size();
            std::vector<utils::detail::RepeatSuppressed> again;
            filter.take_suppressed(again);
            EXPECT_TRUE(again.empty()) << "a second report at once gives nothing";
            for (const auto& s : reference.suppressed())
                reports_with_earlier_part += expected.count(s.key) == 0;
        }
    }
    EXPECT_GT(reported_keys, 50u);
    EXPECT_GT(reports_with_earlier_part, 0u) << "keys with nothing new since the last report";
}

INSTANTIATE_TEST_SUITE_P(
    Traffics, SuppressedTail,
    ::testing::Values(TailTraffic{"many_keys", RepeatFilterShape(),
                                  Traffic{"many", 21, RepeatFilterShape(), 3000, 200000, 6, false}},
                      // Suppressed keys in the reserve's chunks, records after the clock went back.
                      TailTraffic{"small_shards_and_the_clock_going_back",
                                  RepeatFilterShape{2, 5, 8, 2, 0},
                                  Traffic{"small", 22, RepeatFilterShape(), 40, 200000, 25, true}}),
    [](const ::testing::TestParamInfo<TailTraffic>& info) { return std::string(info.param.name); });

TEST(SuppressedTail, KeepsTheStartOfTheTextThatBeganTheSuppressionAndItsLevel) {
    const std::string ascii(300, 'a');
    // "é" is two bytes: the cut at 200 falls inside it when it starts at byte 199.
    const std::string straddling = std::string(199, 'b') + "\xc3\xa9" + "tail";
    struct Case {
        const char* name;
        std::string text;
        uint8_t level;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"short text whole", "disk full\n", 1, "disk full\n"},
        {"long text cut at 200 bytes", ascii, 0, ascii.substr(0, 200)},
        {"no partial character", straddling, 4, std::string(199, 'b')},
        {"empty text", "", 3, ""},
    };
    RepeatFilter filter(RepeatFilterShape(), 5);
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        const utils::detail::RepeatText message{k.text.data(), k.text.size(), k.level};
        const auto key = static_cast<uint32_t>(c + 1);
        // The 101st starts the suppression; later texts of the key do not replace it.
        for (int i = 0; i < 101; ++i) filter.check(key, t0, message);
        const std::string other = "another text of the same key";
        for (int i = 0; i < 5; ++i)
            filter.check(key, t0 + 1, utils::detail::RepeatText{other.data(), other.size(), 2});
    }
    std::vector<utils::detail::RepeatSuppressed> tail;
    filter.take_suppressed(tail);
    ASSERT_EQ(tail.size(), cases.size());
    for (const auto& s : tail) {
        const Case& k = cases[s.key - 1];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(s.text, k.kept);
        EXPECT_EQ(s.level, k.level);
        EXPECT_EQ(s.count, 6);
        EXPECT_EQ(s.since, t0);
    }
}

}  // namespace
