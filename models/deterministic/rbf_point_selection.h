// The validation points of the radial basis optimisation on large data: a
// spatially even subset whose count falls into a band around a target.
//
// The selection thins the data so that no two accepted points are closer
// than a spacing s in the model's metric, and bisects s until the count is
// in the band (or three trials in a row bring no progress). A uniform grid
// of cells at least s wide (at most about 40,000 cells) makes each spacing
// test look at nine cells. The accepted points come back cell by cell in
// row-major order, in acceptance (index) order within a cell.
//
// A working object of one selection, owned by the caller; one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/data_vect_arr2d.h"
#include "qeengine/rbf_anisotropy.h"

namespace qe_ns {

class RbfPointSelection {
 public:
  RbfPointSelection(const DataVectArr2d* data, const RbfAnisotropy* anisotropy)
      : data_(data), anisotropy_(anisotropy) {}

  // The number of accepted points; -2 when cancelled, -1 when memory runs
  // out. fraction: of the points to keep; the band is target - target lower,
  // target + target upper, with target = points times fraction.
  int Select(float fraction, float lowerTolerance, float upperTolerance, const volatile int32_t* cancel);

  // The accepted points of the last trial, cell by cell.
  std::vector<int32_t> Accepted() const;

  // The band of the last Select, and its grid.
  int32_t Target() const { return target_; }
  int32_t Lower() const { return lower_; }
  int32_t Upper() const { return upper_; }
  int32_t Columns() const { return nx_; }
  int32_t Rows() const { return ny_; }

 private:
  struct Cell {
    int32_t count;
    int32_t* indices;  // into indexStore_
  };

  bool BuildGrid(float spacing);
  int32_t CellOf(int32_t i) const;
  int32_t Thin();

  const DataVectArr2d* data_;
  const RbfAnisotropy* anisotropy_;
  int32_t nPoints_ = 0;
  float minSquaredSpacing_ = 0.0f;
  int32_t nx_ = 0, ny_ = 0, nCells_ = 0;
  std::vector<Cell> cells_;
  std::vector<int32_t> indexStore_;
  double boxMin_[2] = {0.0, 0.0};
  double cellsPerUnit_[2] = {0.0, 0.0};
  float width_ = 0.0f, height_ = 0.0f;
  int32_t target_ = 0, lower_ = 0, upper_ = 0;
  // The points and their transformed coordinates, read once.
  std::vector<double> x_, y_, tx_, ty_;
};

}  // namespace qe_ns
