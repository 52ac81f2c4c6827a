#pragma once

// Outline and fill level of a cell mask: a grid of `width` columns and `height` rows of
// bytes, a cell being set when its byte is not zero. Both operations are pure.

#include <cstdint>
#include <string>

#include "utils/export.hpp"

namespace utils {

// Line-drawing commands that trace the border of every group of set cells, 0.2 of a cell
// inside it, in percent of the grid's width and height. Cell (row r, column k) is the byte
// at r * stride + k; the bytes between the end of a row and the next row are not read.
// Each command is "line X1 Y1 X2 Y2 " (two decimals each), then `suffix`, then one zero byte.
// All horizontal segments come first, row by row, then all vertical ones, column by column.
// Convex corners are cut back by 0.2 of a cell; at concave corners and diagonal contacts the
// segments are lengthened by 0.2 so that they meet. An empty mask, or a width or height of
// 0, gives the empty text.
// Precondition (assertion): width >= 0, height >= 0, stride >= width, and `cells` is not null
// when the grid has cells.
UTILS_API std::string mask_outline(int32_t width, int32_t height, int32_t stride,
                                   const uint8_t* cells, const std::string& suffix);

// The share of set cells as a level 0..255 for a packed grid (cell at r * width + k):
// 2 * count * 255 / cells, truncated, capped at 255 (half the cells or more), and at least 1
// as soon as one cell is set. A grid of 0 cells has level 0. 64-bit arithmetic, so any grid
// size gives the right level.
// Precondition (assertion): width >= 0, height >= 0, `cells` not null when the grid has cells.
UTILS_API int mask_fill_level(int32_t width, int32_t height, const uint8_t* cells);

}  // namespace utils
