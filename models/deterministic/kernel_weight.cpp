/*
 * Integrates a tapered radial kernel against x^p y^q over a disc by splitting it into an exact
 * angular factor and a numeric radial sum.
 */
#include "models/deterministic/kernel_weight.h"

#include <cmath>
#include <numbers>

#include "runtime/numeric_routines.h"

namespace qe_ns {

double CircleMoment(int32_t p, int32_t q) {
  if ((p & 1) != 0 || (q & 1) != 0) return 0.0;
  double prod = 1.0;
  for (int32_t k = 1; k <= p / 2; ++k) {
    prod *= static_cast<double>(2 * k - 1) / static_cast<double>(2 * k);
  }
  for (int32_t j = 1; j <= q / 2; ++j) {
    // The denominators continue from p: p = q = 2 gives 1/2 * 1/4 = 1/8, hence pi/4.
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
    // The extra power of r is the area element r dr.
    const double term = KernelWeight(id, 0.0, r, h) * IntPower(r, p + q + 1);
    const double past = r - r0;
    if (past <= 0.0) {
      sum += term;
    } else if (past < band) {
      sum += term * SmoothTaper(past / band);
    }
  }
  // The step R / kSteps over the disc area pi R^2 leaves one R in the divisor.
  return CircleMoment(p, q) * sum * kInvSteps / (R * std::numbers::pi);
}

}  // namespace qe_ns
