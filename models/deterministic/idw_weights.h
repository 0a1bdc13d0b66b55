// The arithmetic of an inverse distance prediction, as plain functions over
// arrays so that the model, its tests and the benchmarks share one kernel.
//
// A prediction weighs every neighbour by (nearest distance / its distance)
// to the power p, times the finder's taper weight (and the record's data
// weight, applied by the caller), normalises the weights to sum 1 and forms
// the weighted mean of each value component around a clamped centre. The
// rules that fix the bits:
//  - the neighbour at exactly the nearest distance takes the finder weight
//    with no arithmetic at all (so a coincident point, distance 0, never
//    divides 0 by 0);
//  - p = 2.0 exactly takes one multiplication instead of pow;
//  - weights are summed, and values accumulated, in the finder's order.
// Pure functions; safe from any thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qe_ns::idw {

// Whether the power takes the multiplication shortcut.
inline bool IsSquarePower(double power) { return power == 2.0; }

// The powers a prediction accepts: finite and not negative.
inline bool IsUsablePower(double power) { return std::isfinite(power) && power >= 0.0; }

// The raw weight of a neighbour at distance d when the nearest one lies at
// nearest, before the data weight: f when d equals nearest exactly, else
// (nearest / d)^power times f (the square by multiplication when square).
inline double RawWeight(double d, double nearest, double f, double power, bool square) {
  if (d == nearest) return f;
  const double ratio = nearest / d;
  return (square ? ratio * ratio : std::pow(ratio, power)) * f;
}

// Distances reach the model as square roots of summed squared offsets (in
// units of the search radius). A square below DBL_MIN has lost bits to
// underflow, or became 0, and the finder ranked the neighbours by such
// squares: distances below this one are not measured, unless they are 0
// between coincident points.
inline constexpr double kLeastMeasuredDistance = 0x1p-511;  // sqrt(DBL_MIN)

// Whether a neighbour's distance d, with its n offsets, was measured: at
// least kLeastMeasuredDistance, or 0 with every offset 0 (a coincident
// point; a finder that hands back no offsets leaves them 0).
inline bool IsMeasuredDistance(double d, const double* offset, int n) {
  if (d >= kLeastMeasuredDistance) return true;
  if (d != 0.0) return false;
  for (int k = 0; k < n; ++k) {
    if (offset[k] != 0.0) return false;
  }
  return true;
}

// Whether distances can be measured in units of a search semi-axis: not
// when the axis is positive but so small that its reciprocal, by which
// offsets are multiplied, overflows.
inline bool IsMeasurableUnit(double axis) { return !(axis > 0.0 && std::isinf(1.0 / axis)); }

// Whether a raw weight sum can be normalised: finite and above the least
// sum the model accepts (a sum at or below it is refused, also exactly at
// it).
inline bool IsUsableWeightSum(double sum, double minWeightSum) { return std::isfinite(sum) && sum > minWeightSum; }

// Scales n weights by 1 / sum (one reciprocal, then products).
inline void NormaliseWeights(size_t n, double sum, double* weight) {
  const double scale = 1.0 / sum;
  for (size_t i = 0; i < n; ++i) weight[i] *= scale;
}

// The centre of one component's values: their mean clamped to [minimum,
// maximum] of the values, the minimum when the mean is NaN. Values are
// value[i * stride].
inline double ClampedCentre(size_t n, const double* value, size_t stride) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double v = value[i * stride];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    sum += v;
  }
  const double mean = sum / static_cast<double>(n);
  if (std::isnan(mean) || mean < lo) return lo;
  if (mean > hi) return hi;
  return mean;
}

// The weighted mean of one component: s + sum over i of weight[i] (value - s)
// with s the clamped centre, accumulated from 0 in index order. Centring on
// s keeps the sum accurate when the values are large and close together; in
// exact arithmetic it equals the plain weighted mean. n must be above 0.
inline double WeightedMean(size_t n, const double* weight, const double* value, size_t stride) {
  const double s = ClampedCentre(n, value, stride);
  double acc = 0.0;
  for (size_t i = 0; i < n; ++i) acc += weight[i] * (value[i * stride] - s);
  return s + acc;
}

}  // namespace qe_ns::idw
