#pragma once

// The process-wide log front end: stamped, filtered, coloured lines on stderr, handed to the
// global Logger when one exists. Every entry may be called from any thread.

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

#include "utils/export.hpp"
#include "utils/log_entry.hpp"

namespace utils {

class Logger;

// Console styles of the front end's entries.
enum class ConsoleStyle : int { plain = 0, info = 1, critical = 2, warning = 3 };

// Every entry formats into a 65536-byte buffer on the calling thread's stack, so a line holds
// at most 65535 characters; longer output is cut. Messages carry their own line ends.
//
// Stamped entries build the line: local time as "%Y%m%d %H:%M:%S ", then "DEBUG: ",
// "WARNING: ", "ERROR: ", "CRITICAL: " or nothing (info), then the message, then
// "(%i messages suppressed)\n" when the repeat filter asks for it. Except for log_critical, the
// repeat filter may drop the line, and such a line ends with a line end when it fills the
// buffer. The line goes to stderr (unless quiet), then, with a global logger, the message alone
// to its listeners and the line to its write().
//
// Levels, lowest first, with their entries and console styles:
//   debug     log_debug, log_debug_quiet        "DEBUG: "     plain style, the whole line
//   info      log_info, log_info_quiet          (no word)     info style, the timestamp only
//   warning   log_warning, log_hardware_error   "WARNING: "   warning style, the whole line
//   error     log_error, log_error_quiet        "ERROR: "     critical style, the whole line
//   critical  log_critical                      "CRITICAL: "  critical style, the whole line
// An entry below the threshold (set_log_threshold) returns at once, having formatted, stamped
// and filtered nothing. The plain entries have no level and are never held back; nor are
// log_critical and the assertion report.

// The text unstamped: stderr (plain style), the logger's write(), and the line assembler that
// hands whole lines to the listeners as info messages.
UTILS_API void log_plain(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// As log_plain without stderr.
UTILS_API void log_plain_quiet(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A stamped info line; only its timestamp is coloured.
UTILS_API void log_info(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// As log_info without stderr.
UTILS_API void log_info_quiet(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A stamped debug line, all of it in the plain style. Below the default threshold.
UTILS_API void log_debug(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// As log_debug without stderr.
UTILS_API void log_debug_quiet(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A stamped warning line, all of it in the warning colour.
UTILS_API void log_warning(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A stamped error line, all in the critical colour; unlike log_critical it goes through the
// repeat filter and saves no crash log.
UTILS_API void log_error(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// As log_error without stderr.
UTILS_API void log_error_quiet(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A stamped critical line, never filtered, all in the critical colour; then the global logger
// saves its crash log, which therefore ends with this line.
UTILS_API void log_critical(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A warning "HARDWARE ERROR (" + name + "): " + the formatted message + "\n"; held back with
// the warnings.
UTILS_API void log_hardware_error(const std::string& name, const char* format, ...)
    UTILS_PRINTF_FORMAT(2, 3);

// The process-wide threshold: entries of a lower level return at once. `level` must be one of
// the LogLevel values (else an assertion report); log_level_critical lets critical lines alone
// pass. The default is log_level_info (debug off). init_logging sets it from the environment
// variable UTILS_LOG_LEVEL when that is set (see log_setup.hpp). May be called from any thread;
// a call on another thread at the same moment may still see the previous threshold.
UTILS_API void set_log_threshold(LogLevel level);
UTILS_API LogLevel log_threshold();
// Whether an entry of `level` passes the threshold (one relaxed atomic load). Always true for
// log_level_critical.
UTILS_API bool log_enabled(LogLevel level);

// Writes `text` to stdout, then to the global logger's file when one exists.
UTILS_API void print_and_log(const std::string& text);

// Returns once every line logged before the call is in the global logger's file (it has
// something to wait for only in the asynchronous mode). Nothing without a global logger.
UTILS_API void flush_log();

// The global logger's save_crash_log(). Requires a global logger (else an assertion report).
UTILS_API void save_global_crash_log();

// The global logger slot. It does not own the logger; the previous one is neither destroyed nor
// told. Read without a lock: change it only while no other thread logs.
UTILS_API Logger* global_logger();
UTILS_API void set_global_logger(Logger* logger);

// Sets the global logger's header to `text` + "\n" under the global log lock. Requires a global
// logger (else an assertion report).
UTILS_API void set_log_header(const std::string& text);

// Writes `text` to stderr under the stderr lock: its first `coloured` characters (all of it
// when none) in the style's colour, the rest in the default colour. Colours are written only
// when stderr is a terminal and NO_COLOR is unset or empty.
UTILS_API void write_console(ConsoleStyle style, const char* text,
                             std::optional<size_t> coloured = std::nullopt);

// The repeat filter's verdict for `message` at time `now` (microseconds since the epoch):
// -2 drop, -1 or 0 show, N > 0 show with a note of N suppressed messages. More than 100
// messages of one text (keyed by string_hash32) within an hour switch it to at most one shown
// a minute, until an hour with at most 100 of them; records not used for two hours are purged.
// The filter's memory is fixed (at most 61 MiB, taken from the system as it is used: a table of
// about 2 million records, and 98,304 records of flooding texts with the start of each text for
// the report at shutdown_logging). Which part of the table a text uses depends on a seed drawn
// per process, so texts cannot be chosen to crowd one part. While the texts of any two hours
// fit (about 1.2 million texts, of which up to about 90,000 flood at once), every verdict is as
// described; beyond that it only ever shows more, never less.
// Also hands a pending plain line older than a second to the listeners first.
UTILS_API int check_repeat(const char* message, uint64_t now);

}  // namespace utils

// Logging macros that cost nothing below the threshold: UTILS_LOG_DEBUG(format, ...) and the
// others call the entry of their name only when log_enabled() says its level passes, so their
// arguments are not evaluated otherwise. Entries below the compile-time floor
// UTILS_LOG_MIN_LEVEL are removed from the translation unit: their arguments are still checked
// by the compiler, never evaluated, and no call is left. Define the floor before including
// this header (for example -DUTILS_LOG_MIN_LEVEL=UTILS_LOG_LEVEL_WARNING, or a number); the
// default, UTILS_LOG_LEVEL_DEBUG, removes nothing. UTILS_LOG_CRITICAL is never removed. The
// floor applies to these macros only; a call such as utils::log_debug(...) stays and is held
// back by the run-time threshold alone.
//
//     UTILS_LOG_DEBUG("queue %zu, head %s\n", queue.size(), describe(queue.front()).c_str());

// The floor's values: the levels from the lowest up (not the values of LogLevel).
#define UTILS_LOG_LEVEL_DEBUG 0
// Removes the debug macros.
#define UTILS_LOG_LEVEL_INFO 1
// Removes the debug and info macros.
#define UTILS_LOG_LEVEL_WARNING 2
// Removes everything below the error macros.
#define UTILS_LOG_LEVEL_ERROR 3
// Removes everything but UTILS_LOG_CRITICAL.
#define UTILS_LOG_LEVEL_CRITICAL 4

#ifndef UTILS_LOG_MIN_LEVEL
// The compile-time floor of the UTILS_LOG_ macros of this translation unit.
#define UTILS_LOG_MIN_LEVEL UTILS_LOG_LEVEL_DEBUG
#endif

// A call of `entry` when `level` passes the threshold; its arguments are evaluated only then.
#define UTILS_LOG_IF_ENABLED_(level, entry, ...) \
    (::utils::log_enabled(level) ? entry(__VA_ARGS__) : static_cast<void>(0))
// A call that is compiled, so that its arguments are checked, and never made.
#define UTILS_LOG_REMOVED_(entry, ...) (true ? static_cast<void>(0) : entry(__VA_ARGS__))

#if UTILS_LOG_MIN_LEVEL <= UTILS_LOG_LEVEL_DEBUG
// log_debug when debug passes the threshold.
#define UTILS_LOG_DEBUG(...) \
    UTILS_LOG_IF_ENABLED_(::utils::log_level_debug, ::utils::log_debug, __VA_ARGS__)
// log_debug_quiet when debug passes the threshold.
#define UTILS_LOG_DEBUG_QUIET(...) \
    UTILS_LOG_IF_ENABLED_(::utils::log_level_debug, ::utils::log_debug_quiet, __VA_ARGS__)
#else
#define UTILS_LOG_DEBUG(...) UTILS_LOG_REMOVED_(::utils::log_debug, __VA_ARGS__)
#define UTILS_LOG_DEBUG_QUIET(...) UTILS_LOG_REMOVED_(::utils::log_debug_quiet, __VA_ARGS__)
#endif

#if UTILS_LOG_MIN_LEVEL <= UTILS_LOG_LEVEL_INFO
// log_info when info passes the threshold.
#define UTILS_LOG_INFO(...) \
    UTILS_LOG_IF_ENABLED_(::utils::log_level_info, ::utils::log_info, __VA_ARGS__)
// log_info_quiet when info passes the threshold.
#define UTILS_LOG_INFO_QUIET(...) \
    UTILS_LOG_IF_ENABLED_(::utils::log_level_info, ::utils::log_info_quiet, __VA_ARGS__)
#else
#define UTILS_LOG_INFO(...) UTILS_LOG_REMOVED_(::utils::log_info, __VA_ARGS__)
#define UTILS_LOG_INFO_QUIET(...) UTILS_LOG_REMOVED_(::utils::log_info_quiet, __VA_ARGS__)
#endif

#if UTILS_LOG_MIN_LEVEL <= UTILS_LOG_LEVEL_WARNING
// log_warning when warning passes the threshold.
#define UTILS_LOG_WARNING(...) \
    UTILS_LOG_IF_ENABLED_(::utils::log_level_warning, ::utils::log_warning, __VA_ARGS__)
// log_hardware_error(name, format, ...) when warning passes the threshold.
#define UTILS_LOG_HARDWARE_ERROR(...) \
    UTILS_LOG_IF_ENABLED_(::utils::log_level_warning, ::utils::log_hardware_error, __VA_ARGS__)
#else
#define UTILS_LOG_WARNING(...) UTILS_LOG_REMOVED_(::utils::log_warning, __VA_ARGS__)
#define UTILS_LOG_HARDWARE_ERROR(...) UTILS_LOG_REMOVED_(::utils::log_hardware_error, __VA_ARGS__)
#endif

#if UTILS_LOG_MIN_LEVEL <= UTILS_LOG_LEVEL_ERROR
// log_error when error passes the threshold.
#define UTILS_LOG_ERROR(...) \
    UTILS_LOG_IF_ENABLED_(::utils::log_level_error, ::utils::log_error, __VA_ARGS__)
// log_error_quiet when error passes the threshold.
#define UTILS_LOG_ERROR_QUIET(...) \
    UTILS_LOG_IF_ENABLED_(::utils::log_level_error, ::utils::log_error_quiet, __VA_ARGS__)
#else
#define UTILS_LOG_ERROR(...) UTILS_LOG_REMOVED_(::utils::log_error, __VA_ARGS__)
#define UTILS_LOG_ERROR_QUIET(...) UTILS_LOG_REMOVED_(::utils::log_error_quiet, __VA_ARGS__)
#endif

// log_critical, whatever the floor and the threshold.
#define UTILS_LOG_CRITICAL(...) ::utils::log_critical(__VA_ARGS__)
