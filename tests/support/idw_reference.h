// An independent inverse distance computation for the model tests and the
// example's check, plus reproducible synthetic point sets and the code that
// loads them into a storage.
//
// The reference knows nothing of the library's finders or kernels: it
// measures every distance in long double, sorts the records by distance
// (ties by index), keeps the k nearest (all when k <= 0), weighs them by
// (nearest / d)^p (the nearest, and any record at its distance, by 1),
// times the data weights when given, and forms the weighted mean in long
// double.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "qeengine/data_table.h"

namespace qe_test {

// One measured point: coordinates (2 used on the plane, 3 for cartesian
// points on the sphere), a value, a weight and a source identifier.
struct IdwPoint {
  std::array<double, 3> xyz{};
  double value = 0;
  double weight = 1;
  int32_t sourceId = 0;
};

// n points uniform in [0, extent)^2 carrying a smooth field (sines and a
// slope) plus uniform noise of amplitude noise, weights in [0.5, 1.5) and
// source ids 1000 + i.
std::vector<IdwPoint> SmoothFieldPoints(size_t n, double extent, double noise, uint64_t seed);

// The reference prediction at location (dims coordinates); excluded: a
// record index left out (-1 none). NaN when no record is left.
long double ReferenceIdw(const std::vector<IdwPoint>& points, int dims, const double* location, int k, double power,
                         bool useWeights, int64_t excluded = -1);

// Declares source id, value and (when withWeights) weight fields on the
// table and appends the points with their first `dims` coordinates. False
// on any failure.
template <int kDims>
bool LoadPoints(share_ns::DataTable<double, 1, kDims>& table, const std::vector<IdwPoint>& points, bool withWeights);

// The points of the table in record order (after a tree build reordered
// them): coordinates, value, weight (1 without the field), source id.
template <int kDims>
std::vector<IdwPoint> ReadPoints(share_ns::DataTable<double, 1, kDims>& table);

}  // namespace qe_test
