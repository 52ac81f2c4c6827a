/*
 * Turns a grid of byte cells, where nonzero means set, into an outline made of text line commands,
 * and computes a 0 to 255 fill level from the share of set cells. For the outline, one pass goes
 * along the rows and a second along the columns; each joins neighbouring edge cells into a run and
 * emits one command when the run closes. Coordinates come from per-axis tables of percent texts
 * built before the passes. Lines lie 0.2 of a cell inside the set cells, and diagonal neighbours
 * decide how far a run reaches so that lines meet at corners.
 */
#include "utils/mask.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "utils/assert.hpp"
#include "utils/format.hpp"

namespace utils {

namespace {

// Where a segment ends inside a cell position: 0.2 before it, 0.2 or 0.8 into it.
enum Offset { minus_0_2 = 0, plus_0_2 = 1, plus_0_8 = 2 };

// With 10 cells on the axis, {3, minus_0_2} is 2.8 cells and reads "28.00".
struct Position {
    int32_t index;
    Offset offset;
};

// The percent texts of every position along one axis: (index + offset) * (100.0 / cells),
// formatted "%0.2lf". A grid has only three positions per cell, so each text is formatted
// once and not once per command.
class AxisTexts {
public:
    // cells must be above zero, which the early return in mask_outline ensures. The loop includes
    // index == cells because a run that reaches the border ends at that index.
    explicit AxisTexts(int32_t cells) {
        const double scale = 100.0 / cells;
        // Must keep the order of the Offset values: operator[] uses the offset as the place within
        // each group of three.
        const double offsets[] = {-0.2, 0.2, 0.8};
        texts_.reserve(static_cast<std::size_t>(cells + 1) * 3);
        for (int32_t index = 0; index <= cells; ++index) {
            for (double offset : offsets)
                texts_.push_back(format_text("%0.2lf", (index + offset) * scale));
        }
    }

    const std::string& operator[](Position p) const {
        return texts_[static_cast<std::size_t>(p.index) * 3 + static_cast<std::size_t>(p.offset)];
    }

private:
    std::vector<std::string> texts_;
};

// Start and end of a run of edge cells, cut back or lengthened by 0.2 of a cell.
Position run_start(int32_t start, bool lengthen) {
    return {start, lengthen ? minus_0_2 : plus_0_2};
}
// end is one past the last cell of the run: if that cell is 4, end is 5 and the line stops at 4.8,
// or at 5.2 when lengthened.
Position run_end(int32_t end, bool lengthen) { return {end, lengthen ? plus_0_2 : minus_0_2}; }

// Reads the cells of a strided grid and writes the commands of its outline.
class OutlineWriter {
public:
    // Holds cells and suffix without copying them, so both must outlive the writer.
    OutlineWriter(int32_t width, int32_t height, int32_t stride, const uint8_t* cells,
                  const std::string& suffix)
        : width_(width),
          height_(height),
          stride_(stride),
          cells_(cells),
          suffix_(suffix),
          x_(width),
          y_(height) {}

    std::string run() {
        horizontal_edges();
        vertical_edges();
        // Moves the text out of the member, so a writer is good for one run.
        return std::move(out_);
    }

private:
    // Does no range check; callers test the borders first and rely on && and || to short-circuit.
    bool set(int32_t r, int32_t k) const {
        return cells_[static_cast<std::size_t>(r) * static_cast<std::size_t>(stride_) +
                      static_cast<std::size_t>(k)] != 0;
    }

    // "line x1 y1 x2 y2 ", the suffix and a zero byte.
    void emit(Position x1, Position y1, Position x2, Position y2) {
        out_ += "line ";
        out_ += x_[x1];
        out_ += ' ';
        out_ += y_[y1];
        out_ += ' ';
        out_ += x_[x2];
        out_ += ' ';
        out_ += y_[y2];
        out_ += ' ';
        out_ += suffix_;
        // Commands are separated by this byte, so the result has to be read by its size and not as
        // one C string.
        out_ += '\0';
    }

    void horizontal_edges() {
        for (int32_t r = 0; r < height_; ++r) {
            bool top_open = false, top_flag = false;
            bool bottom_open = false, bottom_flag = false;
            int32_t top = 0, bottom = 0;
            // The extra step at k == width_ has here == false, which closes runs that touch the
            // right border.
            for (int32_t k = 0; k <= width_; ++k) {
                const bool here = k < width_ && set(r, k);
                const bool top_edge = here && (r == 0 || !set(r - 1, k));
                if (top_edge && !top_open) {
                    top_open = true;
                    top = k;
                    // With rows 10 and 11, the top run of row 1 starts at k = 1 below a set
                    // diagonal cell, so it begins at 0.8 and not 1.2. That is where the right side
                    // of cell (0, 0) lies, so the two lines meet.
                    top_flag = k > 0 && r > 0 && set(r - 1, k - 1);
                } else if (!top_edge && top_open) {
                    // k is already the first column after the run; a set cell above it has its
                    // left side at k + 0.2, which the line must reach.
                    const bool end_flag = k < width_ && r > 0 && set(r - 1, k);
                    emit(run_start(top, top_flag), {r, plus_0_2}, run_end(k, end_flag),
                         {r, plus_0_2});
                    top_open = false;
                }
                const bool bottom_edge = here && (r == height_ - 1 || !set(r + 1, k));
                if (bottom_edge && !bottom_open) {
                    bottom_open = true;
                    bottom = k;
                    bottom_flag = k > 0 && r < height_ - 1 && set(r + 1, k - 1);
                } else if (!bottom_edge && bottom_open) {
                    const bool end_flag = k < width_ && r < height_ - 1 && set(r + 1, k);
                    emit(run_start(bottom, bottom_flag), {r, plus_0_8}, run_end(k, end_flag),
                         {r, plus_0_8});
                    bottom_open = false;
                }
            }
        }
    }

    void vertical_edges() {
        for (int32_t k = 0; k < width_; ++k) {
            bool left_open = false, left_flag = false;
            bool right_open = false, right_flag = false;
            int32_t left = 0, right = 0;
            // Same scheme as horizontal_edges with the axes swapped; the step at r == height_
            // closes runs that touch the lower border.
            for (int32_t r = 0; r <= height_; ++r) {
                const bool here = r < height_ && set(r, k);
                const bool left_edge = here && (k == 0 || !set(r, k - 1));
                if (left_edge && !left_open) {
                    left_open = true;
                    left = r;
                    left_flag = r > 0 && k > 0 && set(r - 1, k - 1);
                } else if (!left_edge && left_open) {
                    // Tests the cell left of the row after the run: if set, its top line lies at r
                    // + 0.2.
                    const bool end_flag = r < height_ && k > 0 && set(r, k - 1);
                    emit({k, plus_0_2}, run_start(left, left_flag), {k, plus_0_2},
                         run_end(r, end_flag));
                    left_open = false;
                }
                const bool right_edge = here && (k == width_ - 1 || !set(r, k + 1));
                if (right_edge && !right_open) {
                    right_open = true;
                    right = r;
                    right_flag = r > 0 && k < width_ - 1 && set(r - 1, k + 1);
                } else if (!right_edge && right_open) {
                    const bool end_flag = r < height_ && k < width_ - 1 && set(r, k + 1);
                    emit({k, plus_0_8}, run_start(right, right_flag), {k, plus_0_8},
                         run_end(r, end_flag));
                    right_open = false;
                }
            }
        }
    }

    const int32_t width_;
    const int32_t height_;
    const int32_t stride_;
    const uint8_t* const cells_;
    const std::string& suffix_;
    const AxisTexts x_;
    const AxisTexts y_;
    std::string out_;
};

}  // namespace

std::string mask_outline(int32_t width, int32_t height, int32_t stride, const uint8_t* cells,
                         const std::string& suffix) {
    UTILS_ASSERT(width >= 0 && height >= 0 && stride >= width);
    // Comes before the null check, so an empty grid may pass null cells, and before AxisTexts
    // divides by the cell count.
    if (width == 0 || height == 0) return std::string();
    UTILS_ASSERT(cells != nullptr);
    return OutlineWriter(width, height, stride, cells, suffix).run();
}

// Takes no stride: rows must follow each other without padding.
int mask_fill_level(int32_t width, int32_t height, const uint8_t* cells) {
    UTILS_ASSERT(width >= 0 && height >= 0);
    const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (n == 0) return 0;
    UTILS_ASSERT(cells != nullptr);
    const uint64_t count = static_cast<uint64_t>(
        std::count_if(cells, cells + n, [](uint8_t cell) { return cell != 0; }));
    // Half the cells set already gives the full level. With 3 of 10 set, v is 6 and the level 6 *
    // 255 / 10 = 153.
    const uint64_t v = std::min(n, 2 * count);
#if defined(__SIZEOF_INT128__)
    // v * 255 can pass 64 bits only for grids far beyond any memory; stay exact all the same.
    __extension__ using wide = unsigned __int128;
    const uint64_t level = static_cast<uint64_t>(static_cast<wide>(v) * 255 / n);
#else
    // Without 128-bit arithmetic the grid fits 32-bit memory, so v * 255 fits 64 bits.
    const uint64_t level = v * 255 / n;
#endif
    // Keeps 0 for grids with no set cell: 1 of 1000 gives 510 / 1000 = 0, raised to 1.
    return level == 0 && v > 0 ? 1 : static_cast<int>(level);
}

}  // namespace utils
