#pragma once

// The Logger object behind the log front end: log file, size limit, archives, listeners,
// backlog, crash save and the clock-jump watcher.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "utils/backlog.hpp"
#include "utils/clock_watch.hpp"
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
// Taken before any logger's archive mutex; nothing logs through the front end while holding it.
boost::mutex& global_log_lock();

namespace detail {
// Whether the last size-triggered rotation of any logger failed to move its file; while set,
// no logger rotates on size. Takes the global log lock. The reset is for tests.
bool rotation_failed();
void reset_rotation_failed();
}  // namespace detail

// The log file of a program: "<log_dir>/<log_filename>", started with the tag line and the
// header, unbuffered and flushed after every write, rotated past max_size to
// "<stem>.older<ext>" (keep_count 0) or into the archive directory "<log_filename>_olds"
// (keep_count > 0, the newest keep_count archives are kept; a rotation within the second of an
// earlier archive takes the next free second, so that no archive replaces another). Without a
// log file name the text goes to a backlog in memory. Failures of the file work go straight to
// stderr with fixed texts. Every operation may be called from any thread.
class Logger {
public:
    // The archived log files: time key (14 digits of local time) to path, oldest first.
    using Archives = std::multimap<int64_t, std::string>;

    // Size limit 10 MiB and a backlog of 131072 bytes. An empty `log_filename` keeps no log
    // file; crash logs are then named after `identity` and hold the backlog.
    // Opens nothing; starts the clock-jump watcher and reads the archive directory (with
    // keep_count 0 it deletes every archive found there).
    Logger(std::string log_dir, std::string crashlog_dir, std::string log_filename,
           std::string identity, int32_t keep_count, std::string tag);
    // No backlog and no identity. Throws std::invalid_argument for an empty `log_filename`.
    Logger(std::string log_dir, std::string crashlog_dir, std::string log_filename,
           uint64_t max_size, int32_t keep_count, std::string tag);

    // Stops and joins the watcher, closes the log file; the backlog is discarded.
    // Must not run with the global log lock held.
    virtual ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Moves the log file (or dumps the backlog) to the next numbered crash log in
    // crashlog_dir. A failed move is reported with log_warning after the lock is released,
    // and the log file is then continued, not truncated.
    virtual void save_crash_log();
    // Hands `text` to every live listener, in registration order; an empty text reaches none.
    // Listeners that no longer exist are dropped from the list. No lock is held during calls.
    virtual void notify_listeners(LogLevel level, const std::string& text);
    // Whether notify_listeners may have anyone to call; the front end skips building the
    // message when not. Always true for a logger of the protected constructor (a test double
    // that records what it is handed).
    virtual bool has_listeners() const;
    // Appends the zero-terminated `text` to the log file (or the backlog), rotating past max_size.
    // Opening failures print "cannot open '<path>'" to stderr and lose the text; the next
    // write tries again. The boost::filesystem error of a failed creation of the archive
    // directory reaches the caller.
    virtual void write(const char* text);
    // Rotates the open log file away now (to the older file or into the archive).
    virtual void rotate();
    // Replaces the tag; it is used by the next log file opened and in the next archive name.
    virtual void set_tag(const std::string& tag);
    // Stores the size limit and keep count (a negative count counts as 0); when `log_dir`
    // differs, moves the log file into it (and goes on appending there) and reads the new
    // archive directory, otherwise cuts the archive to keep_count at once.
    virtual void reconfigure(const std::string& log_dir, uint64_t max_size, int32_t keep_count);
    // Copies the current log, the ".bkp" copy of the previous run and every archive into
    // `dest`, replacing files there. Returns the destinations copied; a failed copy prints
    // "error copying log file <source>, message:\n<reason>\n" to stderr and is left out.
    virtual std::vector<std::string> copy_logs(const std::string& dest);

    // Registers `listener` by a weak reference, after those registered before.
    void add_listener(const std::shared_ptr<LogListener>& listener);

    // Sets the header written after the tag line of every new log file. Takes the global log lock.
    void set_header(const std::string& header);

    // The function that set_thread_name calls in every thread that names itself, and the
    // watcher when it starts. Empty for none.
    void set_thread_start_hook(std::function<void()> hook);
    std::function<void()> thread_start_hook() const;

    // The mutex and condition on which sleep_until waits; the clock-jump watcher wakes them.
    boost::mutex& sleep_mutex() { return sleep_mutex_; }
    boost::condition_variable& sleep_condition() { return sleep_condition_; }

    // Settings fixed at construction.
    const std::string& log_filename() const { return log_filename_; }
    const std::string& crashlog_dir() const { return crashlog_dir_; }
    const std::string& identity() const { return identity_; }
    // The current log directory (reconfigure changes it). Takes the global log lock.
    std::string log_dir() const;
    // A copy of the archive list. Takes the archive mutex.
    Archives archives() const;

protected:
    // For test doubles that record what the front end hands over: no file, no watcher, no archive.
    Logger();

private:
    void start();
    // The internal operations below run with the global log lock held (rescan_archives and
    // cut_archives take the archive mutex themselves and run without the global log lock).
    void open_log_file(bool append);
    void close_log_file();
    std::string log_path() const;
    std::string older_path() const;
    std::string archive_dir() const;
    void rotate_file(bool size_triggered);
    bool relocate(const std::string& old_dir);
    void rescan_archives(const std::string& dir, int32_t keep_count);
    void cut_archives(int32_t keep_count);

    std::string header_;
    std::string tag_;
    uint64_t max_size_ = 10485760;
    int32_t keep_count_ = 0;
    mutable boost::mutex archive_mutex_;
    Archives archives_;
    boost::mutex sleep_mutex_;
    boost::condition_variable sleep_condition_;
    const std::string log_filename_;
    std::string log_dir_;
    const std::string crashlog_dir_;
    std::function<void()> thread_start_hook_;
    const std::string identity_;
    boost::mutex listener_mutex_;
    std::vector<std::weak_ptr<LogListener>> listeners_;
    // Entries in `listeners_`, readable without the mutex: a logger without listeners skips it.
    std::atomic<size_t> listener_entries_{0};
    std::unique_ptr<LogBacklog> backlog_;
    WatcherStop watcher_stop_;
    boost::thread watcher_;
    std::FILE* file_ = nullptr;
    // The position in the open file (64-bit), read once at opening and advanced by each write.
    uint64_t file_size_ = 0;
    // Set when a rotation or crash save could not move the log file away: the next open
    // appends to it instead of starting afresh.
    bool append_on_open_ = false;
    // Whether the last size-triggered rotation failed to move its file (all loggers).
    static bool rotation_failed_;
    // Set by the protected constructor: every message goes to notify_listeners.
    bool notify_always_ = false;

    friend bool detail::rotation_failed();
    friend void detail::reset_rotation_failed();
};

}  // namespace utils
