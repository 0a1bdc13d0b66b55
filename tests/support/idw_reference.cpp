/*
 * Generates seeded test points on a smooth surface, computes inverse distance weighted predictions
 * by scanning all points in long double, and moves points into and out of a data table. The
 * point's index links the three: it is the record number in the table and the value that excluded
 * refers to.
 */
#include "idw_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

namespace qe_test {

std::vector<IdwPoint> SmoothFieldPoints(size_t n, double extent, double noise, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<IdwPoint> points(n);
  for (size_t i = 0; i < n; ++i) {
    IdwPoint& p = points[i];
    // Braced initialisers evaluate left to right, so x is drawn before y, then noise and weight.
    // Changing this order changes the data each seed produces.
    p.xyz = {unit(rng) * extent, unit(rng) * extent, 0.0};
    const double u = p.xyz[0] / extent, v = p.xyz[1] / extent;
    p.value = 100.0 + 20.0 * std::sin(6.0 * u) * std::cos(4.0 * v) + 15.0 * u - 5.0 * v + noise * (2.0 * unit(rng) - 1.0);
    p.weight = 0.5 + unit(rng);
    p.sourceId = static_cast<int32_t>(1000 + i);
  }
  return points;
}

long double ReferenceIdw(const std::vector<IdwPoint>& points, int dims, const double* location, int k, double power,
                         bool useWeights, int64_t excluded) {
  std::vector<std::pair<long double, size_t>> byDistance;
  byDistance.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    if (static_cast<int64_t>(i) == excluded) continue;
    long double sum = 0;
    for (int d = 0; d < dims; ++d) {
      const long double delta = static_cast<long double>(points[i].xyz[d]) - location[d];
      sum += delta * delta;
    }
    byDistance.emplace_back(std::sqrt(sum), i);
  }
  if (byDistance.empty()) return std::numeric_limits<long double>::quiet_NaN();
  // Pairs compare by distance and then by index, so a tie at the cut-off keeps the lower index. A
  // k of zero or less keeps all points.
  std::sort(byDistance.begin(), byDistance.end());
  if (k > 0 && byDistance.size() > static_cast<size_t>(k)) byDistance.resize(static_cast<size_t>(k));
  const long double nearest = byDistance.front().first;
  long double weightSum = 0, valueSum = 0;
  for (const auto& [d, i] : byDistance) {
    // Dividing by the nearest distance cancels in the final quotient and avoids 1 / 0 at a
    // coincident point, which gets weight 1 while farther ones get 0 for a positive power.
    // Distances 1 and 2 with power 2 weigh 1 and 0.25, so values 10 and 20 give 15 / 1.25 = 12.
    long double w = d == nearest ? 1.0L : std::pow(nearest / d, static_cast<long double>(power));
    if (useWeights) w *= points[i].weight;
    weightSum += w;
    valueSum += w * points[i].value;
  }
  return valueSum / weightSum;
}

template <int kDims>
bool LoadPoints(share_ns::DataTable<double, 1, kDims>& table, const std::vector<IdwPoint>& points, bool withWeights) {
  using F = share_ns::FieldStorageBase;
  const F::eFieldID ids[] = {F::kSourceId, F::kValue, F::kRecordWeight};
  // The weight field is last in ids, so passing a count of 2 leaves it undeclared.
  if (!table.Init(withWeights ? 3 : 2, ids, nullptr)) return false;
  for (const IdwPoint& p : points) {
    const int64_t r = table.AddRecord(true);
    if (r < 0) return false;
    if (!table.SetCoordinates(r, p.xyz.data(), 0) || !table.SetField(r, F::kSourceId, &p.sourceId, 0) ||
        !table.SetField(r, F::kValue, &p.value, 0)) {
      return false;
    }
    if (withWeights && !table.SetField(r, F::kRecordWeight, &p.weight, 0)) return false;
  }
  return true;
}

template <int kDims>
std::vector<IdwPoint> ReadPoints(share_ns::DataTable<double, 1, kDims>& table) {
  using F = share_ns::FieldStorageBase;
  std::vector<IdwPoint> points(static_cast<size_t>(table.GetnRecords()));
  for (size_t i = 0; i < points.size(); ++i) {
    IdwPoint& p = points[i];
    const int64_t r = static_cast<int64_t>(i);
    table.GetCoordinates(r, p.xyz.data(), 0);
    table.GetField(r, F::kValue, &p.value, 0);
    // Fields the table lacks are skipped, and the point keeps its initial value for them.
    if (table.IsField(F::kRecordWeight)) table.GetField(r, F::kRecordWeight, &p.weight, 0);
    if (table.IsField(F::kSourceId)) table.GetField(r, F::kSourceId, &p.sourceId, 0);
  }
  return points;
}

// The template bodies live in this source file, so other sources can link only against the
// dimensions instantiated here, 2 and 3.
template bool LoadPoints<2>(share_ns::DataTable<double, 1, 2>&, const std::vector<IdwPoint>&, bool);
template bool LoadPoints<3>(share_ns::DataTable<double, 1, 3>&, const std::vector<IdwPoint>&, bool);
template std::vector<IdwPoint> ReadPoints<2>(share_ns::DataTable<double, 1, 2>&);
template std::vector<IdwPoint> ReadPoints<3>(share_ns::DataTable<double, 1, 3>&);

}  // namespace qe_test
