#pragma once

// The process-wide log front end: stamped, filtered, coloured lines on stderr, handed to the
// global Logger when one exists. Every entry may be called from any thread.

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

namespace utils {

class Logger;

// The level handed to listeners with each message.
enum LogLevel : int { log_level_info = 0, log_level_warning = 1, log_level_critical = 2 };

// Console styles of the front end's entries.
enum class ConsoleStyle : int { plain = 0, info = 1, critical = 2, warning = 3 };

void log_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_plain_quiet(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_info_quiet(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_critical(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_hardware_error(const std::string& name, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes `text` to stdout, then to the global logger's file when one exists.
void print_and_log(const std::string& text);

// The global logger's save_crash_log(). Requires a global logger.
void save_global_crash_log();

// The global logger slot. It does not own the logger. Change it only while no other thread logs.
Logger* global_logger();
void set_global_logger(Logger* logger);

// Sets the global logger's header to `text` + "\n". Requires a global logger.
void set_log_header(const std::string& text);

// Writes `text` to stderr under the stderr lock: its first `coloured` characters (all of it
// when none) in the style's colour, the rest in the default colour.
void write_console(ConsoleStyle style, const char* text, std::optional<size_t> coloured = std::nullopt);

// The repeat filter's verdict for `message` at time `now` (microseconds since the epoch):
// -2 drop, -1 or 0 show, N > 0 show with a note of N suppressed messages.
int check_repeat(const char* message, uint64_t now);

}  // namespace utils
