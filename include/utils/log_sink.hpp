#pragma once

// The logger as the log front end sees it. The front end, the assertion report, sleep_until
// and thread naming reach the process's logger only through this interface, so that they need
// nothing of the log file, its rotation or the crash files. Logger implements it.

#include <functional>
#include <string>

#include "utils/export.hpp"
#include "utils/log_entry.hpp"

// Only references to these pass through the interface: their users include Boost.Thread
// themselves, so that the front end's users need none of it.
namespace boost {
class mutex;
class condition_variable;
}  // namespace boost

namespace utils {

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
