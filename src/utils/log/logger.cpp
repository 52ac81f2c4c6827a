#include "utils/logger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "utils/base/log_sink_internal.hpp"
#include "utils/crash_files.hpp"
#include "utils/file_moves.hpp"
#include "utils/format.hpp"
#include "utils/log/logger_internal.hpp"
#include "utils/platform/platform.hpp"
#include "utils/time/clock_watch_internal.hpp"

namespace fs = boost::filesystem;

namespace utils {

namespace {

constexpr size_t backlog_capacity = 131072;

// Serialises the crash saves of the process. Taken before the global log lock; recursive, for a
// listener that reports a critical error on a warning of the crash-number allocation.
boost::recursive_mutex& crash_save_lock() {
    static boost::recursive_mutex lock;
    return lock;
}

// Copies `source` into `target`, replacing its content; false with the reason in `error`.
bool copy_content(const std::string& source, const std::string& target, std::string& error) {
    using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
    File in(std::fopen(source.c_str(), "rb"), std::fclose);
    if (!in) {
        error = "cannot open '" + source + "': " + platform::error_text(errno);
        return false;
    }
    File out(platform::open_for_write_nofollow(target), std::fclose);
    if (!out) {
        error = "cannot open '" + target + "': " + platform::error_text(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, in.get());
        if (got > 0 && std::fwrite(buffer, 1, got, out.get()) != got) {
            error = "cannot write '" + target + "': " + platform::error_text(errno);
            return false;
        }
        if (got < sizeof buffer) {
            if (std::ferror(in.get())) {
                error = "cannot read '" + source + "'";
                return false;
            }
            break;
        }
    }
    if (std::fclose(out.release()) != 0) {
        error = "cannot write '" + target + "': " + platform::error_text(errno);
        return false;
    }
    return true;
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
    std::string reason;
    if (!copy_content(source, target, reason)) {
        fs::remove(target, ignored);
        messages.push_back(format_text("failed to move file from %s to %s: %s\n", source.c_str(),
                                       target.c_str(), reason.c_str()));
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

}  // namespace

void set_global_logger(Logger* logger) { detail::set_global_sink(logger, logger); }

boost::mutex& global_log_lock() {
    static boost::mutex lock;
    return lock;
}

Logger::Logger() = default;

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
        }
        rescan_archives(dir, keep_count_);
    } catch (...) {
        watcher_stop_.request();
        watcher_.join();
        throw;
    }
}

Logger::~Logger() {
    if (watcher_.joinable()) {
        watcher_stop_.request();
        try {
            watcher_.join();
        } catch (const std::exception& e) {
            // Only an interruption of this thread makes join raise; the watcher still stops.
            std::fprintf(stderr, "cannot join the clock watcher: %s\n", e.what());
        }
    }
    close_log_file();
}

std::string Logger::log_path() const { return log_dir_ + "/" + log_filename_; }

void Logger::open_log_file(bool append) {
    if (file_ != nullptr) return;
    const std::string path = log_path();
    // "e": the descriptor is opened close-on-exec at once; the explicit call covers systems
    // whose C library ignores the letter.
    std::FILE* file = std::fopen(path.c_str(), (append || append_on_open_) ? "abe" : "wbe");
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
    if (!tag_.empty()) std::fputs(tag_.c_str(), file_);
    std::fputs("\n", file_);
    if (!header_.empty()) std::fputs(header_.c_str(), file_);
    const int64_t position = platform::stream_position(file_);
    file_size_ = position > 0 ? static_cast<uint64_t>(position) : 0;
}

void Logger::close_log_file() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
}

void Logger::write(const char* text) {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    if (log_filename_.empty()) {
        if (backlog_) backlog_->append(text);
        return;
    }
    open_log_file(false);
    if (file_ == nullptr) return;
    const size_t length = std::strlen(text);
    // The stream is unbuffered and only used under the global log lock: one write(2) per text.
    if (length > 0) file_size_ += platform::write_unlocked(text, length, file_);
    std::fflush(file_);
    if (file_size_ > max_size_ && size_rotation_due()) rotate_file(true);
}

void Logger::notify_listeners(LogLevel, const std::string& text) {
    if (text.empty() || listener_entries_.load(std::memory_order_acquire) == 0) return;
    std::vector<std::shared_ptr<LogListener>> live;
    {
        boost::lock_guard<boost::mutex> hold(listener_mutex_);
        live.reserve(listeners_.size());
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if (auto listener = it->lock()) {
                live.push_back(std::move(listener));
                ++it;
            } else {
                it = listeners_.erase(it);
            }
        }
        listener_entries_.store(listeners_.size(), std::memory_order_release);
    }
    for (const auto& listener : live) listener->on_message(text);
}

void Logger::add_listener(const std::shared_ptr<LogListener>& listener) {
    boost::lock_guard<boost::mutex> hold(listener_mutex_);
    listeners_.push_back(listener);
    listener_entries_.store(listeners_.size(), std::memory_order_release);
}

void Logger::save_crash_log() {
    if (crashlog_dir_.empty()) return;
    std::vector<std::string> messages;
    {
        boost::lock_guard<boost::recursive_mutex> serial(crash_save_lock());
        std::string crash_log;
        const int claim = claim_crash_log(
            crashlog_dir_, log_filename_.empty() ? identity_ : log_filename_, crash_log);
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
            if (claim != 0) {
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
