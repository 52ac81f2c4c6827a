// The asynchronous log's ring: records come out complete, once, in reservation order, across
// the wrap at the end and from many threads; a full ring refuses or makes the producer wait;
// a closed ring takes nothing more.

#include "utils/log/async_log_ring.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace utils::detail {
namespace {

// Takes every record from `at` until `count` lines were read.
std::vector<std::string> consume(AsyncLogRing& ring, uint64_t& at, size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
        AsyncLogRing::Line line{};
        // No complete record is at this position yet, so the consumer gives way to the producers
        // and asks again.
        if (!ring.peek(at, line)) {
            std::this_thread::yield();
            continue;
        }
        // A record that crosses the end of the ring comes back in two pieces. Both have to be
        // copied before release, after which a producer may overwrite the bytes.
        lines.emplace_back(std::string(line.first, line.first_size) +
                           std::string(line.second, line.second_size));
        at = line.next;
        ring.release(at);
    }
    return lines;
}

TEST(AsyncLogRing, CapacityIsAPowerOfTwoThatHoldsTheLongestLine) {
    // A request of 0 gives the minimum. Others round up to a power of two, so 2^20 + 1 becomes
    // 2^21 while 2^20 itself stays.
    EXPECT_EQ(AsyncLogRing(0).capacity(), AsyncLogRing::min_capacity);
    EXPECT_EQ(AsyncLogRing((size_t{1} << 20) + 1).capacity(), size_t{1} << 21);
    EXPECT_EQ(AsyncLogRing(size_t{1} << 20).capacity(), size_t{1} << 20);
    EXPECT_LE(AsyncLogRing::record_size(65535), AsyncLogRing::min_capacity);
}

TEST(AsyncLogRing, LinesOfEveryLengthComeOutWholeAcrossManyWraps) {
    AsyncLogRing ring(0);
    uint64_t at = 0;
    // Lengths that move the records across the end of the ring at every offset of a header.
    std::vector<std::string> sent;
    for (int i = 0; i < 20000; ++i) {
        // 7919 and 300 have no common factor, so every 300 lines run through all lengths from 0 to
        // 299. For i = 1 that is 119 letters plus the number and a line end, 121 bytes.
        std::string text(static_cast<size_t>(i * 7919 % 300), static_cast<char>('a' + i % 26));
        text += std::to_string(i) + "\n";
        // reserve claims the position even when the ring is full, so has_room must hold before
        // fill writes there.
        uint64_t position = ring.reserve(text.size());
        ASSERT_NE(position, AsyncLogRing::closed_position);
        // Single-threaded: the oldest lines are taken to make room.
        while (!ring.has_room(position, text.size())) {
            AsyncLogRing::Line line{};
            // All earlier records are filled, so a failing peek would mean no progress and an
            // endless loop.
            ASSERT_TRUE(ring.peek(at, line));
            at = line.next;
            ring.release(at);
        }
        ring.fill(position, text.data(), text.size());
        sent.push_back(text);
    }
    // Everything still queued is checked against the tail of what was sent.
    std::vector<std::string> rest;
    for (AsyncLogRing::Line line{}; ring.peek(at, line); at = line.next) {
        rest.emplace_back(std::string(line.first, line.first_size) +
                          std::string(line.second, line.second_size));
    }
    ASSERT_FALSE(rest.empty());
    ASSERT_LE(rest.size(), sent.size());
    // Lines leave in the order they were sent, so those left over must equal the last rest.size()
    // lines.
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), sent.end() - static_cast<long>(rest.size())));
    EXPECT_EQ(at, ring.head());
}

TEST(AsyncLogRing, ManyProducersOneConsumerKeepEachThreadsOrderAndLoseNothing) {
    AsyncLogRing ring(0);
    constexpr int threads = 8;
    constexpr int per_thread = 20000;
    std::vector<std::thread> producers;
    producers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop variable changes, while ring is shared and outlives the
        // joined threads.
        producers.emplace_back([&ring, t] {
            char text[64];
            for (int i = 0; i < per_thread; ++i) {
                const int n = std::snprintf(text, sizeof text, "%d %d\n", t, i);
                const auto length = static_cast<size_t>(n);
                const uint64_t position = ring.reserve(length);
                while (!ring.has_room(position, length)) std::this_thread::yield();
                ring.fill(position, text, length);
            }
        });
    }
    uint64_t at = 0;
    // Reading has to come before the joins. The 160000 lines are about 1.19 million bytes of text
    // and the smallest ring has at most 2^20, so with nobody reading the producers would wait
    // forever.
    const std::vector<std::string> lines = consume(ring, at, size_t{threads} * per_thread);
    for (auto& p : producers) p.join();
    std::vector<int> next(threads, 0);
    for (const std::string& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
        // Order is checked within each thread only, as lines of different threads may mix.
        // Comparing with the next expected number catches a lost, repeated or swapped line alike.
        ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
        ++next[static_cast<size_t>(t)];
    }
    EXPECT_EQ(at, ring.head());
}

TEST(AsyncLogRing, TryReserveRefusesAFullRingUntilRoomIsReleased) {
    AsyncLogRing ring(0);
    const std::string text(1000, 'x');
    uint64_t position = 0;
    bool closed = false;
    size_t taken = 0;
    while (ring.try_reserve(text.size(), position, closed)) {
        ring.fill(position, text.data(), text.size());
        ++taken;
    }
    EXPECT_FALSE(closed);
    // Only whole records fit, hence the quotient rounded down.
    EXPECT_EQ(taken, ring.capacity() / AsyncLogRing::record_size(text.size()));
    AsyncLogRing::Line line{};
    ASSERT_TRUE(ring.peek(0, line));
    // Releasing the oldest record frees the room that one more line of the same length needs.
    ring.release(line.next);
    EXPECT_TRUE(ring.try_reserve(text.size(), position, closed));
}

TEST(AsyncLogRing, ClosingEndsReservationsAndKeepsTheFinalHead) {
    AsyncLogRing ring(0);
    const uint64_t position = ring.reserve(5);
    ring.fill(position, "abcd\n", 5);
    // The head is one record of 5 bytes, because the ring started at position 0.
    const uint64_t final_head = ring.close();
    EXPECT_EQ(final_head, AsyncLogRing::record_size(5));
    EXPECT_TRUE(ring.closed());
    EXPECT_EQ(ring.reserve(5), AsyncLogRing::closed_position);
    uint64_t other = 0;
    bool closed = false;
    EXPECT_FALSE(ring.try_reserve(5, other, closed));
    // The flag tells this refusal from one for lack of room, where it stays false.
    EXPECT_TRUE(closed);
    EXPECT_EQ(ring.head(), final_head);
    // What was queued before closing is still there for the consumer.
    AsyncLogRing::Line line{};
    ASSERT_TRUE(ring.peek(position, line));
    EXPECT_EQ(std::string(line.first, line.first_size), "abcd\n");
    EXPECT_FALSE(ring.peek(line.next, line));
}

TEST(AsyncLogRing, DiscardingForAForkedChildLeavesNothingToWrite) {
    AsyncLogRing ring(0);
    const uint64_t position = ring.reserve(3);
    ring.fill(position, "ab\n", 3);
    // A forked child holds a copy of the queued lines, and writing them there too would log them
    // twice.
    ring.discard_and_close();
    EXPECT_EQ(ring.used(), 0u);
    EXPECT_EQ(ring.tail(), ring.head());
    EXPECT_EQ(ring.reserve(3), AsyncLogRing::closed_position);
}

}  // namespace
}  // namespace utils::detail
