#include "runtime/scalar_functions.h"

#include <cmath>
#include <random>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/bessel.hpp>
#include <gtest/gtest.h>

namespace {

TEST(Laplace, IsTheStandardNormalDistributionFunction) {
  EXPECT_EQ(Laplace(0.0), 0.5);
  EXPECT_NEAR(Laplace(1.959963985), 0.975, 1e-10);
  EXPECT_NEAR(Laplace(-1.0), 0.15865525393145707, 1e-15);
  EXPECT_EQ(Laplace(-40.0), 0.0);
  EXPECT_EQ(Laplace(40.0), 1.0);
}

TEST(Laplace_1, KnownValuesOfTheRationalApproximation) {
  EXPECT_EQ(Laplace_1(0.5), 0.0);
  EXPECT_NEAR(Laplace_1(0.975), 1.959963999, 5e-10);
  EXPECT_NEAR(Laplace_1(0.025), -1.959963999, 5e-10);
  EXPECT_NEAR(Laplace_1(1e-10), -6.3613409, 5e-8);
  // Odd symmetry is exact: the same q is used on both sides.
  EXPECT_EQ(Laplace_1(0.1), -Laplace_1(0.9));
}

TEST(Laplace_1, OutsideTheOpenIntervalIsNaN) {
  for (double p : {0.0, 1.0, 1e-21, 1.5, -0.5, std::nan("")}) {
    EXPECT_TRUE(std::isnan(Laplace_1(p))) << p;
  }
  EXPECT_FALSE(std::isnan(Laplace_1(1e-20)));
}

// Against the exact quantile: the approximation is within its published
// accuracy everywhere on the grid.
TEST(Laplace_1, StaysWithinTheApproximationErrorOfTheExactQuantile) {
  const boost::math::normal normal;
  for (double p = 1e-12; p < 1.0; p = p < 0.01 ? p * 10 : p + 0.01) {
    EXPECT_NEAR(Laplace_1(p), boost::math::quantile(normal, p), 2e-8) << p;
  }
}

TEST(BesselI0, PolynomialBranchesAgreeWithTheFunction) {
  EXPECT_EQ(qe_ns::BesselI0(0.0), 1.0);
  EXPECT_NEAR(qe_ns::BesselI0(3.75), 9.118946, 1e-6);
  EXPECT_NEAR(qe_ns::BesselI0(std::nextafter(3.75, 0.0)), 9.1189458, 1e-6);
  for (double x : {0.3, 1.0, 2.5, 3.75, 5.0, 12.0, 40.0}) {
    EXPECT_EQ(qe_ns::BesselI0(-x), qe_ns::BesselI0(x));
    const double exact = boost::math::cyl_bessel_i(0, x);
    // A&S 9.8.1 and 9.8.2 error bounds (the second relative to e^x / sqrt x).
    EXPECT_NEAR(qe_ns::BesselI0(x), exact, x < 3.75 ? 1.6e-7 * exact : 2e-7 * exact) << x;
  }
}

}  // namespace
