#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Four power series of Ein side by side, in two pairs of lanes: the
// divisions of one series wait on each other, those of four do not. Each
// lane takes exactly the operations of the scalar series; a lane whose term
// falls below its tolerance hands its sum out and takes the next value, so
// that no lane idles while others run on. An idle lane (x = 0, tolerance 0)
// never finishes.
typedef double Pair __attribute__((vector_size(16)));
typedef int64_t PairMask __attribute__((vector_size(16)));

struct SeriesLanes {
  Pair x[2] = {{0.0, 0.0}, {0.0, 0.0}};
  Pair eps[2] = {{0.0, 0.0}, {0.0, 0.0}};
  Pair p[2] = {{0.0, 0.0}, {0.0, 0.0}};
  Pair sum[2] = {{0.0, 0.0}, {0.0, 0.0}};
  Pair k[2] = {{2.0, 2.0}, {2.0, 2.0}};
  int at[4] = {-1, -1, -1, -1};
};

// Sums the queued series (values x, tolerances eps) into out[at[i]].
void SumSeries(const double* x, const double* eps, const int* at, int count, double* out) {
  SeriesLanes l;
  int next = 0, active = 0;
  auto load = [&](int lane) {
    const int h = lane >> 1, e = lane & 1;
    if (next < count) {
      l.x[h][e] = l.p[h][e] = l.sum[h][e] = x[next];
      l.eps[h][e] = eps[next];
      l.at[lane] = at[next++];
      ++active;
    } else {
      l.x[h][e] = l.p[h][e] = l.sum[h][e] = l.eps[h][e] = 0.0;
      l.at[lane] = -1;
    }
    l.k[h][e] = 2.0;
  };
  for (int lane = 0; lane < 4; ++lane) load(lane);
  const Pair one = {1.0, 1.0};
  while (active > 0) {
    Pair t[2];
    PairMask finished[2];
    for (int h = 0; h < 2; ++h) {
      l.p[h] = -l.p[h] * l.x[h] / l.k[h];
      t[h] = l.p[h] / l.k[h];
      l.sum[h] += t[h];
      l.k[h] += one;
      // |term| < eps; false for NaN either way.
      finished[h] = (t[h] < l.eps[h]) & (t[h] > -l.eps[h]);
    }
    if ((finished[0][0] | finished[0][1] | finished[1][0] | finished[1][1]) == 0) continue;
    for (int lane = 0; lane < 4; ++lane) {
      if (finished[lane >> 1][lane & 1] == 0) continue;
      out[l.at[lane]] = l.sum[lane >> 1][lane & 1];
      --active;
      load(lane);
    }
  }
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
  // Values whose series runs are queued and summed four at a time; the
  // others (0, NaN, the tiny ones returned as they are, negative and
  // non-normal ones) take the scalar function. out may be x: a chunk is
  // read before its results are written.
  constexpr int kChunk = 64;
  double qx[kChunk], qeps[kChunk];
  int qat[kChunk];
  for (int start = 0; start < count; start += kChunk) {
    const int end = count - start < kChunk ? count : start + kChunk;
    int queued = 0;
    for (int i = start; i < end; ++i) {
      const double xi = x[i];
      const double eps = xi > 0.0 && xi < 1e300 ? SeriesTolerance(xi) : 0.0;
      if (!(eps > 0.0) || eps > xi) {
        out[i] = EntireExponentialIntegral(xi);
        continue;
      }
      qx[queued] = xi, qeps[queued] = eps, qat[queued++] = i;
    }
    SumSeries(qx, qeps, qat, queued, out);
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

// out[i] = sqrt(shift + s[i]), or 1 / that when reciprocal. The square root
// and the division are correctly rounded in every form, so two values to an
// instruction give the bits of std::sqrt; only the call's errno for a
// negative argument, which stops the compiler pairing them, is left out.
void RootsOfShifted(double shift, const double* s, double* out, int count, bool reciprocal) {
  int i = 0;
#if defined(__SSE2__)
  const __m128d add = _mm_set1_pd(shift);
  const __m128d one = _mm_set1_pd(1.0);
  if (reciprocal) {
    for (; i + 2 <= count; i += 2) {
      _mm_storeu_pd(out + i, _mm_div_pd(one, _mm_sqrt_pd(_mm_add_pd(add, _mm_loadu_pd(s + i)))));
    }
  } else {
    for (; i + 2 <= count; i += 2) _mm_storeu_pd(out + i, _mm_sqrt_pd(_mm_add_pd(add, _mm_loadu_pd(s + i))));
  }
#endif
  for (; i < count; ++i) out[i] = reciprocal ? 1.0 / std::sqrt(shift + s[i]) : std::sqrt(shift + s[i]);
}

// Types 2 and 3 keep the largest squared distance only.
class RbfKernelMultiquadric final : public KernelBase<RbfKernelMultiquadric> {
 public:
  using KernelBase::KernelBase;
  double Evaluate(double s) const override { return std::sqrt(scale + s); }
  void EvaluateMany(const double* s, double* out, int count) const override {
    RootsOfShifted(scale, s, out, count, false);
  }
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
  void EvaluateMany(const double* s, double* out, int count) const override {
    RootsOfShifted(scale, s, out, count, true);
  }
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
