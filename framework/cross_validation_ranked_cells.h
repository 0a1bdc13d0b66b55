// The finite values of one column of a cross-validation table with their
// rows, ranked for the normal scores: each value as an unsigned key in the
// order of the table's sort (integers by value, doubles by value with -0
// equal to +0), sorted by key with ties in their incoming order.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "framework/cross_validation_cells.h"

namespace qe_ns {

struct RankedCell {
  uint64_t key;
  uint32_t row;
};

inline uint64_t OrderKey(const CellValue& v) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  if (v.integer) return static_cast<uint64_t>(v.i) ^ kSign;
  const double d = v.d + 0.0;  // -0 becomes +0
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// Row r's value of column id when it is finite (a value that cannot be read
// counts as not finite); false otherwise.
inline bool ReadRankedCell(CellReader& reader, int64_t r, int32_t id, RankedCell& cell) {
  CellValue v;
  if (!reader.Read(r, id, 0, v)) v = CellValue{false, 0, std::numeric_limits<double>::quiet_NaN()};
  if (!v.integer && !std::isfinite(v.d)) return false;
  cell = RankedCell{OrderKey(v), static_cast<uint32_t>(r)};
  return true;
}

// The half of the keys a cell's key lies in (the upper one holds the larger
// keys): the halves can be ranked apart.
inline size_t KeyHalf(const RankedCell& cell) { return static_cast<size_t>(cell.key >> 63); }

// Sorts by key, ties in their incoming order: cells that come in row order
// leave sorted by key and then by row, the order a comparison sort on (key,
// row) gives, in linear time. Throws std::bad_alloc.
void SortRankedCells(std::vector<RankedCell>& cells);

// Sorts the cells and gives the k-th of them the rank first + k in ranks
// (indexed by row); false when memory is short for the sort.
bool RankSortedCells(std::vector<RankedCell>& cells, uint32_t first, std::vector<uint32_t>& ranks);

}  // namespace qe_ns
