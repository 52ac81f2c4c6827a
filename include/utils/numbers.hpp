#pragma once

// Number scanners and formatters, and two fast non-cryptographic text hashes.
// Every operation is reentrant and keeps no state.

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/export.hpp"

namespace utils {

// Reads an unsigned decimal number from `text` up to its first zero character, as the C
// library's "%u" conversion does: leading white space skipped, an optional sign ("-1" reads as
// 18446744073709551615), digits up to the first other character, the rest ignored. A number
// too large for 64 bits reads as the largest value.
// Throws std::runtime_error "scan_uint64(): cannot convert '" + text + "' to number" when no
// digit starts the number.
UTILS_API uint64_t scan_uint64(const std::string& text);

// As scan_uint64 for hexadecimal digits (either case) with an optional "0x" or "0X"; a prefix
// without digits after it ("0x", "0xg") reads as 0.
// Throws std::runtime_error "scan_uint64hex(): cannot convert '" + text + "' to number".
UTILS_API uint64_t scan_uint64hex(const std::string& text);

// Reads a floating-point number from `text` up to its first zero character, taking both ","
// and "." as the decimal separator: both become the decimal point of std::cout's locale before
// the C library's "%lf" conversion ("1,234.5" reads as 1.234). An empty or all-blank text
// reads as 0.0. Trailing characters are ignored.
// Throws std::runtime_error "scan_double(): cannot convert '" + text + "' to floating number"
// when something other than a number starts the text.
UTILS_API double scan_double(const std::string& text);

// Decimal digits, no sign, no leading zeros.
UTILS_API std::string format_uint64(uint64_t value);
// Lower-case hexadecimal digits, no prefix, no leading zeros.
UTILS_API std::string format_uint64hex(uint64_t value);

// A 32-bit hash of the bytes of `text` (taken as signed 8-bit values). Equal texts give equal
// hashes on every platform; "" gives 0, "abc" gives 0xa093d0a3.
UTILS_API uint32_t string_hash32(const std::string& text);
// string_hash32 of the `length` bytes at `bytes`.
UTILS_API uint32_t string_hash32(const char* bytes, size_t length);
// Low half: string_hash32(text); high half: string_hash32 of `text` without its first byte
// (0 for an empty text).
UTILS_API uint64_t string_hash64(const std::string& text);

}  // namespace utils
