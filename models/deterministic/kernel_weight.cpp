#include "models/deterministic/kernel_weight.h"

#include <cmath>
#include <numbers>

#include "runtime/numeric_routines.h"

namespace qe_ns {

double KernelWeight(eWeightFunctionID id, double A, double d, double h) {
  switch (id) {
    case eWeightFunction1:
      if (h == 0.0) return 1.0;
      return std::exp((A - d) / h);
    case eWeightFunction2: {
      if (h == 0.0) return 1.0;
      const double t = d / h;
      return std::exp(-(t * t));
    }
    case eWeightFunction3: {
      if (d >= h) return 0.0;
      const double t = d / h;
      const double u = 1.0 - t * t;
      return u * u;
    }
    case eWeightFunction4: {
      if (d >= h) return 0.0;
      const double t = d / h;
      return 1.0 - t * t;
    }
    case eWeightFunction5:
      if (d >= h) return 0.0;
      return SmoothTaper(d / h);
    case eWeightFunction6: {
      if (A == d) return 1.0;
      const double r = A / d;
      return r * r;
    }
    case eWeightFunction7:
      if (A == d) return 1.0;
      return std::pow(A / d, h);
    case eWeightFunction9:
      if (h == 0.0) return 1.0;
      return std::exp((A - d) * 3.0 / h);
    case eWeightFunction10: {
      if (h == 0.0) return 1.0;
      const double t = d / h;
      return std::exp((t * t) * -3.0);
    }
    case eWeightFunction8:
    default:
      return 1.0;
  }
}

double CircleMoment(int32_t p, int32_t q) {
  if ((p & 1) != 0 || (q & 1) != 0) return 0.0;
  double prod = 1.0;
  for (int32_t k = 1; k <= p / 2; ++k) {
    prod *= static_cast<double>(2 * k - 1) / static_cast<double>(2 * k);
  }
  for (int32_t j = 1; j <= q / 2; ++j) {
    prod *= static_cast<double>(2 * j - 1) / static_cast<double>(p + 2 * j);
  }
  return prod * (2.0 * std::numbers::pi);
}

double KernelDiscMoment(int32_t p, int32_t q, eWeightFunctionID id, double R, double h, double r0) {
  if ((p & 1) != 0 || (q & 1) != 0) return 0.0;
  constexpr int kSteps = 16384;
  constexpr double kInvSteps = 1.0 / kSteps;
  const double delta = R * kInvSteps;
  const double band = R - r0;
  double sum = 0.0;
  double r = delta * 0.5;
  for (int step = 0; step < kSteps; ++step, r += delta) {
    const double term = KernelWeight(id, 0.0, r, h) * IntPower(r, p + q + 1);
    const double past = r - r0;
    if (past <= 0.0) {
      sum += term;
    } else if (past < band) {
      sum += term * SmoothTaper(past / band);
    }
  }
  return CircleMoment(p, q) * sum * kInvSteps / (R * std::numbers::pi);
}

}  // namespace qe_ns
