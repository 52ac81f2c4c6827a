/*
 * Pins down the number scanners, the number formatters and the string hashes of utils. The scanner
 * tests run tables of named inputs: a case with a value must return it, and a case without one
 * must raise an error whose text matches in full. Separate tests cover very long inputs, the
 * limits of the formatters, and how the hashes treat bytes above 127 and NULs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "utils/numbers.hpp"

namespace {

using namespace std::string_literals;
using utils::testing::error_of;

// what() of an error is a zero-terminated text: an input with a NUL shows up to the NUL.
std::string as_what(const std::string& text) { return text.c_str(); }

struct IntegerCase {
    const char* name;
    // A std::string rather than a char pointer, so that a case can carry bytes after a NUL.
    std::string text;
    std::optional<uint64_t> value;  // none: the scanner raises
};

// Stands for three outcomes: the largest number itself, a number too large that saturates, and -1
// wrapped around to 2^64 - 1.
const uint64_t max64 = std::numeric_limits<uint64_t>::max();

TEST(ScanUint64, ReadsWhatTheCLibraryConversionReads) {
    // Texts with a NUL are written as two adjacent literals because "\034" in one piece would be a
    // single octal escape. The s suffix keeps the bytes after the NUL, which a plain literal would
    // lose on conversion to std::string.
    const std::vector<IntegerCase> cases = {
        {"leading_blank_and_trailing_letters", " 42abc", 42},
        {"plus_sign", "+7", 7},
        {"largest_value", "18446744073709551615", max64},
        {"minus_one_wraps", "-1", max64},
        {"leading_zeros", "007", 7},
        {"too_large_saturates", "99999999999999999999999", max64},
        {"stops_at_nul",
         "12\0"
         "34"s,
         12},
        {"tab_and_newline_skipped", "\t\n5", 5},
        {"one_past_the_largest_saturates", "18446744073709551616", max64},
        {"hex_prefix_is_a_zero", "0x1f", 0},
        {"letters", "abc", std::nullopt},
        {"empty", "", std::nullopt},
        {"blanks_only", "   ", std::nullopt},
        {"sign_only", "-", std::nullopt},
        {"nul_first",
         "\0"
         "12"s,
         std::nullopt},
        {"binary", "\xff\xfe\x01", std::nullopt},
        {"hex_digits_are_not_decimal", "ff", std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure, since all cases share the same lines below.
        SCOPED_TRACE(c.name);
        if (c.value) {
            EXPECT_EQ(utils::scan_uint64(c.text), *c.value);
        } else {
            // For the case nul_first the expected text ends right after the opening quote, as the
            // NUL is the first character quoted.
            EXPECT_EQ(error_of([&] { utils::scan_uint64(c.text); }),
                      as_what("scan_uint64(): cannot convert '" + c.text + "' to number"));
        }
    }
}

TEST(ScanUint64, ErrorQuotesTheWholeInput) {
    EXPECT_EQ(error_of([] { utils::scan_uint64("abc"); }),
              "scan_uint64(): cannot convert 'abc' to number");
    EXPECT_EQ(error_of([] { utils::scan_uint64(""); }),
              "scan_uint64(): cannot convert '' to number");
}

TEST(ScanUint64, HugeTextIsReadWithoutError) {
    // About a million characters: digits must saturate as a short number too large does, and
    // letters must still end in the usual exception type.
    std::string digits(1 << 20, '9');
    EXPECT_EQ(utils::scan_uint64(digits), max64);
    std::string junk(1 << 20, 'x');
    EXPECT_THROW(utils::scan_uint64(junk), std::runtime_error);
    EXPECT_THROW(utils::scan_uint64hex(junk), std::runtime_error);
    EXPECT_THROW(utils::scan_double(junk), std::runtime_error);
    EXPECT_EQ(utils::scan_uint64hex(std::string(1 << 20, 'f')), max64);
    // Digits far beyond the precision of a double must still round to the nearest value, here 5/9.
    EXPECT_DOUBLE_EQ(utils::scan_double("0," + std::string(1 << 20, '5')), 0.5555555555555556);
}

TEST(ScanUint64Hex, ReadsEitherCaseAndThePrefix) {
    // Reading stops at the first character that is no hex digit, so "1fz" is 1 * 16 + 15 = 31. A
    // sign counts only before the prefix, which is why "0x+1" is 0. An error needs a text with no
    // digit at all, and the 0 of a prefix is one.
    const std::vector<IntegerCase> cases = {
        {"lower", "ff", 255},
        {"upper", "FF", 255},
        {"prefix", "0xff", 255},
        {"upper_prefix", "0XFF", 255},
        {"largest", "ffffffffffffffff", max64},
        {"trailing_ignored", "1fz", 31},
        {"minus_prefix_wraps", "-0x1", max64},
        {"too_large_saturates", "0x10000000000000000", max64},
        // A prefix without a digit after it is the number 0, as the C run-time's conversion reads
        // it.
        {"bare_prefix", "0x", 0},
        {"bare_upper_prefix", "0X", 0},
        {"prefix_then_letter", "0xg", 0},
        {"plus_bare_prefix", "+0x", 0},
        {"minus_prefix_then_letter", "-0xg", 0},
        {"blank_prefix_then_letter", " 0xq", 0},
        {"prefix_then_letter_then_digit", "0xz1", 0},
        {"prefix_then_sign", "0x+1", 0},
        {"letters_beyond_f", "xyz", std::nullopt},
        {"sign_only", "-", std::nullopt},
        {"two_signs", "+-1", std::nullopt},
        {"blanks_only", "   ", std::nullopt},
        {"empty", "", std::nullopt},
        {"binary", "\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            EXPECT_EQ(utils::scan_uint64hex(c.text), *c.value);
        } else {
            EXPECT_EQ(error_of([&] { utils::scan_uint64hex(c.text); }),
                      as_what("scan_uint64hex(): cannot convert '" + c.text + "' to number"));
        }
    }
}

struct DoubleCase {
    const char* name;
    std::string text;
    std::optional<double> value;
};

TEST(ScanDouble, TakesCommaOrPointAsSeparator) {
    // The first comma or point is the decimal separator and a second one ends the number, so
    // "1,234.5" is 1.234. Unlike the integer scanners, this one takes empty or blank text as 0; a
    // bare "0x", which the hex scanner reads as 0, is an error here.
    const std::vector<DoubleCase> cases = {
        {"comma", "1,5", 1.5},
        {"point", "1.5", 1.5},
        {"both_stop_at_second", "1,234.5", 1.234},
        {"exponent", "2e3", 2000.0},
        {"empty_is_zero", "", 0.0},
        {"blanks_are_zero", "   ", 0.0},
        {"negative_with_blank", " -0,25", -0.25},
        {"trailing_ignored", "3.5kg", 3.5},
        {"stops_at_nul",
         "2\0"
         "5"s,
         2.0},
        // What the C run-time's "%lf" conversion makes of texts that are not plain numbers.
        {"infinity", "inf", std::numeric_limits<double>::infinity()},
        {"minus_infinity", "-infinity", -std::numeric_limits<double>::infinity()},
        {"not_a_number", "nan", std::numeric_limits<double>::quiet_NaN()},
        {"hexadecimal", "0x1p3", 8.0},
        {"exponent_without_digits", "1.5e", 1.5},
        {"overflow", "1e400", std::numeric_limits<double>::infinity()},
        {"point_only", ".", std::nullopt},
        {"sign_only", "+", std::nullopt},
        {"bare_hex_prefix", "0x", std::nullopt},
        {"letters", "abc", std::nullopt},
        {"binary", "\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // NaN compares unequal even to itself, so it has to be sorted out before the comparison of
        // values.
        if (c.value && std::isnan(*c.value)) {
            EXPECT_TRUE(std::isnan(utils::scan_double(c.text)));
        } else if (c.value) {
            EXPECT_DOUBLE_EQ(utils::scan_double(c.text), *c.value);
        } else {
            EXPECT_EQ(error_of([&] { utils::scan_double(c.text); }),
                      as_what("scan_double(): cannot convert '" + c.text + "' to floating number"));
        }
    }
}

TEST(FormatUint64, DigitsWithoutPaddingOrPrefix) {
    // Zero must still give one digit, not an empty text.
    EXPECT_EQ(utils::format_uint64(0), "0");
    EXPECT_EQ(utils::format_uint64(max64), "18446744073709551615");
    EXPECT_EQ(utils::format_uint64hex(255), "ff");
    EXPECT_EQ(utils::format_uint64hex(0), "0");
    EXPECT_EQ(utils::format_uint64hex(max64), "ffffffffffffffff");
}

TEST(StringHash, KnownValues) {
    EXPECT_EQ(utils::string_hash32(""), 0u);
    EXPECT_EQ(utils::string_hash32("abc"), 0xa093d0a3u);
    // The lower 32 bits are the 32-bit hash of the same text, 0xa093d0a3.
    EXPECT_EQ(utils::string_hash64("abc"), 0x23fe96c7a093d0a3ull);
    // By the one-byte steps of the next test: 97 * 128 = 12416, times 1000003 is 12416037248, and
    // ^ 97 ^ 1 gives 12416037344. Modulo 2^32 that is 3826102752, so the upper half is expected to
    // be zero here.
    EXPECT_EQ(utils::string_hash64("a"), 3826102752ull);
    EXPECT_EQ(utils::string_hash64(""), 0ull);
}

TEST(StringHash, HighBytesEnterAsNegativeValues) {
    // One byte 233 (-23): h = -23 * 128, then h * 1000003 ^ -23, then ^ 1.
    uint32_t h = static_cast<uint32_t>(-23 * 128);
    // The casts to uint32_t make the negative values wrap modulo 2^32, so -2944 enters as
    // 4294964352 and the multiplication is free of signed overflow.
    h = (h * 1000003u) ^ static_cast<uint32_t>(-23);
    h ^= 1u;
    EXPECT_EQ(utils::string_hash32("\xe9"), h);
    // 0x69 is 0xe9 without its top bit, so a hash that dropped that bit would give both the same
    // value.
    EXPECT_NE(utils::string_hash32("\xe9"), utils::string_hash32("\x69"));
}

TEST(StringHash, CoversBytesAfterNul) {
    EXPECT_NE(utils::string_hash32("a\0b"s), utils::string_hash32("a\0c"s));
    // A trailing NUL counts as well: the texts have lengths 1 and 2, and a hash that stopped at
    // the NUL could not tell them apart.
    EXPECT_NE(utils::string_hash32("a"s), utils::string_hash32("a\0"s));
}

}  // namespace
