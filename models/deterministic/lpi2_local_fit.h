// The local fit of qe_ns::LPI2: the neighbour query and kernel weights,
// the weighted mean, the stabilised local plane and the kernel
// normalisation of density mode. Included by li.cpp after lpi2_impl.h.
#pragma once

#include <algorithm>
#include <cmath>

#include "models/deterministic/kernel_plane_integrals.h"
#include "models/deterministic/kernel_weight.h"
#include "qeengine/lpi2.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "runtime/symmetric_2x2.h"

namespace qe_ns {

// Runs LocalFit and turns exceptions into a code, so that the caller sees either a finished answer
// or NaN with no neighbours. A rejected bias or variance request returns before status or result
// is touched, so their older contents stay.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::InPointFuncInternal(sb_ns::BaseClassStatus* status, double* result, bool gradient,
                                                bool bias, bool variance, const double* point, int64_t excluded,
                                                int64_t target) {
  Status& s = StatusOf(status);
  // Standard errors exist only for the local plane of values.
  if ((findDensity || order == 0) && (bias || variance)) return kInputValueOutOfRange;
  const int32_t k = findDensity ? 1 : valueCount;
  if (result != nullptr) std::fill(result, result + k, kNaN);
  s.ownWeight = kNaN;
  s.bias2 = kNaN;
  s.varianceFactor = kNaN;
  // Stored as given; for order 1, StableLPI1 replaces it with coordinates relative to the weighted
  // centre, in rotated axes.
  s.point[0] = point[0];
  s.point[1] = point[1];
  int code;
  try {
    code = LocalFit(s, result, gradient, bias, variance, point, excluded, target);
  } catch (...) {
    ResetFloatingPointUnit();
    code = kNotEnoughMemory;
  }
  // Also reached after an exception, because the catch block only sets a code.
  s.reader.ReleaseFrame();
  if (code != kSuccess) {
    if (result != nullptr) std::fill(result, result + k, kNaN);
    s.ownWeight = kNaN;
    s.bias2 = kNaN;
    s.varianceFactor = kNaN;
    s.neighbours.clear();
    s.cursor = -1;
  }
  return code;
}

// Gathers raw weights in one pass, then either returns their scaled sum (density) or normalises
// them, centres the values and, for order 1, lets StableLPI1 tilt the weights. No neighbours means
// density 0 with success, but an error for a prediction. Density mode leaves the stored weights
// unnormalised.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::LocalFit(Status& s, double* result, bool gradient, bool bias, bool variance,
                                     const double* point, int64_t excluded, int64_t target) {
  using lpi_detail::Field;
  s.neighbours.clear();
  s.cursor = -1;
  NeighbourFinderParam* finder = FinderBase::NeighborFinder();
  if (!initialised || finder == nullptr || data == nullptr) return kSourceDatasetsProblem;
  sb_ns::BaseClassStatus* const fs = s.finderStatus;
  const int32_t never = 0;
  if (const int found = finder->FindNeighbors(fs, point, excluded, false, &never); found != kSuccess) return found;
  const int n = finder->GetnNeighbours(fs);
  if (n < 0) return kNotEnoughMemory;
  if (n == 0) {
    if (!findDensity) return kNotEnoughNeighbours;
    if (result != nullptr) result[0] = 0.0;
    return kSuccess;
  }
  const size_t count = static_cast<size_t>(n);
  const size_t k = static_cast<size_t>(valueCount);
  s.neighbours.resize(count);
  // Stays 0 in density mode, matching the 0.0 that CalculateModifiedWeightFunction passes to
  // KernelWeight.
  double A = 0.0;
  if (!findDensity) {
    s.centredValues.resize(count * k);
    A = finder->GetNeighborFinderMinDistance(fs);
    if (!s.ReserveMeans(valueCount)) return kNotEnoughMemory;
    std::fill(s.means.get(), s.means.get() + k, 0.0);
  }
  const eWeightFunctionID id = this->GetWeightFunction();
  const double h = this->GetParameter();
  Status::Neighbour* const nb = s.neighbours.data();
  double* const means = s.means.get();
  double* const values = s.centredValues.data();

  ptrdiff_t targetIndex = -1;
  double total = 0.0;
  finder->SetAtStart(fs);
  for (size_t i = 0; i < count; ++i) {
    double d = 0.0, f = 1.0;
    const int64_t record = finder->NextNeighbour(fs, &d, &f, nullptr);
    if (record < 0) return kNotEnoughMemory;  // fewer neighbours than counted
    if (record == target) targetIndex = static_cast<ptrdiff_t>(i);
    double xy[2];
    if (!ReadPoint(record, xy, s.reader)) return kNotEnoughMemory;
    const double kw = KernelWeight(id, A, d, h) * f;
    // w takes in the record's own weight below while kw does not; both are kept because the
    // variance factor needs their product.
    double w = kw;
    if (hasWeightField) {
      double rw = 1.0;
      if (!data->GetField(record, kWeightField, &rw, 0, s.reader)) return kNotEnoughMemory;
      w = kw * rw;
    }
    nb[i] = Status::Neighbour{xy[0], xy[1], w, kw, record};
    total += w;
    if (!findDensity) {
      for (size_t c = 0; c < k; ++c) {
        double v = 0.0;
        if (!data->GetField(record, kValueField, &v, static_cast<unsigned>(c), s.reader)) return kNotEnoughMemory;
        means[c] += v * w;
        values[i * k + c] = v;
      }
    }
  }
  if (findDensity) {
    if (result != nullptr) result[0] = inverseDensityNormalization * total;
    return kSuccess;
  }
  // A total that is not a number has no prediction either.
  if (!(total > cuttingProportion)) return kWeightParameterTooSmall;

  // From here the weights sum to 1, as StableLPI1 requires. Raw weights 1 and 3 become 0.25 and
  // 0.75; values 10 and 20 then have mean 17.5 and are stored as -7.5 and 2.5.
  const double scale = 1.0 / total;
  for (size_t c = 0; c < k; ++c) means[c] *= scale;
  for (size_t i = 0; i < count; ++i) {
    for (size_t c = 0; c < k; ++c) values[i * k + c] -= means[c];
    nb[i].weight *= scale;
    nb[i].kernelWeight *= scale;
  }
  if (order == 1 && !StableLPI1(&s, gradient, bias)) return kNotEnoughMemory;
  // Read after the plane has changed the weights; stays NaN when the target is not among the
  // neighbours.
  if (targetIndex >= 0) s.ownWeight = nb[targetIndex].weight;
  if (variance) {
    double vf = 0.0;
    // Without a weight field this is the sum of squared final weights: 0.25 and 0.75 give 0.625.
    for (size_t i = 0; i < count; ++i) vf += nb[i].weight * nb[i].kernelWeight;
    s.varianceFactor = vf < 0.0 ? 0.0 : vf;
  }
  if (result != nullptr) {
    for (size_t c = 0; c < k; ++c) {
      double sum = 0.0;
      // For order 0 this sum is zero apart from rounding, leaving the mean; for order 1 it adds
      // the plane's rise from the centre to the point.
      for (size_t i = 0; i < count; ++i) sum += nb[i].weight * values[i * k + c];
      result[c] = means[c] + sum;
    }
  }
  return kSuccess;
}

// Lifts a moment below h2, the square of h, and meets the unchanged branch with equal value and
// slope. For h = 2, m = 4 stays 4, m = 1 gives 1.25 squared = 1.5625, and m = 0 gives 1. With h =
// 0, a non-negative m returns before the division.
template <class D, int R, int N, class B, int V, int G>
double LPI2<D, R, N, B, V, G>::SmoothMoment(double m, double h, double h2) {
  if (m >= h2) return m;
  const double r = (m / h + h) * 0.5;
  return r * r;
}

// Turns the weights of a mean into those of a plane: offsets from the weighted centre are rotated
// onto axes where the cross moment vanishes, so each axis is inverted alone. The incoming weights
// must sum to 1, or the centre and moments are wrong. Returns false if the offsets cannot be
// allocated.
template <class D, int R, int N, class B, int V, int G>
bool LPI2<D, R, N, B, V, G>::StableLPI1(Status* status, bool gradient, bool bias) const {
  Status& s = *status;
  const size_t n = s.neighbours.size();
  const size_t k = static_cast<size_t>(valueCount);
  Status::Neighbour* const nb = s.neighbours.data();
  try {
    s.offsets.resize(2 * n);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
  double wmax = 0.0;
  double cx = 0.0, cy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (nb[i].weight > wmax) wmax = nb[i].weight;
    cx += nb[i].weight * nb[i].x;
    cy += nb[i].weight * nb[i].y;
  }
  double px = s.point[0] - cx, py = s.point[1] - cy;
  double* const u = s.offsets.data();
  double sxx = 0.0, sxy = 0.0, syy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double ux = nb[i].x - cx, uy = nb[i].y - cy;
    u[2 * i] = ux;
    u[2 * i + 1] = uy;
    sxx += nb[i].weight * (ux * ux);
    sxy += nb[i].weight * (ux * uy);
    syy += nb[i].weight * (uy * uy);
  }
  double cs = 1.0, sn = 0.0;
  Symmetric2x2EigenRotation(&cs, &sn, sxx, sxy, syy);
  double l1 = 0.0, l2 = 0.0;
  RotateSymmetric2x2Diagonal(&l1, &l2, sxx, sxy, syy, cs, -sn);
  {
    const double rx = cs * px + sn * py, ry = -sn * px + cs * py;
    px = rx;
    py = ry;
  }
  for (size_t i = 0; i < n; ++i) {
    const double a = u[2 * i], b = u[2 * i + 1];
    u[2 * i] = cs * a + sn * b;
    u[2 * i + 1] = -sn * a + cs * b;
  }
  s.point[0] = px;
  s.point[1] = py;

  // The floor follows the largest normalised weight, so it is highest when one neighbour
  // dominates.
  const double hs = std::sqrt(stabilityProportion) * wmax * this->GetDistance();
  const double hs2 = hs * hs;
  const double f1 = SmoothMoment(l1, hs, hs2), f2 = SmoothMoment(l2, hs, hs2);
  // An axis without spread and without a floor (stability 0) carries no
  // slope at all, rather than an infinite one.
  const double inv1 = f1 == 0.0 ? 0.0 : 1.0 / f1;
  const double inv2 = f2 == 0.0 ? 0.0 : 1.0 / f2;

  if (gradient) {
    // Must run before the factor below changes the weights. Only the first value column is used,
    // and rotation leaves the squared length unchanged.
    double gx = 0.0, gy = 0.0;
    if (k > 0) {
      const double* const v = s.centredValues.data();
      for (size_t i = 0; i < n; ++i) {
        const double wv = nb[i].weight * v[i * k];
        gx += wv * (inv1 * u[2 * i]);
        gy += wv * (inv2 * u[2 * i + 1]);
      }
    }
    s.slope2 = gx * gx + gy * gy;
  } else {
    s.slope2 = kNaN;
  }
  for (size_t i = 0; i < n; ++i) {
    // The weights still sum to 1 because the weighted offsets cancel. On one axis, offsets -1 and
    // 1 with weights 0.5 and unraised moment 1 give a point at 0.5 the weights 0.25 and 0.75; a
    // point at 2 gets -0.5 and 1.5, so weights can be negative.
    const double factor = inv1 * u[2 * i] * px + inv2 * u[2 * i + 1] * py + 1.0;
    nb[i].weight *= factor;
    nb[i].kernelWeight *= factor;
  }
  if (bias) {
    // Gap between the weighted centre under the new weights and the point, zero on an axis whose
    // moment was not raised. A moment of 1 raised to 1.5625 gives 0.64 - 1 = -0.36 of the point's
    // offset.
    const double by = (inv2 * l2 - 1.0) * py, bx = (inv1 * l1 - 1.0) * px;
    s.bias2 = by * by + bx * bx;
  } else {
    s.bias2 = kNaN;
  }
  return true;
}

// Cases 9 and 10 reuse the integrals of 1 and 2 with a smaller bandwidth, so h = 3 in case 9
// integrates with 1. The closed forms grow with h squared and ignore lo and hi.
template <class D, int R, int N, class B, int V, int G>
double LPI2<D, R, N, B, V, G>::CalculateNormalization(eWeightFunctionID id, double lo, double hi, double h) {
  switch (id) {
    case eWeightFunction1:
      return TaperedExponentialIntegral(h, lo, hi);
    case eWeightFunction2:
      return TaperedGaussianIntegral(h, lo, hi);
    case eWeightFunction3:
      return h * (1.0471975511965976 * h);
    case eWeightFunction4:
      return h * (1.5707963267948966 * h);
    case eWeightFunction5:
      return h * (0.8975979010256552 * h);
    case eWeightFunction8:
      return h * (3.141592653589793 * h);
    case eWeightFunction9:
      return TaperedExponentialIntegral(h / 3.0, lo, hi);
    case eWeightFunction10:
      return TaperedGaussianIntegral(h / std::sqrt(3.0), lo, hi);
    default:
      return 1.0;
  }
}

// Kernel weight faded to zero between lo and hi. Halfway, s = 0.5 gives 1 - 4 * 0.125 = 0.5. Since
// r >= hi returns first, the division is reached only when hi exceeds lo.
template <class D, int R, int N, class B, int V, int G>
double LPI2<D, R, N, B, V, G>::CalculateModifiedWeightFunction(double r) const {
  const double lo = this->GetMinDistance(), hi = this->GetMaxDistance();
  if (r >= hi) return 0.0;
  double w = KernelWeight(this->GetWeightFunction(), 0.0, r, this->GetParameter());
  if (r > lo) {
    const double s = (r - lo) / (hi - lo);
    double taper = 1.0 - (10.0 - (15.0 - 6.0 * s) * s) * (s * s * s);
    if (taper < 0.0) taper = 0.0;
    if (taper > 1.0) taper = 1.0;
    w *= taper;
  }
  return w;
}

template <class D, int R, int N, class B, int V, int G>
double LPI2<D, R, N, B, V, G>::DensityDistribution(double r, void* model) {
  return r * static_cast<const LPI2*>(model)->CalculateModifiedWeightFunction(r);
}

// Weight at r0 times r1 bounds DensityDistribution on [r0, r1] as long as the weight does not rise
// with r.
template <class D, int R, int N, class B, int V, int G>
double LPI2<D, R, N, B, V, G>::DensityDistributionMaximum(double r0, double r1, void* model) {
  return static_cast<const LPI2*>(model)->CalculateModifiedWeightFunction(r0) * r1;
}

}  // namespace qe_ns
