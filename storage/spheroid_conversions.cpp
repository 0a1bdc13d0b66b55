/*
 * Converts angular positions to cartesian points on a spheroid, and angles to chords and back on a
 * sphere of radius a. Inputs are scaled to radians first, and an unusable scale is refused before
 * any output is written. The two chord functions share the relation chord = 2a sin(theta / 2), but
 * they are inverses only up to half a turn.
 */
#include "storage/spheroid_conversions.h"

#include <bit>
#include <cmath>
#include <numbers>

#include "platform/projection.h"

namespace qe_ns {
namespace {

constexpr double kHalfPi = std::numbers::pi / 2;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr uint64_t kPoleToleranceBits = 0x3FF921FB54442D28ull;

// The comparison alone rejects NaN; the finite test is needed for positive infinity.
bool UsableScale(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

double PoleLatitudeTolerance() { return std::bit_cast<double>(kPoleToleranceBits); }

bool PositionToCartesian(double a, double e2, double radiansPerUnit, double u, double v, double* xyz) {
  if (!UsableScale(a) || !UsableScale(radiansPerUnit) || !std::isfinite(e2) || !(e2 >= 0.0 && e2 < 1.0)) {
    return false;
  }
  double latitude = u * radiansPerUnit;
  const double longitude = v * radiansPerUnit;
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return false;
  // Rounding in the unit conversion can push a pole slightly past pi/2, so a tiny excess is
  // clamped, not refused.
  if (std::fabs(latitude) > kHalfPi) {
    const double tolerance = PoleLatitudeTolerance();
    if (latitude > kHalfPi && latitude <= tolerance) {
      latitude = kHalfPi;
    } else if (latitude < -kHalfPi && latitude >= -tolerance) {
      latitude = -kHalfPi;
    } else {
      return false;
    }
  }
  // Local results keep xyz untouched when the projection call fails.
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  if (qe_platform::qv_curv_to_cart(a, e2, latitude, longitude, 0.0, &x, &y, &z) != 0) return false;
  xyz[0] = x;
  xyz[1] = y;
  xyz[2] = z;
  return true;
}

bool AngleToChord(double a, double radiansPerUnit, double& distance, double angle) {
  if (!UsableScale(a) || !UsableScale(radiansPerUnit)) return false;
  if (!std::isfinite(angle)) {
    distance = 2.0 * a;
    return false;
  }
  if (angle < 0.0) {
    distance = 0.0;
    return false;
  }
  const double theta = angle * radiansPerUnit;
  // Between half a turn and a whole turn the chord shrinks again: 270 degrees gives 2a sin(135
  // degrees), about 1.414a.
  if (theta > kTwoPi) {
    distance = 2.0 * a;
    return false;
  }
  distance = 2.0 * a * std::sin(theta / 2.0);
  return true;
}

bool ChordToAngle(double a, double radiansPerUnit, double& angle, double distance) {
  if (!UsableScale(a) || !UsableScale(radiansPerUnit)) return false;
  const double whole_turn = kTwoPi / radiansPerUnit;
  if (!std::isfinite(distance)) {
    angle = whole_turn;
    return false;
  }
  if (distance < 0.0) {
    angle = 0.0;
    return false;
  }
  const double ratio = distance / (2.0 * a);
  if (ratio > 1.0) {
    angle = whole_turn;
    return false;
  }
  // asin yields at most pi/2, so the angle is at most half a turn: the chord 1.414a comes back as
  // 90 degrees, even if it was made from 270.
  const double result = 2.0 * std::asin(ratio) / radiansPerUnit;
  angle = result < whole_turn ? result : whole_turn;
  return true;
}

}  // namespace qe_ns
