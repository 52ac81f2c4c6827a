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

#include <tsl/robin_map.h>

#include "utils/assert.hpp"
#include "utils/base/log_front_internal.hpp"
#include "utils/base/log_sink_internal.hpp"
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

// The repeat records by key. Keys are already hashes; one multiply spreads them over the
// table's power-of-two slots.
struct KeyHash {
    size_t operator()(uint32_t key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9e3779b97f4a7c15u) >> 32);
    }
};
using RepeatTable = tsl::robin_map<uint32_t, RepeatRecord, KeyHash>;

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

// Counts stop at the largest value instead of overflowing during a long flood.
int32_t bump(int32_t count) {
    return count == std::numeric_limits<int32_t>::max() ? count : count + 1;
}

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
    LogSink* logger = detail::global_sink();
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
    LogSink* logger = detail::global_sink();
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

// The last timestamp a thread formatted, with the calendar fields it shows. Each call converts
// its second (so a change of time zone is always seen); only the formatting is reused while the
// fields stay the same. Trivially destructible, so that logging during thread exit finds it.
struct StampCache {
    bool valid;
    int fields[6];
    size_t length;
    char text[100];
};

thread_local StampCache t_stamp{};

// The timestamp of `t` at the start of `line`; returns its length.
size_t put_timestamp(char* line, uint64_t t) {
    std::tm tm{};
    if (!platform::local_time(static_cast<int64_t>(t / one_second), tm)) {
        line[0] = '\0';
        return 0;
    }
    const int fields[6] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    StampCache& cache = t_stamp;
    if (!cache.valid || std::memcmp(cache.fields, fields, sizeof fields) != 0) {
        cache.length = std::strftime(cache.text, sizeof cache.text, "%Y%m%d %H:%M:%S ", &tm);
        cache.text[cache.length] = '\0';
        std::memcpy(cache.fields, fields, sizeof fields);
        cache.valid = true;
    }
    std::memcpy(line, cache.text, cache.length + 1);
    return cache.length;
}

void log_stamped(LogLevel level, ConsoleStyle style, bool console, const char* format,
                 va_list args) {
    char line[line_size];
    const uint64_t t = clock_now();
    size_t used = put_timestamp(line, t);
    const size_t stamp_length = used;
    const char* word = level == log_level_warning    ? "WARNING: "
                       : level == log_level_critical ? "CRITICAL: "
                                                     : "";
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
        write_console(
            style, line,
            style == ConsoleStyle::info ? std::optional<size_t>(stamp_length) : std::nullopt);
    }
    if (LogSink* logger = detail::global_sink()) {
        logger->notify_listeners(level, std::string(line + message_start));
        logger->write(line);
    }
    if (level == log_level_critical) {
        if (LogSink* logger = detail::global_sink()) logger->save_crash_log();
    }
}

void log_unstamped(bool console, const char* format, va_list args) {
    char text[line_size];
    std::vsnprintf(text, line_size, format, args);
    text[line_size - 1] = '\0';
    if (console) write_console(ConsoleStyle::plain, text);
    if (LogSink* logger = detail::global_sink()) logger->write(text);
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
    if (LogSink* logger = detail::global_sink()) logger->write(text.c_str());
}

void save_global_crash_log() {
    LogSink* logger = detail::global_sink();
    UTILS_ASSERT(logger != nullptr);
    logger->save_crash_log();
}

Logger* global_logger() { return detail::global_logger_slot(); }

void set_log_header(const std::string& text) {
    LogSink* logger = detail::global_sink();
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
    std::lock_guard<std::mutex> hold(f.mutex);

    if (f.purge_time + one_minute < now) {
        f.purge_time = now;
        for (auto it = f.records.begin(); it != f.records.end();) {
            const RepeatRecord& r = it->second;
            if (std::max(r.window_start, r.suppress_since) + two_hours < now) {
                it = f.records.erase(it);
            } else {
                ++it;
            }
        }
    }

    RepeatRecord& r = f.records[key];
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

LogClock set_log_clock(LogClock clock) {
    return g_clock.exchange(clock != nullptr ? clock : &time_now);
}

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
