/*
 * Passes log records from several producers to one consumer through a shared byte buffer. Head and
 * tail are running byte counts, and masking one gives its offset in the buffer. A producer
 * advances the head to claim a record, then fills it; the consumer peeks at it and moves the tail,
 * which frees the bytes for the next lap. Closing sets the top bit of the head, after which the
 * final head is read from its own field.
 */
#include "utils/log/async_log_ring.hpp"

#include <cstring>

namespace utils::detail {

namespace {

size_t rounded_capacity(size_t bytes) {
    // Doubling from a power of two keeps the capacity one, which the mask needs: 200000 bytes give
    // 262144.
    size_t capacity = AsyncLogRing::min_capacity;
    while (capacity < bytes && capacity < AsyncLogRing::max_capacity) capacity <<= 1;
    return capacity;
}

}  // namespace

AsyncLogRing::AsyncLogRing(size_t bytes)
    : capacity_(rounded_capacity(bytes)),
      mask_(capacity_ - 1),
      // Zeroed: no header reads as complete before it is written.
      data_(new char[capacity_]()) {}

uint64_t AsyncLogRing::reserve(size_t length) {
    // Sequentially consistent, as the writer's check for new lines before it sleeps deeply is.
    const uint64_t position = head_.fetch_add(record_size(length), std::memory_order_seq_cst);
    return (position & closed_bit) != 0 ? closed_position : position;
}

bool AsyncLogRing::try_reserve(size_t length, uint64_t& position, bool& closed) {
    const uint64_t size = record_size(length);
    uint64_t head = head_.load(std::memory_order_relaxed);
    do {
        closed = (head & closed_bit) != 0;
        // With capacity 131072, head 131040 and tail 0, a 32-byte record just fits and a 48-byte
        // one is refused.
        if (closed || head + size - tail_.load(std::memory_order_acquire) > capacity_) return false;
    } while (!head_.compare_exchange_weak(head, head + size, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
    position = head;
    return true;
}

void AsyncLogRing::fill(uint64_t position, const char* text, size_t length) {
    char* const base = data_.get();
    const uint64_t at = position & mask_;
    const auto size = static_cast<uint32_t>(length);
    std::memcpy(base + at + 8, &size, sizeof size);
    const uint64_t start = (at + header_size) & mask_;
    // At offset 131040 of 131072 the text starts at 131056, so 20 bytes split into 16 there and 4
    // at offset 0.
    const size_t first = length < capacity_ - start ? length : capacity_ - start;
    std::memcpy(base + start, text, first);
    if (first < length) std::memcpy(base, text + first, length - first);
    // Stored last, so that a consumer seeing it also sees the size and text. The added 1 tells
    // position 0 from zeroed memory.
    __atomic_store_n(sequence_at(position), position + 1, __ATOMIC_RELEASE);
}

bool AsyncLogRing::peek(uint64_t position, Line& line) const {
    if (__atomic_load_n(sequence_at(position), __ATOMIC_ACQUIRE) != position + 1) return false;
    const char* const base = data_.get();
    const uint64_t at = position & mask_;
    uint32_t size = 0;
    std::memcpy(&size, base + at + 8, sizeof size);
    const uint64_t start = (at + header_size) & mask_;
    line.first = base + start;
    line.first_size = size < capacity_ - start ? size : capacity_ - start;
    line.second = base;
    line.second_size = size - line.first_size;
    line.next = position + record_size(size);
    return true;
}

uint64_t AsyncLogRing::head() const {
    const uint64_t head = head_.load(std::memory_order_seq_cst);
    if ((head & closed_bit) == 0) return head;
    return final_head_.load(std::memory_order_acquire);
}

uint64_t AsyncLogRing::close() {
    uint64_t head = head_.load(std::memory_order_acquire);
    // Once closed, later reservations still add to the head: its value no longer counts.
    while ((head & closed_bit) == 0) {
        // Stored before the bit is set, because head() turns to this field once it sees the bit.
        final_head_.store(head, std::memory_order_release);
        if (head_.compare_exchange_weak(head, head | closed_bit, std::memory_order_acq_rel)) {
            return head;
        }
    }
    return final_head_.load(std::memory_order_acquire);
}

void AsyncLogRing::discard_and_close() {
    const uint64_t head = close();
    tail_.store(head, std::memory_order_release);
}

}  // namespace utils::detail
