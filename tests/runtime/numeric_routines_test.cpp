/*
 * Pins the numeric helpers at the values where they are easiest to break: signed zeros,
 * subnormals, infinities, NaN, INT_MIN and empty ranges. Most checks are exact, because the
 * expected results can be represented without rounding or are computed the same way in the test.
 */
#include "runtime/numeric_routines.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();

TEST(NumericRoutines, FiniteTestsAndAbsoluteValues) {
  EXPECT_EQ(qe_ns::IsNotFinite(kInf), 1);
  EXPECT_EQ(qe_ns::IsNotFinite(-kInf), 1);
  EXPECT_EQ(qe_ns::IsNotFinite(std::nan("")), 1);
  EXPECT_EQ(qe_ns::IsNotFinite(DBL_MAX), 0);
  EXPECT_EQ(qe_ns::IsNotFinite(-0.0), 0);
  EXPECT_EQ(qe_ns::IsNotFiniteFloat(kInfF), 1);
  EXPECT_EQ(qe_ns::IsNotFiniteFloat(FLT_MAX), 0);
  EXPECT_EQ(qe_ns::IsNotFiniteFloat(std::nanf("")), 1);
  // The sign bit is tested directly, since -0.0 == 0.0 would hold even if the sign were kept.
  EXPECT_FALSE(std::signbit(qe_ns::FabsDouble(-0.0)));
  EXPECT_EQ(qe_ns::FabsDouble(-2.5), 2.5);
  EXPECT_EQ(qe_ns::FabsFloat(-2.5f), 2.5f);
}

TEST(NumericRoutines, SafeMidpointAndRounding) {
  // Adding the two first would overflow to infinity before the halving.
  EXPECT_EQ(qe_ns::SafeMidpoint(DBL_MAX, DBL_MAX), DBL_MAX);
  EXPECT_EQ(qe_ns::SafeMidpoint(-DBL_MAX, -DBL_MAX), -DBL_MAX);
  EXPECT_EQ(qe_ns::SafeMidpoint(1.0, 2.0), 1.5);
  // Ties go towards positive infinity, not away from zero: 2.5 gives 3 but -2.5 gives -2.
  EXPECT_EQ(qe_ns::RoundHalfUp(2.5), 3.0);
  EXPECT_EQ(qe_ns::RoundHalfUp(-2.5), -2.0);
  EXPECT_EQ(qe_ns::RoundHalfUp(-2.6), -3.0);
}

TEST(NumericRoutines, SmoothTaperIsClampedToTheUnitInterval) {
  // The last pair equals 1 - 10t^3 + 15t^4 - 6t^5 at t = 0.25: 1 - 0.15625 + 0.05859375 -
  // 0.005859375. Outside 0 to 1 the end values hold.
  const double cases[][2] = {{0, 1}, {0.5, 0.5}, {1, 0}, {-1, 1}, {2, 0}, {0.25, 0.896484375}};
  for (const auto& c : cases) EXPECT_EQ(qe_ns::SmoothTaper(c[0]), c[1]) << c[0];
}

TEST(NumericRoutines, IntPowerBySquaring) {
  EXPECT_EQ(qe_ns::IntPower(2, 10), 1024.0);
  EXPECT_EQ(qe_ns::IntPower(2, -2), 0.25);
  EXPECT_EQ(qe_ns::IntPower(-3, 3), -27.0);
  EXPECT_EQ(qe_ns::IntPower(1.5, 0), 1.0);
  EXPECT_EQ(qe_ns::IntPower(std::nan(""), 0), 1.0);
  EXPECT_EQ(qe_ns::IntPower(0.0, -1), kInf);
  // |INT_MIN| does not fit an int32: the power is still taken.
  EXPECT_EQ(qe_ns::IntPower(1.0, INT_MIN), 1.0);
  // INT_MIN is even, so the sign cancels.
  EXPECT_EQ(qe_ns::IntPower(-1.0, INT_MIN), 1.0);
  EXPECT_EQ(qe_ns::IntPower(2.0, INT_MIN), 0.0);
  EXPECT_EQ(qe_ns::IntPower(0.5, INT_MIN), kInf);
  EXPECT_EQ(qe_ns::IntPower(2.0, INT_MAX), kInf);
}

TEST(NumericRoutines, FloatExpAndLogRoundTheDoubleResult) {
  EXPECT_EQ(qe_ns::ExpF(1.0f), static_cast<float>(std::exp(1.0)));
  EXPECT_EQ(qe_ns::LogF(10.0f), static_cast<float>(std::log(10.0)));
  EXPECT_EQ(qe_ns::LogF(0.0f), -kInfF);
  EXPECT_TRUE(std::isnan(qe_ns::LogF(-1.0f)));
}

TEST(NumericRoutines, FrexpSplitsByTheExponentField) {
  struct Case {
    double x;
    double m;
    int32_t e;
  };
  // Worked cases: 8 = 0.5 * 2^4, and the smallest subnormal 2^-1074 = 0.5 * 2^-1073. Negative zero
  // loses its sign. Infinity is split like a number: exponent field 2047 - 1022 = 1025 with an
  // empty fraction, which reads as 0.5.
  const Case cases[] = {
      {8, 0.5, 4},
      {-0.75, -0.75, 0},
      {1, 0.5, 1},
      {0.0, 0.0, 0},
      {-0.0, 0.0, 0},
      {DBL_MIN, 0.5, -1021},
      {DBL_TRUE_MIN, 0.5, -1073},
      {-3 * DBL_TRUE_MIN, -0.75, -1072},
      {kInf, 0.5, 1025},
      {-kInf, -0.5, 1025},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a routine that left the exponent unwritten, for zero say, would
    // be caught.
    int32_t e = 12345;
    const double m = qe_ns::FrexpDouble(c.x, &e);
    EXPECT_EQ(m, c.m) << c.x;
    EXPECT_EQ(std::signbit(m), std::signbit(c.m)) << c.x;
    EXPECT_EQ(e, c.e) << c.x;
    // Zeros and infinities are left out because std::frexp keeps the sign of zero and returns
    // infinity unchanged.
    if (c.x != 0 && std::isfinite(c.x)) {
      int libc_e = 0;
      EXPECT_EQ(m, std::frexp(c.x, &libc_e));
      EXPECT_EQ(e, libc_e);
    }
  }
  int32_t e = 0;
  const double m = qe_ns::FrexpDouble(std::nan(""), &e);
  // A NaN is not singled out: its fraction bits under the exponent of 0.5.
  EXPECT_EQ(e, 1025);
  EXPECT_GE(std::fabs(m), 0.5);
  EXPECT_LT(std::fabs(m), 1.0);
}

TEST(NumericRoutines, FrexpFSplitsByTheExponentField) {
  struct Case {
    float x;
    float m;
    int32_t e;
  };
  // Same rules with float widths: infinity gives 255 - 126 = 129, and the smallest subnormal
  // 2^-149 gives exponent -148.
  const Case cases[] = {
      {8, 0.5f, 4},          {-0.75f, -0.75f, 0},     {0.0f, 0.0f, 0},
      {-0.0f, 0.0f, 0},      {FLT_MIN, 0.5f, -125},   {FLT_TRUE_MIN, 0.5f, -148},
      {kInfF, 0.5f, 129},    {-kInfF, -0.5f, 129},
  };
  for (const Case& c : cases) {
    int32_t e = 12345;
    const float m = qe_ns::FrexpF(c.x, &e);
    EXPECT_EQ(m, c.m) << c.x;
    EXPECT_EQ(std::signbit(m), std::signbit(c.m)) << c.x;
    EXPECT_EQ(e, c.e) << c.x;
  }
}

TEST(NumericRoutines, BitScanReverse64) {
  uint32_t index = 99;
  EXPECT_TRUE(qe_ns::BitScanReverse64(uint64_t{1} << 40, &index));
  EXPECT_EQ(index, 40u);
  EXPECT_TRUE(qe_ns::BitScanReverse64(1, &index));
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(qe_ns::BitScanReverse64(~uint64_t{0}, &index));
  EXPECT_EQ(index, 63u);
  // Bit 31 must not be sign-extended on the way to 64 bits, which would give 63.
  EXPECT_TRUE(qe_ns::BitScanReverse64(0x80000000u, &index));
  EXPECT_EQ(index, 31u);
  EXPECT_FALSE(qe_ns::BitScanReverse64(0, &index));
}

TEST(NumericRoutines, LowerBoundFMatchesTheStandardSearch) {
  const float values[] = {-2, 0, 0, 1.5f, 3, 3, 3, 10};
  const float* first = values;
  const float* last = values + 8;
  for (float v : {-5.0f, -2.0f, -1.0f, 0.0f, 1.0f, 3.0f, 4.0f, 10.0f, 11.0f}) {
    // Pointers are compared, so ties matter: 3 must find index 4, the first of its three copies,
    // and 11 must give the end.
    EXPECT_EQ(qe_ns::LowerBoundF(first, last, v), std::lower_bound(first, last, v)) << v;
  }
  // No element is less than NaN, so the search stops at the start.
  EXPECT_EQ(qe_ns::LowerBoundF(first, last, std::nanf("")), first);
  EXPECT_EQ(qe_ns::LowerBoundF(first, first, 1.0f), first);
}

TEST(NumericRoutines, LerpPoint2D) {
  const qe_ns::Point2D p{1, 2};
  const qe_ns::Point2D q{3, -2};
  // Halfway: x = 1 + 0.5 * 2 = 2 and y = 2 - 0.5 * 4 = 0.
  const qe_ns::Point2D mid = qe_ns::LerpPoint2D(p, q, 0.5);
  EXPECT_EQ(mid.x, 2.0);
  EXPECT_EQ(mid.y, 0.0);
  EXPECT_EQ(qe_ns::LerpPoint2D(p, q, 0.0).x, 1.0);
  EXPECT_EQ(qe_ns::LerpPoint2D(p, q, 1.0).y, -2.0);
}

}  // namespace
