/*
 * Checks the aligned allocator through its results and through the two words it keeps just below
 * each returned pointer: a marker, then the address where the underlying block starts. The
 * parameterised test recomputes the pointer from that address, so a change to the header layout or
 * rounding must be made here too. The remaining tests cover sizes that overflow, null, and the
 * assertions that end the process.
 */
#include "utils/aligned.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/line_regex.hpp"

namespace {

constexpr size_t P = sizeof(void*);

struct Shape {
    size_t alignment;
    size_t size;
};

class AlignedBlock : public ::testing::TestWithParam<Shape> {};

TEST_P(AlignedBlock, AlignedWritableAndHeaded) {
    const Shape shape = GetParam();
    void* ptr = utils::aligned_malloc(shape.alignment, shape.size);
    ASSERT_NE(ptr, nullptr);
    // Alignment 0 is expected to act as 1; the modulo and mask below need a nonzero value.
    const size_t alignment = shape.alignment == 0 ? 1 : shape.alignment;
    const uintptr_t r = reinterpret_cast<uintptr_t>(ptr);
    EXPECT_EQ(r % alignment, 0u);
    std::memset(ptr, 0xA5, shape.size);  // all of it is ours
    const uintptr_t* header = reinterpret_cast<const uintptr_t*>(r - 2 * P);
    EXPECT_EQ(header[0], uintptr_t{0xDEADBEEF});
    const uintptr_t block = header[1];
    // The smallest multiple of the alignment that leaves room for the header.
    EXPECT_EQ(r, (block + alignment + 2 * P - 1) & ~(uintptr_t(alignment) - 1));
    // With P = 8, alignment 16 and a block at 0x1008, r is 0x1027 rounded down to 0x1020: a gap of
    // 24, within 16 to 31.
    EXPECT_GE(r - block, 2 * P);
    EXPECT_LT(r - block, alignment + 2 * P);
    utils::aligned_free(ptr);
}

INSTANTIATE_TEST_SUITE_P(Aligned, AlignedBlock,
                         ::testing::Values(Shape{1, 0}, Shape{1, 1}, Shape{2, 3}, Shape{8, 100},
                                           Shape{16, 100}, Shape{32, 1}, Shape{64, 4096},
                                           Shape{4096, 10}, Shape{0, 10}),
                         [](const auto& info) {
                             // Shape{16, 100} becomes Align16Size100; GoogleTest requires unique
                             // names, so no shape may be repeated.
                             return "Align" + std::to_string(info.param.alignment) + "Size" +
                                    std::to_string(info.param.size);
                         });

TEST(Aligned, ZeroBytesAtAlignmentOneSitJustPastTheHeader) {
    void* ptr = utils::aligned_malloc(1, 0);
    ASSERT_NE(ptr, nullptr);
    const uintptr_t r = reinterpret_cast<uintptr_t>(ptr);
    EXPECT_EQ(reinterpret_cast<const uintptr_t*>(r - 2 * P)[1], r - 2 * P);
    utils::aligned_free(ptr);
}

TEST(Aligned, SizesThatCannotCarryTheHeaderGiveNull) {
    EXPECT_EQ(utils::aligned_malloc(1, SIZE_MAX), nullptr);
    EXPECT_EQ(utils::aligned_malloc(16, SIZE_MAX - 8), nullptr);
    // Here size + 16 + 2 * P is SIZE_MAX + 1, which wraps to 0.
    EXPECT_EQ(utils::aligned_malloc(16, SIZE_MAX - 16 - 2 * P + 1), nullptr);
}

TEST(Aligned, FreeOfNullDoesNothing) { utils::aligned_free(nullptr); }

// 24 & 23 is 16, so the check fails. The pattern accepts any line number but spells out the
// asserted expression.
TEST(AlignedDeathTest, AlignmentNotAPowerOfTwo) {
    EXPECT_EXIT(utils::aligned_malloc(24, 8), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at .*aligned\\.cpp" UTILS_TEST_LINE_RE
                ": \\(alignment & \\(alignment - "
                "1\\)\\) == 0");
}

TEST(AlignedDeathTest, FreeOfAPlainMallocBlock) {
    EXPECT_EXIT(
        {
            void* plain = std::malloc(64);
            std::memset(plain, 0, 64);
            utils::aligned_free(plain);
        },
        ::testing::ExitedWithCode(1),
        "ASSERTION FAILED at .*aligned\\.cpp" UTILS_TEST_LINE_RE
        ": "
        "\\*\\(uintptr_t\\*\\)\\(\\(char\\*\\)ptr - sizeof\\(uintptr_t\\) \\* 2\\) == 0xDEADBEEF");
}

}  // namespace
