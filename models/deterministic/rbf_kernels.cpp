#include <cmath>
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

double EntireExponentialIntegral(double x) {
  // Terms are added until one falls below the ulp of x (never below the
  // smallest normal float).
  if (std::isnan(x) || x == 0.0) return x;
  const int e = std::ilogb(x);
  const double eps = e < -126 + 52 ? kFloatMin : std::fmax(std::ldexp(1.0, e - 52), kFloatMin);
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
