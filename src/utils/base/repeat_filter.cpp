#include "utils/base/repeat_filter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>

#include "utils/assert.hpp"
#include "utils/platform/platform.hpp"

namespace utils::detail {

namespace {

constexpr uint64_t one_second = 1000000;
constexpr uint64_t one_minute = 60 * one_second;
constexpr uint64_t one_hour = 3600 * one_second;
constexpr uint64_t two_hours = 2 * one_hour;
constexpr int32_t flood_count = 100;
constexpr unsigned slots_per_bucket = 4;
// Side records a full side table looks at, for one whose key is gone, before it takes a chunk
// of the reserve or drops one.
constexpr unsigned side_victim_scan = 8;
// The largest chunk of the reserve, as a power of two: its use fits a 32-bit mask.
constexpr unsigned max_chunk_bits = 5;
// Each shard remembers the keys it dropped in this many Bloom filters, filled one after the
// other and emptied for reuse once every key in them would have been purged. A key's bits in a
// filter lie in one 64-byte block, the block of its home bucket.
constexpr unsigned dropped_filters = 4;
constexpr unsigned block_bits = 512;
constexpr unsigned bloom_probes = 4;
// Keys a filter takes before the next one is started (a few percent of false hits); past four
// times that, it is taken to hold every key.
constexpr unsigned bits_per_dropped_key = 12;

// A slot's meta word: the mode in its low two bits, then the count (normal) or the index of
// the side record (side).
enum Mode : uint16_t { mode_empty = 0, mode_normal = 1, mode_side = 2, mode_open = 3 };
constexpr unsigned meta_value_bits = 14;

uint16_t meta_of(Mode mode, uint32_t value) { return static_cast<uint16_t>(mode | (value << 2)); }
Mode mode_of(uint16_t meta) { return static_cast<Mode>(meta & 3u); }
uint32_t value_of(uint16_t meta) { return meta >> 2; }

// The finaliser of splitmix64: spreads a key over shards and buckets, and (applied again) over
// the bits of the Bloom filters.
uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// Counts stop at the largest value instead of overflowing during a long flood.
int32_t bump(int32_t count) {
    return count == std::numeric_limits<int32_t>::max() ? count : count + 1;
}

uint64_t minus_two_hours(uint64_t t) { return t > two_hours ? t - two_hours : 0; }

// The whole state of one key, as the algorithm sees it.
struct Record {
    uint64_t window_start = 0;
    uint64_t suppress_since = 0;
    uint64_t last_shown = 0;
    int32_t count = 0;
    int32_t suppress_count = 0;
    int32_t pending = 0;
};

int decide(Record& r, uint64_t now) {
    if (r.suppress_since == 0) {
        r.count = bump(r.count);
        if (r.count > flood_count) {
            // This message is the first one dropped.
            r.suppress_since = now;
            r.suppress_count = 0;
            r.pending = 1;
            r.last_shown = now;
            return -2;
        }
        if (r.window_start + one_hour < now) {
            r.window_start = now;
            r.count = 1;
        }
        return -1;
    }
    r.suppress_count = bump(r.suppress_count);
    const int32_t k = r.suppress_count;
    if (r.suppress_since + one_hour < now) {
        r.suppress_count = 0;
        if (k <= flood_count) {
            // A quiet hour ends suppression; the pending count is overwritten when it next begins.
            r.suppress_since = 0;
            r.last_shown = 0;
            r.window_start = now;
            r.count = 1;
            return -1;
        }
        r.suppress_since = now;
    }
    if (r.last_shown + one_minute < now) {
        const int32_t shown = r.pending;
        r.last_shown = now;
        r.pending = 0;
        return shown;
    }
    r.pending = bump(r.pending);
    return -2;
}

// A block of zero bytes, aligned to 64 bytes, that the system fills in as it is first touched.
void* zeroed_block(size_t bytes, void*& raw) {
    raw = std::calloc(bytes + 64, 1);
    if (raw == nullptr) throw std::bad_alloc();
    const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t{63};
    return reinterpret_cast<void*>(at);
}

}  // namespace

// One cache line: four keys, their times (window start, or for an open record the latest time
// the algorithm's record could hold), their meta words, and how many records whose home bucket
// is this one or one before it sit past it (a lookup stops at a bucket where that is 0).
struct RepeatFilter::Bucket {
    uint32_t key[slots_per_bucket];
    uint64_t time[slots_per_bucket];
    uint16_t meta[slots_per_bucket];
    uint8_t overflow;
    uint8_t unused[7];
};

// The start of the text that began a key's suppression, and what the last report of the
// suppressed tail saw of it (the pending count at a time it was last shown).
struct RepeatFilter::SideText {
    uint64_t reported_shown;
    int32_t reported;
    uint8_t length;
    uint8_t level;
    char text[repeat_text_limit];
};

namespace {

// The first `repeat_text_limit` bytes of the message, cut before a partial UTF-8 character.
template <typename Text>
void keep_text(Text& kept, const RepeatText& message) {
    size_t length = std::min(message.length, repeat_text_limit);
    if (length < message.length) {
        for (unsigned back = 0; back < 3 && length > 0 &&
                                (static_cast<unsigned char>(message.text[length]) & 0xc0u) == 0x80u;
             ++back)
            --length;
    }
    if (length > 0) std::memcpy(kept.text, message.text, length);
    kept.length = static_cast<uint8_t>(length);
    kept.level = message.level;
    kept.reported_shown = 0;
    kept.reported = 0;
}

}  // namespace

// A chunk of the reserve held by a shard: its number + 1 (0: none) and the mask of its records
// in use.
struct RepeatFilter::Chunk {
    uint32_t id;
    uint32_t used;
};

// The rest of a record in suppression (or written after the clock went back, when it needs the
// purge time it was written under to tell whether a purge has run since).
struct RepeatFilter::SideRecord {
    uint64_t suppress_since;
    uint64_t last_shown;
    uint64_t purge_seen;
    uint32_t key;
    int32_t count;
    int32_t suppress_count;
    int32_t pending;
};

// One Bloom filter of dropped keys: how many went in, and the latest time any of their records
// held (no less than two hours before the purge time at the drop).
struct RepeatFilter::Dropped {
    uint64_t latest = 0;
    uint32_t keys = 0;
};

// The first cache line holds what every check uses.
struct alignas(64) RepeatFilter::Shard {
    std::mutex mutex;
    Bucket* buckets = nullptr;
    uint64_t records = 0;
    uint32_t side_used = 0;
    uint32_t free_count = 0;
    alignas(64) SideRecord* side = nullptr;
    bool warm = false;  // its records once reached warm_records_
    uint16_t* free_list = nullptr;
    uint64_t* bloom = nullptr;
    Chunk* chunks = nullptr;
    uint32_t side_cursor = 0;
    uint32_t current = 0;
    uint32_t chunks_held = 0;
    uint32_t chunk_free = 0;  // records free in the chunks held
    Dropped dropped[dropped_filters];
    uint64_t evictions = 0;
    uint64_t side_evictions = 0;
    uint64_t opened = 0;
};

struct RepeatFilter::Slot {
    uint32_t bucket = 0;
    unsigned j = 0;
    bool valid = false;
};

RepeatFilter::RepeatFilter(const RepeatFilterShape& shape, uint64_t seed)
    : shape_(shape), bucket_mask_((1u << shape.bucket_bits) - 1), seed_(seed) {
    static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");
    UTILS_ASSERT(shape_.side_bits <= meta_value_bits && shape_.window >= 1 && shape_.window <= 63 &&
                 shape_.dropped_bits <= 20 && shape_.shard_bits + shape_.bucket_bits <= 32);
    shape_.window = std::min(shape_.window, 1u << shape_.bucket_bits);
    own_side_ = 1u << shape_.side_bits;
    chunk_bits_ = std::min(max_chunk_bits, shape_.side_bits >= 2 ? shape_.side_bits - 2 : 0u);
    // As many chunks as own records, while a chunk's indices fit a slot's meta word.
    const uint32_t index_room = (1u << meta_value_bits) - own_side_;
    chunk_entries_ = std::min(own_side_, index_room >> chunk_bits_);
    reserve_count_ =
        static_cast<uint32_t>(((size_t{own_side_} << shape_.shard_bits) / 2) >> chunk_bits_);
    shards_ = std::make_unique<Shard[]>(size_t{1} << shape_.shard_bits);
    overloaded_ = std::make_unique<bool[]>(size_t{1} << shape_.shard_bits);
    allocate();
    // Eight records for each page of a shard's buckets leave few of its pages untouched.
    const size_t shard_pages = std::max<size_t>(1, (sizeof(Bucket) << shape_.bucket_bits) / 4096);
    warm_records_ = bucket_bytes_ >= huge_table_bytes ? 8 * shard_pages : 0;
}

RepeatFilter::~RepeatFilter() { release(); }

void RepeatFilter::allocate() {
    const size_t shards = size_t{1} << shape_.shard_bits;
    const size_t buckets = size_t{1} << shape_.bucket_bits;
    const size_t side = own_side_;
    const size_t all_side = shards * side + (size_t{reserve_count_} << chunk_bits_);
    const size_t bloom_words = (size_t{dropped_filters} << shape_.dropped_bits) * 8;
    bucket_bytes_ = shards * buckets * sizeof(Bucket);
    bloom_bytes_ = shards * bloom_words * sizeof(uint64_t);
    auto* bucket_array = static_cast<Bucket*>(zeroed_block(bucket_bytes_, blocks_[0]));
    bucket_base_ = bucket_array;
    side_base_ = static_cast<SideRecord*>(zeroed_block(all_side * sizeof(SideRecord), blocks_[1]));
    auto* free_array =
        static_cast<uint16_t*>(zeroed_block(shards * side * sizeof(uint16_t), blocks_[2]));
    auto* bloom_array = static_cast<uint64_t*>(zeroed_block(bloom_bytes_, blocks_[3]));
    text_base_ = static_cast<SideText*>(zeroed_block(all_side * sizeof(SideText), blocks_[4]));
    auto* chunk_array =
        static_cast<Chunk*>(zeroed_block(shards * chunk_entries_ * sizeof(Chunk), blocks_[5]));
    reserve_free_ = static_cast<uint32_t*>(
        zeroed_block(size_t{reserve_count_} * sizeof(uint32_t) + 1, blocks_[6]));
    // Taken from the top: the chunks of low numbers first.
    for (uint32_t c = 0; c < reserve_count_; ++c) reserve_free_[c] = reserve_count_ - c;
    reserve_free_count_ = reserve_count_;
    for (size_t i = 0; i < shards; ++i) {
        Shard& s = shards_[i];
        s.buckets = bucket_array + i * buckets;
        s.side = side_base_ + i * side;
        s.free_list = free_array + i * side;
        s.bloom = bloom_array + i * bloom_words;
        s.chunks = chunk_array + i * chunk_entries_;
        s.chunks_held = s.chunk_free = 0;
        s.side_used = s.free_count = s.side_cursor = s.current = 0;
        for (Dropped& d : s.dropped) d = Dropped();
        overloaded_[i] = false;
        s.records = s.evictions = s.side_evictions = s.opened = 0;
        s.warm = false;
    }
    warm_shards_.store(0, std::memory_order_relaxed);
    huge_pages_advised_.store(false, std::memory_order_relaxed);
}

void RepeatFilter::release() {
    for (void*& block : blocks_) {
        std::free(block);
        block = nullptr;
    }
}

void RepeatFilter::clear() {
    // No other thread checks meanwhile (the caller's promise): the arrays are simply replaced.
    release();
    allocate();
    purge_time_.store(0);
}

RepeatFilterStats RepeatFilter::stats() const {
    RepeatFilterStats total;
    const size_t shards = size_t{1} << shape_.shard_bits;
    for (size_t i = 0; i < shards; ++i) {
        Shard& s = shards_[i];
        std::lock_guard<std::mutex> hold(s.mutex);
        total.records += s.records;
        total.evictions += s.evictions;
        total.side_evictions += s.side_evictions;
        total.opened += s.opened;
        total.reserve_chunks += s.chunks_held;
    }
    return total;
}

size_t RepeatFilter::capacity() const {
    return (size_t{slots_per_bucket} << shape_.bucket_bits) << shape_.shard_bits;
}

uint64_t RepeatFilter::random_seed() {
    uint64_t seed = 0;
    try {
        std::random_device device;
        seed = (uint64_t{device()} << 32) ^ device();
    } catch (...) {
        // No random source: the time and an address (randomised by most systems) still differ
        // from process to process.
    }
    const int here = 0;
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= mix(reinterpret_cast<uintptr_t>(&here));
    return mix(seed);
}

size_t RepeatFilter::shard_index(uint32_t key) const {
    return static_cast<size_t>(hash_of(key) & ((uint64_t{1} << shape_.shard_bits) - 1));
}

inline uint64_t RepeatFilter::hash_of(uint32_t key) const { return mix(key ^ seed_); }

RepeatFilter::Shard& RepeatFilter::shard_of(uint64_t hash) const {
    return shards_[hash & ((uint64_t{1} << shape_.shard_bits) - 1)];
}

uint32_t RepeatFilter::home_of(uint64_t hash) const {
    return static_cast<uint32_t>(hash >> shape_.shard_bits) & bucket_mask_;
}

// The purge step of the algorithm on the one process-wide purge time; returns the purge time
// this call works with. It runs under the caller's shard mutex, so that every call sees the
// purge time as the algorithm would after its own purge step.
uint64_t RepeatFilter::advance_purge(uint64_t now) {
    uint64_t purge = purge_time_.load(std::memory_order_acquire);
    while (purge + one_minute < now) {
        if (purge_time_.compare_exchange_weak(purge, now, std::memory_order_acq_rel)) return now;
    }
    return purge;
}

// A suppression record of a shard: one of its own, or one of a chunk of the reserve it holds.
inline RepeatFilter::SideRecord& RepeatFilter::side_at(const Shard& s, uint32_t index) const {
    if (index < own_side_) return s.side[index];
    const uint32_t in_chunks = index - own_side_;
    const Chunk& c = s.chunks[in_chunks >> chunk_bits_];
    return side_base_[(size_t{own_side_} << shape_.shard_bits) + (size_t{c.id - 1} << chunk_bits_) +
                      (in_chunks & ((1u << chunk_bits_) - 1))];
}

RepeatFilter::SideText& RepeatFilter::text_of(const SideRecord& e) const {
    return text_base_[static_cast<size_t>(&e - side_base_)];
}

// Whether a suppression record of the shard is given to a key (own records are only when the
// shard's own are all in use).
bool RepeatFilter::side_in_use(const Shard& s, uint32_t index) const {
    if (index < own_side_) return true;
    const uint32_t in_chunks = index - own_side_;
    const Chunk& c = s.chunks[in_chunks >> chunk_bits_];
    return c.id != 0 && ((c.used >> (in_chunks & ((1u << chunk_bits_) - 1))) & 1u) != 0;
}

// Whether the purge would have removed the record in slot `j` of `b` by now. The purge time only
// grows, so only its latest value matters. A record whose time plus two hours was already before
// the purge time it was written under (the clock went back) stays until a later purge runs.
inline bool RepeatFilter::is_gone(const Shard& s, const Bucket& b, unsigned j,
                                  uint64_t purge) const {
    const uint16_t meta = b.meta[j];
    if (mode_of(meta) != mode_side) return meta != 0 && b.time[j] + two_hours < purge;
    const SideRecord& e = side_at(s, value_of(meta));
    return e.purge_seen != purge && std::max(b.time[j], e.suppress_since) + two_hours < purge;
}

// The slot of the record of `key`, found in its window or made there. A record of the key that
// is gone is emptied in place (a fresh record). A new record goes to the first slot that is
// empty or gone, else in the place of the record dropped; it is open when the key may have been
// dropped within two hours of purge time.
RepeatFilter::Slot RepeatFilter::find_or_place(Shard& s, uint32_t key, uint64_t hash,
                                               uint64_t purge) {
    const uint32_t home = home_of(hash);
    // While the shard drops records (a filter of dropped keys is live), a new record takes a
    // slot of its home bucket only: the keys do not fit anyway, and as older records leave,
    // lookups stop at the home bucket again.
    const unsigned reach = overloaded_of(s) ? 1 : shape_.window;
    // The record of the key, made fresh in place when it is gone.
    auto found = [&](Bucket& b, uint32_t at, unsigned j) {
        const uint16_t meta = b.meta[j];
        if (is_gone(s, b, j, purge)) {
            if (mode_of(meta) == mode_side) side_free(s, value_of(meta));
            b.meta[j] = meta_of(mode_normal, 0);
            b.time[j] = 0;
        }
        return Slot{at, j, true};
    };
    // The usual case, decided by the home bucket alone: the key is there, or the key is nowhere
    // (no record placed from this bucket sits further on) and the bucket has room; the slot is
    // the one the search below would choose.
    Slot free_slot;
    {
        Bucket& b = s.buckets[home];
        for (unsigned j = 0; j < slots_per_bucket; ++j) {
            const uint16_t meta = b.meta[j];
            if (meta != 0 && b.key[j] == key) return found(b, home, j);
            if (!free_slot.valid && (meta == 0 || is_gone(s, b, j, purge)))
                free_slot = Slot{home, j, true};
        }
        if (b.overflow != 0) free_slot = Slot();
    }
    Slot victim;
    unsigned victim_class = 0;
    uint32_t victim_count = 0;
    uint64_t victim_time = 0;
    const bool decided = free_slot.valid;
    bool searching = true;
    for (unsigned d = 0; !decided && d < shape_.window; ++d) {
        const uint32_t at = (home + d) & bucket_mask_;
        Bucket& b = s.buckets[at];
        const bool placeable = d < reach;
        for (unsigned j = 0; j < slots_per_bucket; ++j) {
            const uint16_t meta = b.meta[j];
            if (meta == 0) {
                if (placeable && !free_slot.valid) free_slot = Slot{at, j, true};
                continue;
            }
            if (searching && b.key[j] == key) return found(b, at, j);
            if (!placeable || free_slot.valid) continue;
            if (is_gone(s, b, j, purge)) {
                free_slot = Slot{at, j, true};
                continue;
            }
            // The record to drop if there is no room: open ones first (they filter nothing),
            // then the lowest count, the oldest first; suppressed keys last.
            const Mode mode = mode_of(meta);
            const unsigned cls = mode == mode_open ? 0 : mode == mode_normal ? 1 : 2;
            const uint32_t count = mode == mode_normal ? value_of(meta) : 0;
            if (!victim.valid || cls < victim_class ||
                (cls == victim_class &&
                 (count < victim_count || (count == victim_count && b.time[j] < victim_time)))) {
                victim = Slot{at, j, true};
                victim_class = cls;
                victim_count = count;
                victim_time = b.time[j];
            }
        }
        if (b.overflow == 0) searching = false;
        if (!searching && (free_slot.valid || d + 1 >= reach)) break;
    }

    Slot slot = free_slot;
    if (!slot.valid) {
        evict(s, victim, purge);
        slot = victim;
    } else if (s.buckets[slot.bucket].meta[slot.j] != 0) {
        remove(s, slot);
    }
    for (uint32_t at = home; at != slot.bucket; at = (at + 1) & bucket_mask_)
        ++s.buckets[at].overflow;
    Bucket& b = s.buckets[slot.bucket];
    b.key[slot.j] = key;
    ++s.records;
    uint64_t latest = 0;
    // Without a live filter of dropped keys (the flag is set by every drop, this call's too)
    // nothing was dropped; the filters' lines are then left alone.
    if (overloaded_of(s) && was_dropped(s, hash, purge, latest)) {
        b.meta[slot.j] = meta_of(mode_open, 0);
        b.time[slot.j] = std::max(latest, minus_two_hours(purge));
        ++s.opened;
    } else {
        b.meta[slot.j] = meta_of(mode_normal, 0);
        b.time[slot.j] = 0;
    }
    return slot;
}

// Empties a slot, with its side record and the overflow counts of the buckets before it.
void RepeatFilter::remove(Shard& s, const Slot& slot) {
    Bucket& b = s.buckets[slot.bucket];
    const unsigned j = slot.j;
    if (mode_of(b.meta[j]) == mode_side) side_free(s, value_of(b.meta[j]));
    for (uint32_t at = home_of(hash_of(b.key[j])); at != slot.bucket; at = (at + 1) & bucket_mask_)
        --s.buckets[at].overflow;
    b.meta[j] = 0;
    b.key[j] = 0;
    b.time[j] = 0;
    --s.records;
}

// Drops a live record for want of room, remembering its key with the latest time the
// algorithm's record of it can hold (no less than two hours before the purge time, so that once
// that time has passed by two hours a purge has run since).
void RepeatFilter::evict(Shard& s, const Slot& slot, uint64_t purge) {
    const Bucket& b = s.buckets[slot.bucket];
    const unsigned j = slot.j;
    uint64_t latest = std::max(b.time[j], minus_two_hours(purge));
    if (mode_of(b.meta[j]) == mode_side)
        latest = std::max(latest, side_at(s, value_of(b.meta[j])).suppress_since);
    remember_dropped(s, hash_of(b.key[j]), latest, purge);
    ++s.evictions;
    remove(s, slot);
}

// The block of filter `f` of a shard that holds the bits of the keys of one home bucket: eight
// 64-bit words, one cache line.
uint64_t* RepeatFilter::bloom_block(const Shard& s, unsigned f, uint64_t hash) const {
    const size_t blocks = size_t{1} << shape_.dropped_bits;
    return s.bloom + (f * blocks + (home_of(hash) & (blocks - 1))) * 8;
}

uint32_t RepeatFilter::dropped_limit() const {
    return static_cast<uint32_t>((size_t{block_bits} << shape_.dropped_bits) /
                                 bits_per_dropped_key);
}

void RepeatFilter::remember_dropped(Shard& s, uint64_t hash, uint64_t latest, uint64_t purge) {
    if (s.dropped[s.current].keys >= dropped_limit()) {
        // The next filter, once every key in it would have been purged; else this one fills on.
        const uint32_t next = (s.current + 1) % dropped_filters;
        Dropped& d = s.dropped[next];
        if (d.keys == 0 || d.latest + two_hours < purge) {
            if (d.keys != 0) {
                const size_t words = (size_t{1} << shape_.dropped_bits) * 8;
                std::fill_n(s.bloom + next * words, words, uint64_t{0});
            }
            d = Dropped();
            s.current = next;
        }
    }
    Dropped& d = s.dropped[s.current];
    const uint64_t bits = mix(hash);
    uint64_t* block = bloom_block(s, s.current, hash);
    for (unsigned i = 0; i < bloom_probes; ++i) {
        const unsigned bit = (bits >> (9 * i)) & (block_bits - 1);
        block[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    if (d.keys < std::numeric_limits<uint32_t>::max()) ++d.keys;
    d.latest = std::max(d.latest, latest);
    overloaded_of(s) = true;
}

// Whether a filter of dropped keys is live: some key of the shard may have been dropped within
// the last two hours of purge time.
bool RepeatFilter::dropping(const Shard& s, uint64_t purge) {
    for (const Dropped& d : s.dropped) {
        if (d.keys != 0 && d.latest + two_hours >= purge) return true;
    }
    return false;
}

// Whether a filter of dropped keys that is still live may hold the key; `latest` is then the
// latest time of all such filters.
bool RepeatFilter::was_dropped(const Shard& s, uint64_t hash, uint64_t purge,
                               uint64_t& latest) const {
    bool held = false;
    const uint64_t bits = mix(hash);
    for (unsigned f = 0; f < dropped_filters; ++f) {
        const Dropped& d = s.dropped[f];
        if (d.keys == 0 || d.latest + two_hours < purge) continue;
        bool maybe = d.keys / 4 >= dropped_limit();
        if (!maybe) {
            const uint64_t* block = bloom_block(s, f, hash);
            maybe = true;
            for (unsigned i = 0; i < bloom_probes && maybe; ++i) {
                const unsigned bit = (bits >> (9 * i)) & (block_bits - 1);
                maybe = ((block[bit / 64] >> (bit % 64)) & 1u) != 0;
            }
        }
        if (maybe) {
            held = true;
            latest = std::max(latest, d.latest);
        }
    }
    return held;
}

// Asks the memory for the blocks of the live filters of dropped keys that hold `hash`.
void RepeatFilter::prefetch_dropped(const Shard& s, uint64_t hash) const {
    for (unsigned f = 0; f < dropped_filters; ++f) {
        if (s.dropped[f].keys != 0) __builtin_prefetch(bloom_block(s, f, hash));
    }
}

// Finds the slot of `key`, gone or not.
bool RepeatFilter::locate(Shard& s, uint32_t key, Slot& slot) {
    const uint32_t home = home_of(hash_of(key));
    for (unsigned d = 0; d < shape_.window; ++d) {
        const uint32_t at = (home + d) & bucket_mask_;
        const Bucket& b = s.buckets[at];
        for (unsigned j = 0; j < slots_per_bucket; ++j) {
            if (b.meta[j] != 0 && b.key[j] == key) {
                slot = Slot{at, j, true};
                return true;
            }
        }
        if (b.overflow == 0) break;
    }
    return false;
}

// A side record for the caller: a free one of the shard's own or of a chunk it holds. Else the
// shard looks at a few records in use from its cursor for one whose key is gone; failing that it
// takes a chunk of the reserve, and with none left the record least recently active among those
// looked at, whose key's record becomes open.
uint32_t RepeatFilter::side_alloc(Shard& s, uint64_t purge) {
    for (;;) {
        if (s.free_count > 0) return s.free_list[--s.free_count];
        if (s.side_used < own_side_) return s.side_used++;
        uint32_t index = 0;
        if (chunk_alloc(s, index)) return index;
        // Every own record is in use here; a chunk's records are when their bit is set.
        const uint32_t span = own_side_ + (chunk_entries_ << chunk_bits_);
        Slot victim;
        uint32_t victim_index = 0;
        uint64_t oldest = 0;
        bool reclaimed = false;
        unsigned looked = 0;
        for (uint32_t steps = 0; looked < side_victim_scan && steps < span; ++steps) {
            const uint32_t at = s.side_cursor;
            s.side_cursor = at + 1 < span ? at + 1 : 0;
            if (at >= own_side_ && s.chunks[(at - own_side_) >> chunk_bits_].id == 0) {
                // A chunk not held: on to the next one.
                const uint32_t next = ((((at - own_side_) >> chunk_bits_) + 1) << chunk_bits_);
                s.side_cursor = own_side_ + next < span ? own_side_ + next : 0;
                continue;
            }
            if (!side_in_use(s, at)) continue;
            ++looked;
            const SideRecord& e = side_at(s, at);
            Slot slot;
            const bool located = locate(s, e.key, slot);
            UTILS_ASSERT(located);
            const Bucket& b = s.buckets[slot.bucket];
            if (is_gone(s, b, slot.j, purge)) {
                remove(s, slot);
                reclaimed = true;
                break;
            }
            const uint64_t active = std::max({b.time[slot.j], e.suppress_since, e.last_shown});
            if (!victim.valid || active < oldest) {
                victim = slot;
                victim_index = at;
                oldest = active;
            }
        }
        if (reclaimed) continue;
        if (reserve_take(s, index)) return index;
        Bucket& b = s.buckets[victim.bucket];
        b.time[victim.j] = std::max(
            {b.time[victim.j], side_at(s, victim_index).suppress_since, minus_two_hours(purge)});
        b.meta[victim.j] = meta_of(mode_open, 0);
        ++s.side_evictions;
        return victim_index;
    }
}

// A free record of a chunk the shard holds.
bool RepeatFilter::chunk_alloc(Shard& s, uint32_t& index) {
    if (s.chunk_free == 0) return false;
    const uint32_t full = ~uint32_t{0} >> (32 - (1u << chunk_bits_));
    for (uint32_t e = 0; e < chunk_entries_; ++e) {
        Chunk& c = s.chunks[e];
        if (c.id == 0 || c.used == full) continue;
        const auto bit = static_cast<uint32_t>(__builtin_ctz(~c.used & full));
        c.used |= 1u << bit;
        --s.chunk_free;
        index = own_side_ + (e << chunk_bits_) + bit;
        return true;
    }
    UTILS_ASSERT(false);
    return false;
}

// A chunk of the reserve for the shard, and its first record.
bool RepeatFilter::reserve_take(Shard& s, uint32_t& index) {
    if (s.chunks_held >= chunk_entries_) return false;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> hold(reserve_mutex_);
        if (reserve_free_count_ == 0) return false;
        id = reserve_free_[--reserve_free_count_];
    }
    uint32_t e = 0;
    while (s.chunks[e].id != 0) ++e;
    s.chunks[e] = Chunk{id, 1u};
    ++s.chunks_held;
    s.chunk_free += (1u << chunk_bits_) - 1;
    index = own_side_ + (e << chunk_bits_);
    return true;
}

// Frees a side record; a chunk whose last record this was goes back to the reserve.
void RepeatFilter::side_free(Shard& s, uint32_t index) {
    if (index < own_side_) {
        s.free_list[s.free_count++] = static_cast<uint16_t>(index);
        return;
    }
    const uint32_t in_chunks = index - own_side_;
    Chunk& c = s.chunks[in_chunks >> chunk_bits_];
    c.used &= ~(1u << (in_chunks & ((1u << chunk_bits_) - 1)));
    ++s.chunk_free;
    if (c.used != 0) return;
    {
        std::lock_guard<std::mutex> hold(reserve_mutex_);
        reserve_free_[reserve_free_count_++] = c.id;
    }
    c.id = 0;
    --s.chunks_held;
    s.chunk_free -= 1u << chunk_bits_;
}

// Runs the algorithm on the record in `slot` and stores what it left; keeps the start of the
// message's text when its key starts being suppressed.
int RepeatFilter::step(Shard& s, const Slot& slot, uint64_t now, uint64_t purge,
                       const RepeatText& message) {
    Bucket& b = s.buckets[slot.bucket];
    const unsigned j = slot.j;
    const Mode mode = mode_of(b.meta[j]);
    if (mode == mode_open) {
        b.time[j] = std::max({b.time[j], now, minus_two_hours(purge)});
        return -1;
    }
    Record r;
    r.window_start = b.time[j];
    SideRecord* side = nullptr;
    if (mode == mode_side) {
        side = &side_at(s, value_of(b.meta[j]));
        r.suppress_since = side->suppress_since;
        r.last_shown = side->last_shown;
        r.count = side->count;
        r.suppress_count = side->suppress_count;
        r.pending = side->pending;
    } else {
        r.count = static_cast<int32_t>(value_of(b.meta[j]));
    }
    const bool was_suppressed = r.suppress_since != 0;
    const int verdict = decide(r, now);

    b.time[j] = r.window_start;
    const bool needs_side = r.suppress_since != 0 || r.count > flood_count ||
                            std::max(r.window_start, r.suppress_since) + two_hours < purge;
    if (!needs_side) {
        if (mode == mode_side) side_free(s, value_of(b.meta[j]));
        b.meta[j] = meta_of(mode_normal, static_cast<uint32_t>(r.count));
        return verdict;
    }
    if (side == nullptr) {
        const uint32_t index = side_alloc(s, purge);
        b.meta[j] = meta_of(mode_side, index);
        side = &side_at(s, index);
    }
    side->key = b.key[j];
    side->suppress_since = r.suppress_since;
    side->last_shown = r.last_shown;
    side->purge_seen = purge;
    side->count = r.count;
    side->suppress_count = r.suppress_count;
    side->pending = r.pending;
    if (!was_suppressed && r.suppress_since != 0) keep_text(text_of(*side), message);
    return verdict;
}

bool& RepeatFilter::overloaded_of(const Shard& s) const {
    return overloaded_[static_cast<size_t>(&s - shards_.get())];
}

void RepeatFilter::prefetch(uint32_t key) const {
    // From the base addresses alone: the shard's own line may be far from the cache too.
    const uint64_t hash = hash_of(key);
    const size_t shard = hash & ((uint64_t{1} << shape_.shard_bits) - 1);
    __builtin_prefetch(&shards_[shard], 1);
    __builtin_prefetch(bucket_base_ + (shard << shape_.bucket_bits) + home_of(hash), 1);
}

int RepeatFilter::check(uint32_t key, uint64_t now, const RepeatText& message) {
    const uint64_t hash = hash_of(key);
    Shard& s = shard_of(hash);
    const uint32_t home = home_of(hash);
    __builtin_prefetch(&s.buckets[home], 1);
    int verdict = 0;
    bool warmed = false;
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        // Written before it is read: a page of the table that was never used is then faulted
        // in once, as a new page, and not first as the shared zero page that a write must
        // replace.
        *static_cast<volatile uint8_t*>(&s.buckets[home].unused[0]) = 0;
        const uint64_t purge = advance_purge(now);
        bool overloaded = overloaded_of(s);
        if (overloaded && !dropping(s, purge)) {
            overloaded = false;
            overloaded_of(s) = false;
        }
        if (overloaded) {
            prefetch_dropped(s, hash);
        } else if (s.records > (size_t{slots_per_bucket} << shape_.bucket_bits) / 2) {
            // A crowded shard: the key's window is likely to be read further than its home
            // bucket.
            __builtin_prefetch(&s.buckets[(home + 1) & bucket_mask_]);
        }
        const Slot slot = find_or_place(s, key, hash, purge);
        verdict = step(s, slot, now, purge, message);
        if (!s.warm && warm_records_ != 0 && s.records >= warm_records_) {
            s.warm = true;
            warmed = true;
        }
    }
    if (warmed) note_warm_shard();
    return verdict;
}

void RepeatFilter::note_warm_shard() {
    // Once nearly every shard has touched nearly every page of its buckets, huge pages cost no
    // memory: the table and the filters of dropped keys take them (the system collapses the
    // pages in the background), and a lookup then seldom misses the TLB.
    const uint32_t shards = 1u << shape_.shard_bits;
    if (warm_shards_.fetch_add(1, std::memory_order_relaxed) + 1 != shards - shards / 8) return;
    platform::advise_huge_pages(bucket_base_, bucket_bytes_);
    platform::advise_huge_pages(shards_[0].bloom, bloom_bytes_);
    huge_pages_advised_.store(true, std::memory_order_release);
}

void RepeatFilter::take_suppressed(std::vector<RepeatSuppressed>& out) {
    const size_t shards = size_t{1} << shape_.shard_bits;
    for (size_t i = 0; i < shards; ++i) {
        Shard& s = shards_[i];
        std::lock_guard<std::mutex> hold(s.mutex);
        const uint64_t purge = purge_time_.load(std::memory_order_acquire);
        auto look = [&](uint32_t index) {
            SideRecord& e = side_at(s, index);
            if (e.suppress_since == 0 || e.pending <= 0) return;
            Slot slot;
            if (!locate(s, e.key, slot)) return;
            const Bucket& b = s.buckets[slot.bucket];
            const uint16_t meta = b.meta[slot.j];
            if (mode_of(meta) != mode_side || value_of(meta) != index) return;
            if (is_gone(s, b, slot.j, purge)) return;
            SideText& kept = text_of(e);
            // What an earlier report took of this run of drops, since the same last shown one.
            const int32_t before = kept.reported_shown == e.last_shown ? kept.reported : 0;
            if (e.pending <= before) return;
            RepeatSuppressed tail;
            tail.key = e.key;
            tail.count = e.pending - before;
            tail.level = kept.level;
            tail.since = e.suppress_since;
            tail.text.assign(kept.text, kept.length);
            out.push_back(std::move(tail));
            kept.reported_shown = e.last_shown;
            kept.reported = e.pending;
        };
        for (uint32_t index = 0; index < s.side_used; ++index) look(index);
        for (uint32_t c = 0; c < chunk_entries_; ++c) {
            if (s.chunks[c].id == 0) continue;
            for (uint32_t k = 0; k < (1u << chunk_bits_); ++k) {
                const uint32_t index = own_side_ + (c << chunk_bits_) + k;
                if (side_in_use(s, index)) look(index);
            }
        }
    }
}

}  // namespace utils::detail
