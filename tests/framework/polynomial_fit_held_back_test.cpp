#include "framework/polynomial_fit_held_back.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Records as the line fit computes them: the centred, scaled location u and
// the centred value d, each a double.
struct Held {
  std::vector<double> u;
  std::vector<double> d;
};

// The residual of a record under (base, slope) with the fit's operations.
double Residual(double base, double slope, double u, double d) { return (base + slope * (1.0 * u)) - d; }

// The sums of the records at the reference line, in record order.
qe_ns::LineHeldBackSums SumsAt(const Held& h, double base, double slope) {
  qe_ns::LineHeldBackSums sums;
  for (size_t i = 0; i < h.u.size(); ++i) sums.Add(h.u[i], Residual(base, slope, h.u[i], h.d[i]));
  return sums;
}

// The exact sum, as long double with compensation, of the squares the fit
// computes under (base, slope), and the largest of them.
void ComputedSquares(const Held& h, double base, double slope, long double& sum, double& largest) {
  long double s = 0.0L;
  long double c = 0.0L;
  largest = 0.0;
  for (size_t i = 0; i < h.u.size(); ++i) {
    const double e = Residual(base, slope, h.u[i], h.d[i]);
    const double q = e * e;
    largest = q > largest ? q : largest;
    const long double y = static_cast<long double>(q) - c;
    const long double t = s + y;
    c = (t - s) - y;
    s = t;
  }
  sum = s;
}

struct Case {
  const char* what;
  double spread;     // of u
  double offset;     // of the line from zero
  double noise;      // of d about the line
  double base_shift;
  double slope_shift;
  double scale;      // of every value (tiny: subnormal squares)
  bool tight;        // the roundings small against the residuals
};

// The bounds hold the computed sum of squares and the largest square under
// lines moved from the reference by small and large steps, for residuals
// far smaller than the values (cancellation), residuals near zero, and
// squares below the normal range.
TEST(LineHeldBackSums, BoundsHoldTheComputedSquares) {
  const Case cases[] = {
      {"unit", 1.0, 0.0, 1.0, 1e-3, -2e-3, 1.0, true},
      {"values far above the residuals", 1.0, 50.0, 0.3, 1e-6, 1e-7, 1.0, true},
      {"large line steps", 3.0, 10.0, 0.5, 0.7, -0.4, 1.0, true},
      {"no step", 1.0, 5.0, 0.2, 0.0, 0.0, 1.0, true},
      {"residuals near the roundings", 1.0, 2.0, 1e-12, 1e-14, 0.0, 1.0, false},
      {"subnormal squares", 1.0, 1.0, 1.0, 1e-3, 1e-3, 1e-160, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 gen(99);
    std::normal_distribution<double> normal(0.0, 1.0);
    // Values far from zero where the offset is (their residuals not).
    Held h;
    const double slope = 14.0 * c.scale;
    const double reference_base = (0.25 + c.offset) * c.scale;
    for (int i = 0; i < 20000; ++i) {
      const double u = c.spread * normal(gen);
      h.u.push_back(u);
      h.d.push_back(reference_base + slope * u + c.noise * normal(gen) * c.scale);
    }
    const qe_ns::LineHeldBackSums sums = SumsAt(h, reference_base, slope);
    for (const double step : {0.0, 0.5, 1.0, -1.0, 3.0}) {
      const double new_base = reference_base + step * c.base_shift * c.scale;
      const double new_slope = slope + step * c.slope_shift * c.scale;
      double lowest = 0.0;
      double highest = 0.0;
      double largest = 0.0;
      ASSERT_TRUE(qe_ns::BoundHeldBackSquares(sums, static_cast<int64_t>(h.u.size()), reference_base, slope, new_base,
                                              new_slope, lowest, highest, largest));
      long double sum = 0.0L;
      double top = 0.0;
      ComputedSquares(h, new_base, new_slope, sum, top);
      EXPECT_LE(static_cast<long double>(lowest), sum) << step;
      EXPECT_GE(static_cast<long double>(highest), sum) << step;
      EXPECT_GE(largest, top) << step;
      // Tight enough to decide: within a millionth of the sum.
      if (c.tight) {
        EXPECT_LT(highest - lowest, 1e-6 * static_cast<double>(sum) + 1e-280);
      }
    }
  }
}

TEST(LineHeldBackSums, NoRecordsAndNonFiniteSums) {
  double lowest = 1.0;
  double highest = 1.0;
  double largest = 1.0;
  EXPECT_TRUE(qe_ns::BoundHeldBackSquares(qe_ns::LineHeldBackSums(), 10, 0.0, 1.0, 0.5, 2.0, lowest, highest, largest));
  EXPECT_EQ(lowest, 0.0);
  EXPECT_EQ(highest, 0.0);
  EXPECT_EQ(largest, 0.0);
  qe_ns::LineHeldBackSums sums;
  sums.Add(1.0, 2.0);
  sums.Add(std::numeric_limits<double>::infinity(), 1.0);
  EXPECT_FALSE(qe_ns::BoundHeldBackSquares(sums, 2, 0.0, 1.0, 0.0, 1.0, lowest, highest, largest));
  qe_ns::LineHeldBackSums huge;
  huge.Add(1e200, 1e200);
  EXPECT_FALSE(qe_ns::BoundHeldBackSquares(huge, 1, 0.0, 1.0, 0.0, 2.0, lowest, highest, largest));
}

}  // namespace
