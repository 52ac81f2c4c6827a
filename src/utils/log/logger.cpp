#include "utils/logger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "utils/base/crash_hooks.hpp"
#include "utils/base/log_sink_internal.hpp"
#include "utils/crash_files.hpp"
#include "utils/file_moves.hpp"
#include "utils/files/crash_files_internal.hpp"
#include "utils/files/file_moves_internal.hpp"
#include "utils/format.hpp"
#include "utils/log/crash_view_internal.hpp"
#include "utils/log/logger_internal.hpp"
#include "utils/platform/platform.hpp"
#include "utils/time.hpp"
#include "utils/time/clock_watch_internal.hpp"

namespace fs = boost::filesystem;

namespace utils {

namespace {

constexpr size_t backlog_capacity = 131072;

// Serialises the crash saves of the process. Taken before the global log lock; recursive, for a
// listener that reports a critical error on a warning of the crash-number allocation. Never
// destroyed, as the global log lock.
boost::recursive_mutex& crash_save_lock() {
    static auto* const lock = new boost::recursive_mutex;
    return *lock;
}

// Moves the log `source` onto the crash log `target` that this save has claimed (an empty file
// no one else replaces); across devices its content is copied there and `source` removed.
// False with a message when the log stays in place; the claim is then given up.
bool move_onto_claim(const std::string& source, const std::string& target,
                     std::vector<std::string>& messages) {
    boost::system::error_code ec;
    fs::rename(source, target, ec);
    if (!ec) return true;
    boost::system::error_code ignored;
    if (ec != boost::system::errc::cross_device_link) {
        fs::remove(target, ignored);
        const fs::filesystem_error error("boost::filesystem::rename", source, target, ec);
        messages.push_back(format_text("filed to rename file from %s to %s: %s\n", source.c_str(),
                                       target.c_str(), error.what()));
        return false;
    }
    try {
        detail::copy_regular_file(source, target, true);
    } catch (const std::exception& e) {
        fs::remove(target, ignored);
        messages.push_back(format_text("failed to move file from %s to %s: %s\n", source.c_str(),
                                       target.c_str(), e.what()));
        return false;
    }
    fs::remove(source, ec);
    if (ec) {
        messages.push_back(format_text("failed to move file from %s to %s: %s\n", source.c_str(),
                                       target.c_str(), ec.message().c_str()));
        return false;
    }
    return true;
}

// A full disk took only the start of a text: cuts it off again, so that the file holds whole
// lines only and the next text does not continue the fragment. The text went to the end of the
// file, so it began `written` bytes before the end. `size` becomes the file's size.
void undo_short_write(std::FILE* file, size_t written, uint64_t& size) {
    std::clearerr(file);
    uint64_t end = 0;
    if (written > 0 && platform::file_size(file, end) && end >= written) {
        platform::truncate_file(file, end - written);
    }
    if (platform::file_size(file, end)) size = end;
}

}  // namespace

void set_global_logger(Logger* logger) { detail::set_global_sink(logger, logger); }

boost::mutex& global_log_lock() {
    // Never destroyed: threads that log while the process exits still find it.
    static auto* const lock = new boost::mutex;
    return *lock;
}

Logger::Logger() : notify_always_(true) {}

Logger::Logger(std::string log_dir, std::string crashlog_dir, std::string log_filename,
               std::string identity, int32_t keep_count, std::string tag)
    : tag_(std::move(tag)),
      keep_count_(keep_count < 0 ? 0 : keep_count),
      log_filename_(std::move(log_filename)),
      log_dir_(std::move(log_dir)),
      crashlog_dir_(std::move(crashlog_dir)),
      identity_(std::move(identity)),
      backlog_(std::make_unique<LogBacklog>(backlog_capacity)) {
    start();
}

Logger::Logger(std::string log_dir, std::string crashlog_dir, std::string log_filename,
               uint64_t max_size, int32_t keep_count, std::string tag)
    : tag_(std::move(tag)),
      max_size_(max_size),
      keep_count_(keep_count < 0 ? 0 : keep_count),
      log_filename_(std::move(log_filename)),
      log_dir_(std::move(log_dir)),
      crashlog_dir_(std::move(crashlog_dir)) {
    if (log_filename_.empty()) {
        throw std::invalid_argument("Logger without backlog needs a log file name");
    }
    start();
}

void Logger::start() {
    watcher_ = boost::thread([this, clock = detail::watch_clock()] {
        clock_screwup_thread(clock, watcher_stop_, sleep_condition_, [this] {
            std::function<void()> hook = thread_start_hook();
            if (hook) hook();
        });
    });
    try {
        std::string dir;
        {
            boost::lock_guard<boost::mutex> hold(global_log_lock());
            dir = archive_dir();
            publish_crash_view();
        }
        rescan_archives(dir, keep_count_);
    } catch (...) {
        watcher_stop_.request();
        watcher_.join();
        throw;
    }
}

Logger::~Logger() {
    stop_async();
    if (watcher_.joinable()) {
        watcher_stop_.request();
        try {
            watcher_.join();
        } catch (const std::exception& e) {
            // Only an interruption of this thread makes join raise; the watcher still stops.
            std::fprintf(stderr, "cannot join the clock watcher: %s\n", e.what());
        }
    }
    try {
        boost::lock_guard<boost::mutex> hold(global_log_lock());
        close_log_file();
        detail::withdraw_crash_view(this);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot close the log file: %s\n", e.what());
    }
}

std::string Logger::log_path() const { return log_dir_ + "/" + log_filename_; }

void Logger::open_log_file(bool append) {
    if (file_ != nullptr) return;
    const std::string path = log_path();
    // Appending, so that a file emptied from outside (a copying rotator) goes on at its new end;
    // a new log starts empty. Whatever was planted at the name (a link, a FIFO) is refused, never
    // written through or waited on.
    // The writers' lock keeps the start of a new file from cutting what another writer of the
    // same log (another process or Logger) has just begun in it.
    unsigned flags = platform::open_write | platform::open_create | platform::open_append |
                     platform::open_single_link | platform::open_writer_lock;
    // Only the first file of this logger starts afresh over an earlier one; a later file takes
    // the place of one moved away, so whatever is found there another writer has just begun.
    if (!append && !append_on_open_ && !opened_before_) flags |= platform::open_truncate;
    std::FILE* file = platform::open_regular_file(path, flags);
    // A file that other names share (a snapshot of the folder by hard links, or a link planted
    // at the name) is not written through: the other names keep its content, and the log goes
    // on in a fresh file under its own name. Bounded, should the name be taken again meanwhile.
    for (int attempt = 0; file == nullptr && errno == EMLINK && attempt < 3; ++attempt) {
        boost::system::error_code ec;
        fs::remove(path, ec);
        file = platform::open_regular_file(
            path, (flags & ~platform::open_truncate) | platform::open_exclusive);
        // Started by another writer since the removal: shared with it, if it has one name.
        if (file == nullptr && errno == EEXIST) {
            file = platform::open_regular_file(path, flags & ~platform::open_truncate);
        }
    }
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open '%s'\n", path.c_str());
        return;
    }
    if (!platform::set_close_on_exec(file)) {
        std::fprintf(stderr, "Failed to set handle information\n");
    }
    std::setbuf(file, nullptr);
    file_ = file;
    append_on_open_ = false;
    opened_before_ = true;
    if (!tag_.empty()) std::fputs(tag_.c_str(), file_);
    std::fputs("\n", file_);
    if (!header_.empty()) std::fputs(header_.c_str(), file_);
    if (!platform::file_size(file_, file_size_)) file_size_ = 0;
    publish_crash_view();
}

void Logger::close_log_file() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    publish_crash_view();
}

void Logger::publish_crash_view() {
    // The global logger's file is the one a crash report joins; a logger made before it is
    // set (init_logging's) counts as the global one.
    const Logger* global = global_logger();
    if (global != nullptr && global != this) return;
    detail::CrashView view;
    view.active = !crashlog_dir_.empty();
    view.log_fd = file_ != nullptr ? platform::file_descriptor(file_) : -1;
    if (!log_filename_.empty()) {
        const std::string path = log_path();
        detail::copy_crash_text(view.log_path, sizeof view.log_path, path.c_str(), path.size());
    }
    const std::string& name = log_filename_.empty() ? identity_ : log_filename_;
    // The stem as the library's own names have it: whatever rule crash_filename applies.
    const std::string prefix = crashlog_dir_ + "/_crash00_";
    const std::string sample = crash_filename(crashlog_dir_, name, 0);
    const std::string stem =
        sample.compare(0, prefix.size(), prefix) == 0 ? sample.substr(prefix.size()) : name;
    view.active = view.active &&
                  detail::copy_crash_text(view.crash_dir, sizeof view.crash_dir,
                                          crashlog_dir_.c_str(), crashlog_dir_.size()) &&
                  detail::copy_crash_text(view.stem, sizeof view.stem, stem.c_str(), stem.size());
    view.backlog = log_filename_.empty() ? backlog_.get() : nullptr;
    detail::publish_crash_view(this, view);
}

void Logger::write(const char* text) {
    detail::park_if_crashing();
    if (async_.load(std::memory_order_acquire) != nullptr && post_async(text)) return;
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    if (log_filename_.empty()) {
        if (backlog_) backlog_->append(text);
        return;
    }
    open_log_file(false);
    if (file_ == nullptr) return;
    const size_t length = std::strlen(text);
    // The stream is unbuffered and only used under the global log lock: one write(2) per text,
    // with nothing left in the stream to flush.
    const size_t written = length > 0 ? platform::write_unlocked(text, length, file_) : 0;
    if (written < length) {
        undo_short_write(file_, written, file_size_);
    } else {
        file_size_ += written;
    }
    if (file_size_ > max_size_ && size_rotation_due()) {
        // A file emptied from outside is shorter than the count: ask the file before rotating.
        uint64_t size = 0;
        if (platform::file_size(file_, size)) file_size_ = size;
        if (file_size_ > max_size_) rotate_file(true);
    }
}

void Logger::notify_listeners(LogLevel level, const std::string& text) {
    deliver(LogEntry{level, time_now(), platform::current_thread_id(), text});
}

void Logger::notify_entry(const LogEntry& entry) {
    if (notify_always_) {
        notify_listeners(entry.level, entry.text);
        return;
    }
    deliver(entry);
}

void Logger::deliver(const LogEntry& entry) {
    if (entry.text.empty() || listener_entries_.load(std::memory_order_acquire) == 0) return;
    std::vector<std::pair<std::shared_ptr<LogListener>, std::shared_ptr<Registration>>> live;
    {
        boost::lock_guard<boost::mutex> hold(listener_mutex_);
        live.reserve(listeners_.size());
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if (auto listener = (*it)->listener.lock()) {
                live.emplace_back(std::move(listener), *it);
                ++it;
            } else {
                it = listeners_.erase(it);
            }
        }
        listener_entries_.store(listeners_.size(), std::memory_order_release);
    }
    for (const auto& [listener, registration] : live) {
        if (registration->removed.load(std::memory_order_acquire)) continue;
        // A listener's failure must not cost the line, the crash save or the other listeners.
        const char* failure = nullptr;
        std::string what;
        try {
            listener->on_entry(entry);
        } catch (const std::exception& e) {
            what = e.what();
            failure = what.c_str();
        } catch (...) {
            failure = "an exception of unknown type";
        }
        if (failure != nullptr && !registration->failure_reported.exchange(true)) {
            std::fprintf(stderr, "log listener failed: %s\n", failure);
        }
    }
}

bool Logger::has_listeners() const {
    return notify_always_ || listener_entries_.load(std::memory_order_acquire) != 0;
}

void Logger::add_listener(const std::shared_ptr<LogListener>& listener) {
    auto registration = std::make_shared<Registration>();
    registration->listener = listener;
    registration->address = listener.get();
    boost::lock_guard<boost::mutex> hold(listener_mutex_);
    listeners_.push_back(std::move(registration));
    listener_entries_.store(listeners_.size(), std::memory_order_release);
}

void Logger::remove_listener(const std::shared_ptr<LogListener>& listener) {
    if (!listener) return;
    boost::lock_guard<boost::mutex> hold(listener_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        // Compared by address, without locking the weak reference: a listener whose last owner
        // let go here would otherwise be destroyed under the listener mutex.
        if ((*it)->address == listener.get()) {
            (*it)->removed.store(true, std::memory_order_release);
            it = listeners_.erase(it);
        } else {
            ++it;
        }
    }
    listener_entries_.store(listeners_.size(), std::memory_order_release);
}

void Logger::save_crash_log() {
    // A critical line that this save's own warnings bring about (a listener that escalates them)
    // is written to the log, which this save then takes along; it starts no save of its own.
    thread_local bool saving = false;
    if (crashlog_dir_.empty() || saving) {
        flush();
        return;
    }
    // The asynchronous writer takes what is queued to the file while the crash directory is
    // listed; the flush below then seldom waits.
    start_flush();
    struct Saving {
        Saving() { saving = true; }
        ~Saving() { saving = false; }
        Saving(const Saving&) = delete;
        Saving& operator=(const Saving&) = delete;
    } during_save;
    std::vector<std::string> messages;
    {
        boost::lock_guard<boost::recursive_mutex> serial(crash_save_lock());
        std::string crash_log;
        const std::string name = log_filename_.empty() ? identity_ : log_filename_;
        // With a log file, the file itself claims the number when it is moved (below); the
        // clean-up's listing is done before the log's lock is taken.
        int claim = 0;
        std::set<int64_t> used;
        if (log_filename_.empty()) {
            claim = claim_crash_log(crashlog_dir_, name, crash_log);
        } else {
            used = detail::crash_numbers_after_clean_up(crashlog_dir_);
        }
        // Every line logged before the save is in the file before the file is moved.
        flush();
        boost::lock_guard<boost::mutex> hold(global_log_lock());
        if (log_filename_.empty()) {
            if (claim != 0) {
                std::fprintf(stderr, "LOGGER ERROR: can not open file \"%s\" to dump backlog\n",
                             crash_log.c_str());
            } else if (backlog_) {
                backlog_->dump(crash_log);
            }
        } else {
            close_log_file();
            const std::string log = log_path();
            boost::system::error_code ec;
            bool moved = false;
            if (fs::symlink_status(log, ec).type() != fs::file_not_found) {
                claim = detail::move_to_crash_log(crashlog_dir_, name, used, log, crash_log);
                moved = claim == 0;
            }
            // No log, or one that cannot be renamed there (another device): an empty claim,
            // then the copy.
            if (!moved && (claim == 0 || claim == EXDEV)) {
                claim = claim_crash_log(crashlog_dir_, name, crash_log);
            }
            if (moved) {
                // The log is the crash log now; the next line opens a new one.
            } else if (claim != 0) {
                messages.push_back(format_text("filed to rename file from %s to %s: %s\n",
                                               log.c_str(), crash_log.c_str(),
                                               platform::error_text(claim).c_str()));
                append_on_open_ = true;
            } else if (fs::symlink_status(log, ec).type() == fs::file_not_found) {
                // Nothing written since the last save or rotation took the file.
                fs::remove(crash_log, ec);
            } else if (!move_onto_claim(log, crash_log, messages)) {
                append_on_open_ = true;
            }
        }
    }
    for (const std::string& message : messages) log_warning("%s", message.c_str());
}

void Logger::set_tag(const std::string& tag) {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    tag_ = tag;
}

void Logger::set_header(const std::string& header) {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    header_ = header;
}

void Logger::set_thread_start_hook(std::function<void()> hook) {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    thread_start_hook_ = std::move(hook);
}

std::function<void()> Logger::thread_start_hook() const {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    return thread_start_hook_;
}

std::string Logger::log_dir() const {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    return log_dir_;
}

Logger::Archives Logger::archives() const {
    boost::lock_guard<boost::mutex> hold(archive_mutex_);
    return archives_;
}

}  // namespace utils
