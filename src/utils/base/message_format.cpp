/*
 * Expands printf formats in one pass over the format string, writing straight into the caller's
 * buffer. format_message first lets expand try on a copy of the argument list; expand reads each
 * argument at the width its length modifier names and builds digits backwards in a small local
 * array before copying them out. Whatever expand declines, even halfway through, is redone from
 * the start by vsnprintf with the original arguments, so partial output never needs undoing.
 */
#include "utils/base/message_format.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace utils::detail {

namespace {

enum class Length { none, hh, h, l, ll, z, j, t };

// Writes the digits of `value` before `end`; returns where they begin. The bases are constants
// in each branch, so that no digit costs a division instruction.
char* put_decimal(uintmax_t value, char* end) {
    // The two digits of n sit at offset 2n: 47 is read from 94 and 95.
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // Each division yields two digits, the last pair first: 12345 writes 45, then 23, and leaves 1
    // for the single-digit branch below, which also turns 0 into "0".
    while (value >= 100) {
        const unsigned pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        *--end = pairs[pair + 1];
        *--end = pairs[pair];
    }
    if (value >= 10) {
        const unsigned pair = static_cast<unsigned>(value) * 2;
        *--end = pairs[pair + 1];
        *--end = pairs[pair];
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

char* put_hexadecimal(uintmax_t value, bool upper, char* end) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The body runs before the test so that 0 still gives one digit; 0x2f writes f, then 2.
    do {
        *--end = digits[value & 15u];
        value >>= 4;
    } while (value != 0);
    return end;
}

// The types of the length modifiers coincide on some platforms only (long, long long, intmax_t,
// ptrdiff_t on LP64), so the branches stay apart.
intmax_t signed_argument(Length length, va_list& args) {
    switch (length) {
    // A char or short passed through "..." arrives promoted to int, so it is read as int and then
    // narrowed: 300 under %hhd becomes 44.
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
        // A text of exactly the remaining room still passes, because `last` itself is kept for the
        // zero.
        if (static_cast<size_t>(last - at) < n) return false;
        std::memcpy(at, text, n);
        at += n;
        return true;
    };
    // Digits and the plain runs of a format are short: copied a byte at a time, without the
    // calls of a search and a copy.
    auto put_short = [&](const char* text, const char* end) {
        if (last - at < end - text) return false;
        while (text != end) *at++ = *text++;
        return true;
    };
    const char* p = format;
    while (*p != '\0') {
        // The end of the format is tested inside this loop too, so a format ending in plain text
        // returns from here; the outer test catches an empty format or one that ends with a
        // conversion.
        while (*p != '%') {
            if (*p == '\0') {
                *at = '\0';
                written = static_cast<size_t>(at - out);
                return true;
            }
            if (at == last) return false;
            *at++ = *p++;
        }
        ++p;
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
        // Three characters per byte exceed what any value needs: with a 64-bit uintmax_t, 26 bytes
        // hold at most 20 digits and a sign.
        char number[3 * sizeof(uintmax_t) + 2];
        char* const number_end = number + sizeof number;
        switch (*p) {
        case '%':
            if (length != Length::none || at == last) return false;
            *at++ = '%';
            break;
        case 'd':
        case 'i': {
            const intmax_t value = signed_argument(length, args);
            // Negated as unsigned, because the magnitude of the smallest intmax_t does not fit the
            // signed type and negating it there would be undefined.
            const uintmax_t magnitude =
                value < 0 ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value);
            char* begin = put_decimal(magnitude, number_end);
            if (value < 0) *--begin = '-';
            if (!put_short(begin, number_end)) return false;
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            const uintmax_t value = unsigned_argument(length, args);
            const char* begin = *p == 'u' ? put_decimal(value, number_end)
                                          : put_hexadecimal(value, *p == 'X', number_end);
            if (!put_short(begin, number_end)) return false;
            break;
        }
        case 'c': {
            if (length != Length::none) return false;
            const char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
            if (at == last) return false;
            *at++ = c;
            break;
        }
        case 's': {
            if (length != Length::none) return false;
            const char* text = va_arg(args, const char*);
            if (text == nullptr || !put(text, std::strlen(text))) return false;
            break;
        }
        // Flags, widths, precisions, other conversions and a format that stops right after '%' end
        // here.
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
    // With size 0 there is no byte for the terminating zero, and expand's `last` would lie before
    // `out`.
    if (size > 0) {
        va_list copy;
        // expand consumes arguments as it goes, so it works on a copy and `args` still stands at
        // the first one for vsnprintf.
        va_copy(copy, args);
        size_t written = 0;
        const bool done = expand(out, size, format, copy, written);
        va_end(copy);
        if (done) return static_cast<int>(written);
    }
    return std::vsnprintf(out, size, format, args);
}

}  // namespace utils::detail
