// A host data array (DataVectArr2d) of points that carry a value and a
// weight each, with the extent of their bounding box unless one is given.
// The statistics members start invalid, as a host array's do. Reads are safe
// from many threads; the records are fixed after construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "qeengine/data_vect_arr2d.h"

namespace qe_test {

struct ValuePoint {
  double x;
  double y;
  double value;
  double weight = 1.0;
};

class ValuePointArray2d : public DataVectArr2d {
 public:
  explicit ValuePointArray2d(std::vector<ValuePoint> points) : points_(std::move(points)) {
    extent_[0] = extent_[1] = std::numeric_limits<double>::infinity();
    extent_[2] = extent_[3] = -std::numeric_limits<double>::infinity();
    for (const ValuePoint& p : points_) {
      extent_[0] = std::min(extent_[0], p.x);
      extent_[1] = std::min(extent_[1], p.y);
      extent_[2] = std::max(extent_[2], p.x);
      extent_[3] = std::max(extent_[3], p.y);
    }
  }
  ValuePointArray2d(std::vector<ValuePoint> points, const double (&extent)[4]) : points_(std::move(points)) {
    std::copy(extent, extent + 4, extent_);
  }

  uint32_t GetCount() const override { return static_cast<uint32_t>(points_.size()); }
  double GetValue(uint32_t index) const override { return points_[index].value; }
  int GetnRecords() const override { return static_cast<int>(points_.size()); }
  double GetWeight(int index) const override { return points_[static_cast<size_t>(index)].weight; }
  void GetLocation(int index, double* xy) const override {
    xy[0] = points_[static_cast<size_t>(index)].x;
    xy[1] = points_[static_cast<size_t>(index)].y;
  }
  void QueryExtent(double* xmin, double* ymin, double* xmax, double* ymax) const override {
    *xmin = extent_[0], *ymin = extent_[1], *xmax = extent_[2], *ymax = extent_[3];
  }

  const std::vector<ValuePoint>& points() const { return points_; }

 private:
  std::vector<ValuePoint> points_;
  double extent_[4];
};

}  // namespace qe_test
