#include "utils/base/message_format.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace utils::detail {

namespace {

enum class Length { none, hh, h, l, ll, z, j, t };

// Writes the digits of `value` in `base` before `end`; returns where they begin.
char* put_digits(uintmax_t value, unsigned base, bool upper, char* end) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        *--end = digits[value % base];
        value /= base;
    } while (value != 0);
    return end;
}

// The types of the length modifiers coincide on some platforms only (long, long long, intmax_t,
// ptrdiff_t on LP64), so the branches stay apart.
intmax_t signed_argument(Length length, va_list& args) {
    switch (length) {
    case Length::hh: return static_cast<signed char>(va_arg(args, int));
    case Length::h: return static_cast<short>(va_arg(args, int));
    case Length::l: return va_arg(args, long);
    case Length::ll: return va_arg(args, long long);
    // NOLINTNEXTLINE(bugprone-branch-clone)
    case Length::z: return va_arg(args, std::make_signed_t<size_t>);
    case Length::j: return va_arg(args, intmax_t);
    case Length::t: return va_arg(args, ptrdiff_t);
    case Length::none:
    default: return va_arg(args, int);
    }
}

uintmax_t unsigned_argument(Length length, va_list& args) {
    switch (length) {
    case Length::hh: return static_cast<unsigned char>(va_arg(args, unsigned));
    case Length::h: return static_cast<unsigned short>(va_arg(args, unsigned));
    case Length::l: return va_arg(args, unsigned long);
    case Length::ll: return va_arg(args, unsigned long long);
    // NOLINTNEXTLINE(bugprone-branch-clone)
    case Length::z: return va_arg(args, size_t);
    case Length::j: return va_arg(args, uintmax_t);
    case Length::t: return va_arg(args, std::make_unsigned_t<ptrdiff_t>);
    case Length::none:
    default: return va_arg(args, unsigned);
    }
}

// The expansion of the simple conversions; false (with nothing to rely on in `out`) for any
// format or argument it leaves to vsnprintf, or for output that does not fit.
bool expand(char* out, size_t size, const char* format, va_list& args, size_t& written) {
    char* at = out;
    char* const last = out + size - 1;  // room for the terminating zero
    auto put = [&](const char* text, size_t n) {
        if (static_cast<size_t>(last - at) < n) return false;
        std::memcpy(at, text, n);
        at += n;
        return true;
    };
    const char* p = format;
    while (*p != '\0') {
        const char* percent = std::strchr(p, '%');
        const size_t plain = percent == nullptr ? std::strlen(p) : static_cast<size_t>(percent - p);
        if (!put(p, plain)) return false;
        if (percent == nullptr) break;
        p = percent + 1;
        Length length = Length::none;
        switch (*p) {
        case 'h':
            length = p[1] == 'h' ? Length::hh : Length::h;
            p += p[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            length = p[1] == 'l' ? Length::ll : Length::l;
            p += p[1] == 'l' ? 2 : 1;
            break;
        case 'z':
            length = Length::z;
            ++p;
            break;
        case 'j':
            length = Length::j;
            ++p;
            break;
        case 't':
            length = Length::t;
            ++p;
            break;
        default: break;
        }
        char number[3 * sizeof(uintmax_t) + 2];
        char* const number_end = number + sizeof number;
        switch (*p) {
        case '%':
            if (length != Length::none || !put("%", 1)) return false;
            break;
        case 'd':
        case 'i': {
            const intmax_t value = signed_argument(length, args);
            const uintmax_t magnitude =
                value < 0 ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value);
            char* begin = put_digits(magnitude, 10, false, number_end);
            if (value < 0) *--begin = '-';
            if (!put(begin, static_cast<size_t>(number_end - begin))) return false;
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            const uintmax_t value = unsigned_argument(length, args);
            const char* begin = put_digits(value, *p == 'u' ? 10 : 16, *p == 'X', number_end);
            if (!put(begin, static_cast<size_t>(number_end - begin))) return false;
            break;
        }
        case 'c': {
            if (length != Length::none) return false;
            const char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
            if (!put(&c, 1)) return false;
            break;
        }
        case 's': {
            if (length != Length::none) return false;
            const char* text = va_arg(args, const char*);
            if (text == nullptr || !put(text, std::strlen(text))) return false;
            break;
        }
        default: return false;
        }
        ++p;
    }
    *at = '\0';
    written = static_cast<size_t>(at - out);
    return true;
}

}  // namespace

int format_message(char* out, size_t size, const char* format, va_list args) {
    if (size > 0) {
        va_list copy;
        va_copy(copy, args);
        size_t written = 0;
        const bool done = expand(out, size, format, copy, written);
        va_end(copy);
        if (done) return static_cast<int>(written);
    }
    return std::vsnprintf(out, size, format, args);
}

}  // namespace utils::detail
