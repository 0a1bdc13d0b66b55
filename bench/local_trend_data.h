// The data set of the local-trend benchmarks (local polynomials and the
// second-generation regression), so that both time the same 10^5 points
// against gstat: a smooth surface plus noise on a 1000 × 1000 square, kept in
// memory, with the values also in record order for the R scripts.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "qeengine/data_storage_2d.h"

namespace bench_local_trend {

using F = share_ns::FieldStorageBase;
constexpr double kExtent = 1000.0;
constexpr int64_t kPoints = 100000;
constexpr int kGrid = 300;
constexpr int kNearest = 20;

struct Point {
  double x, y, z;
};

struct DataSet {
  std::vector<Point> points;  // in record order
  std::unique_ptr<qe_ns::DataStorage2D> storage;
};

inline DataSet& Data() {
  static std::unique_ptr<DataSet> set;
  if (set != nullptr) return *set;
  set = std::make_unique<DataSet>();
  set->storage = std::make_unique<qe_ns::DataStorage2D>(true);
  qe_ns::DataStorage2D& s = *set->storage;
  const F::eFieldID ids[] = {F::kValue};
  if (!s.Init(1, ids, nullptr) || !s.SetnRecords(kPoints, true)) std::abort();
  std::mt19937_64 rng(20261227);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int64_t i = 0; i < kPoints; ++i) {
    const double x = kExtent * unit(rng), y = kExtent * unit(rng);
    const double z = 100.0 + 20.0 * std::sin(6.0 * x / kExtent) * std::cos(4.0 * y / kExtent) + unit(rng);
    const double xy[2] = {x, y};
    if (!s.SetCoordinates(i, xy, 0) || !s.SetField(i, F::kValue, &z, 0)) std::abort();
  }
  if (!s.BuildNodes(nullptr)) std::abort();
  set->points.resize(static_cast<size_t>(kPoints));
  for (int64_t i = 0; i < kPoints; ++i) {
    Point& p = set->points[static_cast<size_t>(i)];
    double xy[2];
    s.GetCoordinates(i, xy, 0);
    s.GetField(i, F::kValue, &p.z, 0);
    p.x = xy[0];
    p.y = xy[1];
  }
  return *set;
}

}  // namespace bench_local_trend
