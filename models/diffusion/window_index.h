// WindowIndex: the row-major cell index of the small window a single-cell
// diffusion walk runs in (cross-validation), offering the operations of the
// lattice's bit-interleaved index in the same order, so one sweep serves
// both.
//
// Over the range (lo x, lo y, hi x, hi y), hi exclusive: counts c = hi - lo
// per axis, strides (c y, 1), cell (x, y) at (x - lo x) c y + (y - lo y).
// Index counts that overflow 32 bits are refused, so the window's arrays use
// int32 positions. Cell operations check nothing unless they say so. The
// class is final and its operations are inline: a sweep over it makes no
// virtual call. Copies are member-wise; safe to share between threads once
// initialised.
#pragma once

#include <cstdint>

namespace qe_ns {

class WindowIndex final {
 public:
  WindowIndex() = default;
  virtual ~WindowIndex() = default;
  WindowIndex(const WindowIndex&) = default;
  WindowIndex& operator=(const WindowIndex&) = default;

  // 0: over a range with exclusive ends; false when a side is empty or the
  // index count overflows 32 bits.
  virtual bool Init(const int32_t box[2][2]) {
    int64_t c[2];
    for (int a = 0; a < 2; ++a) {
      c[a] = int64_t{box[1][a]} - box[0][a];
      if (c[a] < 1) return false;
    }
    if (c[0] * c[1] > INT32_MAX) return false;
    for (int a = 0; a < 2; ++a) {
      lo_[a] = box[0][a];
      hi_[a] = box[1][a];
      count_[a] = static_cast<int32_t>(c[a]);
    }
    stride_[0] = count_[1];
    stride_[1] = 1;
    indexCount_ = c[0] * c[1];
    return true;
  }
  // 1: inclusive upper bounds.
  virtual bool InitInclusive(const int32_t box[2][2]) {
    if (box[1][0] == INT32_MAX || box[1][1] == INT32_MAX) return false;
    const int32_t open[2][2] = {{box[0][0], box[0][1]}, {box[1][0] + 1, box[1][1] + 1}};
    return Init(open);
  }
  // 2, 3: the range, with exclusive or inclusive upper bounds.
  virtual void GetBox(int32_t out[2][2]) const {
    for (int a = 0; a < 2; ++a) {
      out[0][a] = lo_[a];
      out[1][a] = hi_[a];
    }
  }
  virtual void GetBoxInclusive(int32_t out[2][2]) const {
    GetBox(out);
    out[1][0] -= 1;
    out[1][1] -= 1;
  }
  // 4, 5: c x times c y.
  virtual int64_t GetIndexCount() const { return indexCount_; }
  virtual int64_t GetCellCount() const { return indexCount_; }
  // 6: the index of a cell.
  virtual int64_t CellToIndex(const int32_t cell[2]) const {
    return (int64_t{cell[0]} - lo_[0]) * count_[1] + (int64_t{cell[1]} - lo_[1]);
  }
  // 7: the cell of an index; false for a negative index or one past the end.
  virtual bool IndexToCell(int32_t out[2], int64_t index) const {
    if (index < 0 || index / count_[1] / count_[0] != 0) return false;
    IndexToCellUnchecked(out, index);
    return true;
  }
  // 8: the same without the test.
  virtual void IndexToCellUnchecked(int32_t out[2], int64_t index) const {
    out[1] = static_cast<int32_t>(lo_[1] + index % count_[1]);
    out[0] = static_cast<int32_t>(lo_[0] + (index / count_[1]) % count_[0]);
  }
  // 9, 10: one step along an axis.
  virtual int64_t NextAlongAxis(int64_t index, int axis) const { return index + stride_[axis]; }
  virtual int64_t PrevAlongAxis(int64_t index, int axis) const { return index - stride_[axis]; }
  // 11: index 0 and the first cell.
  virtual void First(int64_t* index, int32_t cell[2]) const {
    *index = 0;
    cell[0] = lo_[0];
    cell[1] = lo_[1];
  }
  // 12: the next line inside sub (exclusive ends): with fixedAxis 0 or 1
  // that coordinate stays and the cell steps over the other axis; any other
  // value walks the whole sub-block, y fastest. False when none is left.
  virtual bool NextInBox(int64_t* index, int32_t cell[2], const int32_t sub[2][2], int fixedAxis) const {
    for (int a = 1; a >= 0; --a) {
      if (a == fixedAxis) continue;
      if (cell[a] + 1 < sub[1][a]) {
        cell[a] += 1;
        *index += stride_[a];
        return true;
      }
      *index -= int64_t{cell[a] - sub[0][a]} * stride_[a];
      cell[a] = sub[0][a];
    }
    return false;
  }
  // 13: index + 1, the cell with y fastest; false after the last cell.
  virtual bool Next(int64_t* index, int32_t cell[2]) const {
    if (*index + 1 >= indexCount_) return false;
    *index += 1;
    if (++cell[1] == hi_[1]) {
      cell[1] = lo_[1];
      ++cell[0];
    }
    return true;
  }

 private:
  int32_t lo_[2] = {0, 0};
  int32_t hi_[2] = {0, 0};
  int32_t count_[2] = {1, 1};
  int64_t stride_[2] = {1, 1};
  int64_t indexCount_ = 0;
};

}  // namespace qe_ns
