#include "utils/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "utils/assert.hpp"
#include "utils/base/log_front_internal.hpp"
#include "utils/base/log_sink_internal.hpp"
#include "utils/base/message_format.hpp"
#include "utils/base/repeat_filter.hpp"
#include "utils/log_sink.hpp"
#include "utils/numbers.hpp"
#include "utils/platform/platform.hpp"
#include "utils/time.hpp"

namespace utils {

namespace {

// Every entry's line buffer, on the calling thread's stack.
constexpr size_t line_size = 65536;

constexpr uint64_t one_second = 1000000;
// A pending plain text this long goes to the listeners as a line, without waiting for its end.
constexpr size_t pending_limit = line_size - 1;

std::atomic<detail::LogClock> g_clock{&time_now};

// The levels from the lowest up; LogLevel's values do not order them.
constexpr int rank_debug = 0;
constexpr int rank_info = 1;
constexpr int rank_warning = 2;
constexpr int rank_error = 3;
constexpr int rank_critical = 4;

constexpr int rank_of(LogLevel level) {
    switch (level) {
    case log_level_debug: return rank_debug;
    case log_level_info: return rank_info;
    case log_level_warning: return rank_warning;
    case log_level_error: return rank_error;
    case log_level_critical: return rank_critical;
    }
    return -1;
}

// The rank an entry needs to pass.
std::atomic<int> g_threshold{rank_info};

// Whether an entry of `rank` is held back: the first thing every levelled entry asks.
bool held_back(int rank) { return rank < g_threshold.load(std::memory_order_relaxed); }

uint64_t clock_now() { return g_clock.load(std::memory_order_relaxed)(); }

struct LineAssembler {
    std::mutex mutex;
    std::string pending;
    std::atomic<uint64_t> since{0};
    // The thread that logged the first piece of the pending text.
    long thread = 0;
};

// Hands a line the assembler completed at `time` to the listeners.
void hand_line(LogSink& logger, const std::string& line, uint64_t time, long thread) {
    logger.notify_entry(LogEntry{log_level_info, time, thread, line});
}

// Never destroyed, so that threads that log during exit find them. Its seed is drawn once per
// process.
detail::RepeatFilter& repeat_filter() {
    static detail::RepeatFilter* filter = new detail::RepeatFilter;
    return *filter;
}

LineAssembler& line_assembler() {
    static LineAssembler* assembler = new LineAssembler;
    return *assembler;
}

// Built at start-up, before any thread logs.
const bool objects_built = (repeat_filter(), line_assembler(), true);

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
    // Only listeners see the thread: without them the system call is saved (a line begun then
    // carries no thread, 0).
    const long self = logger->has_listeners() ? platform::current_thread_id() : 0;
    std::string line;
    long thread = self;
    {
        std::lock_guard<std::mutex> hold(a.mutex);
        if (!a.pending.empty()) thread = a.thread;
        if (text[std::strlen(text) - 1] == '\n') {
            line.swap(a.pending);
            line += text;
            a.since = 0;
        } else {
            if (a.pending.empty()) a.thread = self;
            a.pending += text;
            if (a.since == 0) a.since = clock_now();
            // Pieces that never end a line, with no stamped entry to flush them, stop here.
            if (a.pending.size() >= pending_limit) {
                a.pending += '\n';
                line.swap(a.pending);
                a.since = 0;
            }
        }
    }
    if (!line.empty()) hand_line(*logger, line, clock_now(), thread);
}

void flush_stale_line(uint64_t now) {
    LogSink* logger = detail::global_sink();
    LineAssembler& a = line_assembler();
    if (logger == nullptr || a.since.load(std::memory_order_relaxed) == 0) return;
    std::string line;
    long thread = 0;
    {
        std::lock_guard<std::mutex> hold(a.mutex);
        if (a.pending.empty()) {
            a.since = 0;
        } else if (a.since + one_second < now) {
            if (a.pending.back() != '\n') a.pending += '\n';
            line.swap(a.pending);
            thread = a.thread;
            a.since = 0;
        }
    }
    if (!line.empty()) hand_line(*logger, line, now, thread);
}

// The last timestamp a thread made: its second and the local zone it was converted in.
// Within one second the text is reused while the zone stays the same, so the next line after a
// change of TZ (or of the zone tzset loaded) is converted afresh. Trivially destructible, so that
// logging during thread exit finds it.
struct StampCache {
    bool valid;
    int64_t second;
    platform::LocalZone zone;
    size_t length;
    char text[100];
};

thread_local StampCache t_stamp{};

// The timestamp of `t`, converted at most once a second on each thread; length 0 when the C
// library cannot convert the time.
const StampCache& timestamp(uint64_t t) {
    const auto second = static_cast<int64_t>(t / one_second);
    const platform::LocalZone zone = platform::local_zone();
    StampCache& cache = t_stamp;
    if (!cache.valid || cache.second != second || !(cache.zone == zone)) {
        std::tm tm{};
        cache.valid = platform::local_time(second, tm);
        cache.length =
            cache.valid ? std::strftime(cache.text, sizeof cache.text, "%Y%m%d %H:%M:%S ", &tm) : 0;
        cache.text[cache.length] = '\0';
        cache.second = second;
        cache.zone = zone;
    }
    return cache;
}

// The word a stamped line of `level` carries after its stamp.
const char* level_word(LogLevel level) {
    switch (level) {
    case log_level_warning: return "WARNING: ";
    case log_level_critical: return "CRITICAL: ";
    case log_level_error: return "ERROR: ";
    case log_level_debug: return "DEBUG: ";
    case log_level_info:
    default: return "";
    }
}

// The repeat filter's verdict for `message` of `key`.
int check_key(uint32_t key, uint64_t now, const detail::RepeatText& message) {
    flush_stale_line(now);
    return repeat_filter().check(key, now, message);
}

void log_stamped(LogLevel level, ConsoleStyle style, bool console, const char* format,
                 va_list args) {
    char line[line_size];
    const char* word = level_word(level);
    const size_t word_length = std::strlen(word);
    const bool filtered = level != log_level_critical;

    // The message is expanded first, where this thread's last stamp would put it, so that the
    // repeat filter's record is on its way while the clock is read and the stamp is made.
    size_t stamp_length = t_stamp.valid ? t_stamp.length : 18;
    size_t message_start = stamp_length + word_length;
    size_t message_length = 0;
    uint32_t key = 0;
    va_list again;
    va_copy(again, args);
    auto expand = [&](va_list arguments) {
        detail::format_message(line + message_start, line_size - message_start, format, arguments);
        line[line_size - 1] = '\0';
        // The message ends at its first zero byte, whatever was counted.
        message_length = std::strlen(line + message_start);
        if (filtered) key = string_hash32(line + message_start, message_length);
    };
    expand(args);
    if (filtered) repeat_filter().prefetch(key);
    const uint64_t t = clock_now();
    const StampCache& stamp = timestamp(t);
    if (stamp.length != stamp_length) {
        stamp_length = stamp.length;
        message_start = stamp_length + word_length;
        expand(again);
    }
    va_end(again);
    std::memcpy(line, stamp.text, stamp_length);
    std::memcpy(line + stamp_length, word, word_length);
    size_t length = message_start + message_length;

    if (filtered) {
        const int verdict = check_key(
            key, t,
            detail::RepeatText{line + message_start, message_length, static_cast<uint8_t>(level)});
        if (verdict == -2) return;
        if (verdict > 0) {
            if (length > 0 && line[length - 1] == '\n') line[length - 1] = ' ';
            const int note = std::snprintf(line + length, line_size - length,
                                           "(%i messages suppressed)\n", verdict);
            if (note > 0) length = std::min(length + static_cast<size_t>(note), line_size - 1);
        }
        // A line that fills the buffer still ends with a line end.
        line[line_size - 2] = '\n';
        line[line_size - 1] = '\0';
        if (length >= line_size - 2) length = line_size - 1;
    }

    if (console) {
        write_console(
            style, line,
            style == ConsoleStyle::info ? std::optional<size_t>(stamp_length) : std::nullopt);
    }
    if (LogSink* logger = detail::global_sink()) {
        if (logger->has_listeners()) {
            const std::string message(line + message_start, length - message_start);
            logger->notify_entry(LogEntry{level, t, platform::current_thread_id(), message});
        }
        logger->write(line);
    }
    if (level == log_level_critical) {
        if (LogSink* logger = detail::global_sink()) logger->save_crash_log();
    }
}

void log_unstamped(bool console, const char* format, va_list args) {
    char text[line_size];
    detail::format_message(text, line_size, format, args);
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
    if (held_back(rank_info)) return;
    va_list args;
    va_start(args, format);
    log_stamped(log_level_info, ConsoleStyle::info, true, format, args);
    va_end(args);
}

void log_info_quiet(const char* format, ...) {
    if (held_back(rank_info)) return;
    va_list args;
    va_start(args, format);
    log_stamped(log_level_info, ConsoleStyle::info, false, format, args);
    va_end(args);
}

void log_debug(const char* format, ...) {
    if (held_back(rank_debug)) return;
    va_list args;
    va_start(args, format);
    log_stamped(log_level_debug, ConsoleStyle::plain, true, format, args);
    va_end(args);
}

void log_debug_quiet(const char* format, ...) {
    if (held_back(rank_debug)) return;
    va_list args;
    va_start(args, format);
    log_stamped(log_level_debug, ConsoleStyle::plain, false, format, args);
    va_end(args);
}

void log_warning(const char* format, ...) {
    if (held_back(rank_warning)) return;
    va_list args;
    va_start(args, format);
    log_stamped(log_level_warning, ConsoleStyle::warning, true, format, args);
    va_end(args);
}

void log_error(const char* format, ...) {
    if (held_back(rank_error)) return;
    va_list args;
    va_start(args, format);
    log_stamped(log_level_error, ConsoleStyle::critical, true, format, args);
    va_end(args);
}

void log_error_quiet(const char* format, ...) {
    if (held_back(rank_error)) return;
    va_list args;
    va_start(args, format);
    log_stamped(log_level_error, ConsoleStyle::critical, false, format, args);
    va_end(args);
}

void log_critical(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_stamped(log_level_critical, ConsoleStyle::critical, true, format, args);
    va_end(args);
}

void log_hardware_error(const std::string& name, const char* format, ...) {
    if (held_back(rank_warning)) return;
    char text[line_size];
    va_list args;
    va_start(args, format);
    detail::format_message(text, line_size, format, args);
    va_end(args);
    text[line_size - 2] = '\n';
    text[line_size - 1] = '\0';
    log_warning("HARDWARE ERROR (%s): %s\n", name.c_str(), text);
}

void set_log_threshold(LogLevel level) {
    const int rank = rank_of(level);
    UTILS_ASSERT(rank >= 0);
    g_threshold.store(rank, std::memory_order_relaxed);
}

LogLevel log_threshold() {
    switch (g_threshold.load(std::memory_order_relaxed)) {
    case rank_debug: return log_level_debug;
    case rank_warning: return log_level_warning;
    case rank_error: return log_level_error;
    case rank_critical: return log_level_critical;
    case rank_info:
    default: return log_level_info;
    }
}

bool log_enabled(LogLevel level) { return !held_back(rank_of(level)); }

void print_and_log(const std::string& text) {
    std::printf("%s", text.c_str());
    if (LogSink* logger = detail::global_sink()) logger->write(text.c_str());
}

void flush_log() {
    if (LogSink* logger = detail::global_sink()) logger->flush();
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
    if (!platform::stderr_has_console()) {
        // No colours to set between the parts: the same bytes in one write.
        std::fwrite(text, 1, length, stderr);
        return;
    }
    platform::set_console_attribute(attribute_of(style));
    std::fwrite(text, 1, first, stderr);
    platform::set_console_attribute(platform::attr_reset);
    if (coloured) std::fwrite(text + first, 1, length - first, stderr);
}

int check_repeat(const char* message, uint64_t now) {
    const size_t length = std::strlen(message);
    return check_key(string_hash32(message, length), now,
                     detail::RepeatText{message, length, static_cast<uint8_t>(log_level_info)});
}

namespace detail {

LogClock set_log_clock(LogClock clock) {
    return g_clock.exchange(clock != nullptr ? clock : &time_now);
}

void report_suppressed_tail() {
    LogSink* logger = detail::global_sink();
    if (logger == nullptr) return;
    std::vector<RepeatSuppressed> tail;
    try {
        repeat_filter().take_suppressed(tail);
    } catch (const std::bad_alloc&) {
        // Shutdown goes on with what could be taken.
    }
    // The oldest suppression first.
    std::sort(tail.begin(), tail.end(), [](const RepeatSuppressed& a, const RepeatSuppressed& b) {
        return a.since != b.since ? a.since < b.since : a.key < b.key;
    });
    const uint64_t t = clock_now();
    const long thread = platform::current_thread_id();
    std::string line;
    for (const RepeatSuppressed& s : tail) {
        const auto level = static_cast<LogLevel>(s.level);
        const char* word = level_word(level);
        const StampCache& stamp = timestamp(t);
        line.assign(stamp.text, stamp.length);
        line += word;
        const size_t message_start = line.size();
        char note[48];
        std::snprintf(note, sizeof note, "(%i messages suppressed) ", s.count);
        line += note;
        line += s.text;
        if (line.back() != '\n') line += '\n';
        if (logger->has_listeners()) {
            const std::string message = line.substr(message_start);
            try {
                logger->notify_entry(LogEntry{level, t, thread, message});
            } catch (...) {
                // A listener's failure costs neither this line nor the next ones, and does not
                // leave shutdown_logging.
            }
        }
        logger->write(line.c_str());
    }
}

void reset_log_front() {
    repeat_filter().clear();
    LineAssembler& a = line_assembler();
    std::lock_guard<std::mutex> hold(a.mutex);
    a.pending.clear();
    a.since = 0;
}

}  // namespace detail

}  // namespace utils
