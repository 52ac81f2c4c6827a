#pragma once

// The Logger object behind the log front end: log file, size limit, archives, listeners,
// backlog, crash save and the clock-jump watcher.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread_only.hpp>

#include "utils/backlog.hpp"
#include "utils/clock_watch.hpp"
#include "utils/export.hpp"
#include "utils/log.hpp"
#include "utils/log_sink.hpp"

namespace utils {

class AsyncLog;

// Receives every message of a logger. The logger holds listeners through weak references and
// never keeps one alive. Both calls run on the thread that logged the entry, outside every
// logger and front-end lock, so a listener may log (its own lines reach it again) and may be
// called by several threads at once. Override on_entry to see the level, time and thread; a
// listener that overrides only on_message receives the text alone, as before. An exception
// that leaves a listener is caught: the line is still written, a crash save still happens and
// the other listeners still hear the entry; the first failure of each registration is
// reported on stderr ("log listener failed: <what>").
//
//     class Bridge : public utils::LogListener {
//     public:
//         void on_entry(const utils::LogEntry& entry) override {
//             forward(entry.level, entry.time, entry.thread_id, entry.text);
//         }
//     };
//     auto bridge = std::make_shared<Bridge>();
//     utils::global_logger()->add_listener(bridge);
//     ...
//     utils::global_logger()->remove_listener(bridge);
class UTILS_API LogListener {
public:
    virtual ~LogListener() = default;
    // Receives one entry. The default hands its text to on_message.
    virtual void on_entry(const LogEntry& entry) { on_message(entry.text); }
    // Receives the text of one entry (through the default on_entry).
    virtual void on_message(const std::string& text) { static_cast<void>(text); }
};

// The process-wide mutex of the logging subsystem (files, backlogs, logger settings); never
// destroyed, so that threads logging while the process exits still find it.
// Taken before any logger's archive mutex; nothing logs through the front end while holding it.
// A crash save takes its own process-wide lock before this one.
UTILS_API boost::mutex& global_log_lock();

// The log file of a program: "<log_dir>/<log_filename>", started with the tag line and the
// header, unbuffered and flushed after every write, rotated past max_size to
// "<stem>.older<ext>" (keep_count 0) or into the archive directory "<log_filename>_olds"
// (keep_count > 0, the newest keep_count archives are kept; a rotation within the second of an
// earlier archive takes the next free second, so that no archive replaces another). A size
// rotation that fails is tried again at the first write past the limit a minute later, or once
// the file has grown by another max_size, whichever comes first. Without a log file name the
// text goes to a backlog in memory. Failures of the file work go straight to stderr with fixed
// texts (a failure of the rotation once per kind until a rotation succeeds) and are never
// thrown, except by an explicit rotate(). Every operation may be called from any thread. A log file
// that other names share (a snapshot by hard links) is never written through: the log goes on in a
// fresh file under its name, the other names keep theirs.
//
// Two writers on one log (processes, or Loggers of one process, with the same directory and
// file name): every line is one append and lands whole in the log or in an archive; a writer's
// first file is emptied only while no other writer has it open (an advisory lock held while the
// file is open), later files never; an archive never replaces another (a rename that takes no
// existing name, then the next free second). A writer goes on in the file it has open after
// another one rotated it away, so archives may pass max_size. Each writer cuts only its own
// archive list to its own keep_count, and such a cut (or, with keep_count 0, the next
// ".older" file) may delete a file another writer still writes to: give every writer a
// keep_count that holds the archives of all of them. On Windows the run-time's appends of two
// processes can overwrite each other.
class UTILS_API Logger : public LogSink {
public:
    // The archived log files, oldest first: the time key of each name (its 14 digits of local
    // time) and the path. The order is the order in which this logger made them, so that no
    // clock or zone change puts a new archive first; archives found in the directory (by the
    // constructor or a reconfigure) come before those made since, ordered by their modification
    // time, then by the time in their names. Only archives that were made or found are listed.
    using Archives = std::vector<std::pair<int64_t, std::string>>;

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
    ~Logger() override;

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Moves the log file (or dumps the backlog) to the next numbered crash log in
    // crashlog_dir, claimed as a new file (claim_crash_log), so that no save replaces another
    // crash file; saves of the process run one at a time. A log file that does not exist (a
    // save a moment earlier took everything written) leaves no crash log. A failed move is
    // reported with log_warning after the lock is released, and the log file is then
    // continued, not truncated.
    void save_crash_log() override;
    // Hands `text` to every live listener, in registration order, as an entry of this moment
    // and the calling thread; an empty text reaches none. Listeners that no longer exist are
    // dropped from the list. No lock is held during calls, and no exception of a listener
    // leaves this call (see LogListener).
    void notify_listeners(LogLevel level, const std::string& text) override;
    // As notify_listeners, with the entry's own time and thread. A logger of the protected
    // constructor hands the level and text to notify_listeners instead.
    void notify_entry(const LogEntry& entry) override;
    // Whether a listener is registered (one that no longer exists counts until the next
    // notify_listeners). Always true for a logger of the protected constructor (a test double
    // that records what it is handed).
    bool has_listeners() const override;
    // Appends the zero-terminated `text` to the log file (or the backlog), rotating past max_size.
    // Opening failures print "cannot open '<path>'" to stderr and lose the text; the next
    // write tries again.
    void write(const char* text) override;
    // Switches the log file to the asynchronous mode: write() copies the text into a ring of
    // `ring_bytes` (rounded up to a power of two, at least 128 KiB, fixed from now on) and
    // returns; one writer thread writes the queued lines to the file in call order, in
    // batches, and rotates on size. After a batch the writer looks again within 1 ms, backing
    // off to every 10 ms while idle, so no line waits longer for the file. With a full ring
    // write() waits for room, or, with `drop_when_full`, drops the text and later writes one
    // warning line with the number dropped. flush(), rotate(), reconfigure(), save_crash_log(),
    // destruction and process exit (and a crash handler, through the crash drain) write everything
    // queued first; a fork writes it before forking, and the child logs synchronously. False (and
    // nothing changes) for a logger without a log file name, or one already asynchronous.
    bool start_async(size_t ring_bytes = size_t{1} << 20, bool drop_when_full = false);
    // Whether the asynchronous mode is on.
    bool is_async() const;
    // Returns once every text written before the call is in the log file (asynchronous mode;
    // the synchronous mode has nothing to wait for). Does not wait on the writer thread itself.
    void flush() override;
    // Rotates the open log file away now (to the older file or into the archive).
    // Throws boost::filesystem::filesystem_error when the archive directory cannot be made (the
    // log file then stays in place and is continued); a failed move is reported on stderr.
    virtual void rotate();
    // Replaces the tag; it is used by the next log file opened and in the next archive name.
    virtual void set_tag(const std::string& tag);
    // Stores the size limit and keep count (a negative count counts as 0); when `log_dir`
    // differs, moves the log file into it (and goes on appending there) and reads the new
    // archive directory, otherwise cuts the archive to keep_count at once. A log already lying
    // in the new directory is first rotated away there, whether or not a file is open.
    virtual void reconfigure(const std::string& log_dir, uint64_t max_size, int32_t keep_count);
    // Copies the current log, the ".bkp" copy of the previous run and every archive into
    // `dest`, replacing files there. Returns the destinations copied; a failed copy prints
    // "error copying log file <source>, message:\n<reason>\n" to stderr and is left out.
    // A destination that is its source (by name or through a link) is not copied over; it is
    // returned, as it holds the file.
    virtual std::vector<std::string> copy_logs(const std::string& dest);

    // Registers `listener` by a weak reference, after those registered before.
    void add_listener(const std::shared_ptr<LogListener>& listener);
    // Unregisters every registration of `listener` (nothing when it has none). Safe while other
    // threads log: after it returns no new call of the listener starts; a call already under
    // way on another thread may still finish, and the listener stays alive for it, since the
    // logging thread holds a shared_ptr to it during the call. May be called by a listener.
    void remove_listener(const std::shared_ptr<LogListener>& listener);

    // Sets the header written after the tag line of every new log file. Takes the global log lock.
    void set_header(const std::string& header) override;

    // The function that set_thread_name calls in every thread that names itself, and the
    // watcher when it starts. Empty for none.
    void set_thread_start_hook(std::function<void()> hook);
    std::function<void()> thread_start_hook() const override;

    // The mutex and condition on which sleep_until waits; the clock-jump watcher wakes them.
    boost::mutex& sleep_mutex() override { return sleep_mutex_; }
    boost::condition_variable& sleep_condition() override { return sleep_condition_; }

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
    // Hands `entry` to every live listener (notify_listeners and notify_entry end here).
    void deliver(const LogEntry& entry);
    // The internal operations below run with the global log lock held (rescan_archives and
    // cut_archives take the archive mutex themselves and run without the global log lock).
    void open_log_file(bool append);
    void close_log_file();
    std::string log_path() const;
    // Hands the crash handler the file, paths and backlog it would write to.
    void publish_crash_view();
    std::string older_path() const;
    std::string archive_dir() const;
    void rotate_file(bool size_triggered);
    // Moves the file at log_path() to the older file or to a new archive, which is listed (and
    // the list cut to keep_count) when `record` is set, and its path stored in `made` when
    // given. False when the file stays in place. With `raise_dir_error`, an archive directory
    // that cannot be made throws its filesystem_error instead of being reported.
    bool move_log_away(bool record, std::string* made = nullptr, bool raise_dir_error = false);
    // Whether a write past the size limit rotates: no failed size rotation, or the last one a
    // minute ago (or later than now, after the clock was set back), or the file has grown by
    // another max_size since.
    bool size_rotation_due() const;
    // Writes `text` to stderr unless a failure of this kind was reported since the last
    // rotation that succeeded.
    void report_rotation_failure(unsigned kind, const std::string& text);
    // `made`: the archive a log already lying in the new directory went to, if any.
    bool relocate(const std::string& old_dir, std::string& made);
    // `newest`: an archive just made, which counts as the newest of those found.
    void rescan_archives(const std::string& dir, int32_t keep_count,
                         const std::string& newest = std::string());
    void cut_archives(int32_t keep_count);
    // Deletes the oldest archives beyond keep_count; the caller holds the archive mutex.
    void cut_archive_list(int32_t keep_count);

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
    // One add_listener call; shared with the calls under way, which check `removed` before
    // each call of the listener.
    struct Registration {
        std::weak_ptr<LogListener> listener;
        const LogListener* address = nullptr;
        std::atomic<bool> removed{false};
        std::atomic<bool> failure_reported{false};
    };
    boost::mutex listener_mutex_;
    std::vector<std::shared_ptr<Registration>> listeners_;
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
    // Set by the first open: later opens never empty what they find at the name.
    bool opened_before_ = false;
    // A size rotation failed at `size_failure_time_` (rotation clock) and is due again later.
    bool size_retry_pending_ = false;
    uint64_t size_failure_time_ = 0;
    uint64_t size_failure_size_ = 0;  // the file's size at that attempt
    // The kinds of rotation failure reported since the last rotation that succeeded.
    unsigned reported_rotation_failures_ = 0;
    // Set by the protected constructor: every message goes to notify_listeners.
    bool notify_always_ = false;
    // The asynchronous mode (async_log.cpp): its queue and writer, owned; null while
    // synchronous.
    friend class AsyncLog;
    bool post_async(const char* text);
    void start_flush();
    void stop_async();
    std::atomic<AsyncLog*> async_{nullptr};
};

}  // namespace utils
