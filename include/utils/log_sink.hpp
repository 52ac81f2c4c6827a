#pragma once

// The logger as the log front end sees it. The front end, the assertion report, sleep_until
// and thread naming reach the process's logger only through this interface, so that they need
// nothing of the log file, its rotation or the crash files. Logger implements it.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "utils/export.hpp"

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

// One entry as listeners receive it: its level, the time its line is stamped with
// (microseconds since 1970; for an assembled plain line, when the line was completed), the
// system's id of the thread that logged it, and the message (without the stamp and the level
// word, with the suppression note when the line carries one). Valid during the call only.
struct LogEntry {
    LogLevel level;
    uint64_t time;
    long thread_id;
    const std::string& text;
};

// What the log front end, the assertion report, sleep_until and thread naming need of the
// process's logger (global_logger); Logger is the implementation.
class UTILS_API LogSink {
public:
    virtual ~LogSink() = default;

    // Appends the zero-terminated `text` to the log.
    virtual void write(const char* text) = 0;
    // Hands `text` to every listener; an empty text reaches none.
    virtual void notify_listeners(LogLevel level, const std::string& text) = 0;
    // Hands `entry` to every listener; an empty text reaches none. The default hands its level
    // and text to notify_listeners.
    virtual void notify_entry(const LogEntry& entry) { notify_listeners(entry.level, entry.text); }
    // Whether notify_listeners may have anyone to hand a message to; the front end builds the
    // message for it only then. True unless the implementation knows better.
    virtual bool has_listeners() const { return true; }
    // Returns once every text written before the call is in the log. The default has nothing
    // to wait for.
    virtual void flush() {}
    // Saves the log as the next crash log.
    virtual void save_crash_log() = 0;
    // Sets the header written at the start of every new log file.
    virtual void set_header(const std::string& header) = 0;
    // The function that every thread naming itself calls; empty for none.
    virtual std::function<void()> thread_start_hook() const = 0;
    // The mutex and condition on which sleep_until waits; a wake-up ends the sleep early.
    virtual boost::mutex& sleep_mutex() = 0;
    virtual boost::condition_variable& sleep_condition() = 0;

protected:
    // Made, copied and assigned only as part of an implementation.
    LogSink() = default;
    LogSink(const LogSink&) = default;
    LogSink& operator=(const LogSink&) = default;
};

}  // namespace utils
