#include "qeengine/mix_index_converter.h"

#include <algorithm>
#include <limits>

namespace share_ns {
namespace {

using Converter = MixIndexConverter<int64_t, int32_t, 2>;

constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();

// The low 32 bits of v moved to the even bits of the result.
uint64_t SpreadBits(uint64_t v) {
  v &= 0xFFFFFFFFull;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
  v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | (v << 2)) & 0x3333333333333333ull;
  v = (v | (v << 1)) & 0x5555555555555555ull;
  return v;
}

// The even bits of v gathered into the low 32 bits of the result.
uint64_t CompactBits(uint64_t v) {
  v &= 0x5555555555555555ull;
  v = (v | (v >> 1)) & 0x3333333333333333ull;
  v = (v | (v >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | (v >> 4)) & 0x00FF00FF00FF00FFull;
  v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
  v = (v | (v >> 16)) & 0x00000000FFFFFFFFull;
  return v;
}

uint64_t LowMask(int bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

}  // namespace

bool Converter::Init(const int32_t in[2][2]) {
  int64_t side[2];
  for (int a = 0; a < 2; ++a) {
    box[0][a] = in[0][a];
    box[1][a] = in[1][a];
    side[a] = int64_t{in[1][a]} - in[0][a];
  }
  // Until a layout is built the converter describes no cell at all.
  bitCount = 0;
  cellCount = 0;
  lastIndex = -1;
  axisMask[0] = axisMask[1] = 0;
  usedMask = 0;
  invertedAxisMask[0] = invertedAxisMask[1] = -1;
  spareBitMask = -1;
  axisBits[0] = axisBits[1] = 0;
  sharedBits = 0;
  if (side[0] < 1 || side[1] < 1 || side[0] > kMaxSide || side[1] > kMaxSide) return false;

  int64_t remaining[2];
  for (int a = 0; a < 2; ++a) {
    size[a] = static_cast<int32_t>(side[a]);
    lastOffset[a] = static_cast<int32_t>(side[a] - 1);
    remaining[a] = lastOffset[a];
  }
  int32_t owned[2] = {0, 0};
  int64_t masks[2] = {0, 0};
  int32_t bits = 0;
  // Passes over x then y: an axis that still needs bits takes the next one.
  for (bool assigned = true; assigned;) {
    assigned = false;
    for (int a = 0; a < 2; ++a) {
      if (remaining[a] == 0) continue;
      if (bits >= kMaxBits) return false;
      bitAxis[bits] = static_cast<int8_t>(a);
      bitPosition[bits] = static_cast<uint8_t>(owned[a]);
      masks[a] |= int64_t{1} << bits;
      ++owned[a];
      ++bits;
      remaining[a] >>= 1;
      assigned = true;
    }
  }
  bitCount = bits;
  axisMask[0] = masks[0];
  axisMask[1] = masks[1];
  usedMask = masks[0] | masks[1];
  invertedAxisMask[0] = ~masks[0];
  invertedAxisMask[1] = ~masks[1];
  spareBitMask = ~usedMask;
  axisBits[0] = owned[0];
  axisBits[1] = owned[1];
  sharedBits = std::min(owned[0], owned[1]);
  cellCount = side[0] * side[1];
  const int64_t last[2] = {lastOffset[0], lastOffset[1]};
  lastIndex = InterleaveBits(last);
  return true;
}

bool Converter::InitInclusive(const int32_t in[2][2]) {
  int32_t exclusive[2][2];
  for (int a = 0; a < 2; ++a) {
    if (in[1][a] == std::numeric_limits<int32_t>::max()) return false;
    exclusive[0][a] = in[0][a];
    exclusive[1][a] = in[1][a] + 1;
  }
  return Init(exclusive);
}

void Converter::GetBox(int32_t out[2][2]) const {
  for (int a = 0; a < 2; ++a) {
    out[0][a] = box[0][a];
    out[1][a] = box[1][a];
  }
}

void Converter::GetBoxInclusive(int32_t out[2][2]) const {
  GetBox(out);
  // Wraps only for a box that Init refused.
  for (int a = 0; a < 2; ++a) out[1][a] = static_cast<int32_t>(int64_t{out[1][a]} - 1);
}

int64_t Converter::GetIndexCount() const { return lastIndex + 1; }

int64_t Converter::GetCellCount() const { return cellCount; }

int64_t Converter::InterleaveBits(const int64_t offset[2]) const {
  // Equal to taking the index bits from the top down, bit b from bit
  // bitPosition[b] of the offset of axis bitAxis[b]: the first passes give
  // x the even and y the odd bits, the longer axis's tail comes above them.
  const uint64_t shared = LowMask(sharedBits);
  const uint64_t x = static_cast<uint64_t>(offset[0]);
  const uint64_t y = static_cast<uint64_t>(offset[1]);
  uint64_t index = SpreadBits(x & shared) | (SpreadBits(y & shared) << 1);
  const int tail_axis = axisBits[0] > axisBits[1] ? 0 : 1;
  const int tail_bits = axisBits[tail_axis] - sharedBits;
  if (tail_bits > 0) {
    const uint64_t tail = ((tail_axis == 0 ? x : y) >> sharedBits) & LowMask(tail_bits);
    index |= tail << (2 * sharedBits);
  }
  return static_cast<int64_t>(index);
}

void Converter::Decode(int64_t index, int64_t offset[2]) const {
  const uint64_t bits = static_cast<uint64_t>(index) & static_cast<uint64_t>(usedMask);
  const uint64_t low = bits & LowMask(2 * sharedBits);
  offset[0] = static_cast<int64_t>(CompactBits(low));
  offset[1] = static_cast<int64_t>(CompactBits(low >> 1));
  const int tail_axis = axisBits[0] > axisBits[1] ? 0 : 1;
  if (axisBits[tail_axis] > sharedBits) {
    offset[tail_axis] |= static_cast<int64_t>((bits >> (2 * sharedBits)) << sharedBits);
  }
}

int64_t Converter::CellToIndex(const int32_t cell[2]) const {
  const int64_t offset[2] = {int64_t{cell[0]} - box[0][0], int64_t{cell[1]} - box[0][1]};
  return InterleaveBits(offset);
}

bool Converter::IndexToCell(int32_t out[2], int64_t index) const {
  if ((index & spareBitMask) != 0) return false;
  int64_t offset[2];
  Decode(index, offset);
  for (int a = 0; a < 2; ++a) {
    if (offset[a] >= size[a]) return false;
  }
  for (int a = 0; a < 2; ++a) out[a] = static_cast<int32_t>(offset[a] + box[0][a]);
  return true;
}

void Converter::IndexToCellUnchecked(int32_t out[2], int64_t index) const {
  int64_t offset[2];
  Decode(index, offset);
  for (int a = 0; a < 2; ++a) out[a] = static_cast<int32_t>(offset[a] + box[0][a]);
}

int64_t Converter::NextAlongAxis(int64_t index, int axis) const {
  // Filling the other axes' bits with ones lets the carry run through them.
  const uint64_t mask = static_cast<uint64_t>(axisMask[axis]);
  const uint64_t others = static_cast<uint64_t>(invertedAxisMask[axis]);
  const uint64_t i = static_cast<uint64_t>(index);
  return static_cast<int64_t>((((i | others) + 1) & mask) | (i & others));
}

int64_t Converter::PrevAlongAxis(int64_t index, int axis) const {
  const uint64_t mask = static_cast<uint64_t>(axisMask[axis]);
  const uint64_t others = static_cast<uint64_t>(invertedAxisMask[axis]);
  const uint64_t i = static_cast<uint64_t>(index);
  return static_cast<int64_t>((((i & mask) - 1) & mask) | (i & others));
}

void Converter::First(int64_t* index, int32_t cell[2]) const {
  *index = 0;
  cell[0] = box[0][0];
  cell[1] = box[0][1];
}

bool Converter::Next(int64_t* index, int32_t cell[2]) const {
  int64_t offset[2] = {int64_t{cell[0]} - box[0][0], int64_t{cell[1]} - box[0][1]};
  int64_t i = *index;
  while (i < lastIndex) {
    ++i;
    // The offsets follow the index as a binary counter over its bits.
    for (int b = 0; b < bitCount; ++b) {
      const int64_t bit = int64_t{1} << bitPosition[b];
      int64_t& o = offset[bitAxis[b]];
      o ^= bit;
      if ((o & bit) != 0) break;
    }
    if (offset[0] <= lastOffset[0] && offset[1] <= lastOffset[1]) {
      *index = i;
      cell[0] = static_cast<int32_t>(offset[0] + box[0][0]);
      cell[1] = static_cast<int32_t>(offset[1] + box[0][1]);
      return true;
    }
  }
  return false;
}

bool Converter::NextInBox(int64_t* index, int32_t cell[2], const int32_t sub[2][2], int fixedAxis) const {
  int64_t lo[2];
  int64_t hi[2];
  int64_t offset[2];
  for (int a = 0; a < 2; ++a) {
    lo[a] = int64_t{sub[0][a]} - box[0][a];
    hi[a] = int64_t{sub[1][a]} - box[0][a] - 1;
    offset[a] = int64_t{cell[a]} - box[0][a];
  }
  int64_t i = *index;
  for (;;) {
    bool at_end = true;
    for (int a = 0; a < 2; ++a) {
      if (a != fixedAxis && offset[a] != hi[a]) at_end = false;
    }
    if (at_end) return false;
    // A binary counter over the bits of the moving axes only.
    bool carried = false;
    for (int b = 0; b < bitCount; ++b) {
      if (bitAxis[b] == fixedAxis) continue;
      const int64_t bit = int64_t{1} << bitPosition[b];
      int64_t& o = offset[bitAxis[b]];
      i ^= int64_t{1} << b;
      o ^= bit;
      if ((o & bit) != 0) {
        carried = true;
        break;
      }
    }
    if (!carried) return false;  // a start cell outside the sub-block ran past it
    const bool inside = lo[0] <= offset[0] && offset[0] <= hi[0] && lo[1] <= offset[1] && offset[1] <= hi[1];
    if (!inside && fixedAxis != 0 && fixedAxis != 1) {
      // The counter left the sub-block: jump to the next index inside it
      // instead of stepping through the index values in between (a
      // sub-block that straddles a high bit spans a long index range).
      i = NextIndexInBlock(i, InterleaveBits(lo), InterleaveBits(hi));
      Decode(i, offset);
    } else if (!inside) {
      continue;
    }
    *index = i;
    cell[0] = static_cast<int32_t>(offset[0] + box[0][0]);
    cell[1] = static_cast<int32_t>(offset[1] + box[0][1]);
    return true;
  }
}

int64_t Converter::NextIndexInBlock(int64_t index, int64_t first, int64_t last) const {
  // From the top bit down, the smallest index above `index` whose offsets lie
  // between those of `first` and `last` (the indices of the block's corners).
  // Loading "1000..." or "0111..." into a corner sets or clears bit b and
  // gives the opposite value to the lower bits of the same axis.
  uint64_t z = static_cast<uint64_t>(index);
  uint64_t low = static_cast<uint64_t>(first);
  uint64_t high = static_cast<uint64_t>(last);
  uint64_t next = high;
  for (int b = bitCount - 1; b >= 0; --b) {
    const uint64_t bit = uint64_t{1} << b;
    const uint64_t lower = static_cast<uint64_t>(axisMask[bitAxis[b]]) & (bit - 1);
    const bool zb = (z & bit) != 0;
    const bool lb = (low & bit) != 0;
    const bool hb = (high & bit) != 0;
    if (!zb && !lb && hb) {
      next = (low | bit) & ~lower;
      high = (high & ~bit) | lower;
    } else if (!zb && lb) {
      return static_cast<int64_t>(low);
    } else if (zb && !hb) {
      return static_cast<int64_t>(next);
    } else if (zb && !lb && hb) {
      low = (low | bit) & ~lower;
    }
  }
  return static_cast<int64_t>(next);
}

}  // namespace share_ns
