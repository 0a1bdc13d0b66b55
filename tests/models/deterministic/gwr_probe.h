// The geographically weighted regression with its local fit and settings in
// reach of the tests, and the comparison helpers they share.
#pragma once

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qeengine/gwr.h"

namespace qe_test {

class GwrProbe : public qe_ns::GWR<qe_ns::DataStorage2D, 1, 3, 2, qe_ns::FeatureStorage2D> {
 public:
  using Base = qe_ns::GWR<qe_ns::DataStorage2D, 1, 3, 2, qe_ns::FeatureStorage2D>;
  using Base::EigenRatioTolerance;
  using Base::InPointFuncInternal;
  using Base::ReportRegressionColumns;
  using Base::WeightedMean;
};

// |actual - expected| <= tolerance x scale, scale = max(|expected|, floor).
inline void ExpectRelative(double actual, long double expected, double tolerance, long double floor,
                           const char* what) {
  const long double scale = std::fmax(std::fabs(expected), floor);
  EXPECT_LE(std::fabs(static_cast<long double>(actual) - expected), tolerance * scale)
      << what << ": " << actual << " vs " << static_cast<double>(expected);
}

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr int32_t kNoCancel = 0;

}  // namespace qe_test
