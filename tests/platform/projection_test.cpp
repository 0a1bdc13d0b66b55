/*
 * Checks the conversion from latitude, longitude and height to Cartesian coordinates, and the
 * reduction of an angle to one turn around zero. Random points are tested against the equation of
 * the spheroid, while fixed points cover the axes, the poles, a height and a sphere. Successful
 * conversions return 0; refused ones return 1 and must leave the outputs as they were. The random
 * generators have fixed seeds, so a failure can be repeated.
 */
#include "platform/projection.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace {

// Semi-major axis in metres; the next constant is the squared eccentricity, not the eccentricity
// itself.
constexpr double kWgs84A = 6378137.0;
constexpr double kWgs84E2 = 0.00669437999014;
constexpr double kPi = std::numbers::pi;

TEST(CurvToCart, WgsPointsLieOnTheSpheroidToDoublePrecision) {
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  double worst = 0.0;
  for (int i = 0; i < 200000; ++i) {
    // The arcsine of a uniform value spreads points evenly over a sphere's area instead of
    // crowding them at the poles, and keeps latitude within a quarter turn of zero.
    const double latitude = std::asin(unit(random));
    const double longitude = kPi * unit(random);
    double x = 0, y = 0, z = 0;
    ASSERT_EQ(qe_platform::qv_curv_to_cart(kWgs84A, kWgs84E2, latitude, longitude, 0.0, &x, &y, &z), 0);
    // A surface point satisfies x² + y² + z² / (1 - e2) = a². Dividing the error by a² makes it
    // relative, and the bound of 1e-15 is between four and five double epsilons.
    const double surface = x * x + y * y + z * z / (1.0 - kWgs84E2);
    worst = std::max(worst, std::fabs(surface - kWgs84A * kWgs84A) / (kWgs84A * kWgs84A));
  }
  EXPECT_LE(worst, 1e-15);
}

TEST(CurvToCart, AxesPolesAndHeight) {
  double x = 0, y = 0, z = 0;
  ASSERT_EQ(qe_platform::qv_curv_to_cart(kWgs84A, kWgs84E2, 0.0, 0.0, 0.0, &x, &y, &z), 0);
  EXPECT_EQ(x, kWgs84A);
  EXPECT_EQ(y, 0.0);
  EXPECT_EQ(z, 0.0);
  ASSERT_EQ(qe_platform::qv_curv_to_cart(kWgs84A, kWgs84E2, 0.0, kPi / 2, 0.0, &x, &y, &z), 0);
  // The double nearest to a quarter turn has a cosine of about 6e-17, which times the axis leaves
  // roughly 4e-10 instead of zero.
  EXPECT_NEAR(x, 0.0, 1e-9);
  EXPECT_EQ(y, kWgs84A);
  // The poles lie at the semi-minor axis b = a sqrt(1 - e2).
  const double b = kWgs84A * std::sqrt(1.0 - kWgs84E2);
  ASSERT_EQ(qe_platform::qv_curv_to_cart(kWgs84A, kWgs84E2, kPi / 2, 1.0, 0.0, &x, &y, &z), 0);
  EXPECT_NEAR(z, b, 1e-8);
  EXPECT_NEAR(std::hypot(x, y), 0.0, 1e-8);
  ASSERT_EQ(qe_platform::qv_curv_to_cart(kWgs84A, kWgs84E2, -kPi / 2, 1.0, 0.0, &x, &y, &z), 0);
  EXPECT_NEAR(z, -b, 1e-8);
  // A height moves the point along the normal by that length.
  double x0 = 0, y0 = 0, z0 = 0;
  ASSERT_EQ(qe_platform::qv_curv_to_cart(kWgs84A, kWgs84E2, 0.7, -2.1, 0.0, &x0, &y0, &z0), 0);
  ASSERT_EQ(qe_platform::qv_curv_to_cart(kWgs84A, kWgs84E2, 0.7, -2.1, 1000.0, &x, &y, &z), 0);
  EXPECT_NEAR(std::sqrt((x - x0) * (x - x0) + (y - y0) * (y - y0) + (z - z0) * (z - z0)), 1000.0, 1e-8);
  // On a sphere the point is a times the unit vector.
  ASSERT_EQ(qe_platform::qv_curv_to_cart(2.0, 0.0, kPi / 6, kPi / 3, 0.0, &x, &y, &z), 0);
  // Latitude 30° gives z = 2 * 0.5 = 1, and longitude 60° brings in the factor 0.5 for x.
  EXPECT_NEAR(z, 1.0, 1e-15);
  EXPECT_NEAR(x, 2.0 * std::cos(kPi / 6) * 0.5, 1e-15);
}

TEST(CurvToCart, RefusesInvalidArgumentsAndLeavesTheOutputs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, e2, latitude, longitude, height;
  };
  // Each row spoils one argument and keeps the others valid, so a refusal can be traced to it. The
  // latitude row lies just 1e-12 beyond the pole.
  const Case cases[] = {
      {nan, kWgs84E2, 0.1, 0.2, 0.0}, {0.0, kWgs84E2, 0.1, 0.2, 0.0},  {-1.0, kWgs84E2, 0.1, 0.2, 0.0},
      {kWgs84A, nan, 0.1, 0.2, 0.0},  {kWgs84A, 1.0, 0.1, 0.2, 0.0},   {kWgs84A, -0.1, 0.1, 0.2, 0.0},
      {kWgs84A, kWgs84E2, nan, 0.2, 0.0}, {kWgs84A, kWgs84E2, 0.1, inf, 0.0}, {kWgs84A, kWgs84E2, 0.1, 0.2, nan},
      {kWgs84A, kWgs84E2, kPi / 2 + 1e-12, 0.2, 0.0}, {inf, kWgs84E2, 0.1, 0.2, 0.0},
  };
  for (const Case& c : cases) {
    // Three different values show an output that was written or swapped.
    double x = 7, y = 8, z = 9;
    EXPECT_EQ(qe_platform::qv_curv_to_cart(c.a, c.e2, c.latitude, c.longitude, c.height, &x, &y, &z), 1);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 8);
    EXPECT_EQ(z, 9);
  }
  double x = 0, y = 0;
  EXPECT_EQ(qe_platform::qv_curv_to_cart(kWgs84A, kWgs84E2, 0.1, 0.2, 0.0, &x, &y, nullptr), 1);
}

TEST(Delta, ReducesToOneTurnAroundZero) {
  const double degree = kPi / 180;
  struct Case {
    double angle, expected;
  };
  // Both ends of the range keep their sign: a half turn stays positive and its negative stays
  // negative. 190° loses a full turn and becomes -170°.
  const Case cases[] = {
      {0.0, 0.0}, {1.0, 1.0}, {-1.0, -1.0}, {kPi, kPi}, {-kPi, -kPi}, {1.5 * kPi, -0.5 * kPi},
      {-1.5 * kPi, 0.5 * kPi}, {2 * kPi, 0.0}, {190 * degree, -170 * degree}, {-190 * degree, 170 * degree},
  };
  for (const Case& c : cases) EXPECT_NEAR(qe_platform::qv_delta(c.angle), c.expected, 1e-14) << c.angle;
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  for (int i = 0; i < 100000; ++i) {
    const double angle = wide(random);
    const double reduced = qe_platform::qv_delta(angle);
    ASSERT_LE(std::fabs(reduced), kPi);
    // Sine and cosine together fix the direction, so they must survive however many turns were
    // removed; 1e6 radians is about 159,000 turns.
    ASSERT_NEAR(std::sin(reduced), std::sin(angle), 1e-9);
    ASSERT_NEAR(std::cos(reduced), std::cos(angle), 1e-9);
  }
  EXPECT_TRUE(std::isnan(qe_platform::qv_delta(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(qe_platform::qv_delta(std::numeric_limits<double>::infinity())));
}

}  // namespace
