/*
 * Keeps the latest bytes of the appended text in a block of fixed size, overwriting the oldest.
 * position_ is the end of the newest text, and wrapped_ says that the bytes from there to the
 * block's end are older text. The readers therefore take that older piece first and then the
 * block's start.
 */
#include "utils/backlog.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace utils {

LogBacklog::LogBacklog(size_t capacity) : block_(capacity, '\0') {}

void LogBacklog::append(const char* text) {
    const size_t capacity = block_.size();
    if (capacity == 0) return;
    const size_t length = std::strlen(text);
    if (length > capacity) {
        // The last bytes alone fill the block, in order from its start, so nothing older remains.
        std::memcpy(block_.data(), text + (length - capacity), capacity);
        position_ = capacity;
        wrapped_ = false;
        return;
    }
    size_t remaining = length;
    while (remaining > 0) {
        // Wrapping waits for a further byte. With capacity 8, "abcdef" then "ghij" leaves
        // "ijcdefgh" and position_ 2, read back as "cdefghij".
        if (position_ == capacity) {
            position_ = 0;
            wrapped_ = true;
        }
        const size_t chunk = std::min(remaining, capacity - position_);
        std::memcpy(block_.data() + position_, text + (length - remaining), chunk);
        position_ += chunk;
        remaining -= chunk;
    }
}

void LogBacklog::dump(const std::string& path) const {
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "LOGGER ERROR: can not open file \"%s\" to dump backlog\n",
                     path.c_str());
        return;
    }
    if (wrapped_) {
        out.write(block_.data() + position_,
                  static_cast<std::streamsize>(block_.size() - position_));
    }
    out.write(block_.data(), static_cast<std::streamsize>(position_));
}

void LogBacklog::parts(const char*& older, size_t& older_size, const char*& newer,
                       size_t& newer_size) const noexcept {
    // Both pointers lead into the block itself, so a later append can change the bytes behind
    // them.
    older = block_.data() + position_;
    older_size = wrapped_ ? block_.size() - position_ : 0;
    newer = block_.data();
    newer_size = position_;
}

std::string LogBacklog::contents() const {
    std::string text;
    if (wrapped_) text.assign(block_.data() + position_, block_.size() - position_);
    text.append(block_.data(), position_);
    return text;
}

}  // namespace utils
