#include "utils/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <vector>

#include "utils/assert.hpp"
#include "utils/logger.hpp"
#include "utils/numbers.hpp"
#include "utils/platform/platform.hpp"
#include "utils/time.hpp"

namespace utils {

namespace {

// Every entry's line buffer, on the calling thread's stack.
constexpr size_t line_size = 65536;

constexpr uint64_t one_second = 1000000;
constexpr uint64_t one_minute = 60 * one_second;
constexpr uint64_t one_hour = 3600 * one_second;
constexpr uint64_t two_hours = 2 * one_hour;
constexpr int32_t flood_count = 100;

std::atomic<Logger*> g_logger{nullptr};
std::atomic<detail::LogClock> g_clock{&time_now};

uint64_t clock_now() { return g_clock.load(std::memory_order_relaxed)(); }

struct RepeatRecord {
    uint64_t window_start = 0;
    uint64_t suppress_since = 0;
    uint64_t last_shown = 0;
    int32_t count = 0;
    int32_t suppress_count = 0;
    int32_t pending = 0;
};

// The repeat records by key. The records lie in one array in the order they were created. An
// open-addressing index (linear probing, power-of-two size, at most half full) maps each key to
// its record: per slot one tag byte (0 for a free slot, else 7 bits of the key's hash) in an
// array of its own, and the record's position in a parallel array. Looking up a new key thus
// reads one byte of a compact array, and adding it allocates only when an array grows. Not
// thread-safe; the repeat filter's mutex guards it.
class RepeatTable {
public:
    RepeatTable() : tags_(min_slots, 0), positions_(min_slots) { publish(); }

    // Asks the processor to fetch the tag where a lookup of `key` starts. Needs no lock: a
    // stale view of the index only wastes the hint, which never faults.
    void prefetch(uint32_t key) const {
        const uintptr_t base = view_base_.load(std::memory_order_relaxed);
        const size_t slots = view_slots_.load(std::memory_order_relaxed);
        __builtin_prefetch(reinterpret_cast<const void*>(base + home(key, slots)));
    }

    // The record of `key`, created with all fields zero when there is none.
    RepeatRecord& at(uint32_t key) {
        const uint8_t tag = tag_of(key);
        const size_t mask = tags_.size() - 1;
        size_t i = home(key, tags_.size());
        for (; tags_[i] != 0; i = (i + 1) & mask) {
            if (tags_[i] == tag && entries_[positions_[i]].key == key)
                return entries_[positions_[i]].record;
        }
        if (2 * (entries_.size() + 1) > tags_.size()) {
            reindex(2 * tags_.size());
            return at(key);
        }
        entries_.push_back(Entry{RepeatRecord{}, key});
        tags_[i] = tag;
        positions_[i] = static_cast<uint32_t>(entries_.size() - 1);
        return entries_.back().record;
    }

    // Removes every record for which `expired(record)` holds.
    template <class Predicate>
    void remove_if(Predicate expired) {
        const auto is_expired = [&](const Entry& entry) { return expired(entry.record); };
        const size_t expiring =
            static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), is_expired));
        if (expiring == 0) return;
        // The new index first: once the records move, the old one no longer fits them.
        Index index(fitting_slots(entries_.size() - expiring));
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), is_expired),
                       entries_.end());
        if (entries_.capacity() > 4 * entries_.size() && entries_.capacity() > min_slots) {
            entries_.shrink_to_fit();
        }
        fill(index);
    }

    void clear() {
        std::vector<Entry>().swap(entries_);
        Index index(min_slots);
        fill(index);
    }

private:
    static constexpr size_t min_slots = 1024;

    struct Entry {
        RepeatRecord record;
        uint32_t key;
    };

    struct Index {
        explicit Index(size_t slots) : tags(slots, 0), positions(slots) {}
        std::vector<uint8_t> tags;
        std::vector<uint32_t> positions;
    };

    // Fibonacci hashing: the slot and the tag depend on every bit of the key, and on different
    // bits of the product.
    static uint64_t mix(uint32_t key) { return static_cast<uint64_t>(key) * 0x9e3779b97f4a7c15u; }
    static size_t home(uint32_t key, size_t slots) {
        return static_cast<size_t>(mix(key) >> 32) & (slots - 1);
    }
    static uint8_t tag_of(uint32_t key) {
        return static_cast<uint8_t>(0x80u | ((mix(key) >> 25) & 0x7fu));
    }

    // The smallest index for `records` records.
    static size_t fitting_slots(size_t records) {
        size_t slots = min_slots;
        while (slots < 2 * records) slots *= 2;
        return slots;
    }

    // Makes the empty `index` (a power of two, at least twice the records) the index of the
    // records. Allocates nothing.
    void fill(Index& index) {
        const size_t mask = index.tags.size() - 1;
        for (size_t j = 0; j < entries_.size(); ++j) {
            size_t i = home(entries_[j].key, index.tags.size());
            while (index.tags[i] != 0) i = (i + 1) & mask;
            index.tags[i] = tag_of(entries_[j].key);
            index.positions[i] = static_cast<uint32_t>(j);
        }
        tags_.swap(index.tags);
        positions_.swap(index.positions);
        publish();
    }

    void reindex(size_t slots) {
        Index index(slots);
        fill(index);
    }

    void publish() {
        view_base_.store(reinterpret_cast<uintptr_t>(tags_.data()), std::memory_order_relaxed);
        view_slots_.store(tags_.size(), std::memory_order_relaxed);
    }

    std::vector<uint8_t> tags_;
    std::vector<uint32_t> positions_;
    std::vector<Entry> entries_;
    // Where the tags are, for prefetch outside the lock.
    std::atomic<uintptr_t> view_base_{0};
    std::atomic<size_t> view_slots_{min_slots};
};

struct RepeatFilter {
    std::mutex mutex;
    RepeatTable records;
    uint64_t purge_time = 0;
};

struct LineAssembler {
    std::mutex mutex;
    std::string pending;
    std::atomic<uint64_t> since{0};
};

// Never destroyed, so that threads that log during exit find them.
RepeatFilter& repeat_filter() {
    static RepeatFilter* filter = new RepeatFilter;
    return *filter;
}

LineAssembler& line_assembler() {
    static LineAssembler* assembler = new LineAssembler;
    return *assembler;
}

// Built at start-up, before any thread logs.
const bool objects_built = (repeat_filter(), line_assembler(), true);

// Takes `mutex`, retrying for a short while before sleeping: the repeat mutex is held for far
// less than a sleep and a wake-up cost.
void lock_spinning(std::mutex& mutex) {
    for (int i = 0; i < 64; ++i) {
        if (mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    mutex.lock();
}

// Counts stop at the largest value instead of overflowing during a long flood.
int32_t bump(int32_t count) { return count == std::numeric_limits<int32_t>::max() ? count : count + 1; }

int attribute_of(ConsoleStyle style) {
    switch (style) {
    case ConsoleStyle::info: return platform::attr_info;
    case ConsoleStyle::critical: return platform::attr_critical;
    case ConsoleStyle::warning: return platform::attr_warning;
    case ConsoleStyle::plain:
    default: return platform::attr_plain;
    }
}

void assemble_line(const char* text) {
    Logger* logger = global_logger();
    if (logger == nullptr || text[0] == '\0') return;
    LineAssembler& a = line_assembler();
    std::string line;
    {
        std::lock_guard<std::mutex> hold(a.mutex);
        if (text[std::strlen(text) - 1] == '\n') {
            line.swap(a.pending);
            line += text;
            a.since = 0;
        } else {
            a.pending += text;
            if (a.since == 0) a.since = clock_now();
        }
    }
    if (!line.empty()) logger->notify_listeners(log_level_info, line);
}

void flush_stale_line(uint64_t now) {
    Logger* logger = global_logger();
    LineAssembler& a = line_assembler();
    if (logger == nullptr || a.since.load(std::memory_order_relaxed) == 0) return;
    std::string line;
    {
        std::lock_guard<std::mutex> hold(a.mutex);
        if (a.pending.empty()) {
            a.since = 0;
        } else if (a.since + one_second < now) {
            if (a.pending.back() != '\n') a.pending += '\n';
            line.swap(a.pending);
            a.since = 0;
        }
    }
    if (!line.empty()) logger->notify_listeners(log_level_info, line);
}

// The last timestamp a thread formatted, with the second it shows and the time zone state it
// was formatted in: what tzset sets (the zone names, the offset, the daylight flag). glibc
// keeps each zone name it has ever set in storage of its own that it never reuses, so equal
// name pointers mean equal names; the names themselves are not read, as another thread's
// conversion may be setting them. A change of zone that keeps all four (two rule sets with the
// same names and offsets) is not seen within the second. Trivially destructible, so that
// logging during thread exit finds it intact.
struct StampCache {
    bool valid;
    int64_t second;
    long zone_offset;
    int zone_daylight;
    const char* zone_names[2];
    size_t length;
    char text[100];
};

thread_local StampCache t_stamp{};

// The timestamp of `t` at the start of `line`; returns its length. A thread formats each
// second once for as long as the time zone stays as it is.
size_t put_timestamp(char* line, uint64_t t) {
    const int64_t second = static_cast<int64_t>(t / one_second);
    StampCache& cache = t_stamp;
    // The zone is read before the conversion: a change in between makes the next call miss.
    const long offset = ::timezone;
    const int daylight = ::daylight;
    const char* const names[2] = {::tzname[0], ::tzname[1]};
    if (cache.valid && cache.second == second && cache.zone_offset == offset &&
        cache.zone_daylight == daylight && cache.zone_names[0] == names[0] &&
        cache.zone_names[1] == names[1]) {
        std::memcpy(line, cache.text, cache.length + 1);
        return cache.length;
    }
    std::tm tm{};
    size_t length = 0;
    if (platform::local_time(second, tm))
        length = std::strftime(line, 100, "%Y%m%d %H:%M:%S ", &tm);
    line[length] = '\0';
    cache.valid = true;
    cache.second = second;
    cache.zone_offset = offset;
    cache.zone_daylight = daylight;
    cache.zone_names[0] = names[0];
    cache.zone_names[1] = names[1];
    cache.length = length;
    std::memcpy(cache.text, line, length + 1);
    return length;
}

void log_stamped(LogLevel level, ConsoleStyle style, bool console, const char* format, va_list args) {
    char line[line_size];
    const uint64_t t = clock_now();
    size_t used = put_timestamp(line, t);
    const size_t stamp_length = used;
    const char* word = level == log_level_warning ? "WARNING: " : level == log_level_critical ? "CRITICAL: " : "";
    const size_t word_length = std::strlen(word);
    std::memcpy(line + used, word, word_length + 1);
    used += word_length;
    const size_t message_start = used;
    std::vsnprintf(line + used, line_size - used, format, args);
    line[line_size - 1] = '\0';

    if (level != log_level_critical) {
        const int verdict = check_repeat(line + message_start, t);
        if (verdict == -2) return;
        if (verdict > 0) {
            const size_t length = std::strlen(line);
            if (length > 0 && line[length - 1] == '\n') line[length - 1] = ' ';
            std::snprintf(line + length, line_size - length, "(%i messages suppressed)\n", verdict);
        }
        // A line that fills the buffer still ends with a line end.
        line[line_size - 2] = '\n';
        line[line_size - 1] = '\0';
    }

    if (console) {
        write_console(style, line, style == ConsoleStyle::info ? std::optional<size_t>(stamp_length) : std::nullopt);
    }
    if (Logger* logger = global_logger()) {
        logger->notify_listeners(level, std::string(line + message_start));
        logger->write(line);
    }
    if (level == log_level_critical) {
        if (Logger* logger = global_logger()) logger->save_crash_log();
    }
}

void log_unstamped(bool console, const char* format, va_list args) {
    char text[line_size];
    std::vsnprintf(text, line_size, format, args);
    text[line_size - 1] = '\0';
    if (console) write_console(ConsoleStyle::plain, text);
    if (Logger* logger = global_logger()) logger->write(text);
    assemble_line(text);
}

}  // namespace

void log_plain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_unstamped(true, format, args);
    va_end(args);
}

void log_plain_quiet(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_unstamped(false, format, args);
    va_end(args);
}

void log_info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_stamped(log_level_info, ConsoleStyle::info, true, format, args);
    va_end(args);
}

void log_info_quiet(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_stamped(log_level_info, ConsoleStyle::info, false, format, args);
    va_end(args);
}

void log_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_stamped(log_level_warning, ConsoleStyle::warning, true, format, args);
    va_end(args);
}

void log_critical(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_stamped(log_level_critical, ConsoleStyle::critical, true, format, args);
    va_end(args);
}

void log_hardware_error(const std::string& name, const char* format, ...) {
    char text[line_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, line_size, format, args);
    va_end(args);
    text[line_size - 2] = '\n';
    text[line_size - 1] = '\0';
    log_warning("HARDWARE ERROR (%s): %s\n", name.c_str(), text);
}

void print_and_log(const std::string& text) {
    std::printf("%s", text.c_str());
    if (Logger* logger = global_logger()) logger->write(text.c_str());
}

void save_global_crash_log() {
    Logger* logger = global_logger();
    UTILS_ASSERT(logger != nullptr);
    logger->save_crash_log();
}

Logger* global_logger() { return g_logger.load(std::memory_order_acquire); }

void set_global_logger(Logger* logger) { g_logger.store(logger, std::memory_order_release); }

void set_log_header(const std::string& text) {
    Logger* logger = global_logger();
    UTILS_ASSERT(logger != nullptr);
    logger->set_header(text + "\n");
}

void write_console(ConsoleStyle style, const char* text, std::optional<size_t> coloured) {
    const size_t length = std::strlen(text);
    const size_t first = coloured ? std::min(*coloured, length) : length;
    platform::StderrLock hold;
    const bool console = platform::stderr_has_console();
    if (console) platform::set_console_attribute(attribute_of(style));
    std::fwrite(text, 1, first, stderr);
    if (console) platform::set_console_attribute(platform::attr_reset);
    if (coloured) std::fwrite(text + first, 1, length - first, stderr);
}

int check_repeat(const char* message, uint64_t now) {
    flush_stale_line(now);
    const uint32_t key = string_hash32(message, std::strlen(message));
    RepeatFilter& f = repeat_filter();
    f.records.prefetch(key);
    lock_spinning(f.mutex);
    std::lock_guard<std::mutex> hold(f.mutex, std::adopt_lock);

    if (f.purge_time + one_minute < now) {
        f.purge_time = now;
        f.records.remove_if([now](const RepeatRecord& r) {
            return std::max(r.window_start, r.suppress_since) + two_hours < now;
        });
    }

    RepeatRecord& r = f.records.at(key);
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

namespace detail {

LogClock set_log_clock(LogClock clock) { return g_clock.exchange(clock != nullptr ? clock : &time_now); }

void reset_log_front() {
    {
        RepeatFilter& f = repeat_filter();
        std::lock_guard<std::mutex> hold(f.mutex);
        f.records.clear();
        f.purge_time = 0;
    }
    LineAssembler& a = line_assembler();
    std::lock_guard<std::mutex> hold(a.mutex);
    a.pending.clear();
    a.since = 0;
}

}  // namespace detail

}  // namespace utils
