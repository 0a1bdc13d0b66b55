// A host point array (DataVectArr2d) over a vector of points, with random
// point sets for neighbour-search tests: uniform, clustered, on a line.
// Reads are safe from many threads; the points are fixed after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeengine/data_vect_arr2d.h"

namespace qe_test {

class PointArray2d : public DataVectArr2d {
 public:
  // The extent is the points' bounding box over finite coordinates unless
  // one is given.
  explicit PointArray2d(std::vector<std::array<double, 2>> points);
  PointArray2d(std::vector<std::array<double, 2>> points, const double (&extent)[4]);

  uint32_t GetCount() const override { return static_cast<uint32_t>(points_.size()); }
  double GetValue(uint32_t index) const override { return points_[index][0]; }
  int GetnRecords() const override { return static_cast<int>(points_.size()); }
  void GetLocation(int index, double* xy) const override {
    xy[0] = points_[static_cast<size_t>(index)][0];
    xy[1] = points_[static_cast<size_t>(index)][1];
  }
  void QueryExtent(double* xmin, double* ymin, double* xmax, double* ymax) const override {
    *xmin = extent_[0], *ymin = extent_[1], *xmax = extent_[2], *ymax = extent_[3];
  }

  const std::vector<std::array<double, 2>>& points() const { return points_; }

 private:
  std::vector<std::array<double, 2>> points_;
  double extent_[4];
};

// n points uniform in [x0, x1) x [y0, y1).
std::vector<std::array<double, 2>> UniformPoints(size_t n, uint64_t seed, double x0 = 0.0, double y0 = 0.0,
                                                 double x1 = 1.0, double y1 = 1.0);
// n points in a few tight Gaussian clusters inside the unit square, plus a
// sprinkling of uniform ones.
std::vector<std::array<double, 2>> ClusteredPoints(size_t n, uint64_t seed);

}  // namespace qe_test
