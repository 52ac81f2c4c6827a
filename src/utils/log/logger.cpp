#include "utils/logger.hpp"

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <boost/thread/locks.hpp>

#include "utils/crash_files.hpp"
#include "utils/file_moves.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {
constexpr size_t backlog_capacity = 131072;
}  // namespace

boost::mutex& global_log_lock() {
    static boost::mutex lock;
    return lock;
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
    const off_t position = ftello(file_);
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
    // The stream is unbuffered and only used under the global log lock: one system write per
    // text, at the end of the file as the logger counts it.
    if (length > 0) file_size_ += platform::write_at(text, length, file_, file_size_);
    if (file_size_ > max_size_ && !rotation_failed_) rotate_file(true);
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

bool Logger::has_listeners() const {
    return notify_always_ || listener_entries_.load(std::memory_order_acquire) != 0;
}

void Logger::add_listener(const std::shared_ptr<LogListener>& listener) {
    boost::lock_guard<boost::mutex> hold(listener_mutex_);
    listeners_.push_back(listener);
    listener_entries_.store(listeners_.size(), std::memory_order_release);
}

void Logger::save_crash_log() {
    if (crashlog_dir_.empty()) return;
    const std::string crash_log =
        allocate_crash_filename(crashlog_dir_, log_filename_.empty() ? identity_ : log_filename_) +
        ".log";
    std::vector<std::string> messages;
    {
        boost::lock_guard<boost::mutex> hold(global_log_lock());
        if (log_filename_.empty()) {
            if (backlog_) backlog_->dump(crash_log);
        } else {
            close_log_file();
            move_file(log_path(), crash_log, false, &messages);
            if (!messages.empty()) append_on_open_ = true;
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
