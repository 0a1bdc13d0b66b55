#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "models/deterministic/rbf_kernel.h"
#include "runtime/scalar_functions.h"

namespace {

constexpr double kEuler = 0.5772156649;
constexpr double kFloatMin = 1.1754943508222875e-38;
constexpr double kDoubleMax = 1.7976931348623157e308;
// Where the regularized spline switches from the series to the logarithm.
constexpr double kSeriesLimit = 20.365;

}  // namespace

namespace rbf_kernel {

namespace {

// The ulp of |x| (never below the smallest normal float), as
// fmax(ldexp(1, ilogb(x) - 52), kFloatMin) gives it, without the library
// calls for a normal x.
double SeriesTolerance(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased == 0x7ff) {
    const int e = std::ilogb(x);
    return e < -126 + 52 ? kFloatMin : std::fmax(std::ldexp(1.0, e - 52), kFloatMin);
  }
  const int e = biased - 1023;
  if (e < -126 + 52) return kFloatMin;
  // 2^(e - 52) is normal and at least the float minimum here.
  const uint64_t ulp = static_cast<uint64_t>(e - 52 + 1023) << 52;
  double u;
  std::memcpy(&u, &ulp, sizeof u);
  return u;
}

// Four power series of Ein side by side, in two pairs: the divisions of
// one series wait on each other, those of four do not. Each lane takes
// exactly the operations of the scalar series and keeps its sum from its
// own last term on.
typedef double Pair __attribute__((vector_size(16)));
typedef int64_t PairMask __attribute__((vector_size(16)));

// Lanes of kept where keep is set, else of other (a vector cast keeps the
// bits).
inline Pair Select(PairMask keep, Pair kept, Pair other) {
  return (Pair)(((PairMask)kept & keep) | ((PairMask)other & ~keep));
}

void EntireExponentialIntegral4(const double* x, const double* eps, double* out) {
  const Pair x0 = {x[0], x[1]}, x1 = {x[2], x[3]};
  const Pair e0 = {eps[0], eps[1]}, e1 = {eps[2], eps[3]};
  Pair s0 = x0, s1 = x1, p0 = x0, p1 = x1;
  PairMask d0 = {0, 0}, d1 = {0, 0};
  for (int k = 2;; ++k) {
    const double kd = k;
    const Pair kk = {kd, kd};
    p0 = -p0 * x0 / kk;
    p1 = -p1 * x1 / kk;
    const Pair t0 = p0 / kk, t1 = p1 / kk;
    s0 = Select(d0, s0, s0 + t0);
    s1 = Select(d1, s1, s1 + t1);
    // |term| < eps; false for NaN either way.
    d0 |= (t0 < e0) & (t0 > -e0);
    d1 |= (t1 < e1) & (t1 > -e1);
    const PairMask all = d0 & d1;
    if ((all[0] & all[1]) != 0) break;
  }
  out[0] = s0[0], out[1] = s0[1], out[2] = s1[0], out[3] = s1[1];
}

}  // namespace

double EntireExponentialIntegral(double x) {
  // Terms are added until one falls below the ulp of x (never below the
  // smallest normal float).
  if (std::isnan(x) || x == 0.0) return x;
  const double eps = SeriesTolerance(x);
  if (eps > std::fabs(x)) return x;
  double sum = x;
  double p = x;
  for (int k = 2;; ++k) {
    p = -p * x / k;
    const double term = p / k;
    sum += term;
    if (std::fabs(term) < eps) return sum;
  }
}

void EntireExponentialIntegralMany(const double* x, double* out, int count) {
  // Values whose series runs are gathered four at a time; the others (0,
  // NaN, the tiny ones returned as they are, negative and non-normal ones)
  // take the scalar function.
  double lx[4], leps[4], lout[4];
  int at[4];
  int m = 0;
  for (int i = 0; i < count; ++i) {
    const double xi = x[i];
    const double eps = xi > 0.0 && xi < 1e300 ? SeriesTolerance(xi) : 0.0;
    if (!(eps > 0.0) || eps > xi) {
      out[i] = EntireExponentialIntegral(xi);
      continue;
    }
    lx[m] = xi, leps[m] = eps, at[m] = i;
    if (++m == 4) {
      EntireExponentialIntegral4(lx, leps, lout);
      for (int l = 0; l < 4; ++l) out[at[l]] = lout[l];
      m = 0;
    }
  }
  if (m > 0) {
    // Idle lanes repeat the first value; their results are dropped.
    for (int l = m; l < 4; ++l) lx[l] = lx[0], leps[l] = leps[0];
    EntireExponentialIntegral4(lx, leps, lout);
    for (int l = 0; l < m; ++l) out[at[l]] = lout[l];
  }
}

double TensionSpline(double x) {
  if (x > 2.0 || std::isnan(x)) {
    const double u = 2.0 / x;
    const double poly =
        1.25331414 +
        u * (-0.07832358 + u * (0.02189568 + u * (-0.01062446 + u * (0.00587872 + u * (-0.0025154 + u * 0.00053208)))));
    const double k0 = std::exp(-x) / std::sqrt(x) * poly;
    return k0 + std::log(x / 2.0) + kEuler;
  }
  if (x < 7.120236347223045e-307) return 0.0;
  const double q = x * x / 4.0;
  return (1.0 - qe_ns::BesselI0(x)) * std::log(x / 2.0) +
         q * (0.4227842 + q * (0.23069756 + q * (0.0348859 + q * (0.00262698 + q * (0.0001075 + q * 7.4e-06)))));
}

}  // namespace rbf_kernel

int RbfKernel::SetData(const DataVectArr2d* array) {
  data = array;
  return 0;
}

void RbfKernel::ScanPairs(int count, const RbfNeighbour* neighbours, bool keepMin, bool keepMax) {
  // The metric is symmetric: each unordered pair stands for both orders.
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      const double s = SquaredDistance(neighbours[i].x - neighbours[j].x, neighbours[i].y - neighbours[j].y);
      if (keepMin && s > 0.0 && s < minSquaredDistance) minSquaredDistance = s;
      if (keepMax && s > maxSquaredDistance) maxSquaredDistance = s;
    }
  }
}

namespace {

template <class Derived>
class KernelBase : public RbfKernel {
 public:
  using RbfKernel::RbfKernel;
  RbfKernel* Clone(const RbfAnisotropy* metric) const override {
    Derived* copy = new (std::nothrow) Derived(static_cast<const Derived&>(*this));
    if (copy != nullptr) copy->anisotropy = metric;
    return copy;
  }
  // The final type's Evaluate, called directly (inlined) for each value.
  void EvaluateMany(const double* s, double* out, int count) const override {
    const Derived& self = static_cast<const Derived&>(*this);
    for (int i = 0; i < count; ++i) out[i] = self.Derived::Evaluate(s[i]);
  }
  int SetData(const DataVectArr2d* array) override {
    data = array;
    minSquaredDistance = kDoubleMax;
    maxSquaredDistance = 0.0;
    return 0;
  }
};

// Type 0: Ein(scale s), the logarithm beyond 20.365.
class RbfKernelRegularizedSpline final : public KernelBase<RbfKernelRegularizedSpline> {
 public:
  using KernelBase::KernelBase;
  double Evaluate(double s) const override {
    const double x = scale * s;
    if (x < kSeriesLimit) return rbf_kernel::EntireExponentialIntegral(x);
    return std::log(x) + kEuler;
  }
  void EvaluateMany(const double* s, double* out, int count) const override {
    // The series values are gathered and summed four at a time. out may be
    // s: each value is read before its slot is written.
    constexpr int kChunk = 64;
    double x[kChunk];
    int at[kChunk];
    for (int start = 0; start < count; start += kChunk) {
      const int m = count - start < kChunk ? count - start : kChunk;
      int series = 0;
      for (int i = start; i < start + m; ++i) {
        const double xi = scale * s[i];
        if (xi < kSeriesLimit) {
          x[series] = xi;
          at[series++] = i;
        } else {
          out[i] = std::log(xi) + kEuler;
        }
      }
      rbf_kernel::EntireExponentialIntegralMany(x, x, series);
      for (int j = 0; j < series; ++j) out[at[j]] = x[j];
    }
  }
  int ScanNeighbourhood(int count, const RbfNeighbour* neighbours) override {
    ScanPairs(count, neighbours, true, true);
    return 0;
  }
  // x from 20.365 at the smallest squared distance to 0.1 at the largest.
  int GetParameterRange(double& lo, double& hi) override {
    lo = -2.0 * std::sqrt(kSeriesLimit / minSquaredDistance);
    hi = -2.0 * std::sqrt(0.1 / maxSquaredDistance);
    return 0;
  }
  void SetParameter(double t) override { scale = t * 0.25 * t; }
};

// Type 1: the spline with tension of x = scale times the distance.
class RbfKernelSplineWithTension final : public KernelBase<RbfKernelSplineWithTension> {
 public:
  using KernelBase::KernelBase;
  double Evaluate(double s) const override { return rbf_kernel::TensionSpline(scale * std::sqrt(s)); }
  int ScanNeighbourhood(int count, const RbfNeighbour* neighbours) override {
    ScanPairs(count, neighbours, true, true);
    return 0;
  }
  // x from 13 at the smallest distance to 0.001 at the largest.
  int GetParameterRange(double& lo, double& hi) override {
    lo = -13.0 / std::sqrt(minSquaredDistance);
    hi = -0.001 / std::sqrt(maxSquaredDistance);
    return 0;
  }
  void SetParameter(double t) override { scale = std::fabs(t); }
};

// Types 2 and 3 keep the largest squared distance only.
class RbfKernelMultiquadric final : public KernelBase<RbfKernelMultiquadric> {
 public:
  using KernelBase::KernelBase;
  double Evaluate(double s) const override { return std::sqrt(scale + s); }
  int ScanNeighbourhood(int count, const RbfNeighbour* neighbours) override {
    ScanPairs(count, neighbours, false, true);
    return 0;
  }
  int GetParameterRange(double& lo, double& hi) override {
    lo = 0.0;
    hi = std::sqrt(maxSquaredDistance);
    return 0;
  }
  void SetParameter(double t) override { scale = t * t; }
};

class RbfKernelInverseMultiquadric final : public KernelBase<RbfKernelInverseMultiquadric> {
 public:
  using KernelBase::KernelBase;
  double Evaluate(double s) const override { return 1.0 / std::sqrt(scale + s); }
  int ScanNeighbourhood(int count, const RbfNeighbour* neighbours) override {
    ScanPairs(count, neighbours, false, true);
    return 0;
  }
  int GetParameterRange(double& lo, double& hi) override {
    lo = kFloatMin;
    hi = std::sqrt(maxSquaredDistance);
    return 0;
  }
  void SetParameter(double t) override { scale = t * t; }
};

// Type 4 keeps the smallest positive squared distance only.
class RbfKernelThinPlateSpline final : public KernelBase<RbfKernelThinPlateSpline> {
 public:
  using KernelBase::KernelBase;
  double Evaluate(double s) const override {
    const double x = scale * s;
    if (x < kFloatMin) return 0.0;
    return x * std::log(x);
  }
  int ScanNeighbourhood(int count, const RbfNeighbour* neighbours) override {
    ScanPairs(count, neighbours, true, false);
    return 0;
  }
  int GetParameterRange(double& lo, double& hi) override {
    lo = -1e20;
    hi = -1.0 / std::sqrt(minSquaredDistance);
    if (hi < lo) hi = lo;
    return 0;
  }
  void SetParameter(double t) override { scale = t * t; }
};

}  // namespace

RbfKernel* MakeRbfKernel(int type, const RbfAnisotropy* metric) {
  switch (type) {
    case kRbfRegularizedSpline:
      return new (std::nothrow) RbfKernelRegularizedSpline(metric);
    case kRbfSplineWithTension:
      return new (std::nothrow) RbfKernelSplineWithTension(metric);
    case kRbfMultiquadric:
      return new (std::nothrow) RbfKernelMultiquadric(metric);
    case kRbfInverseMultiquadric:
      return new (std::nothrow) RbfKernelInverseMultiquadric(metric);
    case kRbfThinPlateSpline:
      return new (std::nothrow) RbfKernelThinPlateSpline(metric);
    default:
      return nullptr;
  }
}
