#pragma once

// The crash handler's text writer: no allocation, no library call, for the dying process.

#include <cstddef>
#include <cstdint>

namespace utils::platform {

// Appends text and numbers to a fixed buffer, cutting what does not fit. Async-signal-safe.
class CrashText {
public:
    CrashText(char* out, size_t size) : out_(out), size_(size) {}
    CrashText& put(const char* text) {
        while (text != nullptr && *text != '\0') put(*text++);
        return *this;
    }
    CrashText& put(const char* text, size_t length) {
        for (size_t i = 0; i < length; ++i) put(text[i]);
        return *this;
    }
    CrashText& put(char c) {
        if (used_ < size_) out_[used_++] = c;
        return *this;
    }
    // Decimal, with at least `width` digits (zeros in front).
    CrashText& dec(int64_t value, int width = 1) {
        char digits[24];
        int n = 0;
        const bool negative = value < 0;
        uint64_t rest = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[n++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        while (n < width && n < 20) digits[n++] = '0';
        if (negative) put('-');
        while (n > 0) put(digits[--n]);
        return *this;
    }
    // "0x" and lower-case hexadecimal, with at least `width` digits.
    CrashText& hex(uint64_t value, int width = 1) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value != 0);
        while (n < width && n < 16) digits[n++] = '0';
        put("0x");
        while (n > 0) put(digits[--n]);
        return *this;
    }
    size_t size() const { return used_; }
    const char* data() const { return out_; }

private:
    char* out_;
    size_t size_;
    size_t used_ = 0;
};

}  // namespace utils::platform
