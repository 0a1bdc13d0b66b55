/*
 * Computes weighted quantiles of component values at an abscissa and blends them between grid
 * nodes. Interpolate picks the nodes around x and asks GetRecord for each; on a first request that
 * calls the subclass's FillComponents and passes the values to WeightedQuantiles. Records are
 * keyed by abscissa alone and are not recomputed, so a grid's components and settings must be
 * final before its first request.
 */
#include "models/ebk/fit/density_grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "models/ebk/fit/variogram_kind.h"
#include "runtime/floating_point_reset.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kTargets[4] = {0.25, 0.5, 0.75, 0.9};

struct WeightedValue {
  double value;
  double weight;
};

// Ascending by value, then weight; a NaN sorts last, so the order stays a
// strict weak order whatever the values.
bool Before(const WeightedValue& a, const WeightedValue& b) {
  const bool an = std::isnan(a.value);
  const bool bn = std::isnan(b.value);
  if (an || bn) return !an && bn;
  if (a.value != b.value) return a.value < b.value;
  return a.weight < b.weight;
}

}  // namespace

int WeightedQuantiles(double* out, const double* targets, uint32_t n, const double* values, const double* weights) {
  if (n == 0) return kNotEnoughMemory;
  std::vector<WeightedValue> pairs;
  try {
    pairs.resize(size_t{n} * 2);
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Each value enters twice, and the zero-weight twin sorts first when weights are not negative.
    // Values 1 and 3 with weights 0.5 each give running sums 0, 0.5, 0.5, 1; target 0.5 finds lo
    // at 1 and hi at 3, so the result is 2, while target 0.25 finds 1 for both.
    pairs[2 * size_t{i}] = {values[i], 0.0};
    pairs[2 * size_t{i} + 1] = {values[i], weights[i]};
  }
  std::stable_sort(pairs.begin(), pairs.end(), Before);
  double running = 0.0;
  for (auto& p : pairs) {
    running += p.weight;
    p.weight = running;
  }
  const size_t last = pairs.size() - 1;
  for (int k = 0; k < 4; ++k) {
    const double t = targets[k];
    // The last entry is the fallback, so a target that rounding leaves above the total weight
    // still gets the final sorted value.
    size_t lo = last;
    size_t hi = last;
    for (size_t i = 0; i < last; ++i) {
      if (pairs[i].weight >= t) {
        lo = i;
        break;
      }
    }
    for (size_t i = 0; i < last; ++i) {
      if (pairs[i].weight > t) {
        hi = i;
        break;
      }
    }
    out[k] = SafeMidpoint(pairs[lo].value, pairs[hi].value);
  }
  return kSuccess;
}

int DensityGridCache::GetRecord(double x, const DensityGridRecord** record) {
  DensityGridRecord* r = nullptr;
  try {
    // Keying by bits keeps 0.0 and -0.0 apart and lets a NaN abscissa find its own record. If the
    // allocation below throws, the empty slot stays and the next request fills it.
    auto& slot = records_[std::bit_cast<uint64_t>(x)];
    if (slot) {
      *record = slot.get();
      return kSuccess;
    }
    slot = std::make_unique<DensityGridRecord>();
    r = slot.get();
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  // The record is already in the map, so an early return below leaves these NaNs in it.
  for (double& q : r->q) q = std::numeric_limits<double>::quiet_NaN();
  *record = r;
  const uint32_t n = ComponentCount();
  std::vector<double> values;
  std::vector<double> weights;
  try {
    values.resize(n);
    weights.resize(n);
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  if (int code = FillComponents(values.data(), weights.data(), x)) return code;
  return WeightedQuantiles(r->q, kTargets, n, values.data(), weights.data());
}

int DensityGridCache::Interpolate(double* quartiles, double* q90, int mode, double step, double x) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double lo = nan;
  double hi = nan;
  if (mode == 1) {
    if (x == 0.0) {
      lo = hi = 0.0;
    } else {
      const double ls = std::log(step);
      const double t = std::log(x) / ls;
      // Nodes are whole powers of step, which must exceed 1 for lo to be the lower one: step 2 and
      // x = 5 give 4 and 8. A negative x makes the logarithm NaN and falls through to x itself.
      lo = std::exp(std::floor(t) * ls);
      hi = std::exp(std::ceil(t) * ls);
    }
  } else if (mode == 2) {
    const double t = x / step;
    if (std::isfinite(t)) {
      lo = std::floor(t) * step;
      hi = std::ceil(t) * step;
    }
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = hi = x;
  double first = lo;
  double second = hi;
  double width = hi - lo;
  // Rounding in the logarithm and exponential can put a node slightly past x; using that node
  // alone keeps the blend from extrapolating.
  if (x <= lo) {
    first = second = lo;
    width = 0.0;
  } else if (x >= hi) {
    first = second = hi;
    width = 0.0;
  }
  const DensityGridRecord* a = nullptr;
  const DensityGridRecord* b = nullptr;
  if (int code = GetRecord(first, &a)) return code;
  // This insertion may rehash the map, but a stays valid because each record has its own
  // allocation.
  if (int code = GetRecord(second, &b)) return code;
  // The blend is linear in x in both modes: x = 5 between 4 and 8 gives 0.25, a quarter of the
  // upper node.
  const double f = width == 0.0 ? 0.0 : (x - first) / width;
  if (f == 0.0) {
    for (int k = 0; k < 3; ++k) quartiles[k] = a->q[k];
    *q90 = a->q[3];
    return kSuccess;
  }
  for (int k = 0; k < 3; ++k) quartiles[k] = a->q[k] * (1.0 - f) + b->q[k] * f;
  *q90 = a->q[3] * (1.0 - f) + b->q[3] * f;
  return kSuccess;
}

int SemivariogramGrid::FillComponents(double* values, double* weights, double h) const {
  for (size_t i = 0; i < components.size(); ++i) {
    const Component& c = components[i];
    const EbkVariogramKind<double> k = EbkVariogramKind<double>::Make(kind, c.a, c.b);
    // Kind 0 is nugget only, so the partial sill and lag play no part.
    if (kind == 0) {
      values[i] = c.nugget;
    } else {
      values[i] = c.nugget + c.partialSill * (plain ? k.Semivariogram(h) : k.SemivariogramCombined(h));
    }
    weights[i] = c.weight;
  }
  return kSuccess;
}

int PredictiveDensityGrid::FillComponents(double* values, double* weights, double x) const {
  // The logarithm needs a positive x; elsewhere the density is 0, with weights still filled for
  // the quantiles.
  if (logarithmic && x <= 0.0) {
    for (size_t i = 0; i < components.size(); ++i) {
      values[i] = 0.0;
      weights[i] = components[i].weight;
    }
    return kSuccess;
  }
  const double y = logarithmic ? std::log(x) : x;
  // Since y = log(x), the density in x gains the factor dy/dx = 1/x.
  const double factor = logarithmic ? 1.0 / x : 1.0;
  for (size_t i = 0; i < components.size(); ++i) {
    const Component& c = components[i];
    double t = 0.0;
    double slope = 0.0;
    FilletCurve<double>::Evaluate(c.curve, y, &t, &slope);
    const double z = (t - c.mean) * c.inverseSd;
    // The normal density at t is multiplied by the curve's slope and then by factor, the chain
    // rule from t back to x.
    values[i] = std::exp(-z * z / 2.0) * c.inverseSd * 0.3989422804014327 * slope * factor;
    weights[i] = c.weight;
  }
  return kSuccess;
}

}  // namespace qe_ns
