#pragma once

// What every fuzz target shares: a check that stops the run with a message, and a reader that
// takes values from the front of the fuzzer's input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Stops the run, so that libFuzzer keeps the input that broke a property.
[[noreturn]] inline void fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "property violated: %s\n%s\n", what, detail.c_str());
    std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = std::string()) {
    if (!ok) fail(what, detail);
}

// Takes bytes, numbers and texts from the front of the input; past its end it yields zeros
// and empty texts.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }

    uint64_t u64() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
        return value;
    }

    // Up to `max` bytes, ending before (and consuming) the first `separator`.
    std::string text(char separator, size_t max = static_cast<size_t>(-1)) {
        std::string out;
        while (size_ > 0 && out.size() < max) {
            char c = static_cast<char>(byte());
            if (c == separator) break;
            out += c;
        }
        return out;
    }

    // Everything that is left.
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(data_), size_);
        data_ += size_;
        size_ = 0;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

// Bytes of a text as an escaped C literal, for messages.
inline std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

}  // namespace fuzz
