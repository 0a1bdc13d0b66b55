// The bivariate distribution test: the indicator covariance against a
// numerical integral of the bivariate normal orthant probability (tails and
// negative correlation included), the degree-14 series it keeps, the
// correlation taken from the model, the refusals and deep copies.
#include "qeengine/test_bivariate_distribution_variogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "support/reference_covariance_components.h"

namespace {

using qe_ns::NuggetOptionEnum;
using qe_ns::TestBivariateDistributionVariogram2D;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A component whose correlation at any lag is the lag's first coordinate, so
// that a test asks for a correlation directly.
class LagIsCorrelation final : public qe_ns::CovarianceModelComponent {
 public:
  int32_t GetRangeKind() const override { return 1; }
  CovarianceModelComponent* Clone() const override { return new (std::nothrow) LagIsCorrelation(*this); }
  double CorrelationAtDistance(double distance, NuggetOptionEnum, double) const override { return distance; }
  double Correlation(const double* lag, NuggetOptionEnum, double) const override { return lag[0]; }
  double CorrelationAtZero(NuggetOptionEnum, double) const override { return 1.0; }
  bool IsIsotropic(int32_t) const override { return true; }
};

// A model of one variable with variance 2, so the class has to normalise.
TestBivariateDistributionVariogram2D Built(double p) {
  TestBivariateDistributionVariogram2D test;
  test.model = qe_test::UnivariateModel(0.0, 2.0, new LagIsCorrelation());
  EXPECT_TRUE(test.Build(p));
  return test;
}

double At(const TestBivariateDistributionVariogram2D& test, double rho) {
  const double lag[2] = {rho, 0.0};
  return test.CalcCovariance(0, 0, lag, qe_ns::NuggetOptionMicroScale);
}

// P(Y1 <= t, Y2 <= t) - p^2 for correlation rho as (1 / (2 pi)) times the
// integral from 0 to asin(rho) of exp(-t^2 / (1 + sin u)) du, t from Boost's
// normal quantile.
double IndicatorCovarianceByIntegral(double p, double rho) {
  const double t = boost::math::quantile(boost::math::normal_distribution<double>(), p);
  const auto integrand = [t](double u) { return std::exp(-t * t / (1.0 + std::sin(u))); };
  const double upper = std::asin(rho);
  if (upper == 0.0) return 0.0;
  // Near u = -pi/2 the integrand falls to 0 very steeply; Gauss-Kronrod copes
  // with the end point left open.
  return boost::math::quadrature::gauss_kronrod<double, 61>::integrate(integrand, 0.0, upper, 8, 1e-14) /
         (2.0 * M_PI);
}

struct CovarianceCase {
  double p;
  double rho;
  double expected;
  double tolerance;
};

TEST(TestBivariateDistributionVariogramTest, IndicatorCovarianceAtKnownPoints) {
  const std::vector<CovarianceCase> cases = {
      {0.25, 1.0, 0.1875, 1e-15},
      {0.25, 0.7, 0.08794, 5e-6},
      {0.25, 0.3, 0.032603, 5e-7},
      {0.25, 0.0, 0.0, 1e-15},
      {0.1, 1.0, 0.09, 1e-15},
      {0.1, 0.7, 0.03678, 5e-6},
      {0.1, 0.3, 0.0116165, 5e-8},
      {0.1, 0.0, 0.0, 1e-15},
      // The upper tail: p (1 - p) at full correlation, where a truncated
      // series in theta is far off.
      {0.001, 1.0, 0.000999, 1e-15},
      {0.999, 1.0, 0.000999, 1e-15},
      // Full negative correlation: the two indicators never hold together.
      {0.25, -1.0, -0.0625, 1e-15},
      {0.001, -1.0, -1e-6, 1e-18},
  };
  for (const CovarianceCase& c : cases) {
    const TestBivariateDistributionVariogram2D test = Built(c.p);
    EXPECT_NEAR(At(test, c.rho), c.expected, c.tolerance) << "p " << c.p << " rho " << c.rho;
  }
}

TEST(TestBivariateDistributionVariogramTest, MedianThresholdIsLinearInTheAngle) {
  const TestBivariateDistributionVariogram2D test = Built(0.5);
  for (double rho : {1.0, 0.8, 0.3, 0.0, -0.4, -0.9, -1.0}) {
    EXPECT_NEAR(At(test, rho), (M_PI / 2.0 - std::acos(rho)) / (2.0 * M_PI), 1e-15) << rho;
  }
  const double lag[2] = {0.0, 0.0};
  EXPECT_NEAR(test.CalcSemiVariogram(0, 0, lag, qe_ns::NuggetOptionMicroScale), 0.25, 1e-15);
}

// Against the integral over the whole range of correlation, deep tails
// included, relative to the size of the value.
TEST(TestBivariateDistributionVariogramTest, MatchesTheIntegralAtEveryCorrelation) {
  for (double p : {0.5, 0.3, 0.1, 0.02, 0.001, 1e-6, 0.9, 0.9999}) {
    const TestBivariateDistributionVariogram2D test = Built(p);
    for (double rho : {0.999, 0.9, 0.7, 0.3, 0.05, -0.05, -0.3, -0.7, -0.9, -0.999}) {
      const double expected = IndicatorCovarianceByIntegral(p, rho);
      const double value = At(test, rho);
      EXPECT_NEAR(value, expected, 1e-10 * std::fabs(expected) + 1e-17) << "p " << p << " rho " << rho;
      // Negative correlation gives a negative indicator covariance.
      if (rho < 0.0) {
        EXPECT_LT(value, 0.0) << "p " << p << " rho " << rho;
      }
    }
  }
}

// The indicator of the complement has the same covariance.
TEST(TestBivariateDistributionVariogramTest, ThresholdAndItsMirrorAgree) {
  for (double p : {0.3, 0.05, 0.002}) {
    const TestBivariateDistributionVariogram2D lower = Built(p);
    const TestBivariateDistributionVariogram2D upper = Built(1.0 - p);
    for (double rho : {0.95, 0.4, -0.2, -0.8}) {
      EXPECT_NEAR(At(lower, rho), At(upper, rho), 1e-12 * p) << "p " << p << " rho " << rho;
    }
  }
}

// Rounding can carry a model's correlation just past +-1: the value is the
// limit, not NaN.
TEST(TestBivariateDistributionVariogramTest, CorrelationsJustPastOneAreClamped) {
  const TestBivariateDistributionVariogram2D test = Built(0.25);
  EXPECT_EQ(At(test, 1.0 + 1e-12), 0.1875);
  EXPECT_EQ(At(test, -1.0 - 1e-12), -0.0625);
  const double lag[2] = {1.0 + 1e-12, 0.0};
  EXPECT_EQ(test.CalcSemiVariogram(0, 0, lag, qe_ns::NuggetOptionMicroScale), 0.0);
}

// The series S(theta) of ascending powers that Build keeps: at the median
// (pi/2 - theta) / (2 pi), elsewhere close to the exact covariance in the
// middle of the range.
TEST(TestBivariateDistributionVariogramTest, BuildKeepsTheSeriesInTheAngle) {
  const auto horner = [](const TestBivariateDistributionVariogram2D& test, double theta) {
    double value = 0.0;
    for (uint32_t k = test.series.count; k-- > 0;) value = value * theta + test.series.coefficients[k];
    return value;
  };
  const TestBivariateDistributionVariogram2D median = Built(0.5);
  ASSERT_EQ(median.series.count, 15u);
  EXPECT_NEAR(median.series.coefficients[0], 0.25, 1e-16);
  EXPECT_NEAR(median.series.coefficients[1], -1.0 / (2.0 * M_PI), 1e-16);
  for (uint32_t k = 2; k < 15; ++k) EXPECT_EQ(median.series.coefficients[k], 0.0) << k;

  const std::vector<CovarianceCase> cases = {
      {0.25, 0.7, 0.08794, 5e-6}, {0.25, 0.3, 0.032603, 5e-7}, {0.25, 1.0, 0.1875, 1e-6},
      {0.1, 0.7, 0.03678, 5e-6},  {0.1, 0.3, 0.011618, 5e-7},  {0.1, 0.0, 0.0, 1e-12},
  };
  for (const CovarianceCase& c : cases) {
    const TestBivariateDistributionVariogram2D test = Built(c.p);
    ASSERT_EQ(test.series.count, 15u);
    EXPECT_NEAR(horner(test, std::acos(c.rho)), c.expected, c.tolerance) << "p " << c.p << " rho " << c.rho;
  }
}

// The correlation is the model's covariance over the full-nugget variances:
// a nugget lowers the correlation between distinct points, and at zero lag
// CalcVariance follows the nugget option.
TEST(TestBivariateDistributionVariogramTest, CorrelationComesFromTheModel) {
  TestBivariateDistributionVariogram2D test;
  test.model = qe_test::UnivariateModel(0.5, 1.5, new LagIsCorrelation());
  ASSERT_TRUE(test.Build(0.25));
  const TestBivariateDistributionVariogram2D plain = Built(0.25);
  EXPECT_NEAR(At(test, 0.6), At(plain, 0.6 * 1.5 / 2.0), 1e-15);
  EXPECT_NEAR(test.CalcVariance(0, 0, qe_ns::NuggetOptionFull), 0.1875, 1e-15);
  EXPECT_NEAR(test.CalcVariance(0, 0, qe_ns::NuggetOptionNone), At(plain, 0.75), 1e-15);

  // Two variables, cross-sill 0.5 between variances 1 and 2.
  TestBivariateDistributionVariogram2D two;
  const double sills[4] = {1.0, 0.5, 0.5, 2.0};
  two.model = qe_test::MultivariateModel(2, nullptr, sills, new LagIsCorrelation());
  ASSERT_TRUE(two.Build(0.25));
  const double lag[2] = {0.8, 0.0};
  EXPECT_NEAR(two.CalcCovariance(0, 1, lag, qe_ns::NuggetOptionMicroScale), At(plain, 0.8 * 0.5 / std::sqrt(2.0)),
              1e-15);
  EXPECT_NEAR(two.CalcVariance(1, 0, qe_ns::NuggetOptionFull), At(plain, 0.5 / std::sqrt(2.0)), 1e-15);
}

TEST(TestBivariateDistributionVariogramTest, GroupsAndIsotropy) {
  TestBivariateDistributionVariogram2D test;
  const double sills[4] = {1.0, 0.5, 0.5, 2.0};
  test.model = qe_test::MultivariateModel(2, nullptr, sills, new qe_test::IsotropicComponent(qe_ns::Spherical, 10.0));
  EXPECT_TRUE(test.IsSameDataSet(0, 0));
  EXPECT_TRUE(test.IsSameDataSet(1, 1));
  EXPECT_FALSE(test.IsSameDataSet(0, 1));
  test.model.groupOfVariable[1] = 0;
  EXPECT_TRUE(test.IsSameDataSet(0, 1));
  EXPECT_TRUE(test.IsIsotropic(0, 1));
  // Indices past the four variables a model can hold are refused, not read.
  EXPECT_FALSE(test.IsSameDataSet(0, 4));
  EXPECT_FALSE(test.IsIsotropic(7, 0));

  TestBivariateDistributionVariogram2D anisotropic;
  anisotropic.model =
      qe_test::UnivariateModel(0.0, 1.0, new qe_test::AnisotropicComponent(qe_ns::Spherical, 10.0, 5.0, 30.0));
  EXPECT_FALSE(anisotropic.IsIsotropic(0, 0));
}

TEST(TestBivariateDistributionVariogramTest, RefusalsAndStatesBeforeBuild) {
  TestBivariateDistributionVariogram2D test;
  test.model = qe_test::UnivariateModel(0.0, 2.0, new LagIsCorrelation());
  const double lag[2] = {0.5, 0.0};
  // Before any Build: covariance 0, semivariogram NaN.
  EXPECT_TRUE(std::isnan(test.probability));
  EXPECT_EQ(test.CalcCovariance(0, 0, lag, qe_ns::NuggetOptionMicroScale), 0.0);
  EXPECT_EQ(test.CalcVariance(0, 0, qe_ns::NuggetOptionFull), 0.0);
  EXPECT_TRUE(std::isnan(test.CalcSemiVariogram(0, 0, lag, qe_ns::NuggetOptionMicroScale)));

  for (double p : {0.0, 1.0, -0.5, 1.5, 1e-21, kNaN}) {
    EXPECT_FALSE(test.Build(p)) << p;
    // The probability is stored even when refused.
    if (!std::isnan(p)) {
      EXPECT_EQ(test.probability, p);
    }
    EXPECT_EQ(test.series.count, 0u);
    EXPECT_EQ(test.CalcCovariance(0, 0, lag, qe_ns::NuggetOptionMicroScale), 0.0);
  }

  // A failed Build after a good one keeps the series but gives no stale
  // value for the new probability.
  ASSERT_TRUE(test.Build(0.25));
  ASSERT_FALSE(test.Build(0.0));
  EXPECT_EQ(test.probability, 0.0);
  EXPECT_EQ(test.series.count, 15u);
  EXPECT_TRUE(std::isnan(test.CalcCovariance(0, 0, lag, qe_ns::NuggetOptionMicroScale)));
  ASSERT_TRUE(test.Build(0.25));
  EXPECT_NEAR(test.CalcCovariance(0, 0, lag, qe_ns::NuggetOptionMicroScale), IndicatorCovarianceByIntegral(0.25, 0.5),
              1e-14);

  // Indices past four variables and a model without variance give NaN.
  EXPECT_TRUE(std::isnan(test.CalcCovariance(4, 0, lag, qe_ns::NuggetOptionMicroScale)));
  EXPECT_TRUE(std::isnan(test.CalcVariance(0, 9, qe_ns::NuggetOptionFull)));
  test.model.Clear();
  EXPECT_TRUE(std::isnan(test.CalcCovariance(0, 0, lag, qe_ns::NuggetOptionMicroScale)));
}

TEST(TestBivariateDistributionVariogramTest, CopiesAreDeep) {
  TestBivariateDistributionVariogram2D original = Built(0.1);
  const TestBivariateDistributionVariogram2D copy(original);
  TestBivariateDistributionVariogram2D assigned;
  assigned = original;
  const double before = At(original, 0.6);
  ASSERT_TRUE(original.Build(0.4));
  original.model.Clear();
  for (const TestBivariateDistributionVariogram2D* t : {&copy, static_cast<const TestBivariateDistributionVariogram2D*>(&assigned)}) {
    EXPECT_EQ(t->probability, 0.1);
    ASSERT_EQ(t->series.count, 15u);
    EXPECT_NE(t->series.coefficients, original.series.coefficients);
    EXPECT_EQ(At(*t, 0.6), before);
  }
  // Assigning an unbuilt object empties the series.
  assigned = TestBivariateDistributionVariogram2D();
  EXPECT_EQ(assigned.series.count, 0u);
  EXPECT_EQ(assigned.series.coefficients, nullptr);
  EXPECT_EQ(At(assigned, 0.6), 0.0);
}

}  // namespace
