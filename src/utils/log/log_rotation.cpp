// The file management of the Logger: rotation to the older file or into the archive
// directory, moving the log to a new directory, and copying every log file out.

#include "utils/logger.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>

#include "utils/file_moves.hpp"
#include "utils/log/logger_internal.hpp"
#include "utils/files/file_moves_internal.hpp"
#include "utils/listing.hpp"
#include "utils/platform/platform.hpp"
#include "utils/time.hpp"

namespace fs = boost::filesystem;

namespace utils {

namespace {

constexpr uint64_t us_per_second = 1000000;

std::atomic<detail::RotationClock> g_rotation_clock{&time_now};

uint64_t rotation_now() { return g_rotation_clock.load(std::memory_order_relaxed)(); }

constexpr int max_bump_seconds = 7200;
// A failed size rotation is tried again after this long.
constexpr uint64_t size_retry_interval = 60 * us_per_second;

// The kinds of rotation failure, each reported once until a rotation succeeds.
constexpr unsigned failure_remove_older = 1;
constexpr unsigned failure_archive_dir = 2;
constexpr unsigned failure_move = 4;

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

// `text` as a regular expression that matches exactly it.
std::string regex_literal(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The listed archives oldest first: by modification time, then by the time in the name, then
// by the name. An archive that vanished since the listing is left out.
Logger::Archives oldest_first(const Listing& listing) {
    struct Found {
        std::time_t modified;
        int64_t key;
        std::string path;
    };
    std::vector<Found> found;
    for (const auto& entry : listing) {
        boost::system::error_code ec;
        const std::time_t modified = fs::last_write_time(entry.second, ec);
        if (!ec) found.push_back({modified, entry.first, entry.second});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.modified, a.key, a.path) < std::tie(b.modified, b.key, b.path);
    });
    Logger::Archives archives;
    archives.reserve(found.size());
    for (auto& f : found) archives.emplace_back(f.key, std::move(f.path));
    return archives;
}

}  // namespace

namespace detail {

bool rotation_failed_locked = false;

bool rotation_failed() {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    return rotation_failed_locked;
}

RotationClock set_rotation_clock(RotationClock clock) {
    return g_rotation_clock.exchange(clock != nullptr ? clock : &time_now);
}

void reset_rotation_failed() {
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    rotation_failed_locked = false;
}

}  // namespace detail

std::string Logger::older_path() const {
    const fs::path name(log_filename_);
    return log_dir_ + "/" + name.stem().string() + ".older" + name.extension().string();
}

std::string Logger::archive_dir() const { return log_dir_ + "/" + log_filename_ + "_olds"; }

void Logger::rotate() {
    flush();
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    rotate_file(false);
}

void Logger::rotate_file(bool size_triggered) {
    if (file_ == nullptr) return;
    // Moved while still open, so that the writers' lock is held until the file has left the
    // name: another writer of this log never finds it there without a holder and starts it
    // afresh. Closed whatever happens.
    struct Closer {
        Logger& logger;
        ~Closer() { logger.close_log_file(); }
    } closer{*this};
    // An explicit rotation tells its caller that the archive directory cannot be made; one
    // inside a logging call must not throw.
    const bool moved = move_log_away(true, nullptr, !size_triggered);
    if (size_triggered) {
        detail::rotation_failed_locked = !moved;
        if (!moved) {
            size_retry_pending_ = true;
            size_failure_time_ = rotation_now();
            size_failure_size_ = file_size_;
        }
    }
}

bool Logger::size_rotation_due() const {
    if (!size_retry_pending_) return true;
    // Grown by another limit since the failed attempt: a high rate must not take the file far
    // past its limit before the minute is over.
    if (file_size_ >= size_failure_size_ && file_size_ - size_failure_size_ >= max_size_) {
        return true;
    }
    const uint64_t now = rotation_now();
    return now < size_failure_time_ || now - size_failure_time_ >= size_retry_interval;
}

void Logger::report_rotation_failure(unsigned kind, const std::string& text) {
    if ((reported_rotation_failures_ & kind) != 0) return;
    reported_rotation_failures_ |= kind;
    std::fprintf(stderr, "%s", text.c_str());
}

bool Logger::move_log_away(bool record, std::string* made, bool raise_dir_error) {
    // Until the move has succeeded the file is still in place: whatever fails below, the next
    // open continues it instead of truncating it.
    append_on_open_ = true;
    std::string target;
    int64_t key = 0;
    // Moves the log to `target` (a copy across devices); false, the failure reported, when it
    // fails.
    const auto move_to_target = [&] {
        try {
            move_file(log_path(), target, true);
            return true;
        } catch (const std::exception& e) {
            report_rotation_failure(failure_move,
                                    std::string("Failed to rotate log: ") + e.what() + "\n");
            return false;
        }
    };
    if (keep_count_ == 0) {
        target = older_path();
        try {
            fs::remove(target);
        } catch (const std::exception& e) {
            report_rotation_failure(failure_remove_older,
                                    "Failed to remove file " + target + ": " + e.what() + "\n");
        }
    } else {
        const std::string dir = archive_dir();
        try {
            if (!is_real_directory(dir)) {
                // A link at the name would send the archives, and the deletions of the
                // keep-count cut, somewhere else.
                if (fs::is_symlink(fs::symlink_status(dir))) {
                    throw fs::filesystem_error(
                        "create_directory", dir,
                        boost::system::errc::make_error_code(
                            boost::system::errc::too_many_symbolic_link_levels));
                }
                fs::create_directory(dir);
            }
        } catch (const std::exception& e) {
            if (raise_dir_error) throw;
            report_rotation_failure(failure_archive_dir,
                                    std::string("Failed to rotate log: ") + e.what() + "\n");
            return false;
        }
        const fs::path name(log_filename_);
        const std::string suffix = "_" + tag_ + name.stem().string() + name.extension().string();
        int64_t newest = -1;
        {
            boost::lock_guard<boost::mutex> hold(archive_mutex_);
            for (const auto& entry : archives_) newest = std::max(newest, entry.first);
        }
        // Several rotations within one second would share a name and the later one would
        // replace the earlier archive: take the next free second after the newest archive
        // (within two hours; beyond that, after a clock set back, only a free name counts).
        // The move itself never replaces a name, so that an archive another writer of this log
        // has just made is kept: a name taken meanwhile passes to the next second.
        uint64_t seconds = rotation_now() / us_per_second;
        int error = EEXIST;
        for (int step = 0; error == EEXIST; ++step, ++seconds) {
            if (step >= 3 * max_bump_seconds) {
                report_rotation_failure(
                    failure_move, "Failed to rotate log: no free archive name in " + dir + "\n");
                return false;
            }
            const std::string stamp = format_time("%Y%m%d%H%M%S", seconds * us_per_second, false);
            key = is_stamp(stamp) ? archive_key(stamp) : 0;
            if (is_stamp(stamp) && key <= newest && step < max_bump_seconds) continue;
            target = dir + "/" + stamp + suffix;
            error = platform::rename_no_replace(log_path(), target);
        }
        if (error == EXDEV) {
            // Across devices the move copies into a new file, which fails on a taken name.
            if (!move_to_target()) return false;
        } else if (error != 0) {
            const fs::filesystem_error e(
                "boost::filesystem::rename", log_path(), target,
                boost::system::error_code(error, boost::system::system_category()));
            report_rotation_failure(failure_move,
                                    std::string("Failed to rotate log: ") + e.what() + "\n");
            return false;
        }
    }
    // The older file is replaced: it is one file by design.
    if (keep_count_ == 0 && !move_to_target()) return false;
    append_on_open_ = false;
    size_retry_pending_ = false;
    reported_rotation_failures_ = 0;
    if (made != nullptr && keep_count_ > 0) *made = target;
    if (keep_count_ > 0 && record) {
        // The new archive goes last, so the cut never reaches it while keep_count > 0.
        boost::lock_guard<boost::mutex> hold(archive_mutex_);
        archives_.emplace_back(key, target);
        cut_archive_list(keep_count_);
    }
    return true;
}

bool Logger::relocate(const std::string& old_dir, std::string& made) {
    try {
        close_log_file();
        // A log already lying under the name in the new directory is kept: rotated away there
        // (not listed; the new directory is read afterwards), whether or not a file was open.
        boost::system::error_code ec;
        if (fs::symlink_status(log_path(), ec).type() != fs::file_not_found &&
            !move_log_away(false, &made)) {
            throw std::runtime_error("cannot rotate away " + log_path());
        }
        move_file(old_dir + "/" + log_filename_, log_path(), true);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to relocate log file from '%s'' to '%s': %s\n",
                     old_dir.c_str(), log_dir_.c_str(), e.what());
        return false;
    }
}

void Logger::reconfigure(const std::string& log_dir, uint64_t max_size, int32_t keep_count) {
    flush();
    if (keep_count < 0) keep_count = 0;
    bool moved = false;
    std::string dir;
    std::string made;
    {
        boost::lock_guard<boost::mutex> hold(global_log_lock());
        max_size_ = max_size;
        keep_count_ = keep_count;
        if (log_dir != log_dir_) {
            moved = true;
            const std::string old_dir = log_dir_;
            log_dir_ = log_dir;
            if (relocate(old_dir, made)) open_log_file(true);
        }
        dir = archive_dir();
        publish_crash_view();
    }
    if (moved) {
        rescan_archives(dir, keep_count, made);
    } else {
        cut_archives(keep_count);
    }
}

void Logger::rescan_archives(const std::string& dir, int32_t keep_count,
                             const std::string& newest) {
    if (!is_real_directory(dir)) {
        boost::lock_guard<boost::mutex> hold(archive_mutex_);
        archives_.clear();
        return;
    }
    Archives found =
        oldest_first(ls_regexp(dir, "([0-9]{14})_.*" + regex_literal(log_filename_), false));
    // An archive made just now counts as the newest, whatever its file's time says.
    const auto made = std::find_if(found.begin(), found.end(),
                                   [&](const auto& entry) { return entry.second == newest; });
    if (made != found.end()) std::rotate(made, std::next(made), found.end());
    remove_oldest_files(found, keep_count);
    if (found.size() > static_cast<size_t>(keep_count)) {
        found.erase(found.begin(), found.end() - keep_count);
    }
    boost::lock_guard<boost::mutex> hold(archive_mutex_);
    archives_ = std::move(found);
}

void Logger::cut_archives(int32_t keep_count) {
    boost::lock_guard<boost::mutex> hold(archive_mutex_);
    cut_archive_list(keep_count);
}

void Logger::cut_archive_list(int32_t keep_count) {
    if (archives_.size() <= static_cast<size_t>(keep_count)) return;
    remove_oldest_files(archives_, keep_count);
    archives_.erase(archives_.begin(), archives_.end() - keep_count);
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
        boost::system::error_code ec;
        if (fs::equivalent(copy.first, copy.second, ec) && !ec) {
            // The destination is the source (by its name or through a link): a copy would
            // empty it, and it is there already.
            copied.push_back(copy.second);
            continue;
        }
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
