// Kernel weights, circle moments and disc moments: the documented cases as
// one table each, and the disc moments against long-double quadrature.
#include "models/deterministic/kernel_weight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using qe_ns::CircleMoment;

using qe_ns::KernelDiscMoment;
using qe_ns::KernelWeight;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct KernelCase {
  int id;
  double A, d, h;
  double want;
};

TEST(KernelWeight, DocumentedCases) {
  const KernelCase cases[] = {
      {3, 0.0, 2.0, 2.0, 0.0},          // d = h cuts kernels 3 and 5 to 0
      {5, 0.0, 2.0, 2.0, 0.0},
      {4, 0.0, 3.0, 2.0, 0.0},          // and 4 beyond h
      {4, 0.0, 1.0, 2.0, 0.75},
      {3, 0.0, 1.0, 2.0, 0.5625},
      {5, 0.0, 1.0, 2.0, 0.5},          // the taper's midpoint
      {1, 0.0, 5.0, 0.0, 1.0},          // h = 0 whatever d
      {1, 1.0, 3.0, 2.0, std::exp(-1.0)},
      {2, 0.0, 0.0, 1.0, 1.0},
      {2, 0.0, 2.0, 0.0, 1.0},
      {2, 0.0, 2.0, 1.0, std::exp(-4.0)},
      {9, 1.0, 3.0, 2.0, std::exp(-3.0)},
      {9, 0.0, 3.0, 0.0, 1.0},
      {10, 0.0, 1.0, 1.0, std::exp(-3.0)},
      {10, 0.0, 1.0, 0.0, 1.0},
      {6, 2.0, 2.0, 7.0, 1.0},          // A = d for any h
      {7, 2.0, 2.0, 7.0, 1.0},
      {6, 0.0, 0.0, 1.0, 1.0},          // A = d = 0 never divides
      {6, 1.0, 2.0, 0.0, 0.25},
      {7, 1.0, 2.0, 3.0, 0.125},
      {7, 1.0, 2.0, 0.0, 1.0},
      {8, 3.0, 9.0, 1.0, 1.0},
      {0, 3.0, 9.0, 1.0, 1.0},          // ids outside 1..10 are uniform
      {11, 3.0, 9.0, 1.0, 1.0},
      {-1, 3.0, 9.0, 1.0, 1.0},
  };
  for (const KernelCase& c : cases) {
    EXPECT_DOUBLE_EQ(KernelWeight(static_cast<eWeightFunctionID>(c.id), c.A, c.d, c.h), c.want)
        << "id " << c.id << " A " << c.A << " d " << c.d << " h " << c.h;
  }
}

TEST(KernelWeight, OutsideTheDomainGivesNanOrInfinityForCallersToScreen) {
  EXPECT_TRUE(std::isinf(KernelWeight(static_cast<eWeightFunctionID>(6), 1.0, 0.0, 1.0)));
  EXPECT_TRUE(std::isinf(KernelWeight(static_cast<eWeightFunctionID>(7), 1.0, 0.0, 2.0)));
  // A NaN distance passes the ordered cut-off test and reaches the formula.
  for (int id : {1, 2, 3, 4, 5, 6, 7, 9, 10}) {
    EXPECT_TRUE(std::isnan(KernelWeight(static_cast<eWeightFunctionID>(id), 1.0, kNaN, 2.0))) << id;
  }
}

TEST(CircleMoment, DocumentedCasesAndDoubleFactorialForm) {
  EXPECT_DOUBLE_EQ(CircleMoment(0, 0), 2.0 * std::numbers::pi);
  EXPECT_DOUBLE_EQ(CircleMoment(2, 0), std::numbers::pi);
  EXPECT_DOUBLE_EQ(CircleMoment(0, 2), std::numbers::pi);
  EXPECT_EQ(CircleMoment(1, 4), 0.0);
  EXPECT_EQ(CircleMoment(4, 3), 0.0);
  // 2 pi (p - 1)!! (q - 1)!! / (p + q)!!, and a long-double quadrature.
  auto odd_double_factorial = [](int n) {
    long double r = 1.0L;
    for (int k = n; k > 1; k -= 2) r *= k;
    return r;
  };
  for (int p = 0; p <= 8; p += 2) {
    for (int q = 0; q <= 8; q += 2) {
      const long double want = 2.0L * std::numbers::pi_v<long double> * odd_double_factorial(p - 1) *
                               odd_double_factorial(q - 1) / odd_double_factorial(p + q);
      EXPECT_NEAR(CircleMoment(p, q), static_cast<double>(want), 1e-15 * static_cast<double>(want))
          << p << "," << q;
      const int steps = 4096;  // the periodic trapezoid rule is exact for these degrees
      long double sum = 0.0L;
      for (int i = 0; i < steps; ++i) {
        const long double th = 2.0L * std::numbers::pi_v<long double> * i / steps;
        sum += std::pow(std::cos(th), p) * std::pow(std::sin(th), q);
      }
      sum *= 2.0L * std::numbers::pi_v<long double> / steps;
      EXPECT_NEAR(CircleMoment(p, q), static_cast<double>(sum), 1e-14) << p << "," << q;
    }
  }
}

TEST(KernelDiscMoment, MeanOfTheUniformWeightAndItsSecondMoment) {
  const auto uniform = static_cast<eWeightFunctionID>(8);
  EXPECT_NEAR(KernelDiscMoment(0, 0, uniform, 1.0, 1.0, 1.0), 1.0, 1e-12);
  EXPECT_NEAR(KernelDiscMoment(2, 0, uniform, 1.0, 1.0, 1.0), 0.25, 1e-9);
  EXPECT_NEAR(KernelDiscMoment(0, 2, uniform, 1.0, 1.0, 1.0), 0.25, 1e-9);
  EXPECT_EQ(KernelDiscMoment(1, 2, uniform, 1.0, 1.0, 1.0), 0.0);
  EXPECT_EQ(KernelDiscMoment(2, 3, uniform, 1.0, 1.0, 1.0), 0.0);
}

// The same mean by a long-double midpoint rule of its own (a finer one, so
// the comparison measures the 16384-step rule's error, not the reference's).
long double ReferenceDiscMoment(int p, int q, int id, long double R, long double h, long double r0) {
  const int steps = 1 << 17;
  const long double delta = R / steps;
  long double sum = 0.0L;
  for (int i = 0; i < steps; ++i) {
    const long double r = (i + 0.5L) * delta;
    long double w = KernelWeight(static_cast<eWeightFunctionID>(id), 0.0, static_cast<double>(r),
                                 static_cast<double>(h));
    if (r > r0) {
      if (r >= R) continue;
      const long double s = (r - r0) / (R - r0);
      w *= 1.0L - s * s * s * (10.0L - s * (15.0L - 6.0L * s));
    }
    sum += w * std::pow(r, p + q + 1);
  }
  return static_cast<long double>(CircleMoment(p, q)) * sum * delta /
         (std::numbers::pi_v<long double> * R * R);
}

TEST(KernelDiscMoment, AgreesWithQuadratureForTaperedKernels) {
  struct Case {
    int p, q, id;
    double R, h, r0;
  } const cases[] = {
      {0, 0, 2, 2.0, 1.0, 1.0}, {2, 0, 2, 2.0, 1.0, 1.0}, {2, 2, 1, 3.0, 0.5, 0.0},
      {4, 0, 4, 1.5, 1.5, 1.5}, {0, 4, 5, 2.0, 2.0, 0.5}, {2, 2, 10, 1.0, 0.7, 0.25},
  };
  for (const Case& c : cases) {
    const double want = static_cast<double>(ReferenceDiscMoment(c.p, c.q, c.id, c.R, c.h, c.r0));
    EXPECT_NEAR(KernelDiscMoment(c.p, c.q, static_cast<eWeightFunctionID>(c.id), c.R, c.h, c.r0), want,
                1e-8 * std::fabs(want))
        << c.p << "," << c.q << " id " << c.id;
  }
}

}  // namespace
