#pragma once

// The repeat filter's table of records: fixed in size, sharded by key, exact while the keys of
// the last two hours fit, failing open when they do not.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace utils::detail {

// The sizes of a RepeatFilter, as powers of two. The default holds 2,097,152 records in 32 MiB,
// with 2.5 MiB for suppression records and 4 MiB for the memory of dropped keys; the system
// provides the pages as they are first used.
struct RepeatFilterShape {
    unsigned shard_bits = 10;   // shards, one mutex each
    unsigned bucket_bits = 9;   // buckets of 4 records in a shard
    unsigned window = 16;       // buckets a key may be placed in, from its home bucket on
    unsigned side_bits = 6;     // suppression records of a shard
    unsigned dropped_bits = 4;  // 64-byte blocks of each of a shard's 4 filters of dropped keys
};

// Counters of the fail-open paths, summed over the shards.
struct RepeatFilterStats {
    uint64_t records = 0;         // records in the table, live or awaiting reuse
    uint64_t evictions = 0;       // records dropped for want of room
    uint64_t side_evictions = 0;  // suppression records dropped for want of room
    uint64_t opened = 0;          // records created open (unfiltered) after a drop
};

// The verdicts of check_repeat: -2 drop, -1 or 0 show, N > 0 show with a note of N suppressed.
//
// A key's record sits in one of `window` buckets from its home bucket in its shard; the
// suppression state of the few keys that are flooding (and of records written after a clock
// jump back of more than an hour) lives in a side table of the shard. Nothing is ever rehashed
// or walked: the purge time is one process-wide value, and a record the purge would have
// removed is recognised as gone when it is next looked at (the later of its window start and
// suppression start, plus two hours, is before the purge time, and a purge has run since it was
// written); its slot is reused then.
//
// When a key finds no free slot in its window, one record there is dropped: an open one first,
// else the one with the lowest count, the oldest first; suppressed keys last. While a shard is
// dropping records, a new record takes a slot of its home bucket only, so that lookups come
// back to reading one bucket. Counting a dropped
// key afresh could drop a message that the algorithm would show (its windows would no longer
// line up), so the key is remembered instead: in a Bloom filter of the shard's dropped keys,
// with the latest time any record dropped into that filter held. A new record of a key that
// filter may hold, while that time is within two hours of the purge time, is open: it shows
// every message and only carries that time forward, until the purge removes it. By then the
// algorithm has forgotten the key too, and counting starts afresh in step with it. A full side
// table does the same to one of its keys: that key's record becomes open. So a full table only
// ever shows more, never less; as long as no record is dropped (the keys of any two hours fit
// the table), every verdict is the algorithm's.
class RepeatFilter {
public:
    explicit RepeatFilter(const RepeatFilterShape& shape = RepeatFilterShape());
    ~RepeatFilter();
    RepeatFilter(const RepeatFilter&) = delete;
    RepeatFilter& operator=(const RepeatFilter&) = delete;

    // The verdict for a message of `key` at `now`. Takes the key's shard mutex only.
    int check(uint32_t key, uint64_t now);
    // Asks the memory for the home bucket of `key`, ahead of its check.
    void prefetch(uint32_t key) const;

    // Forgets every record and sets the purge time to 0. Not while another thread checks.
    void clear();

    RepeatFilterStats stats() const;
    // The number of record slots.
    size_t capacity() const;

private:
    struct Shard;
    struct Bucket;
    struct SideRecord;
    struct Slot;
    struct Dropped;

    Shard& shard_of(uint64_t hash) const;
    uint32_t home_of(uint64_t hash) const;
    uint64_t advance_purge(uint64_t now);
    static bool is_gone(const Shard& s, const Bucket& b, unsigned j, uint64_t purge);
    Slot find_or_place(Shard& s, uint32_t key, uint64_t hash, uint64_t purge);
    void remove(Shard& s, const Slot& slot);
    void evict(Shard& s, const Slot& slot, uint64_t purge);
    bool locate(Shard& s, uint32_t key, Slot& slot);
    uint64_t* bloom_block(const Shard& s, unsigned f, uint64_t hash) const;
    void prefetch_dropped(const Shard& s, uint64_t hash) const;
    uint32_t dropped_limit() const;
    void remember_dropped(Shard& s, uint64_t hash, uint64_t latest, uint64_t purge);
    bool was_dropped(const Shard& s, uint64_t hash, uint64_t purge, uint64_t& latest) const;
    static bool dropping(const Shard& s, uint64_t purge);
    bool& overloaded_of(const Shard& s) const;
    uint32_t side_alloc(Shard& s, uint64_t purge);
    static void side_free(Shard& s, uint32_t index);
    int step(Shard& s, const Slot& slot, uint64_t now, uint64_t purge);
    void allocate();
    void release();

    RepeatFilterShape shape_;
    uint32_t bucket_mask_;
    std::unique_ptr<Shard[]> shards_;
    // Per shard: whether a filter of dropped keys is live (a shard is dropping records). Kept
    // under the shard's mutex, apart from the shards so that it takes few cache lines.
    std::unique_ptr<bool[]> overloaded_;
    Bucket* bucket_base_ = nullptr;
    std::atomic<uint64_t> purge_time_{0};
    // The arrays of all shards (calloc: zero pages until first written).
    void* blocks_[4] = {};
};

}  // namespace utils::detail
