/*
 * Gives tests a scratch directory that removes itself, whole-file reads and writes, sorted
 * listings, a device comparison and a listener that collects messages. Paths travel as plain
 * strings: a TempDir joins its path with a name, and the free functions take the result. Tests
 * should keep the TempDir alive for as long as they use such a path.
 */
#pragma once

// Shared pieces of the logging tests: a temporary directory, file helpers, a recording listener.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "utils/logger.hpp"

namespace utils::testing {

// A fresh directory under `base` (the system's temporary directory by default), removed with
// everything in it at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::string& base = boost::filesystem::temp_directory_path().string()) {
        path_ = (boost::filesystem::path(base) /
                 boost::filesystem::unique_path("utils-log-%%%%-%%%%-%%%%"))
                    .string();
        boost::filesystem::create_directories(path_);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path) { return boost::filesystem::exists(path); }

// Sorted, since the order of directory iteration is unspecified. A directory that cannot be opened
// gives an empty list.
inline std::vector<std::string> file_names(const std::string& dir) {
    std::vector<std::string> names;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A failed stat of either path also gives false.
inline bool same_device(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Keeps every message it receives.
class RecordingListener : public LogListener {
public:
    void on_message(const std::string& text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        messages_.push_back(text);
    }
    // Returns a copy made under the lock, so the caller can walk it while other threads still log.
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace utils::testing
