// Layouts that a 32-bit build (x86 Linux, 32-bit Windows) must show byte for byte.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "utils/aligned.hpp"

namespace {

bool is_32bit_build() { return sizeof(void*) == 4; }

// The 32-bit word stored at `at`, read byte-wise (x86 is little-endian).
uint32_t word_at(const unsigned char* at) {
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

struct HeaderCase {
    const char* name;
    size_t alignment;
    size_t size;
};

class AlignedHeader32 : public ::testing::TestWithParam<HeaderCase> {
protected:
    void SetUp() override {
        if (!is_32bit_build()) GTEST_SKIP() << "a 64-bit build has 8-byte header words";
    }
};

TEST_P(AlignedHeader32, TwoFourByteWordsRightBeforeTheBlock) {
    const HeaderCase& c = GetParam();
    ASSERT_EQ(sizeof(uintptr_t), 4u);
    auto* block = static_cast<unsigned char*>(utils::aligned_malloc(c.alignment, c.size));
    ASSERT_NE(block, nullptr);
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
    EXPECT_EQ(address % c.alignment, 0u);
    // R - 8: the guard value in one 4-byte word, little-endian.
    const unsigned char guard_bytes[4] = {0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(std::memcmp(block - 8, guard_bytes, 4), 0);
    EXPECT_EQ(word_at(block - 8), 0xDEADBEEFu);
    // R - 4: the address malloc gave, at most alignment + 8 - 1 bytes below R and never
    // less than the 8 header bytes.
    const uint32_t underlying = word_at(block - 4);
    EXPECT_GE(address - underlying, 8u);
    EXPECT_LE(address - underlying, c.alignment + 8 - 1);
    if (c.size > 0) std::memset(block, 0x5A, c.size);
    utils::aligned_free(block);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AlignedHeader32,
                         ::testing::Values(HeaderCase{"alignment_16_size_100", 16, 100},
                                           HeaderCase{"alignment_1_size_0", 1, 0},
                                           HeaderCase{"alignment_4_word_sized", 4, 4},
                                           HeaderCase{"alignment_4096_page", 4096, 10}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                             return info.param.name;
                         });

TEST(AlignedHeader32Layout, AlignmentOneSitsEightBytesPastTheMallocBlock) {
    if (!is_32bit_build()) GTEST_SKIP() << "a 64-bit build has 8-byte header words";
    auto* block = static_cast<unsigned char*>(utils::aligned_malloc(1, 0));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) - word_at(block - 4), 8u);
    utils::aligned_free(block);
}

TEST(AlignedHeader32Layout, SizeNearTheAddressSpaceGivesNull) {
    if (!is_32bit_build()) GTEST_SKIP() << "only a 32-bit size_t wraps here";
    // size + alignment + 8 would pass 2^32 and wrap to a small request.
    EXPECT_EQ(utils::aligned_malloc(16, SIZE_MAX - 16), nullptr);
    EXPECT_EQ(utils::aligned_malloc(4096, SIZE_MAX - 4096 - 7), nullptr);
}

TEST(Offsets32, FilePositionsAreSixtyFourBits) {
    if (!is_32bit_build()) GTEST_SKIP() << "64-bit builds have 64-bit offsets anyway";
    // The 32-bit toolchains ask for 64-bit off_t, so ftello can report 2 GiB and more.
    EXPECT_EQ(sizeof(off_t), 8u);
}

}  // namespace
