#pragma once

// The process-wide log front end: stamped, filtered, coloured lines on stderr, handed to the
// global Logger when one exists. Every entry may be called from any thread.

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

#include "utils/export.hpp"
#include "utils/log_sink.hpp"

namespace utils {

class Logger;

// Console styles of the front end's entries.
enum class ConsoleStyle : int { plain = 0, info = 1, critical = 2, warning = 3 };

// Every entry formats into a 65536-byte buffer on the calling thread's stack, so a line holds
// at most 65535 characters; longer output is cut. Messages carry their own line ends.
//
// Stamped entries build the line: local time as "%Y%m%d %H:%M:%S ", then "WARNING: ",
// "CRITICAL: " or nothing, then the message, then "(%i messages suppressed)\n" when the repeat
// filter asks for it. Except for log_critical, the repeat filter may drop the line, and such a
// line ends with a line end when it fills the buffer. The line goes to stderr (unless quiet),
// then, with a global logger, the message alone to its listeners and the line to its write().

// The text unstamped: stderr (plain style), the logger's write(), and the line assembler that
// hands whole lines to the listeners as info messages.
UTILS_API void log_plain(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// As log_plain without stderr.
UTILS_API void log_plain_quiet(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A stamped info line; only its timestamp is coloured.
UTILS_API void log_info(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// As log_info without stderr.
UTILS_API void log_info_quiet(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A stamped warning line, all of it in the warning colour.
UTILS_API void log_warning(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A stamped critical line, never filtered, all in the critical colour; then the global logger
// saves its crash log, which therefore ends with this line.
UTILS_API void log_critical(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);
// A warning "HARDWARE ERROR (" + name + "): " + the formatted message + "\n".
UTILS_API void log_hardware_error(const std::string& name, const char* format, ...)
    UTILS_PRINTF_FORMAT(2, 3);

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
// The filter's memory is fixed (a table of about 2 million records, 32 MiB, taken from the
// system as it is used): while the texts of any two hours fit (about 1.2 million for random
// texts), every verdict is as described; beyond that it only ever shows more, never less.
// Also hands a pending plain line older than a second to the listeners first.
UTILS_API int check_repeat(const char* message, uint64_t now);

}  // namespace utils
