/*
 * Compares utils::detail::format_message with the C library's std::vsnprintf, which serves as the
 * oracle, so almost no expected text is spelled out here. Two variadic wrappers give the same
 * format, arguments and buffer size to one function each and return the whole buffer with the
 * count. The tests then require both to be equal, first for plain conversions, then for rarer
 * ones, for buffers that are too small, and for random values.
 */
#include "utils/base/message_format.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// The whole buffer (each byte that was not written keeps its filler) and the count returned.
struct Output {
    std::string bytes;
    int count;
    // Equal bytes means text, terminator and untouched filler alike, since std::string compares
    // its full length and does not stop at a NUL.
    bool operator==(const Output& other) const {
        return bytes == other.bytes && count == other.count;
    }
};

std::ostream& operator<<(std::ostream& out, const Output& o) {
    return out << o.count << " \"" << o.bytes << "\"";
}

// The buffer is 8 bytes longer than the size passed on, so a write past the limit replaces a '#'
// and shows up in the comparison. The spare bytes also keep &buffer[0] a real address when size is
// 0.
Output ours(size_t size, const char* format, ...) {
    std::string buffer(size + 8, '#');
    va_list args;
    va_start(args, format);
    const int count = utils::detail::format_message(&buffer[0], size, format, args);
    va_end(args);
    return {buffer, count};
}

Output theirs(size_t size, const char* format, ...) {
    std::string buffer(size + 8, '#');
    va_list args;
    va_start(args, format);
    const int count = std::vsnprintf(&buffer[0], size, format, args);
    va_end(args);
    return {buffer, count};
}

// Both ways, with the same arguments, for every buffer size in `sizes`.
#define EXPECT_AS_VSNPRINTF(sizes, ...)                                        \
    for (size_t size : sizes) {                                                \
        EXPECT_EQ(ours(size, __VA_ARGS__), theirs(size, __VA_ARGS__)) << size; \
    }

const std::vector<size_t> roomy = {256};
// Size 0 leaves no room even for the terminator, and 1 leaves room for nothing else. The rest cut
// at various places, also inside a number or a string argument.
const std::vector<size_t> every_cut = {0, 1, 2, 3, 5, 8, 13, 21, 34, 64};

TEST(FormatMessage, SimpleConversionsAsVsnprintf) {
    EXPECT_AS_VSNPRINTF(roomy, "thread %d message number %ld\n", 7, 1234567L);
    EXPECT_AS_VSNPRINTF(roomy, "%i %u %x %X", -5, 4000000000u, 0xbeefu, 0xbeefu);
    // Variadic arguments arrive as int, so the formatter has to narrow them itself: 300 becomes
    // 300 - 256 = 44 for the hh conversions, and 70000 becomes 70000 - 65536 = 4464 for the h
    // ones.
    EXPECT_AS_VSNPRINTF(roomy, "%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
    EXPECT_AS_VSNPRINTF(roomy, "%lld %llu %lx", LLONG_MIN, ULLONG_MAX, LONG_MAX);
    EXPECT_AS_VSNPRINTF(roomy, "%zu %zd %zx", SIZE_MAX, static_cast<ptrdiff_t>(-3), size_t{255});
    EXPECT_AS_VSNPRINTF(roomy, "%jd %ju %td %tu", INTMAX_MIN, UINTMAX_MAX, PTRDIFF_MIN,
                        static_cast<size_t>(PTRDIFF_MAX));
    EXPECT_AS_VSNPRINTF(roomy, "%d %d %d", INT_MIN, INT_MAX, 0);
    EXPECT_AS_VSNPRINTF(roomy, "[%s] [%c] 100%% [%s]", "text", 'c', "");
    EXPECT_AS_VSNPRINTF(roomy, "no conversion at all\n");
    EXPECT_AS_VSNPRINTF(roomy, "");
    // The NUL is output like any other character: the count is 20, and the text after it must be
    // there too.
    EXPECT_AS_VSNPRINTF(roomy, "a zero byte %c inside", 0);
}

TEST(FormatMessage, EverythingElseAsVsnprintf) {
    EXPECT_AS_VSNPRINTF(roomy, "%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42);
    // Each * takes an int from the arguments before the value itself: 6 is the width for 1, and 2
    // is the precision that cuts "xyz" to "xy".
    EXPECT_AS_VSNPRINTF(roomy, "%.3s|%10s|%-10s|%*d|%.*s", "abcdef", "ab", "ab", 6, 1, 2, "xyz");
    EXPECT_AS_VSNPRINTF(roomy, "%#x %#o %o %p", 255u, 8u, 8u, static_cast<void*>(nullptr));
    EXPECT_AS_VSNPRINTF(roomy, "%f %.2f %e %g %a", 3.5, 2.0 / 3, 1e300, 0.0001, 1.0);
    EXPECT_AS_VSNPRINTF(roomy, "%s", static_cast<const char*>(nullptr));
    EXPECT_AS_VSNPRINTF(roomy, "%ls", L"wide");
    EXPECT_AS_VSNPRINTF(roomy, "%lc|%hs", L'w', "x");
    // Numbered arguments are read out of order, giving "hello world".
    EXPECT_AS_VSNPRINTF(roomy, "%2$s %1$s", "world", "hello");
    EXPECT_AS_VSNPRINTF(roomy, "ends in %");
    EXPECT_AS_VSNPRINTF(roomy, "%q %y", 1, 2);
}

TEST(FormatMessage, OutputCutToTheBufferAsVsnprintf) {
    EXPECT_AS_VSNPRINTF(every_cut, "thread %d message number %ld\n", 7, 1234567L);
    EXPECT_AS_VSNPRINTF(every_cut, "%s and %s", "a longer piece of text", "another");
    EXPECT_AS_VSNPRINTF(every_cut, "%d%d%d%d", -1234, 5678, -9, 0);
    // The count is 20 for every size, as it tells the length the full text needs. Size 21 is the
    // first that holds it with its terminator; size 13 keeps 12 letters.
    EXPECT_AS_VSNPRINTF(every_cut, "exactly 20 letters..");
}

TEST(FormatMessage, RandomValuesAsVsnprintf) {
    std::mt19937_64 rng(1);
    const char* formats[] = {"%d|%i|%u|%x|%X", "%hhd|%hhu|%hd|%hu|%hx", "%ld|%lu|%lx|%lld|%llu",
                             "%zu|%zd|%jd|%ju|%td"};
    for (int i = 0; i < 20000; ++i) {
        // The random shift spreads the values over all bit lengths. Unshifted 64-bit numbers would
        // nearly all have 19 or 20 digits.
        const uint64_t v = rng() >> (rng() % 64);
        const int64_t s = static_cast<int64_t>(rng()) >> (rng() % 64);
        // About a quarter of the rounds get a buffer of 0 to 39 bytes, so that random values are
        // cut as well.
        const size_t size = rng() % 4 == 0 ? rng() % 40 : 256;
        // Each case casts to the types its format reads, because a variadic call does not convert
        // arguments to match the format.
        switch (i % 4) {
        case 0: {
            const auto n = static_cast<int>(s);
            const auto u = static_cast<unsigned>(v);
            ASSERT_EQ(ours(size, formats[0], n, n, u, u, u),
                      theirs(size, formats[0], n, n, u, u, u));
            break;
        }
        case 1: {
            const auto n = static_cast<int>(s);
            ASSERT_EQ(ours(size, formats[1], n, n, n, n, n),
                      theirs(size, formats[1], n, n, n, n, n));
            break;
        }
        case 2: {
            const auto l = static_cast<long>(s);
            const auto ul = static_cast<unsigned long>(v);
            const auto ll = static_cast<long long>(s);
            const auto ull = static_cast<unsigned long long>(v);
            ASSERT_EQ(ours(size, formats[2], l, ul, ul, ll, ull),
                      theirs(size, formats[2], l, ul, ul, ll, ull));
            break;
        }
        default: {
            const auto z = static_cast<size_t>(v);
            const auto zd = static_cast<ptrdiff_t>(s);
            const auto j = static_cast<intmax_t>(s);
            const auto ju = static_cast<uintmax_t>(v);
            ASSERT_EQ(ours(size, formats[3], z, zd, j, ju, zd),
                      theirs(size, formats[3], z, zd, j, ju, zd));
            break;
        }
        }
    }
}

}  // namespace
