/*
 * Tests turning a byte grid into drawing commands for the outline of its set cells, and into one
 * fill level from 0 to 255. An outline is a run of zero-terminated line commands in percent of the
 * grid, each ending with the caller's suffix and lying 0.2 of a cell inside the set cells. Small
 * grids are compared with literal commands, while random ones are read back in tenths of a cell
 * and checked for closed loops and full coverage. The generators have fixed seeds, so a failing
 * round can be repeated.
 */
#include "utils/mask.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using utils::mask_fill_level;
using utils::mask_outline;

std::vector<std::string> commands_of(const std::string& outline) {
    std::vector<std::string> commands;
    std::string::size_type start = 0;
    while (start < outline.size()) {
        const auto zero = outline.find('\0', start);
        EXPECT_NE(zero, std::string::npos) << "command without its zero byte";
        // Going on would set start to npos + 1, which wraps to 0, and the loop would never end.
        if (zero == std::string::npos) break;
        commands.push_back(outline.substr(start, zero - start));
        start = zero + 1;
    }
    return commands;
}

std::vector<std::string> with_suffix(std::vector<std::string> lines, const std::string& suffix) {
    for (auto& line : lines) line += suffix;
    return lines;
}

TEST(MaskOutline, SingleCellGivesFourCutBackSides) {
    const uint8_t cell = 1;
    const std::string outline = mask_outline(1, 1, 1, &cell, "stroke");
    EXPECT_EQ(commands_of(outline),
              with_suffix({"line 20.00 20.00 80.00 20.00 ", "line 20.00 80.00 80.00 80.00 ",
                           "line 20.00 20.00 20.00 80.00 ", "line 80.00 20.00 80.00 80.00 "},
                          "stroke"));
    EXPECT_EQ(outline.back(), '\0');
}

TEST(MaskOutline, LShapeMeetsAtTheConcaveCorner) {
    // A cell is 50 percent wide here and the inset is 10. At the inner corner the right side of
    // the upper cell, x = 50 - 10, and the top of the lower right cell, y = 50 + 10, are extended
    // to meet at (40, 60).
    const uint8_t cells[] = {1, 0, 1, 1};
    EXPECT_EQ(commands_of(mask_outline(2, 2, 2, cells, " w=1")),
              with_suffix({"line 10.00 10.00 40.00 10.00 ", "line 40.00 60.00 90.00 60.00 ",
                           "line 10.00 90.00 90.00 90.00 ", "line 40.00 10.00 40.00 60.00 ",
                           "line 10.00 10.00 10.00 90.00 ", "line 90.00 60.00 90.00 90.00 "},
                          " w=1"));
}

TEST(MaskOutline, EmptyMaskAndEmptyGridGiveEmptyText) {
    const uint8_t cells[6] = {};
    EXPECT_EQ(mask_outline(3, 2, 3, cells, "s"), "");
    // With no cells the pointer must not be read, so null is accepted.
    EXPECT_EQ(mask_outline(0, 5, 0, nullptr, "s"), "");
    EXPECT_EQ(mask_outline(5, 0, 5, nullptr, "s"), "");
}

TEST(MaskOutline, BytesBetweenRowsOfAWiderStrideAreIgnored) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        const int w = 1 + static_cast<int>(rng() % 9), h = 1 + static_cast<int>(rng() % 9);
        const int stride = w + 1 + static_cast<int>(rng() % 5);
        std::vector<uint8_t> packed(static_cast<size_t>(w * h));
        std::vector<uint8_t> strided(static_cast<size_t>(stride * h));
        for (auto& b : strided) b = 0xff;  // the padding is all set
        for (int r = 0; r < h; ++r)
            for (int k = 0; k < w; ++k) {
                const uint8_t v = rng() % 2 ? static_cast<uint8_t>(1 + rng() % 255) : 0;
                packed[static_cast<size_t>(r * w + k)] = v;
                // With w = 3, h = 2 and stride = 5, cell (1, 2) is byte 5 in packed and byte 7 in
                // strided. Bytes 3, 4, 8 and 9 stay 0xff and must not show in the outline.
                strided[static_cast<size_t>(r * stride + k)] = v;
            }
        ASSERT_EQ(mask_outline(w, h, stride, strided.data(), "s"),
                  mask_outline(w, h, w, packed.data(), "s"));
    }
}

TEST(MaskOutlineDeath, NegativeSizeOrNarrowStrideIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint8_t cells[4] = {1, 1, 1, 1};
    EXPECT_EXIT(mask_outline(-1, 2, 2, cells, ""), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at ");
    // A stride of 1 is narrower than the width of 2, so the rows would overlap.
    EXPECT_EXIT(mask_outline(2, 2, 1, cells, ""), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at ");
    EXPECT_EXIT(mask_fill_level(2, -2, cells), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at ");
}

// A point of the outline in tenths of a cell.
using Point = std::pair<long, long>;

struct Segment {
    Point a, b;
};

// Reads the commands back into cell units; two-decimal percent is exact enough for small grids.
std::vector<Segment> segments_of(const std::string& outline, int w, int h,
                                 const std::string& suffix) {
    std::vector<Segment> segments;
    for (const auto& command : commands_of(outline)) {
        double x1, y1, x2, y2;
        // %n stores the number of characters read and does not count towards the 4 results. The
        // blank before it skips the separator, so the rest must equal the suffix, which therefore
        // must not begin with a blank.
        int used = 0;
        EXPECT_EQ(
            std::sscanf(command.c_str(), "line %lf %lf %lf %lf %n", &x1, &y1, &x2, &y2, &used), 4);
        EXPECT_EQ(command.substr(static_cast<size_t>(used)), suffix);
        // With 12 cells, 0.2 of a cell is printed as 1.67 percent and comes back as 2.004 tenths,
        // which rounds to 2.
        auto tenths = [](double percent, int cells) { return std::lround(percent * cells / 10.0); };
        segments.push_back({{tenths(x1, w), tenths(y1, h)}, {tenths(x2, w), tenths(y2, h)}});
    }
    return segments;
}

TEST(MaskOutline, RandomMasksGiveClosedLoopsOfStraightSegmentsAlongEveryEdge) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 400; ++round) {
        const int w = 1 + static_cast<int>(rng() % 12), h = 1 + static_cast<int>(rng() % 12);
        const unsigned density = 1 + rng() % 9;
        std::vector<uint8_t> cells(static_cast<size_t>(w * h));
        for (auto& c : cells) c = rng() % 10 < density ? 1 : 0;
        // Cells outside the grid count as unset, and the range tests must come before the index is
        // used.
        auto set = [&](int r, int k) {
            return r >= 0 && r < h && k >= 0 && k < w && cells[static_cast<size_t>(r * w + k)] != 0;
        };
        const auto segments = segments_of(mask_outline(w, h, w, cells.data(), "s"), w, h, "s");

        // Every segment is horizontal or vertical, of positive length, and every corner joins
        // one horizontal and one vertical segment: the segments form closed loops.
        std::map<Point, std::pair<int, int>> ends;  // point -> (horizontal, vertical) ends there
        for (const auto& s : segments) {
            const bool horizontal = s.a.second == s.b.second;
            const bool vertical = s.a.first == s.b.first;
            ASSERT_NE(horizontal, vertical) << "round " << round;
            // The ends run in increasing x or y, which the lambda covered relies on.
            ASSERT_TRUE(s.a < s.b) << "round " << round;
            for (const Point& p : {s.a, s.b}) (horizontal ? ends[p].first : ends[p].second)++;
        }
        // The inset keeps cells that touch only at a corner apart, with ends at (8, 8) and (12,
        // 12) for instance, so no point may collect two ends of one kind.
        for (const auto& [point, count] : ends) {
            ASSERT_EQ(count, std::make_pair(1, 1))
                << "round " << round << " at " << point.first << "," << point.second;
        }

        // Every border between a set cell and an unset one (or the grid's edge) is traced
        // 0.2 of a cell inside the set cell.
        auto covered = [&](Point from, Point to) {
            // A straight run over several cells is one segment, so a cell's side only has to lie
            // within it: a segment from x = 2 to 18 covers both 2 to 8 and 12 to 18.
            for (const auto& s : segments) {
                if (s.a.first <= from.first && s.a.second <= from.second && s.b.first >= to.first &&
                    s.b.second >= to.second && (s.a.first == s.b.first) == (from.first == to.first))
                    return true;
            }
            return false;
        };
        for (int r = 0; r < h; ++r)
            for (int k = 0; k < w; ++k) {
                if (!set(r, k)) continue;
                const long x = 10L * k, y = 10L * r;
                ASSERT_TRUE(set(r - 1, k) || covered({x + 2, y + 2}, {x + 8, y + 2})) << round;
                ASSERT_TRUE(set(r + 1, k) || covered({x + 2, y + 8}, {x + 8, y + 8})) << round;
                ASSERT_TRUE(set(r, k - 1) || covered({x + 2, y + 2}, {x + 2, y + 8})) << round;
                ASSERT_TRUE(set(r, k + 1) || covered({x + 8, y + 2}, {x + 8, y + 8})) << round;
            }
    }
}

struct FillCase {
    const char* name;
    int width, height, set_cells;
    int expected;
};

// GoogleTest finds this overload by argument type and shows the name in place of the raw bytes of
// the struct.
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class MaskFillLevel : public ::testing::TestWithParam<FillCase> {};

TEST_P(MaskFillLevel, GrowsWithTheShareOfSetCells) {
    const auto& c = GetParam();
    std::vector<uint8_t> cells(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
    // 7 shares no factor with the sizes used here, 100, 10000 and 9000000, so the steps hit
    // set_cells different cells. A size divisible by 7 could make them repeat.
    for (int i = 0; i < c.set_cells; ++i) cells[static_cast<size_t>(i) * 7 % cells.size()] = 0x80;
    EXPECT_EQ(mask_fill_level(c.width, c.height, cells.data()), c.expected);
}

// The expected levels follow 510 * set / total, rounded down, capped at 255 and at least 1 once a
// cell is set: 510 * 25 / 100 = 127.5 gives 127. The 3000 by 3000 case multiplies to 2244000000,
// beyond a signed 32-bit integer, and gives 249.
INSTANTIATE_TEST_SUITE_P(
    Examples, MaskFillLevel,
    ::testing::Values(FillCase{"NoneSet", 10, 10, 0, 0}, FillCase{"OneOfHundred", 10, 10, 1, 5},
                      FillCase{"HalfSetIsFull", 10, 10, 50, 255},
                      FillCase{"AllSet", 10, 10, 100, 255}, FillCase{"QuarterSet", 10, 10, 25, 127},
                      FillCase{"OneCellIsAtLeastOne", 100, 100, 1, 1},
                      FillCase{"ProductBeyond32Bits", 3000, 3000, 4400000, 249},
                      FillCase{"NoCells", 0, 10, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
