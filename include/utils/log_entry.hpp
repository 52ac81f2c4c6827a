#pragma once

// The levels of log entries and an entry as listeners receive it.

#include <cstdint>
#include <string>

namespace utils {

// The level handed to listeners with each message. The values are fixed; they do not order
// the levels by severity (debug < info < warning < error < critical).
enum LogLevel : int {
    log_level_info = 0,
    log_level_warning = 1,
    log_level_critical = 2,
    log_level_debug = 3,
    log_level_error = 4,
};

// One entry as listeners receive it. Valid during the call only.
struct LogEntry {
    LogLevel level;  // the level of the entry; info for an assembled plain line
    // The time its line is stamped with (microseconds since 1970); for an assembled plain line,
    // when the line was completed, and for the assertion report, when it was made.
    uint64_t time;
    // The system's id of the thread that logged it; for an assembled plain line, of the thread
    // that logged its first piece.
    long thread_id;
    // The message, without the stamp and the level word, with the suppression note when the
    // line carries one.
    const std::string& text;
};

}  // namespace utils
