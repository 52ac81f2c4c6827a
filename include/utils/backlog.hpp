#pragma once

// The most recent log text of a program that keeps no log file, in a fixed block of memory.

#include <cstddef>
#include <string>
#include <vector>

#include "utils/export.hpp"

namespace utils {

// A ring of `capacity` bytes holding the last text appended, oldest byte first.
// Not thread-safe: the logger calls it under the global log lock.
class UTILS_API LogBacklog {
public:
    // An empty backlog that holds at most `capacity` bytes.
    explicit LogBacklog(size_t capacity);

    // Adds the zero-terminated `text` after what is held, dropping the oldest bytes as needed.
    // Never allocates.
    void append(const char* text);

    // Writes what is held, oldest first, to `path`, replacing that file. When the file cannot
    // be opened, writes "LOGGER ERROR: can not open file \"<path>\" to dump backlog" to stderr.
    // The backlog is not changed.
    void dump(const std::string& path) const;

    // What is held, oldest first.
    std::string contents() const;

    // What is held, oldest first, as two runs of the block itself (`older` empty until the
    // ring has wrapped). Allocates nothing and is safe in a signal handler; the runs change
    // with the next append.
    void parts(const char*& older, size_t& older_size, const char*& newer,
               size_t& newer_size) const noexcept;

private:
    std::vector<char> block_;
    size_t position_ = 0;
    bool wrapped_ = false;
};

}  // namespace utils
