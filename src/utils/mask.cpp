/*
 * Turns a grid of cells, where non-zero means set, into drawing commands for the outline of its
 * set areas, and into a level from 0 to 255 for how full it is. The outline is made by one writer
 * object that scans the rows for horizontal edges, then the columns for vertical ones, and appends
 * one command per straight run to a single buffer. Coordinates are percentages of the grid's width
 * and height. The fill level is computed apart from this and expects cells without padding between
 * rows.
 */
#include "utils/mask.hpp"

#include <algorithm>
#include <cstddef>

#include "utils/assert.hpp"
#include "utils/format.hpp"

namespace utils {

namespace {

// Reads the cells of a strided grid and writes the commands of its outline.
class OutlineWriter {
public:
    // Width and height must not be zero, as both are divisors here; mask_outline returns early for
    // such grids. The suffix is held by reference and the cells by pointer, so both must outlive
    // the writer.
    OutlineWriter(int32_t width, int32_t height, int32_t stride, const uint8_t* cells,
                  const std::string& suffix)
        : width_(width), height_(height), stride_(stride), cells_(cells), suffix_(suffix),
          x_scale_(100.0 / width), y_scale_(100.0 / height) {}

    // Moves the buffer out at the end, so a writer is good for one run.
    std::string run() {
        horizontal_edges();
        vertical_edges();
        return std::move(out_);
    }

private:
    // Does no range check: callers test r and k against the borders first, and && skips the read
    // when that test fails. Rows lie stride_ cells apart, and the padding after width_ is not
    // looked at.
    bool set(int32_t r, int32_t k) const {
        return cells_[static_cast<std::size_t>(r) * static_cast<std::size_t>(stride_) +
                      static_cast<std::size_t>(k)] != 0;
    }

    // Start and end of a run of edge cells, cut back or lengthened by 0.2 of a cell.
    static double run_start(int32_t start, bool lengthen) { return lengthen ? start - 0.2 : start + 0.2; }
    // With end 1, a plain corner gives 0.8 and a lengthened one 1.2, which is where the inset edge
    // of the next cell runs.
    static double run_end(int32_t end, bool lengthen) { return lengthen ? end + 0.2 : end - 0.2; }

    void emit(double x1, double y1, double x2, double y2) {
        out_ += format_text("line %0.2lf %0.2lf %0.2lf %0.2lf ", x1 * x_scale_, y1 * y_scale_,
                            x2 * x_scale_, y2 * y_scale_);
        out_ += suffix_;
        // A zero byte ends each command, so the result holds zeros inside and its length must come
        // from size(), not strlen.
        out_ += '\0';
    }

    void horizontal_edges() {
        for (int32_t r = 0; r < height_; ++r) {
            bool top_open = false, top_flag = false;
            bool bottom_open = false, bottom_flag = false;
            int32_t top = 0, bottom = 0;
            // k goes one past the last column, where here is false; this closes a run that reaches
            // the right border.
            for (int32_t k = 0; k <= width_; ++k) {
                const bool here = k < width_ && set(r, k);
                const bool top_edge = here && (r == 0 || !set(r - 1, k));
                if (top_edge && !top_open) {
                    top_open = true;
                    top = k;
                    // A set cell diagonally before the start means the outline turns there, so the
                    // line is lengthened to meet that cell's right edge at k - 0.2.
                    top_flag = k > 0 && r > 0 && set(r - 1, k - 1);
                } else if (!top_edge && top_open) {
                    // Example with (row, column): (0,1), (1,0) and (1,1) are set. The top run of
                    // row 1 starts at 0 and ends at k = 1, because (0,1) lies above. The flag is
                    // true, so the line stops at 1.2, where the left edge of column 1 also ends.
                    const bool end_flag = k < width_ && r > 0 && set(r - 1, k);
                    emit(run_start(top, top_flag), r + 0.2, run_end(k, end_flag), r + 0.2);
                    top_open = false;
                }
                const bool bottom_edge = here && (r == height_ - 1 || !set(r + 1, k));
                if (bottom_edge && !bottom_open) {
                    bottom_open = true;
                    bottom = k;
                    bottom_flag = k > 0 && r < height_ - 1 && set(r + 1, k - 1);
                } else if (!bottom_edge && bottom_open) {
                    const bool end_flag = k < width_ && r < height_ - 1 && set(r + 1, k);
                    emit(run_start(bottom, bottom_flag), r + 0.8, run_end(k, end_flag), r + 0.8);
                    bottom_open = false;
                }
            }
        }
    }

    // The same scan with r and k swapped. The flags must mirror those of horizontal_edges, or
    // lines would no longer meet at the corners.
    void vertical_edges() {
        for (int32_t k = 0; k < width_; ++k) {
            bool left_open = false, left_flag = false;
            bool right_open = false, right_flag = false;
            int32_t left = 0, right = 0;
            for (int32_t r = 0; r <= height_; ++r) {
                const bool here = r < height_ && set(r, k);
                const bool left_edge = here && (k == 0 || !set(r, k - 1));
                if (left_edge && !left_open) {
                    left_open = true;
                    left = r;
                    left_flag = r > 0 && k > 0 && set(r - 1, k - 1);
                } else if (!left_edge && left_open) {
                    const bool end_flag = r < height_ && k > 0 && set(r, k - 1);
                    emit(k + 0.2, run_start(left, left_flag), k + 0.2, run_end(r, end_flag));
                    left_open = false;
                }
                const bool right_edge = here && (k == width_ - 1 || !set(r, k + 1));
                if (right_edge && !right_open) {
                    right_open = true;
                    right = r;
                    right_flag = r > 0 && k < width_ - 1 && set(r - 1, k + 1);
                } else if (!right_edge && right_open) {
                    const bool end_flag = r < height_ && k < width_ - 1 && set(r, k + 1);
                    emit(k + 0.8, run_start(right, right_flag), k + 0.8, run_end(r, end_flag));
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
    const double x_scale_;
    const double y_scale_;
    std::string out_;
};

}  // namespace

std::string mask_outline(int32_t width, int32_t height, int32_t stride, const uint8_t* cells,
                         const std::string& suffix) {
    UTILS_ASSERT(width >= 0 && height >= 0 && stride >= width);
    if (width == 0 || height == 0) return std::string();
    UTILS_ASSERT(cells != nullptr);
    return OutlineWriter(width, height, stride, cells, suffix).run();
}

// Half the cells set already counts as full, since the count is doubled and capped at n. Of 4
// cells, 1 set gives 2 * 255 / 4 = 127 and 2 set give 255.
int mask_fill_level(int32_t width, int32_t height, const uint8_t* cells) {
    UTILS_ASSERT(width >= 0 && height >= 0);
    // Widened before multiplying, because the product of two int32_t values can pass 32 bits.
    const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (n == 0) return 0;
    UTILS_ASSERT(cells != nullptr);
    const uint64_t count = static_cast<uint64_t>(
        std::count_if(cells, cells + n, [](uint8_t cell) { return cell != 0; }));
    const uint64_t v = std::min(n, 2 * count);
    // v * 255 can pass 64 bits only for grids far beyond any memory; stay exact all the same.
    __extension__ using wide = unsigned __int128;
    const uint64_t level = static_cast<uint64_t>(static_cast<wide>(v) * 255 / n);
    // One set cell of 1000 gives 2 * 255 / 1000 = 0 and is raised to 1, so 0 means that no cell is
    // set.
    return level == 0 && v > 0 ? 1 : static_cast<int>(level);
}

}  // namespace utils
