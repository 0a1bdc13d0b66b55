// The bit-interleaved cell index of rasters: maps the cells of a rectangular
// block of a two-dimensional grid to 64-bit indices and back.
//
// share_ns::MixIndexConverter<int64_t, int32_t, 2> interleaves the bits of a
// cell's column offset and row offset (offset = cell - first cell of the
// block): while both axes still need bits the low index bits alternate x, y,
// x, y; the longer axis's remaining high bits follow alone. Cells near each
// other in the plane get near indices, so a raster stored in index order
// keeps a neighbourhood within a few pages. Axis 0 is x (columns), axis 1 is
// y (rows). A block is int32[2][2]: [0][a] the first cell on axis a, [1][a]
// the end (exclusive; InitInclusive and GetBoxInclusive take inclusive ends).
//
// Each axis owns as many index bits as the bit length of its last offset,
// so when a side is not a power of two some index values decode to no cell:
// GetIndexCount (last index + 1) may exceed GetCellCount. Sides and offsets
// are taken in 64 bits, so no box wraps around int32.
//
// Init must succeed before any other operation; after a failed Init the
// converter is unusable until a later Init succeeds. CellToIndex,
// IndexToCellUnchecked, the axis steps and NextInBox check nothing; callers
// keep cells inside the box. No operation allocates; each costs at most one
// pass over the index bits.
//
// The 14 virtual operations keep the order the host's declarations share;
// the class has no virtual destructor. Copies are member-wise. Thread
// safety: a converter that is not being re-initialised may be used by any
// number of threads at once.
#pragma once

#include <cstdint>

#include "qeengine/export.h"

namespace share_ns {

template <class Index, class Coordinate, int nDim>
class MixIndexConverter;

template <>
class QE_EXPORT MixIndexConverter<int64_t, int32_t, 2> {
 public:
  static constexpr int kMaxBits = 63;

  MixIndexConverter() = default;
  MixIndexConverter(const MixIndexConverter&) = default;
  MixIndexConverter& operator=(const MixIndexConverter&) = default;

  // Builds the bit layout for the block. False when a side is below 1 or
  // above 2^31 - 1, or the layout would need more than 63 bits.
  virtual bool Init(const int32_t box[2][2]);
  // As Init with ends one past the given ones; false when an end is 2^31 - 1.
  virtual bool InitInclusive(const int32_t box[2][2]);
  virtual void GetBox(int32_t out[2][2]) const;
  virtual void GetBoxInclusive(int32_t out[2][2]) const;
  // Last index + 1: the length of the index space.
  virtual int64_t GetIndexCount() const;
  virtual int64_t GetCellCount() const;
  // The index of an absolute cell; only the owned bits of each offset are
  // taken, so a cell outside the box gives the index of another cell or of
  // none.
  virtual int64_t CellToIndex(const int32_t cell[2]) const;
  // The cell of an index; false (out unspecified) for an index with bits
  // above the layout or an offset outside the box.
  virtual bool IndexToCell(int32_t out[2], int64_t index) const;
  // The same decoding without checks.
  virtual void IndexToCellUnchecked(int32_t out[2], int64_t index) const;
  // The index one step forward or back along an axis. Only that axis's
  // offset changes, wrapping within its bits (one past 2^k - 1 gives 0, 0
  // minus one gives 2^k - 1); a result outside the box is refused by
  // IndexToCell.
  virtual int64_t NextAlongAxis(int64_t index, int axis) const;
  virtual int64_t PrevAlongAxis(int64_t index, int axis) const;
  // The walk over the whole box in increasing index order: First gives index
  // 0 and the first cell, Next the next cell and its index, false after the
  // last one.
  virtual void First(int64_t* index, int32_t cell[2]) const;
  // The walk over a sub-block (non-empty, exclusive ends, inside the box),
  // started at sub[0] with its CellToIndex. With fixedAxis 0 or 1 it keeps
  // that coordinate and runs over the other axis; with any other value it
  // covers the sub-block. False after the last cell.
  virtual bool NextInBox(int64_t* index, int32_t cell[2], const int32_t sub[2][2], int fixedAxis) const;
  virtual bool Next(int64_t* index, int32_t cell[2]) const;

  // The index of a cell given by its offsets from the first cell.
  int64_t InterleaveBits(const int64_t offset[2]) const;

  int32_t GetBitCount() const { return bitCount; }
  // The axis owning index bit b, and the bit of that axis's offset it holds
  // (b below GetBitCount()).
  int GetBitAxis(int b) const { return bitAxis[b]; }
  int GetBitPosition(int b) const { return bitPosition[b]; }
  int64_t GetAxisMask(int axis) const { return axisMask[axis]; }

 private:
  // Offsets of an index from its bits: even bits to x and odd bits to y up
  // to twice the shared bit count, the rest to the longer axis.
  void Decode(int64_t index, int64_t offset[2]) const;
  // The smallest index above index (which lies outside the block) of a cell
  // of the block whose corner cells have the indices first and last.
  int64_t NextIndexInBlock(int64_t index, int64_t first, int64_t last) const;

  int32_t box[2][2] = {{0, 0}, {0, 0}};
  int32_t size[2] = {0, 0};
  int32_t lastOffset[2] = {0, 0};
  int64_t cellCount = 0;
  int32_t bitCount = 0;
  int8_t bitAxis[64] = {};
  uint8_t bitPosition[64] = {};
  int64_t axisMask[2] = {0, 0};
  int64_t usedMask = 0;
  int64_t invertedAxisMask[2] = {-1, -1};
  int64_t spareBitMask = -1;
  int64_t lastIndex = 0;
  // Bits owned by each axis, and the number of passes in which both took a
  // bit (the interleaved low part of an index has twice as many bits).
  int32_t axisBits[2] = {0, 0};
  int32_t sharedBits = 0;
};

}  // namespace share_ns
