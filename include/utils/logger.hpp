#pragma once

// The Logger object behind the log front end: log file, size limit, archives, listeners,
// backlog, crash save and the clock-jump watcher.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "utils/log.hpp"

namespace utils {

// Receives every message of a logger. The logger holds listeners through weak references and
// never keeps one alive; on_message is called with no logger lock held.
class LogListener {
public:
    virtual ~LogListener() = default;
    virtual void on_message(const std::string& text) = 0;
};

// The process-wide mutex of the logging subsystem (files, backlogs, logger settings).
boost::mutex& global_log_lock();

class Logger {
public:
    virtual ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Moves the log file (or dumps the backlog) to the next numbered crash log.
    virtual void save_crash_log();
    // Hands `text` to every live listener, in registration order; an empty text reaches none.
    virtual void notify_listeners(LogLevel level, const std::string& text);
    // Appends the zero-terminated `text` to the log file (or the backlog), rotating past max_size.
    virtual void write(const char* text);

    // Sets the header written after the tag line of every new log file. Takes the global log lock.
    void set_header(const std::string& header);

    // The mutex and condition on which sleep_until waits; the clock-jump watcher wakes them.
    boost::mutex& sleep_mutex() { return sleep_mutex_; }
    boost::condition_variable& sleep_condition() { return sleep_condition_; }

protected:
    // For test doubles that record what the front end hands over: no file, no watcher, no archive.
    Logger();

private:
    std::string header_;
    boost::mutex sleep_mutex_;
    boost::condition_variable sleep_condition_;
};

}  // namespace utils
