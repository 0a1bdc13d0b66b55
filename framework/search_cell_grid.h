// The cell grid of the sector search: a uniform grid over the data box with
// about 13 points per cell, each cell listing its point indices in blocks of
// 14, all in one block of committed pages.
//
// Layout of the pages: nx * ny SearchCell records row by row (cell (i, j) at
// j * nx + i), then nx * ny first blocks (one per cell, block c belongs to
// cell c), then a pool of (n + 13) / 14 - 1 further blocks handed out in
// order as cells overflow. A cell with c points needs (c - 1) / 14 extra
// blocks, which sum to at most (n - 1) / 14, so the pool always suffices.
// Blocks are linked by index, so the records keep the sizes 48 + 64 bytes per
// cell and 64 bytes per pool block. After the blocks, one CellBlockPoints per
// block holds the coordinates of its points beside their indices, so that a
// query reads the points of a cell from consecutive memory instead of
// gathering them from the host's array one cache miss at a time.
//
// The grid is built once and then only read; it is not thread-safe while it
// is built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe_ns {

inline constexpr int32_t kPointsPerCell = 13;
inline constexpr int32_t kIndicesPerCellBlock = 14;

struct SearchCell {
  double box[4];  // min x, min y, max x, max y of its points
  int32_t first_block;
  int32_t current_block;
  int32_t count;          // points in the cell
  int32_t current_count;  // indices in the current block
};
static_assert(sizeof(SearchCell) == 48, "cell record layout");

struct CellBlock {
  int32_t next;  // -1: none
  int32_t count;
  int32_t index[kIndicesPerCellBlock];
};
static_assert(sizeof(CellBlock) == 64, "cell block layout");

struct CellBlockPoints {
  double xy[kIndicesPerCellBlock][2];
};
static_assert(sizeof(CellBlockPoints) == 224, "block coordinates layout");

// The grid's shape and transform, derived from the data box and the count.
struct CellGridShape {
  double xmin, ymin, xmax, ymax;  // the box the grid covers
  int32_t nx, ny;
  double sx, ox, sy, oy;          // cell index = floor(x sx + ox)
  double cell_w, cell_h;
};

// nx = trunc(sqrt(((xmax - xmin) / (ymax - ymin)) / 13 * n) + 1), at least 1
// and at most n / 13 + 1 (beyond that the rows are 1 and the cells would hold
// fewer points than intended); ny = (n / 13) / nx + 1. A box without
// positive finite width or height gets a usable extent on that axis: about
// one cell of the other axis, centred on the points (a unit box when both
// are missing). n below 0 counts as 0.
CellGridShape ComputeCellGridShape(double xmin, double ymin, double xmax, double ymax, int32_t n);

// The bytes of the pages: ((n + 13) / 14 - 1) * 64 + nx * ny * 112 (the first
// term 0 for n = 0) for the cells and blocks, and 224 per block for the
// coordinates; 0 when that does not fit in size_t.
size_t CellGridBytes(int32_t n, int32_t nx, int32_t ny);

// A view of the pages (which it does not own).
class CellGridView {
 public:
  // n: the point count the pages were sized for.
  CellGridView(void* pages, int32_t n, int32_t nx, int32_t ny)
      : cells_(static_cast<SearchCell*>(pages)),
        blocks_(reinterpret_cast<CellBlock*>(static_cast<SearchCell*>(pages) + static_cast<size_t>(nx) * ny)),
        points_(reinterpret_cast<CellBlockPoints*>(blocks_ + BlockCount(n, nx, ny))),
        cell_count_(static_cast<int64_t>(nx) * ny) {}

  // The first blocks and the pool.
  static uint64_t BlockCount(int32_t n, int32_t nx, int32_t ny) {
    const uint64_t pool = n <= 0 ? 0 : (static_cast<uint64_t>(n) + 13) / kIndicesPerCellBlock - 1;
    return static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny) + pool;
  }

  // Every cell empty, its first block its current one.
  void Clear();
  // Appends index to cell c; next_pool is the first unused pool block.
  void Append(int64_t c, int32_t index, double x, double y, int32_t& next_pool);

  const SearchCell& cell(int64_t c) const { return cells_[c]; }
  const CellBlock& block(int32_t b) const { return blocks_[b]; }
  const CellBlockPoints& points(int32_t b) const { return points_[b]; }
  int32_t FirstPoolBlock() const { return static_cast<int32_t>(cell_count_); }

 private:
  SearchCell* cells_;
  CellBlock* blocks_;
  CellBlockPoints* points_;
  int64_t cell_count_;
};

}  // namespace qe_ns
