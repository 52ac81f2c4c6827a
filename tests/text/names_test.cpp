/*
 * Checks the natural ordering of names with numbers in them, and the lookup of the best fitting
 * name in a list of candidates. Tables of named cases fix the results of both, each comparison
 * being tested in both directions. Two further tests feed natural_compare very long and random
 * texts, for which the sign and its symmetry are checked. The helpers behind the lookup,
 * normalize_name and cut_after_last_digit, are then tested alone.
 */
#include "utils/names.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using utils::best_name_match;
using utils::natural_compare;

// Reduces a result to -1, 0 or 1, because the tests rely on its sign and not on its size.
int sign(int v) { return (v > 0) - (v < 0); }

struct CompareCase {
    const char* name;
    std::string a;
    std::string b;
    int expected_sign;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class NaturalCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(NaturalCompare, OrdersAsExpected) {
    const auto& c = GetParam();
    EXPECT_EQ(sign(natural_compare(c.a, c.b)), c.expected_sign) << c.a << " vs " << c.b;
    // The order is the same seen from the other side.
    EXPECT_EQ(sign(natural_compare(c.b, c.a)), -c.expected_sign) << c.b << " vs " << c.a;
}

// Zero does not mean that the texts are the same: "1.2" against "1.2.3" and "file1" against
// "file1.txt" both give 0, because one text ends right after an equal number. Long digit runs are
// not compared by value either: "ver1234567" comes before "ver123458" because their sixth digits
// are 6 and 8. In the non-ASCII case 0xE9 counts as 233 and sorts after "b", where a signed char
// would be negative and sort before it.
INSTANTIATE_TEST_SUITE_P(
    Examples, NaturalCompare,
    ::testing::Values(
        CompareCase{"NumbersByValue", "x9", "x10", -1},
        CompareCase{"SecondPartByValue", "1.10", "1.9", 1},
        CompareCase{"LeadingZeroShiftsPositionToByteOrder", "1.01", "1.1", -1},
        CompareCase{"NoDigitsIsByteOrder", "abc", "abd", -1},
        CompareCase{"DifferentPrefixIsByteOrder", "ab7", "ac7", -1},
        CompareCase{"TextEndingWithEqualNumberIsEqual", "1.2", "1.2.3", 0},
        CompareCase{"FileSuffixAfterEqualNumberIsEqual", "file1", "file1.txt", 0},
        CompareCase{"LongRunsEqualHeadAreByteOrder", "ver123456", "ver123457", -1},
        CompareCase{"LongRunsDifferentLengthAreByteOrder", "ver1234567", "ver123458", -1},
        CompareCase{"FiveAgainstSixDigitsSameHeadIsEqual", "ver12345", "ver123456", 0},
        CompareCase{"ShorterNumberFirst", "v2", "v12", -1},
        CompareCase{"EqualTexts", "a1b2", "a1b2", 0}, CompareCase{"EmptyBeforeText", "", "a", -1},
        CompareCase{"BytesAboveAsciiCompareUnsigned", "a\xe9", "ab", 1},
        CompareCase{"ManyPartsWalkedToTheEnd", "1.2.3.4.5.6.7.9", "1.2.3.4.5.6.7.10", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NaturalCompareInput, LongTextOfManyNumbersDoesNotExhaustTheStack) {
    std::string a;
    for (int i = 0; i < 300000; ++i) a += "1.";
    // Has to be built before "2" is added to a, so that the two texts differ only in their last
    // number. A comparison that recursed once per part would go 300000 calls deep.
    std::string b = a + "3";
    a += "2";
    EXPECT_LT(natural_compare(a, b), 0);
    EXPECT_EQ(natural_compare(a, a), 0);
}

TEST(NaturalCompareInput, ArbitraryBytesGiveAConsistentSign) {
    std::mt19937 rng(12345);
    // The size 14 keeps the zero byte inside the alphabet, and the literal is split so that the
    // "a" is not read as part of the hex escape. So few characters make equal beginnings and digit
    // runs common.
    const std::string alphabet(
        "0123456789.\0\xff"
        "a",
        14);
    for (int round = 0; round < 20000; ++round) {
        std::string a, b;
        // The length is drawn once, from 0 to 11, so empty texts are compared too.
        for (int i = static_cast<int>(rng() % 12); i > 0; --i)
            a += alphabet[rng() % alphabet.size()];
        for (int i = static_cast<int>(rng() % 12); i > 0; --i)
            b += alphabet[rng() % alphabet.size()];
        const int ab = sign(natural_compare(a, b));
        const int ba = sign(natural_compare(b, a));
        // Swapping the arguments must flip the sign, and 0 must stay 0.
        ASSERT_EQ(ab, -ba) << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
        ASSERT_EQ(natural_compare(a, a), 0);
    }
}

struct MatchCase {
    const char* name;
    std::string looked_up;
    std::string ignored;
    std::vector<std::string> candidates;
    std::string expected;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class BestNameMatch : public ::testing::TestWithParam<MatchCase> {};

// The steps in order are an exact match, a match of the normalised names, AUTODETECT, containment
// and finally UNIFIED. An earlier step wins wherever its candidate stands in the list.
TEST_P(BestNameMatch, PicksTheFirstFittingStep) {
    const auto& c = GetParam();
    EXPECT_EQ(best_name_match(c.looked_up, c.ignored, c.candidates), c.expected);
}

// "Vend QX-2040-B" without its vendor word and separators is QX2040B, which equals the normalised
// "QX_2040_B". "CAM-5" finds "cam5a" because the candidate is cut after its last digit. "---"
// normalises to nothing, and an empty text is contained in any name, so it fits "Z9". A looked-up
// name that itself normalises to nothing can still match exactly, as "--" does, but gets neither
// AUTODETECT nor UNIFIED.
INSTANTIATE_TEST_SUITE_P(
    Examples, BestNameMatch,
    ::testing::Values(
        MatchCase{"ExactMatchBeforeNormalised", "QX-10", "", {"qx 10", "QX-10"}, "QX-10"},
        MatchCase{"NormalisedBeforeAutodetect",
                  "Vend QX-2040-B",
                  "vend",
                  {"AUTODETECT", "QX_2040_B"},
                  "QX_2040_B"},
        MatchCase{"AutodetectBeforeContainment", "X1 PRO", "", {"AUTODETECT", "X1"}, "AUTODETECT"},
        MatchCase{"ContainmentBeforeUnified", "X1 PRO", "", {"X1", "UNIFIED"}, "X1"},
        MatchCase{"UnifiedAsLastResort", "X1 PRO", "", {"X2", "UNIFIED"}, "UNIFIED"},
        MatchCase{"CandidateContainedInName", "QX-2040-FX", "", {"QX2040"}, "QX2040"},
        MatchCase{"CutAfterLastDigit", "CAM-5", "", {"cam5a"}, "cam5a"},
        MatchCase{"OnlySeparatorsAndVendorGiveNothing",
                  " -_vend_- ",
                  "Vend",
                  {"X1", "UNIFIED", "AUTODETECT"},
                  ""},
        MatchCase{"EmptyKeyStillMatchesExactly", "--", "", {"--"}, "--"},
        MatchCase{"DashesCandidateContainedInEveryName", "Z9", "", {"Y1", "---"}, "---"},
        MatchCase{"VendorWordWithSeparatorInsideIsNotEqual",
                  "Ve-nd X1",
                  "vend",
                  {"VENDX1", "Y"},
                  "VENDX1"},
        MatchCase{"FirstNormalisedMatchInListOrder", "ab-1", "", {"AB 1", "ab_1"}, "AB 1"},
        MatchCase{"NoCandidates", "X1", "", {}, ""},
        MatchCase{"NothingFits", "X1", "", {"Y2", "Z3"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeName, UpperCasesThenRemovesVendorThenSeparators) {
    EXPECT_EQ(utils::normalize_name("vend qx-2040_b", "VEND"), "QX2040B");
    // The vendor word is removed before the separators, so "VE ND" is not recognised and its
    // letters remain in the result.
    EXPECT_EQ(utils::normalize_name("ve nd qx", "VEND"), "VENDQX");
    EXPECT_EQ(utils::normalize_name("a-b", ""), "AB");
}

TEST(CutAfterLastDigit, KeepsUpToTheLastDigit) {
    EXPECT_EQ(utils::cut_after_last_digit("CAM5A"), "CAM5");
    EXPECT_EQ(utils::cut_after_last_digit("A1B2CD"), "A1B2");
    // Without a digit there is nowhere to cut, and the text stays whole.
    EXPECT_EQ(utils::cut_after_last_digit("ABC"), "ABC");
    EXPECT_EQ(utils::cut_after_last_digit(""), "");
}

}  // namespace
