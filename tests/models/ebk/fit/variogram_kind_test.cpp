/*
 * Compares variogram kinds, weighted quantiles and interpolating density grids with values worked
 * out here from the formulas. Matern feeds Plain, and Plain and ThinPlate feed Combined, so the
 * expected numbers come from long double arithmetic that shares no kernel code with the templates
 * under test. The grid tests go through one virtual call, FillComponents, which hands out
 * component values and weights; a small counting subclass shows how often the cache calls it. The
 * last two tests call that method directly on the semivariogram and predictive density grids.
 */
#include "models/ebk/fit/variogram_kind.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "models/ebk/fit/density_grid.h"
#include "support/matern_reference.h"

namespace {

using qe_ns::EbkVariogramKind;

// The Matérn correlation from its definition, its scale put where the
// correlation is `level` at x = 1.
long double Matern(long double x, long double nu, long double level) {
  // At zero the formula below would multiply y^nu = 0 by an infinite Bessel value and give NaN;
  // the limit is 1.
  if (x == 0.0L) return 1.0L;
  // The root arrives as a logarithm, so its exponential is the Bessel argument at which the
  // correlation equals `level`.
  const long double y = std::exp(qe_test::MaternLogRoot(nu, level)) * x;
  return std::pow(2.0L, 1.0L - nu) / std::tgamma(nu) * std::pow(y, nu) * std::cyl_bessel_k(nu, y);
}

// Semivariograms of unit sill for kinds 6 to 11, bare powers for 1 and 2. With level 0.05 the
// value at h = a is 0.95, close to the exponential's 1 - exp(-3) = 0.9502; with level 0.5 it is
// one half. Kinds 3 to 5 fall to the default, since Combined builds them from ThinPlate.
long double Plain(int kind, long double h, long double a, long double b) {
  switch (kind) {
    case 1: return h;
    case 2: return std::pow(h, a);
    case 6: return 1.0L - std::exp(-3.0L * h / a);
    case 7: return 1.0L - Matern(h / a, 1.0L, 0.05L);
    case 8: return 1.0L - Matern(h / a, b, 0.05L);
    case 9: return 1.0L - Matern(h / a, 0.5L, 0.5L);
    case 10: return 1.0L - Matern(h / a, 1.0L, 0.5L);
    case 11: return 1.0L - Matern(h / a, b, 0.5L);
    default: return 0.0L;
  }
}

// The test on zero avoids 0 times an infinite logarithm, which is NaN.
long double ThinPlate(long double h) { return h == 0.0L ? 0.0L : -h * h * std::log(h); }

// (4/3) g(h) - (1/3) g(2h) from the plain forms (thin plate as h² ln h).
long double Combined(int kind, long double h, long double a, long double b) {
  auto g = [&](long double x) -> long double {
    switch (kind) {
      case 3: return ThinPlate(x);
      case 4: return (1.0L - b) * ThinPlate(x) + b * x;
      case 5: return (1.0L - b) * ThinPlate(x) + b * std::pow(x, a);
      default: return Plain(kind, x, a, b);
    }
  };
  // The thin-plate term's combination is (4/3) ln 2 h²: -h² ln h of order one.
  long double v = (4.0L / 3.0L) * g(h) - (1.0L / 3.0L) * g(2.0L * h);
  // The h² parts of g(h) and g(2h) cancel, (4/3)h² - (1/3)(4h²) = 0, so at short lags a small
  // difference of near equal terms is left. The floor keeps it from going below zero.
  if (kind >= 7 && v < 0.0L) v = 0.0L;
  return v;
}

struct KindCase {
  int kind;
  double a;
  double b;
  double tolerance;  // the Matérn kinds use float table factors
};

TEST(EbkVariogramKindTest, PlainAndCombinedFormsMatchLongDoubleAtFiftyLags) {
  const KindCase cases[] = {{1, 1.0, 0.0, 1e-12},  {2, 1.4, 0.0, 1e-12},  {3, 0.0, 0.0, 1e-12},
                            {4, 1.0, 0.3, 1e-12},  {5, 1.3, 0.6, 1e-12},  {6, 2.5, 0.0, 1e-12},
                            {7, 2.0, 0.0, 1e-5},   {8, 2.0, 1.7, 1e-5},   {9, 1.5, 0.0, 1e-5},
                            {10, 1.5, 0.0, 1e-5},  {11, 3.0, 2.3, 1e-5}};
  for (const KindCase& c : cases) {
    const EbkVariogramKind<double> k = EbkVariogramKind<double>::Make(c.kind, c.a, c.b);
    for (int i = 0; i < 50; ++i) {
      // Lags run from 0 to 4.9, so the zero branches above are exercised too.
      const double h = 0.1 * i;
      // Kinds 3 to 5 are expected to answer 0 in the plain form, and kinds 1 and 2 to answer 0 in
      // the combined form.
      const long double plain = c.kind >= 3 && c.kind <= 5 ? 0.0L : Plain(c.kind, h, c.a, c.b);
      const long double combined = c.kind <= 2 ? 0.0L : Combined(c.kind, h, c.a, c.b);
      // Makes the tolerance absolute near zero and relative for large values: kind 1 at h = 4.9 is
      // allowed 5.9e-12.
      const double scale = 1.0 + std::fabs(static_cast<double>(combined)) + std::fabs(static_cast<double>(plain));
      EXPECT_NEAR(k.Semivariogram(h), static_cast<double>(plain), c.tolerance * scale) << c.kind << " h=" << h;
      EXPECT_NEAR(k.SemivariogramCombined(h), static_cast<double>(combined), c.tolerance * scale)
          << c.kind << " h=" << h;
    }
  }
}

TEST(EbkVariogramKindTest, ParametersAndEdgeCases) {
  // Kind 6 has no use for the second parameter: the 7 is dropped and shape reads 0.5. The derived
  // value is the exponent's factor, -3 / 3 = -1.
  const auto k6 = EbkVariogramKind<float>::Make(6, 3.0f, 7.0f);
  EXPECT_EQ(k6.scale, 3.0f);
  EXPECT_EQ(k6.shape, 0.5f);
  EXPECT_EQ(k6.derived, -1.0f);
  const auto k5 = EbkVariogramKind<double>::Make(5, 2.0, 0.25);
  // This equals 2^a for a = 2. The power part of the combination is h^a (4 - 2^a) / 3, hence zero
  // here.
  EXPECT_EQ(k5.derived, 4.0);
  // The power term vanishes at a = 2: (1 - shape) c h² alone.
  EXPECT_DOUBLE_EQ(k5.SemivariogramCombined(3.0), 0.75 * qe_ns::kThinPlateCombinedFactor * 9.0);
  const auto nanA = EbkVariogramKind<float>::Make(8, std::numeric_limits<float>::quiet_NaN(), 1.5f);
  EXPECT_TRUE(std::isnan(nanA.scale));
  EXPECT_TRUE(std::isnan(nanA.derived));
  EXPECT_EQ(nanA.shape, 1.5f);
  // Kind 3 gives proper combined values in the test above although its three parameters are NaN,
  // so NaN fields do not by themselves mark a kind as unusable.
  for (int kind : {0, 3, 12}) {
    const auto k = EbkVariogramKind<double>::Make(kind, 1.0, 1.0);
    EXPECT_TRUE(std::isnan(k.scale) && std::isnan(k.shape) && std::isnan(k.derived)) << kind;
  }
  const auto k6d = EbkVariogramKind<double>::Make(6, 1.0, 0.0);
  EXPECT_EQ(k6d.SemivariogramCombined(0.0), 0.0);
  // exp(-3000) underflows to 0, which leaves 4/3 - 1/3 = 1.
  EXPECT_NEAR(k6d.SemivariogramCombined(1e3), 1.0, 1e-12);
  for (int kind = 7; kind <= 11; ++kind) {
    const auto k = EbkVariogramKind<double>::Make(kind, 0.7, 0.6);
    for (int i = 0; i < 200; ++i) EXPECT_GE(k.SemivariogramCombined(0.01 * i), 0.0) << kind;
  }
}

TEST(WeightedQuantilesTest, TargetsOnAndBetweenRunningSums) {
  const double values[] = {1.0, 3.0};
  const double weights[] = {0.5, 0.5};
  const double targets[] = {0.25, 0.5, 0.75, 0.9};
  double out[4];
  // The running sums are 0.5 and 1. Target 0.25 falls inside the first weight and gives 1; 0.5
  // hits a sum exactly and gives the midpoint (1 + 3) / 2 = 2; 0.75 gives 3.
  ASSERT_EQ(qe_ns::WeightedQuantiles(out, targets, 2, values, weights), 0);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 2.0);
  EXPECT_EQ(out[2], 3.0);
  EXPECT_EQ(qe_ns::WeightedQuantiles(out, targets, 0, values, weights), 2);
}

// Two equally weighted values x and x + 2 have the median x + 1, which is linear in x, so blending
// between nodes has an exact expected result.
class CountingGrid final : public qe_ns::DensityGridCache {
 public:
  uint32_t ComponentCount() const override { return 2; }
  int FillComponents(double* values, double* weights, double x) const override {
    ++fills;
    values[0] = x;
    values[1] = x + 2.0;
    weights[0] = weights[1] = 0.5;
    return 0;
  }
  mutable int fills = 0;
};

TEST(DensityGridCacheTest, InterpolatesBetweenNodesAndComputesEachOnce) {
  CountingGrid grid;
  double q[3];
  double q90 = 0.0;
  ASSERT_EQ(grid.Interpolate(q, &q90, 2, 1.0, 2.25), 0);
  // Nodes 2 and 3: medians 3 and 4 (midpoints), blended at 0.25.
  EXPECT_DOUBLE_EQ(q[1], 3.25);
  EXPECT_DOUBLE_EQ(q[0], 2.25);
  EXPECT_EQ(grid.fills, 2);
  ASSERT_EQ(grid.Interpolate(q, &q90, 2, 1.0, 2.75), 0);
  // 2.75 lies between the same nodes 2 and 3, so nothing is filled again.
  EXPECT_EQ(grid.fills, 2);
  ASSERT_EQ(grid.Interpolate(q, &q90, 2, 1.0, 3.0), 0);  // an exact node
  EXPECT_EQ(q[1], 4.0);
  ASSERT_EQ(grid.Interpolate(q, &q90, 2, 0.0, 7.5), 0);  // step 0: the record at x
  EXPECT_EQ(q[1], 8.5);
  ASSERT_EQ(grid.Interpolate(q, &q90, 1, 1.05, 0.0), 0);
  EXPECT_EQ(q[1], 1.0);
  ASSERT_EQ(grid.Interpolate(q, &q90, 1, 1.05, -2.0), 0);  // ln < 0 is NaN: x itself
  EXPECT_EQ(q[1], -1.0);
}

TEST(SemivariogramGridTest, NuggetAloneForKindZeroAndFormsByPlainFlag) {
  qe_ns::SemivariogramGrid grid;
  grid.kind = 6;
  grid.plain = true;
  // With a = 3 and lag 1 the exponent is -3 * 1 / 3 = -1; 0.1 is added as the nugget and 2
  // multiplies the form.
  grid.components.push_back({1.0, 0.1, 2.0, 3.0, 0.0});
  double v = 0.0;
  double w = 0.0;
  grid.FillComponents(&v, &w, 1.0);
  EXPECT_DOUBLE_EQ(v, 0.1 + 2.0 * (1.0 - std::exp(-1.0)));
  grid.plain = false;
  grid.FillComponents(&v, &w, 1.0);
  const double e = std::exp(-1.0);
  // The closed form of the combination: (4/3)(1 - e) - (1/3)(1 - e²) = ((2 - e)² - 1) / 3.
  EXPECT_DOUBLE_EQ(v, 0.1 + 2.0 * (((2.0 - e) * (2.0 - e) - 1.0) / 3.0));
  grid.kind = 0;
  grid.FillComponents(&v, &w, 1.0);
  EXPECT_EQ(v, 0.1);
}

TEST(PredictiveDensityGridTest, LogarithmicDensityIsZeroAtAndBelowZero) {
  qe_ns::PredictiveDensityGrid grid;
  grid.logarithmic = true;
  qe_ns::PredictiveDensityGrid::Component c{};
  c.weight = 1.0;
  const float knots[7] = {0, 1, 2, 3, 4, 5, 6};
  const float slopes[7] = {1, 1, 1, 1, 1, 1, 1};
  c.curve = qe_ns::FilletCurve<double>::FromFloat(qe_ns::FilletCurve<float>::FromKnotSlopes(knots, slopes));
  c.mean = 0.0;
  c.inverseSd = 1.0;
  grid.components.push_back(c);
  // Both outputs start at the opposite of what is expected, so an untouched one fails the checks.
  double v = 1.0;
  double w = 0.0;
  grid.FillComponents(&v, &w, 0.0);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(w, 1.0);
  grid.FillComponents(&v, &w, 2.0);
  double t = 0.0;
  double s = 0.0;
  qe_ns::FilletCurve<double>::Evaluate(c.curve, std::log(2.0), &t, &s);
  // Change of variable: the normal density at t, times the curve's slope s, times 1/x = 1/2 from
  // the derivative of ln x.
  EXPECT_NEAR(v, std::exp(-t * t / 2) * 0.3989422804014327 * s / 2.0, 1e-15);
}

}  // namespace
