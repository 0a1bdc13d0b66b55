/*
 * Measures the inverse of the normal distribution function against Boost's inverse error function,
 * then pins known points, symmetry and the ends of the range. The accuracy test keeps the worst
 * error over its grid and asserts once at the end. The array overload is held to exact equality
 * with the scalar one, so the two must change together.
 */
#include "platform/inverse_normal.h"

#include <cmath>
#include <limits>
#include <vector>

#include <boost/math/special_functions/erf.hpp>
#include <gtest/gtest.h>

namespace {

TEST(InverseNormalCdf, AgreesWithTheInverseErrorFunctionOverAllMagnitudes) {
  // p from 1e-300 to 1 - 1e-16 on a logarithmic grid of both tails and the
  // centre; the reference is -sqrt(2) erfc^-1(2p).
  double worst = 0.0;
  for (int e = -300; e <= -1; ++e) {
    for (int m = 1; m <= 9; ++m) {
      const double small = m * std::pow(10.0, e);
      // For m = 3 and e = -2 the four points are 0.03, 0.97, 0.485 and 0.515.
      for (double p : {small, 1.0 - small, 0.5 - small / 2, 0.5 + small / 2}) {
        // For tiny values 1 - small rounds to 1.0, where the result is infinite and no relative
        // error exists.
        if (!(p > 0.0 && p < 1.0)) continue;
        const double reference = -std::sqrt(2.0) * boost::math::erfc_inv(2.0 * p);
        const double got = qe_platform::InverseNormalCdf(p);
        // When small is tiny, 0.5 - small / 2 rounds to 0.5 and the reference is 0, so the
        // absolute error is taken instead of dividing by zero.
        const double error = reference == 0.0 ? std::fabs(got) : std::fabs(got - reference) / std::fabs(reference);
        worst = std::max(worst, error);
      }
    }
  }
  EXPECT_LT(worst, 4e-15);
}

TEST(InverseNormalCdf, KnownPointsAndSymmetry) {
  EXPECT_EQ(qe_platform::InverseNormalCdf(0.5), 0.0);
  EXPECT_NEAR(qe_platform::InverseNormalCdf(0.975), 1.959963984540054, 1e-15);
  EXPECT_NEAR(qe_platform::InverseNormalCdf(0.8413447460685429), 1.0, 1e-14);
  // Values whose complement 1 - p is exact, so both sides see the same q.
  for (double p : {std::ldexp(1.0, -30), 0.0625, 0.25, 0.375}) {
    EXPECT_EQ(qe_platform::InverseNormalCdf(p), -qe_platform::InverseNormalCdf(1.0 - p)) << p;
  }
}

TEST(InverseNormalCdf, EndpointsAndOutsideValues) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(qe_platform::InverseNormalCdf(0.0), -inf);
  EXPECT_EQ(qe_platform::InverseNormalCdf(1.0), inf);
  EXPECT_TRUE(std::isnan(qe_platform::InverseNormalCdf(-0.1)));
  EXPECT_TRUE(std::isnan(qe_platform::InverseNormalCdf(1.5)));
  EXPECT_TRUE(std::isnan(qe_platform::InverseNormalCdf(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace

namespace {

TEST(InverseNormalCdf, ArrayFormEqualsTheScalarForm) {
  std::vector<double> p;
  for (int i = 0; i <= 2000; ++i) p.push_back(i / 2000.0);
  // The first power, 1e-320, is a subnormal number; the complements of the smallest powers round
  // to 1.0 and so repeat the endpoint.
  for (int e = -320; e < 0; e += 7) {
    p.push_back(std::pow(10.0, e));
    p.push_back(1.0 - std::pow(10.0, e));
  }
  for (double special : {0.075, 0.925, 0.5 - 0.425, 0.5 + 0.425, -1.0, 2.0, std::nan("")}) p.push_back(special);
  std::vector<double> x(p.size());
  qe_platform::InverseNormalCdf(p.data(), p.size(), x.data());
  for (size_t i = 0; i < p.size(); ++i) {
    const double scalar = qe_platform::InverseNormalCdf(p[i]);
    // NaN is unequal even to itself, so it needs a check of its own.
    if (std::isnan(scalar)) {
      EXPECT_TRUE(std::isnan(x[i])) << p[i];
    } else {
      EXPECT_EQ(x[i], scalar) << p[i];
    }
  }
}

}  // namespace
