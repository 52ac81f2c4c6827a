#pragma once

// The repeat filter's table of records: fixed in size, sharded by key, exact while the keys of
// the last two hours fit, failing open when they do not.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace utils::detail {

// The sizes of a RepeatFilter, as powers of two. The default holds 2,097,152 records in 32 MiB
// and 98,304 suppression records (64 in each shard, 32,768 in the shared reserve) with the start
// of their texts in 24 MiB, and keeps 4 MiB for the memory of dropped keys: 60.8 MiB in all
// with the shards' lists, of which the system provides the pages as they are first used.
//
// The reserve holds half as many suppression records as the shards together, in chunks of a
// quarter of a shard's own (at most 32 records); a shard takes chunks while its own records are
// in use, up to as many chunks as it has records of its own, and gives a chunk back when its
// last record is freed.
struct RepeatFilterShape {
    unsigned shard_bits = 10;   // shards, one mutex each
    unsigned bucket_bits = 9;   // buckets of 4 records in a shard
    unsigned window = 16;       // buckets a key may be placed in, from its home bucket on
    unsigned side_bits = 6;     // suppression records of a shard's own
    unsigned dropped_bits = 4;  // 64-byte blocks of each of a shard's 4 filters of dropped keys
};

// The message a verdict is asked for. When its key starts being suppressed, the first
// `repeat_text_limit` bytes of its text (cut before a partial UTF-8 character) and its level are
// kept for the report of the suppressed tail.
struct RepeatText {
    const char* text = nullptr;
    size_t length = 0;
    uint8_t level = 0;
};

constexpr size_t repeat_text_limit = 200;

// A key whose messages are suppressed and not yet reported: how many were dropped since the
// last one shown (or since the last report), the start of the text that began its suppression,
// and that message's level.
struct RepeatSuppressed {
    uint32_t key = 0;
    int32_t count = 0;
    uint8_t level = 0;
    uint64_t since = 0;  // start of the current suppression hour
    std::string text;
};

// Counters of the fail-open paths, summed over the shards.
struct RepeatFilterStats {
    uint64_t records = 0;         // records in the table, live or awaiting reuse
    uint64_t evictions = 0;       // records dropped for want of room
    uint64_t side_evictions = 0;  // suppression records dropped for want of room
    uint64_t opened = 0;          // records created open (unfiltered) after a drop
    uint64_t reserve_chunks = 0;  // chunks of the shared reserve that shards hold now
};

// The verdicts of check_repeat: -2 drop, -1 or 0 show, N > 0 show with a note of N suppressed.
//
// A key's shard and home bucket come from the key mixed with a seed drawn when the filter is
// made, so that texts cannot be chosen to fall into one shard. A key's record sits in one of
// `window` buckets from its home bucket in its shard; the suppression state of the keys that
// are flooding (and of records written after a clock jump back of more than an hour) lives in
// suppression records: a shard's own, then chunks of the shared reserve. With the default shape
// and any seed, the keys of two hours fit while they are about 1.2 million random texts, and
// the suppression records while about 90,000 keys flood at once (at 100,000, about 3% of them
// are opened). Nothing is ever rehashed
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
// table with no chunk of the reserve left does the same to one of its keys: that key's record
// becomes open. So a full table only
// ever shows more, never less; as long as no record is dropped (the keys of any two hours fit
// the table), every verdict is the algorithm's.
class RepeatFilter {
public:
    // `seed` chooses the shards and buckets of the keys; tests fix it, the process draws it.
    explicit RepeatFilter(const RepeatFilterShape& shape = RepeatFilterShape(),
                          uint64_t seed = random_seed());
    ~RepeatFilter();
    RepeatFilter(const RepeatFilter&) = delete;
    RepeatFilter& operator=(const RepeatFilter&) = delete;

    // A seed from the system's random source (mixed with the time and an address).
    static uint64_t random_seed();

    // The verdict for a message of `key` at `now`. Takes the key's shard mutex only (and the
    // reserve's mutex when a crowded shard takes or gives back a chunk). When the key starts
    // being suppressed, the start of `message` is kept.
    int check(uint32_t key, uint64_t now, const RepeatText& message = RepeatText());
    // Asks the memory for the home bucket of `key`, ahead of its check.
    void prefetch(uint32_t key) const;

    // Appends every key with suppressed messages not yet reported (the algorithm's records, as
    // of the last purge), and marks them reported: a later call gives only what was dropped
    // since. Changes no verdict. Holds one shard mutex at a time.
    void take_suppressed(std::vector<RepeatSuppressed>& out);

    // Forgets every record and sets the purge time to 0; the seed stays. Not while another
    // thread checks.
    void clear();

    RepeatFilterStats stats() const;
    // The number of record slots.
    size_t capacity() const;
    // The shard of `key` under this filter's seed.
    size_t shard_index(uint32_t key) const;
    // Whether the table has asked for huge pages: once nearly every page of it is in use, so
    // that they cost no memory (never for a table under huge_table_bytes).
    bool huge_pages_advised() const { return huge_pages_advised_.load(std::memory_order_acquire); }

    // Tables this large take huge pages once warm.
    static constexpr size_t huge_table_bytes = size_t{4} << 20;

private:
    struct Shard;
    struct Bucket;
    struct SideRecord;
    struct Slot;
    struct Dropped;
    struct SideText;
    struct Chunk;

    uint64_t hash_of(uint32_t key) const;
    Shard& shard_of(uint64_t hash) const;
    uint32_t home_of(uint64_t hash) const;
    uint64_t advance_purge(uint64_t now);
    SideRecord& side_at(const Shard& s, uint32_t index) const;
    SideText& text_of(const SideRecord& e) const;
    bool side_in_use(const Shard& s, uint32_t index) const;
    bool is_gone(const Shard& s, const Bucket& b, unsigned j, uint64_t purge) const;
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
    bool chunk_alloc(Shard& s, uint32_t& index);
    bool reserve_take(Shard& s, uint32_t& index);
    void side_free(Shard& s, uint32_t index);
    int step(Shard& s, const Slot& slot, uint64_t now, uint64_t purge, const RepeatText& message);
    void allocate();
    void release();
    void note_warm_shard();

    // What every check reads comes first, within one cache line.
    RepeatFilterShape shape_;
    uint32_t bucket_mask_;
    uint64_t seed_;
    std::unique_ptr<Shard[]> shards_;
    // Per shard: whether a filter of dropped keys is live (a shard is dropping records). Kept
    // under the shard's mutex, apart from the shards so that it takes few cache lines.
    std::unique_ptr<bool[]> overloaded_;
    Bucket* bucket_base_ = nullptr;
    std::atomic<uint64_t> purge_time_{0};
    SideRecord* side_base_ = nullptr;  // every shard's own records, then the reserve's
    uint32_t own_side_;                // suppression records of a shard's own
    unsigned chunk_bits_;              // records of a chunk of the reserve, as a power of two
    uint32_t chunk_entries_;           // chunks a shard may hold
    uint32_t reserve_count_;           // chunks in the reserve
    SideText* text_base_ = nullptr;    // the same as side_base_, for the kept texts
    // The chunks no shard holds; taken after a shard's mutex.
    std::mutex reserve_mutex_;
    uint32_t* reserve_free_ = nullptr;
    uint32_t reserve_free_count_ = 0;
    // The arrays of all shards (calloc: zero pages until first written).
    void* blocks_[7] = {};
    // Records that make a shard warm (0: the table is too small for huge pages), and the
    // shards that are.
    size_t warm_records_ = 0;
    size_t bucket_bytes_ = 0;  // every shard's buckets
    size_t bloom_bytes_ = 0;   // every shard's filters of dropped keys
    std::atomic<uint32_t> warm_shards_{0};
    std::atomic<bool> huge_pages_advised_{false};
};

}  // namespace utils::detail
