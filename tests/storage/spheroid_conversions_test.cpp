/*
 * Pins down three conversions with mostly exact comparisons: angle to chord, chord to angle, and
 * latitude and longitude to Cartesian coordinates. An angle or distance out of range answers false
 * yet still writes a clamped result, whereas an unusable radius, unit or position answers false
 * and leaves the output alone. To tell these apart, the refusal checks preset each output to a
 * marker value. Angles reach the functions in any unit, together with the factor that turns them
 * into radians.
 */
#include "storage/spheroid_conversions.h"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace {

constexpr double kA = 6378137.0;
constexpr double kE2 = 0.00669437999014;
constexpr double kDegree = 0.017453292519943295;  // pi / 180
constexpr double kPi = std::numbers::pi;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(SpheroidConversions, AngleToChordTable) {
  struct Case {
    double angle;
    double expected;
    bool result;
  };
  // The chord is 2 * a * sin(angle / 2), so 60 degrees gives sin 30 degrees and a chord about as
  // long as the radius. Angles above 360, both infinities and NaN yield the diameter with false,
  // while a tiny negative angle yields 0 with false.
  const Case cases[] = {
      {180.0, 2 * kA, true},
      {360.0, 2 * kA * std::sin(kPi), true},
      {361.0, 2 * kA, false},
      {0.0, 0.0, true},
      {60.0, 2 * kA * std::sin(30 * kDegree), true},
      {-1e-300, 0.0, false},
      {kNaN, 2 * kA, false},
      {kInf, 2 * kA, false},
      {-kInf, 2 * kA, false},
  };
  for (const Case& c : cases) {
    // No chord is negative, so a call that failed to write its output would show up in the
    // comparison below.
    double distance = -5;
    EXPECT_EQ(qe_ns::AngleToChord(kA, kDegree, distance, c.angle), c.result) << c.angle;
    EXPECT_EQ(distance, c.expected) << c.angle;
  }
  double distance = 0;
  ASSERT_TRUE(qe_ns::AngleToChord(kA, kDegree, distance, 360.0));
  // The double nearest pi has a sine of about 1.2e-16, so a full turn leaves about 1.6e-9 rather
  // than exactly 0.
  EXPECT_GT(distance, 0.0);
  EXPECT_LT(distance, 1e-8);
}

TEST(SpheroidConversions, ChordToAngleTable) {
  struct Case {
    double distance;
    double expected;
    bool result;
  };
  // The diameter is the longest valid chord and maps to 180 degrees. About 1.3 beyond it the
  // answer is 360 with false, as it is for NaN and infinity.
  const Case cases[] = {
      {2 * kA, 180.0, true},
      {2 * kA * 1.0000001, 360.0, false},
      {-1.0, 0.0, false},
      {0.0, 0.0, true},
      {kNaN, 360.0, false},
      {kInf, 360.0, false},
  };
  for (const Case& c : cases) {
    double angle = -5;
    EXPECT_EQ(qe_ns::ChordToAngle(kA, kDegree, angle, c.distance), c.result) << c.distance;
    EXPECT_EQ(angle, c.expected) << c.distance;
  }
  // The two conversions invert each other inside half a turn.
  for (double angle = 0.5; angle < 180; angle += 7.25) {
    // Past half a turn a chord is ambiguous, since 160 and 200 degrees have the same length; the
    // last angle tried here is 174.5.
    double distance = 0, back = 0;
    ASSERT_TRUE(qe_ns::AngleToChord(kA, kDegree, distance, angle));
    ASSERT_TRUE(qe_ns::ChordToAngle(kA, kDegree, back, distance));
    EXPECT_NEAR(back, angle, 1e-9);
  }
}

TEST(SpheroidConversions, PoleClampAndLatitudeLimits) {
  const double half_pi = kPi / 2;
  // The double nearest pi/2 ends in 2D18, so this limit lies 16 representable steps, about
  // 3.6e-15, above it.
  const double tolerance = std::bit_cast<double>(0x3FF921FB54442D28ull);
  EXPECT_EQ(qe_ns::PoleLatitudeTolerance(), tolerance);
  double pole[3] = {};
  ASSERT_TRUE(qe_ns::PositionToCartesian(kA, kE2, 1.0, half_pi, 0.0, pole));
  struct Case {
    double latitude;
    bool result;
    double sign;
  };
  // 1e-15 is about 5 steps past pi/2 and is clamped to the pole; 1e-14 is about 45 steps and is
  // refused. The limit itself is still accepted, the next double is not.
  const Case cases[] = {
      {half_pi + 1e-15, true, 1},
      {tolerance, true, 1},
      {-tolerance, true, -1},
      {-(half_pi + 1e-15), true, -1},
      {std::nextafter(tolerance, 2.0), false, 0},
      {-std::nextafter(tolerance, 2.0), false, 0},
      {half_pi + 1e-14, false, 0},
      {-(half_pi + 1e-14), false, 0},
  };
  for (const Case& c : cases) {
    double xyz[3] = {1, 2, 3};
    ASSERT_EQ(qe_ns::PositionToCartesian(kA, kE2, 1.0, c.latitude, 0.0, xyz), c.result) << c.latitude;
    if (c.result) {
      // Exactly the pole: the same bits as latitude pi/2.
      EXPECT_EQ(xyz[0], pole[0]);
      EXPECT_EQ(xyz[1], pole[1]);
      // The cosine is even, so the south pole repeats x and y and only z changes its sign.
      EXPECT_EQ(xyz[2], c.sign * pole[2]);
    } else {
      EXPECT_EQ(xyz[0], 1);
      EXPECT_EQ(xyz[1], 2);
      EXPECT_EQ(xyz[2], 3);
    }
  }
  // Degrees: the same through the unit.
  double xyz[3] = {};
  ASSERT_TRUE(qe_ns::PositionToCartesian(kA, kE2, kDegree, 90.0, 10.0, xyz));
  EXPECT_EQ(xyz[2], pole[2]);
}

TEST(SpheroidConversions, WgsPositionsLieOnTheSpheroid) {
  double worst = 0;
  for (double latitude = -90; latitude <= 90; latitude += 0.37) {
    // Longitude has no range limit here: the loop runs over two full turns.
    for (double longitude = -180; longitude <= 540; longitude += 1.93) {
      double p[3];
      ASSERT_TRUE(qe_ns::PositionToCartesian(kA, kE2, kDegree, latitude, longitude, p));
      // Points on the spheroid satisfy x^2 + y^2 + z^2 / (1 - e2) = a^2; the error is taken
      // relative to a^2.
      const double surface = p[0] * p[0] + p[1] * p[1] + p[2] * p[2] / (1 - kE2);
      worst = std::max(worst, std::fabs(surface - kA * kA) / (kA * kA));
    }
  }
  EXPECT_LE(worst, 1e-15);
}

TEST(SpheroidConversions, UnusableInputsAnswerFalseWithoutNaN) {
  // Non-finite positions and unset or invalid spheroids.
  struct Case {
    double a, e2, unit, u, v;
  };
  // Finite inputs can fail too: 1e10 times a unit of 1e308 overflows to infinity, and an e2 of 1
  // makes 1 - e2 zero.
  const Case cases[] = {
      {kA, kE2, kDegree, kNaN, 0}, {kA, kE2, kDegree, 0, kNaN},  {kA, kE2, kDegree, 0, kInf},
      {kA, kE2, kDegree, kInf, 0}, {kNaN, kE2, kDegree, 1, 2},   {kA, kNaN, kDegree, 1, 2},
      {kA, kE2, kNaN, 1, 2},       {0.0, kE2, kDegree, 1, 2},    {-kA, kE2, kDegree, 1, 2},
      {kA, kE2, 0.0, 1, 2},        {kA, kE2, -kDegree, 1, 2},    {kA, 1.0, kDegree, 1, 2},
      {kA, -0.5, kDegree, 1, 2},   {kA, kE2, 1e308, 1e10, 2},    {kInf, kE2, kDegree, 1, 2},
  };
  for (const Case& c : cases) {
    double xyz[3] = {1, 2, 3};
    EXPECT_FALSE(qe_ns::PositionToCartesian(c.a, c.e2, c.unit, c.u, c.v, xyz));
    EXPECT_EQ(xyz[0], 1);
    EXPECT_EQ(xyz[1], 2);
    EXPECT_EQ(xyz[2], 3);
  }
  // 10 is a valid angle and a valid chord for a real radius, so only the radius can cause the
  // refusal.
  for (double a : {kNaN, 0.0, -1.0, kInf}) {
    double distance = 4, angle = 4;
    EXPECT_FALSE(qe_ns::AngleToChord(a, kDegree, distance, 10.0));
    EXPECT_FALSE(qe_ns::ChordToAngle(a, kDegree, angle, 10.0));
    EXPECT_EQ(distance, 4);
    EXPECT_EQ(angle, 4);
  }
  for (double unit : {kNaN, 0.0, -kDegree}) {
    double distance = 4, angle = 4;
    EXPECT_FALSE(qe_ns::AngleToChord(kA, unit, distance, 10.0));
    EXPECT_FALSE(qe_ns::ChordToAngle(kA, unit, angle, 10.0));
    EXPECT_EQ(distance, 4);
    EXPECT_EQ(angle, 4);
  }
}

}  // namespace
