/*
 * Closed-form evaluation of a point on or above the spheroid from the normal's radius of
 * curvature, plus a one-call angle reduction; neither keeps state or calls the other.
 */
#include "platform/projection.h"

#include <cmath>
#include <numbers>

namespace qe_platform {

int qv_curv_to_cart(double a, double e2, double latitude, double longitude, double height, double* x,
                    double* y, double* z) {
  if (x == nullptr || y == nullptr || z == nullptr) return 1;
  if (!std::isfinite(a) || !std::isfinite(e2) || !std::isfinite(latitude) || !std::isfinite(longitude) ||
      !std::isfinite(height)) {
    return 1;
  }
  // With e2 below 1, the root's argument further down stays positive even at a pole, where sin_phi
  // squared is 1.
  if (!(a > 0.0) || !(e2 >= 0.0 && e2 < 1.0)) return 1;
  constexpr double kHalfPi = std::numbers::pi / 2;
  if (latitude > kHalfPi || latitude < -kHalfPi) return 1;

  const double sin_phi = std::sin(latitude);
  const double cos_phi = std::cos(latitude);
  const double sin_lambda = std::sin(longitude);
  const double cos_lambda = std::cos(longitude);
  // Radius of curvature in the prime vertical.
  const double n = a / std::sqrt(1.0 - e2 * (sin_phi * sin_phi));
  // Distance from the polar axis. At kHalfPi cos_phi is about 6e-17, not 0, so x need not be
  // exactly 0.
  const double r = (n + height) * cos_phi;
  *x = r * cos_lambda;
  *y = r * sin_lambda;
  *z = (n * (1.0 - e2) + height) * sin_phi;
  return 0;
}

double qv_delta(double angle) {
  if (!std::isfinite(angle)) return std::nan("");
  // remainder() is exact and its result lies within half the divisor.
  return std::remainder(angle, 2.0 * std::numbers::pi);
}

}  // namespace qe_platform
