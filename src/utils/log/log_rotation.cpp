// The file management of the Logger: rotation to the older file or into the archive
// directory, moving the log to a new directory, and copying every log file out.

#include <cstdio>
#include <map>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>

#include "utils/file_moves.hpp"
#include "utils/files/file_moves_internal.hpp"
#include "utils/logger.hpp"
#include "utils/listing.hpp"
#include "utils/time.hpp"

namespace fs = boost::filesystem;

namespace utils {

namespace {

constexpr uint64_t us_per_second = 1000000;
constexpr int max_bump_seconds = 7200;

int64_t archive_key(const std::string& stamp) {
    int64_t key = 0;
    for (char c : stamp) key = key * 10 + (c - '0');
    return key;
}

// True when `dir` is a directory itself, not a symbolic link to one: archives are written and
// deleted only in a real directory.
bool is_real_directory(const std::string& dir) {
    boost::system::error_code ec;
    return fs::symlink_status(dir, ec).type() == fs::directory_file;
}

bool is_stamp(const std::string& text) {
    if (text.size() != 14) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool Logger::rotation_failed_ = false;

namespace detail {

bool rotation_failed() {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    return Logger::rotation_failed_;
}

void reset_rotation_failed() {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    Logger::rotation_failed_ = false;
}

}  // namespace detail

std::string Logger::older_path() const {
    const fs::path name(log_filename_);
    return log_dir_ + "/" + name.stem().string() + ".older" + name.extension().string();
}

std::string Logger::archive_dir() const { return log_dir_ + "/" + log_filename_ + "_olds"; }

void Logger::rotate() {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    rotate_file(false);
}

void Logger::rotate_file(bool size_triggered) {
    if (file_ == nullptr) return;
    close_log_file();
    // Until the move has succeeded the file is still in place: whatever fails below, the next
    // open continues it instead of truncating it.
    append_on_open_ = true;

    std::string target;
    int64_t key = 0;
    if (keep_count_ == 0) {
        target = older_path();
        try {
            fs::remove(target);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Failed to remove file %s: %s\n", target.c_str(), e.what());
        }
    } else {
        const std::string dir = archive_dir();
        if (!is_real_directory(dir)) {
            // A link at the name would send the archives, and the deletions of the keep-count
            // cut, somewhere else.
            if (fs::is_symlink(fs::symlink_status(dir))) {
                throw fs::filesystem_error("create_directory", dir,
                                           boost::system::errc::make_error_code(
                                               boost::system::errc::too_many_symbolic_link_levels));
            }
            fs::create_directory(dir);
        }
        const fs::path name(log_filename_);
        const std::string suffix = "_" + tag_ + name.stem().string() + name.extension().string();
        int64_t newest = -1;
        {
            boost::lock_guard<boost::mutex> hold(archive_mutex_);
            if (!archives_.empty()) newest = archives_.rbegin()->first;
        }
        // Several rotations within one second would share a name and the later one would
        // replace the earlier archive: take the next free second after the newest archive
        // (within two hours; beyond that, after a clock set back, only a free name counts).
        uint64_t seconds = time_now() / us_per_second;
        for (int step = 0;; ++step, ++seconds) {
            const std::string stamp = format_time("%Y%m%d%H%M%S", seconds * us_per_second, false);
            if (!is_stamp(stamp)) {
                key = 0;
                target = dir + "/" + stamp + suffix;
                break;
            }
            key = archive_key(stamp);
            if (key <= newest && step < max_bump_seconds) continue;
            target = dir + "/" + stamp + suffix;
            boost::system::error_code ec;
            if (!fs::exists(target, ec)) break;
        }
    }

    bool failed = false;
    try {
        move_file(log_path(), target, true);
        append_on_open_ = false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to rotate log: %s\n", e.what());
        failed = true;
    }

    if (keep_count_ > 0 && !rotation_failed_) {
        boost::lock_guard<boost::mutex> hold(archive_mutex_);
        archives_.emplace(key, target);
        if (archives_.size() > static_cast<size_t>(keep_count_)) {
            remove_oldest_files(archives_, keep_count_);
            archives_.erase(
                archives_.begin(),
                std::next(archives_.begin(), static_cast<long>(archives_.size()) - keep_count_));
        }
    }
    if (size_triggered) rotation_failed_ = failed;
}

bool Logger::relocate(const std::string& old_dir) {
    try {
        rotate_file(false);
        move_file(old_dir + "/" + log_filename_, log_path(), true);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to relocate log file from '%s'' to '%s': %s\n",
                     old_dir.c_str(), log_dir_.c_str(), e.what());
        return false;
    }
}

void Logger::reconfigure(const std::string& log_dir, uint64_t max_size, int32_t keep_count) {
    if (keep_count < 0) keep_count = 0;
    bool moved = false;
    std::string dir;
    {
        boost::lock_guard<boost::mutex> hold(global_log_lock());
        max_size_ = max_size;
        keep_count_ = keep_count;
        if (log_dir != log_dir_) {
            moved = true;
            const std::string old_dir = log_dir_;
            log_dir_ = log_dir;
            if (relocate(old_dir)) open_log_file(true);
        }
        dir = archive_dir();
    }
    if (moved) {
        rescan_archives(dir, keep_count);
    } else {
        cut_archives(keep_count);
    }
}

void Logger::rescan_archives(const std::string& dir, int32_t keep_count) {
    if (!is_real_directory(dir)) {
        boost::lock_guard<boost::mutex> hold(archive_mutex_);
        archives_.clear();
        return;
    }
    Listing listing = ls_regexp(dir, "([0-9]{14})_.*" + log_filename_, false);
    remove_oldest_files(listing, keep_count);
    while (listing.size() > static_cast<size_t>(keep_count)) listing.erase(listing.begin());
    boost::lock_guard<boost::mutex> hold(archive_mutex_);
    archives_.clear();
    archives_.insert(listing.begin(), listing.end());
}

void Logger::cut_archives(int32_t keep_count) {
    boost::lock_guard<boost::mutex> hold(archive_mutex_);
    if (archives_.size() <= static_cast<size_t>(keep_count)) return;
    remove_oldest_files(archives_, keep_count);
    archives_.erase(archives_.begin(),
                    std::next(archives_.begin(), static_cast<long>(archives_.size()) - keep_count));
}

std::vector<std::string> Logger::copy_logs(const std::string& dest) {
    std::string current;
    {
        boost::lock_guard<boost::mutex> hold(global_log_lock());
        current = log_path();
    }
    std::map<std::string, std::string> copies;
    if (!log_filename_.empty()) {
        const fs::path name(log_filename_);
        copies[current] = dest + "/" + log_filename_;
        const std::string backup = name.stem().string() + ".bkp" + name.extension().string();
        copies[crashlog_dir_ + "/" + backup] = dest + "/" + backup;
    }
    {
        boost::lock_guard<boost::mutex> hold(archive_mutex_);
        for (const auto& entry : archives_) {
            copies[entry.second] = dest + "/" + fs::path(entry.second).filename().string();
        }
    }
    std::vector<std::string> copied;
    for (const auto& copy : copies) {
        try {
            detail::copy_regular_file(copy.first, copy.second, true);
            copied.push_back(copy.second);
        } catch (const fs::filesystem_error& e) {
            const std::string text =
                "error copying log file " + copy.first + ", message:\n" + e.what() + "\n";
            std::fprintf(stderr, "%s", text.c_str());
        }
    }
    return copied;
}

}  // namespace utils
