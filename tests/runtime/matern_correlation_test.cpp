#include "runtime/matern_correlation.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/matern_tables.h"
#include "support/matern_reference.h"

namespace {

using qe_ns::MaternRangeCorrelation;
using qe_ns::MaternScaleCorrelation;

TEST(MaternCorrelation, ValuesAtTheScaledDistances) {
  for (double nu : {0.05, 0.5, 1.0, 1.5, 2.5, 7.0, 40.0}) {
    EXPECT_EQ(MaternRangeCorrelation(0.0, nu), 1.0);
    EXPECT_EQ(MaternScaleCorrelation(0.0, nu), 1.0);
    EXPECT_NEAR(MaternRangeCorrelation(1.0, nu), 0.05, 5e-6) << nu;
    EXPECT_NEAR(MaternScaleCorrelation(1.0, nu), 0.5, 5e-6) << nu;
    const float f = static_cast<float>(nu);
    EXPECT_EQ(MaternRangeCorrelation(0.0f, f), 1.0f);
    EXPECT_NEAR(MaternRangeCorrelation(1.0f, f), 0.05f, 1e-5f) << nu;
    EXPECT_NEAR(MaternScaleCorrelation(1.0f, f), 0.5f, 1e-5f) << nu;
  }
}

TEST(MaternCorrelation, HalfSmoothnessIsTheExponentialModel) {
  const double s = qe_ns::MaternScaleFactor(qe_ns::MaternPracticalRangeLog, 0.5f);
  for (double x : {0.01, 0.3, 1.0, 2.0, 5.0}) {
    EXPECT_NEAR(MaternRangeCorrelation(x, 0.5), std::exp(-s * x), 1e-13 * std::exp(-s * x)) << x;
  }
}

// Against the definition evaluated in long double at the same scaled
// distance, over a range of smoothness values and distances.
TEST(MaternCorrelation, FollowsTheDefinition) {
  for (double nu : {0.02, 0.3, 1.0, 3.7, 25.0}) {
    const double s = std::exp(static_cast<double>(qe_test::MaternLogRoot(nu, 0.5L)));
    for (double x : {0.001, 0.2, 0.9, 1.7, 4.0}) {
      const long double reference =
          std::exp(qe_test::MaternLogCorrelation(nu, std::log(static_cast<long double>(s * x))));
      const double got = MaternScaleCorrelation(x, nu);
      // The factor comes from the float tables: about 1e-7 relative in y.
      EXPECT_NEAR(got, static_cast<double>(reference), 1e-6) << nu << " " << x;
      // The float twin, where K_nu stays within the float range.
      if (nu < 10.0 && x > 0.1) {
        EXPECT_NEAR(MaternScaleCorrelation(static_cast<float>(x), static_cast<float>(nu)), got,
                    2e-6)
            << nu << " " << x;
      }
    }
  }
}

TEST(MaternCorrelation, FarDistancesGiveZero) {
  EXPECT_EQ(MaternRangeCorrelation(1e4, 1.0), 0.0);
  EXPECT_EQ(MaternRangeCorrelation(1e4f, 1.0f), 0.0f);
}

TEST(MaternCorrelation, UnusableArgumentsGiveNaN) {
  const double nan = std::nan("");
  EXPECT_TRUE(std::isnan(MaternRangeCorrelation(nan, 1.0)));
  EXPECT_TRUE(std::isnan(MaternRangeCorrelation(1.0, nan)));
  EXPECT_TRUE(std::isnan(MaternScaleCorrelation(1.0, 0.0)));
  EXPECT_TRUE(std::isnan(MaternScaleCorrelation(1.0f, -2.0f)));
  EXPECT_TRUE(std::isnan(MaternScaleCorrelation(std::nanf(""), 1.0f)));
}

void ExpectNumericOverflow(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no overflow raised";
  } catch (const std::overflow_error& error) {
    EXPECT_NE(std::string(error.what()).find("numeric overflow"), std::string::npos)
        << error.what();
  }
}

TEST(MaternCorrelation, BesselOverflowIsRaised) {
  // K_nu of a tiny positive distance exceeds the type's range.
  ExpectNumericOverflow([] { (void)MaternScaleCorrelation(1e-300, 100.0); });
  ExpectNumericOverflow([] { (void)MaternRangeCorrelation(1e-300, 100.0); });
  // In the float twin the limit is the float range, though K fits a double.
  ExpectNumericOverflow([] { (void)MaternScaleCorrelation(1e-30f, 2.0f); });
}

}  // namespace
