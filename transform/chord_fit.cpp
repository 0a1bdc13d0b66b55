#include "transform/chord_fit.h"

#include <cmath>

#include "qeengine/normal_distribution.h"
#include "qeengine/polynomial_roots.h"
#include "transform/table_moments.h"

namespace qe_ns {
namespace {

constexpr int kOrders = 7;
// 1 / k! for k = 0 .. 6.
constexpr double kInverseFactorial[kOrders] = {1.0, 1.0, 1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720};
// The largest deviation from the chord accepted, in probability.
constexpr double kChordTolerance = 5e-5;

}  // namespace

double KernelMixtureCdf(const GaussianKernels* kernels, size_t count, double y) {
  double F = 0;
  for (size_t i = 0; i < count; ++i) {
    const GaussianKernels& k = kernels[i];
    if (k.weight > 0) F += k.weight * Laplace((y - k.mean) / k.sd);
  }
  return F;
}

void KernelCdfDerivatives(const GaussianKernels* kernels, size_t count, double y, double (&c)[7]) {
  for (double& v : c) v = 0;
  for (size_t i = 0; i < count; ++i) {
    const GaussianKernels& k = kernels[i];
    if (!(k.weight > 0)) continue;
    const double t = (y - k.mean) / k.sd;
    c[0] += k.weight * Laplace(t);
    const double density = StandardNormalDensity(t);
    // Far out in the tails phi(t) is 0 while He(t) overflows; the derivative
    // is 0 there, not 0 * infinity.
    if (density == 0) continue;
    // He_0 .. He_5 by He_(n+1) = t He_n - n He_(n-1).
    double he[kOrders - 1];
    he[0] = 1;
    he[1] = t;
    for (int n = 1; n + 1 < kOrders - 1; ++n) he[n + 1] = t * he[n] - n * he[n - 1];
    double inverseSdPower = 1;
    for (int order = 1; order < kOrders; ++order) {
      inverseSdPower /= k.sd;
      const int n = order - 1;
      const double sign = n % 2 == 0 ? 1.0 : -1.0;
      c[order] += k.weight * inverseSdPower * sign * he[n] * density;
    }
  }
}

int ChordFitTest(const GaussianKernels* kernels, size_t count, double yLo, double pLo, double yHi, double pHi,
                 bool& accepted) {
  accepted = false;
  const double ym = (yLo + yHi) / 2;
  double c[kOrders];
  KernelCdfDerivatives(kernels, count, ym, c);

  // Taylor coefficients of F minus the chord about ym.
  const double slope = (pHi - pLo) / (yHi - yLo);
  double D[kOrders];
  D[0] = c[0] - (pLo + (ym - yLo) * slope);
  D[1] = c[1] - slope;
  for (int k = 2; k < kOrders; ++k) D[k] = c[k] * kInverseFactorial[k];

  // The significant degree: a coefficient counts when it is large against
  // the running bound of the lower ones, scaled by h.
  const double h = 1 / (10000 * (std::fabs(yLo) + std::fabs(yHi)));
  double bound = 0;
  int degree = 0;
  for (int k = 0; k < kOrders; ++k) {
    if (std::fabs(D[k]) > k * bound) degree = k + 1;
    bound = std::fmax(std::fabs(D[k]), bound) * h;
  }
  if (degree <= 1) {
    accepted = true;
    return 0;
  }

  // The extremes of the model: roots of its derivative
  // q(u) = sum_(j=1..degree-1) j D[j] u^(j-1), of degree degree - 2.
  const unsigned rootCount = static_cast<unsigned>(degree - 2);
  if (rootCount > 0) {
    ZComplex q[kOrders];
    ZComplex roots[kOrders];
    for (int j = 1; j < degree; ++j) q[j - 1] = {j * D[j], 0.0};
    if (int status = find_polynomial_roots(q, rootCount, roots, true)) return status;
    for (unsigned r = 0; r < rootCount; ++r) {
      const double x = ym + roots[r].re;
      const double spread = std::fabs(roots[r].im);
      // Only extremes that lie inside the interval, with their imaginary
      // spread, are checked.
      if (!(yLo < x - spread && x + spread < yHi)) continue;
      const double chord = pLo + (x - yLo) * slope;
      if (std::fabs(KernelMixtureCdf(kernels, count, x) - chord) > kChordTolerance) return 0;
    }
  }
  accepted = true;
  return 0;
}

}  // namespace qe_ns
