// The scan-line rasteriser of one polygon onto the areal grid (origin
// (0, 0), cell (i, j) centred at (i sx, j sy)). A cell is inside when its
// centre lies strictly right of a left span boundary and not right of the
// next boundary on the scan line through the centre; an edge crosses the
// line v = L (v = y / sy) when min(v1, v2) < L <= max(v1, v2), and
// crossings that fall into the same column cancel in pairs.
//
// Memory is one counter per row and one column per crossing, never a
// bitmap; the box of a polygon is limited to 2^20 cells. One rasteriser per
// polygon and thread.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/data_table_polygons.h"

namespace qe_ns {

class PolygonRasterizer {
 public:
  // Rasterises the cursor's polygon. 0 (also for a polygon between two grid
  // lines of an axis: empty), 10 a vertex that is not finite, 25 cancelled,
  // 65 a coordinate beyond 2^51 - 1 cells, more than 65536 grid lines
  // across, or 2^20 cells or more in the box, 2 out of memory. The cell
  // sizes are positive and finite (the caller checks).
  int Rasterize(share_ns::PolygonCursor& cursor, double sx, double sy, const volatile int32_t& cancel);

  // The number of inside cells; 0 when empty.
  uint32_t CountCells() const;

  bool Empty() const { return empty_; }
  // {{i0, j0}, {i1, j1}}, upper bounds exclusive.
  const int64_t (&Box() const)[2][2] { return box_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  // The sorted span boundaries of row r (cells j = j0 + r): spans [c0, c1),
  // [c2, c3), ... of columns (cells i = i0 + c).
  const uint32_t* RowColumns(uint32_t r) const { return crossings_.data() + rowStart_[r]; }
  uint32_t RowCount(uint32_t r) const { return rowCount_[r]; }

 private:
  bool empty_ = true;
  int64_t box_[2][2] = {{0, 0}, {0, 0}};
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint32_t> rowStart_;
  std::vector<uint32_t> rowCount_;
  std::vector<uint32_t> crossings_;
};

}  // namespace qe_ns
