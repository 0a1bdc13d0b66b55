/*
 * Diagonalises a symmetric 2 x 2 matrix in two steps: one function derives a cosine and sine, the
 * other applies them to the unscaled entries.
 */
#include "runtime/symmetric_2x2.h"

#include <cfloat>
#include <cmath>

namespace qe_ns {

void Symmetric2x2EigenRotation(double* c, double* s, double a, double b, double d) {
  const double trace = a + d;
  if (trace == 0.0) {
    *c = 1.0;
    *s = 0.0;
    return;
  }
  const double a_scaled = a / trace;
  const double d_scaled = d / trace;
  double b_scaled = b / trace;
  if (std::fabs(b) > trace * 0.5) b_scaled = b < 0.0 ? -0.5 : 0.5;

  const double e = 2.0 * b_scaled;
  const double delta = a_scaled - d_scaled;
  if (std::fabs(e) + std::fabs(delta) <= FLT_MIN) {
    *c = 1.0;
    *s = 0.0;
    return;
  }
  // Both terms are non-negative and, after the test above, not both zero, so r is positive and k
  // finite.
  const double r = std::sqrt(delta * delta + e * e) + std::fabs(delta);
  const double k = 1.0 / std::sqrt(r * r + e * e);
  if (delta < 0.0) {
    *c = k * r;
    *s = -k * e;
  } else {
    *c = -k * e;
    *s = k * r;
  }
}

void RotateSymmetric2x2Diagonal(double* out1, double* out2, double a, double b, double d,
                                double c, double s) {
  // For a = d = 2 and b = 1 the rotation is about (-0.707, 0.707), giving out1 = 3 and out2 = 1.
  const double cc = c * c;
  const double ss = s * s;
  const double cs2b = 2.0 * c * s * b;
  *out1 = cc * a - cs2b + ss * d;
  *out2 = ss * a + cs2b + cc * d;
}

}  // namespace qe_ns
