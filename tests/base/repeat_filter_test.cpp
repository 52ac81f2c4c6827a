#include "utils/base/repeat_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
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

}  // namespace
