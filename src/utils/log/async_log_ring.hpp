#pragma once

// The byte ring of the asynchronous log mode: many threads append lines, one writer takes them
// in the order in which their room was reserved.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace utils::detail {

// Lines in one ring of fixed size, each a record of a 16-byte header (the sequence word, which
// marks the record complete, and the text's length) and the text, padded to 16 bytes. A record
// is placed at its position modulo the capacity; its text may wrap around the end, its header
// never does. Positions only grow (64 bits), so a header left over from an earlier lap never
// looks complete. Producers reserve room with one atomic operation on the head and copy their
// text with no lock; the single consumer reads complete records in position order and releases
// them by moving the tail.
class AsyncLogRing {
public:
    static constexpr size_t header_size = 16;
    // The smallest capacity: a line of the front end's longest (65535 bytes) always fits.
    static constexpr size_t min_capacity = size_t{1} << 17;
    static constexpr size_t max_capacity = size_t{1} << 30;
    // What reserve returns once the ring is closed.
    static constexpr uint64_t closed_position = ~uint64_t{0};

    // `bytes` rounded up to a power of two within [min_capacity, max_capacity].
    explicit AsyncLogRing(size_t bytes);

    AsyncLogRing(const AsyncLogRing&) = delete;
    AsyncLogRing& operator=(const AsyncLogRing&) = delete;

    size_t capacity() const { return capacity_; }
    // The bytes a record of `length` text bytes takes.
    static uint64_t record_size(size_t length) {
        return (header_size + length + header_size - 1) & ~uint64_t{header_size - 1};
    }

    // Producers. Reserves the next record for `length` bytes (at most 65535) whether or not
    // there is room yet; the caller waits for has_room before filling it. closed_position once
    // closed.
    uint64_t reserve(size_t length);
    // Reserves the next record only when it fits now and the ring is open. False otherwise
    // (`closed` tells which).
    bool try_reserve(size_t length, uint64_t& position, bool& closed);
    // Whether the record reserved at `position` may be written (its bytes were released).
    bool has_room(uint64_t position, size_t length) const {
        return position + record_size(length) - tail_.load(std::memory_order_acquire) <= capacity_;
    }
    // Copies the text into its reserved record and marks it complete.
    void fill(uint64_t position, const char* text, size_t length);

    // The consumer. A complete record at `position`: its text (two pieces when it wraps; the
    // second is empty otherwise) and the position after it. False when the record there is not
    // complete yet (or was never reserved). Async-signal-safe.
    struct Line {
        const char* first;
        size_t first_size;
        const char* second;
        size_t second_size;
        uint64_t next;
    };
    bool peek(uint64_t position, Line& line) const;
    // Gives the room before `position` back to the producers.
    void release(uint64_t position) { tail_.store(position, std::memory_order_release); }

    // The position after the last reservation (the one at closing once closed).
    uint64_t head() const;
    uint64_t tail() const { return tail_.load(std::memory_order_acquire); }
    // Bytes reserved and not yet released.
    uint64_t used() const { return head() - tail(); }
    // Ends reservations: later ones get closed_position or false. Returns the final head.
    uint64_t close();
    bool closed() const { return (head_.load(std::memory_order_acquire) & closed_bit) != 0; }
    // For the child of a fork: everything reserved is dropped (the parent writes it) and the
    // ring stays closed.
    void discard_and_close();

private:
    static constexpr uint64_t closed_bit = uint64_t{1} << 63;

    uint64_t* sequence_at(uint64_t position) const {
        return reinterpret_cast<uint64_t*>(data_.get() + (position & mask_));
    }

    size_t capacity_;
    uint64_t mask_;
    std::unique_ptr<char[]> data_;
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
    std::atomic<uint64_t> final_head_{0};
};

}  // namespace utils::detail
