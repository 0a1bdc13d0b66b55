/*
 * Sizes a uniform grid over a data box and files points into its cells. ComputeCellGridShape turns
 * the box and the count into columns, rows and the transform from coordinate to cell, and
 * CellGridBytes gives the memory for that shape. Clear has to run before the first Append, because
 * it ties each cell to its own first block. The caller of Append carries next_pool from call to
 * call, starting at FirstPoolBlock.
 */
#include "framework/search_cell_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qe_ns {
namespace {

bool IsPositiveExtent(double lo, double hi) {
  const double extent = hi - lo;
  // The extent is tested as well as the bounds, since two finite bounds can lie further apart than
  // a double can hold.
  return std::isfinite(lo) && std::isfinite(hi) && std::isfinite(extent) && extent > 0.0;
}

// A half-extent around centre c of at least want, and large enough that
// c - e and c + e differ from c.
double UsableHalfExtent(double want, double c) {
  double e = std::max(want, std::fabs(c) * 0x1p-40);
  // The negated comparison also catches a NaN; with want and c both 0 this floor keeps the extent
  // positive.
  if (!(e >= 0x1p-500)) e = 0x1p-500;
  return e;
}

double Centre(double lo, double hi) {
  // Halved before adding, so that two huge bounds of the same sign do not overflow.
  const double c = lo * 0.5 + hi * 0.5;
  return std::isfinite(c) ? c : 0.0;
}

}  // namespace

CellGridShape ComputeCellGridShape(double xmin, double ymin, double xmax, double ymax, int32_t n) {
  if (n < 0) n = 0;
  const bool has_width = IsPositiveExtent(xmin, xmax);
  const bool has_height = IsPositiveExtent(ymin, ymax);
  if (!has_width && !has_height) {
    const double cx = Centre(xmin, xmax), cy = Centre(ymin, ymax);
    const double ex = UsableHalfExtent(0.5, cx), ey = UsableHalfExtent(0.5, cy);
    xmin = cx - ex, xmax = cx + ex, ymin = cy - ey, ymax = cy + ey;
  }

  // Columns from the aspect of the box, as the grid has always been sized;
  // capped where the formula would give a single row of sparser cells.
  const int32_t column_cap = n / kPointsPerCell + 1;
  int32_t nx = 1;
  if (has_width && !has_height) {
    nx = column_cap;
  } else if (has_width || has_height) {
    const double ratio = has_height ? (xmax - xmin) / (ymax - ymin) : 0.0;
    // Example: 1300 points in a box twice as wide as high give sqrt(2 / 13 * 1300) + 1 = 15.14, so
    // 15 columns, and below 100 / 15 + 1 = 7 rows.
    const double columns = std::trunc(std::sqrt(ratio / kPointsPerCell * n) + 1.0);
    // Compared as a double before the cast, as a very flat box can ask for more columns than an
    // int32 holds.
    nx = columns >= column_cap ? column_cap : static_cast<int32_t>(columns);
    if (nx < 1) nx = 1;
  } else {
    const double columns = std::trunc(std::sqrt(1.0 / kPointsPerCell * n) + 1.0);
    nx = columns >= column_cap ? column_cap : std::max(1, static_cast<int32_t>(columns));
  }
  const int32_t ny = (n / kPointsPerCell) / nx + 1;

  // A missing extent: about one cell of the other axis.
  if (has_width && !has_height) {
    const double cy = Centre(ymin, ymax);
    const double ey = UsableHalfExtent((xmax - xmin) / nx * 0.5, cy);
    ymin = cy - ey, ymax = cy + ey;
  } else if (has_height && !has_width) {
    const double cx = Centre(xmin, xmax);
    const double ex = UsableHalfExtent((ymax - ymin) / ny * 0.5, cx);
    xmin = cx - ex, xmax = cx + ex;
  }

  CellGridShape shape;
  shape.xmin = xmin, shape.ymin = ymin, shape.xmax = xmax, shape.ymax = ymax;
  shape.nx = nx, shape.ny = ny;
  shape.sx = nx / (xmax - xmin);
  // Maps xmin to 0 and xmax to nx, so a point on the upper edge lands one past the last column and
  // the caller must clamp it.
  shape.ox = -xmin * shape.sx;
  shape.sy = ny / (ymax - ymin);
  shape.oy = -ymin * shape.sy;
  shape.cell_w = (xmax - xmin) / nx;
  shape.cell_h = (ymax - ymin) / ny;
  return shape;
}

size_t CellGridBytes(int32_t n, int32_t nx, int32_t ny) {
  if (n < 0 || nx < 0 || ny < 0) return 0;
  const uint64_t cells = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
  const uint64_t blocks = CellGridView::BlockCount(n, nx, ny);
  // Far below 2^64 for any int32 n, nx, ny.
  const uint64_t bytes = cells * sizeof(SearchCell) + blocks * (sizeof(CellBlock) + sizeof(CellBlockPoints));
  if (bytes > std::numeric_limits<size_t>::max()) return 0;
  return static_cast<size_t>(bytes);
}

void CellGridView::Clear() {
  constexpr double kMax = std::numeric_limits<double>::max();
  for (int64_t c = 0; c < cell_count_; ++c) {
    SearchCell& cell = cells_[c];
    // Inverted bounds, so that the first point appended sets all four.
    cell.box[0] = kMax, cell.box[1] = kMax, cell.box[2] = -kMax, cell.box[3] = -kMax;
    cell.first_block = static_cast<int32_t>(c);
    cell.current_block = static_cast<int32_t>(c);
    cell.count = 0;
    cell.current_count = 0;
    blocks_[c].next = -1;
    blocks_[c].count = 0;
  }
}

void CellGridView::Append(int64_t c, int32_t index, double x, double y, int32_t& next_pool) {
  SearchCell& cell = cells_[c];
  // The 15th point of a cell finds 14 in the current block and opens a pool block. Clear leaves
  // pool blocks alone, so next and count are set here.
  if (cell.current_count == kIndicesPerCellBlock) {
    const int32_t b = next_pool++;
    blocks_[cell.current_block].next = b;
    blocks_[b].next = -1;
    blocks_[b].count = 0;
    cell.current_block = b;
    cell.current_count = 0;
  }
  CellBlock& block = blocks_[cell.current_block];
  points_[cell.current_block].xy[block.count][0] = x;
  points_[cell.current_block].xy[block.count][1] = y;
  block.index[block.count++] = index;
  cell.current_count = block.count;
  // Each bound replaced only by a strictly smaller or larger value.
  if (x < cell.box[0]) cell.box[0] = x;
  if (y < cell.box[1]) cell.box[1] = y;
  if (x > cell.box[2]) cell.box[2] = x;
  if (y > cell.box[3]) cell.box[3] = y;
  ++cell.count;
}

}  // namespace qe_ns
