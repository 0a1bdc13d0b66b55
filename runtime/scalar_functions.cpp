/*
 * Computes the standard normal distribution, its inverse and the Bessel function I0 from fixed
 * formulas, with no shared state.
 */
#include "runtime/scalar_functions.h"

#include <cmath>
#include <limits>

// The factor is 1/sqrt(2), which turns erf into the normal distribution function: x = 0 gives 0.5.
double Laplace(double x) { return (std::erf(x * 0.7071067811865476) + 1.0) * 0.5; }

// Works on the smaller tail q and restores the sign at the end: p = 0.975 gives q = 0.025, t about
// 2.716 and a result near 1.96; p = 0.025 gives its negative.
double Laplace_1(double p) {
  // Odeh and Evans (AS 70): the coefficients and the Horner order are the
  // published ones, so results match other users of the same approximation.
  const double q = p > 0.5 ? 1.0 - p : p;
  // The negated test also catches NaN; p at or outside 0 and 1 ends here, before the logarithm.
  if (!(q >= 1e-20)) return std::numeric_limits<double>::quiet_NaN();
  if (p == 0.5) return 0.0;
  const double t = std::sqrt(-2.0 * std::log(q));
  const double numerator =
      (((-4.53642210148e-5 * t - 0.0204231210245) * t - 0.342242088547) * t - 1.0) * t -
      0.322232431088;
  const double denominator =
      (((0.0038560700634 * t + 0.10353775285) * t + 0.531103462366) * t + 0.588581570495) * t +
      0.099348462606;
  const double x = t + numerator / denominator;
  return p == q ? -x : x;
}

namespace qe_ns {

double BesselI0(double x) {
  const double ax = std::fabs(x);
  if (ax < 3.75) {
    double y = x / 3.75;
    y *= y;
    return 1.0 +
           y * (3.5156229 +
                y * (3.0899424 + y * (1.2067492 + y * (0.2659732 + y * (0.0360768 + y * 0.0045813)))));
  }
  const double y = 3.75 / ax;
  return std::exp(ax) / std::sqrt(ax) *
         (0.39894228 +
          y * (0.01328592 +
               y * (0.00225319 +
                    y * (-0.00157565 +
                         y * (0.00916281 +
                              y * (-0.02057706 +
                                   y * (0.02635537 + y * (-0.01647633 + y * 0.00392377))))))));
}

}  // namespace qe_ns
