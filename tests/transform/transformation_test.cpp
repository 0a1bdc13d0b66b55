#include "qeengine/transformation.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/normal_distribution.h"
#include "support/transformation_tables.h"

namespace {

using qe_test::HandTable;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLargestFloat = 3.4028234663852886e38;

// z = 0, 1, 4 against y = -1, 0, 2: lines z -> y of slopes 1 and 2/3.
HandTable ThreePointTable(bool extrapolate) {
  HandTable t(extrapolate);
  EXPECT_EQ(t.Fill({0.0, 1.0, 4.0}, {-1.0f, 0.0f, 2.0f}), 0);
  return t;
}

TEST(Transformation, EmptyTableGivesNaNOutOfRange) {
  Transformation t(false);
  for (double x : {0.0, 1.0, -1e300}) {
    bool out = false;
    EXPECT_TRUE(std::isnan(t.Normalize(x, &out)));
    EXPECT_TRUE(out);
    out = false;
    EXPECT_TRUE(std::isnan(t.Normalize_1(x, &out)));
    EXPECT_TRUE(out);
  }
  EXPECT_TRUE(std::isnan(t.getDf(1.0)));
  EXPECT_TRUE(std::isnan(t.GetDf_1(0.5)));
  EXPECT_EQ(t.GetMassiveY(), nullptr);
  EXPECT_EQ(t.GetCoefYtoZ(), nullptr);
  EXPECT_EQ(t.GetCountOfIntervalYtoZ(), 0u);
  // Building lookups over nothing is fine and still reads no breakpoint.
  EXPECT_EQ(t.FillClassifies(), 0);
  EXPECT_TRUE(std::isnan(t.Normalize(0.0, nullptr)));
  EXPECT_TRUE(std::isnan(t.Normalize_1(0.0, nullptr)));
}

TEST(Transformation, KindAndCapabilities) {
  Transformation t(true);
  EXPECT_EQ(t.GetNormalizerType(), QENormalizerTypeNone);
  EXPECT_FALSE(t.getCpb(1));
  EXPECT_TRUE(t.getCpb(2));
  EXPECT_FALSE(t.getCpb(0));
  EXPECT_EQ(t.GetGaussianKernelsParams(), nullptr);
  EXPECT_EQ(t.GetMultiSkewParams(), nullptr);
  EXPECT_EQ(t.ReservedOperation(), nullptr);
  EXPECT_EQ(t.getPd(1.0), 0.0f);
  EXPECT_EQ(t.Derivative1(1.0), 0.0);
  EXPECT_EQ(t.Derivative2(1.0), 0.0);
}

// Lookup in both directions, clamped and extrapolated, with the interior
// breakpoint belonging to the interval that begins there.
TEST(Transformation, LookupClampsOrExtrapolates) {
  const HandTable clamp = ThreePointTable(false);
  const HandTable extend = ThreePointTable(true);
  const struct {
    double x;
    double clamped;
    bool out;
    double extended;
  } forward[] = {
      {-2.0, -1.0, true, -3.0},             // below: interval 0's line at the first breakpoint
      {0.0, -1.0, false, -1.0},             // the first breakpoint
      {0.5, -0.5, false, -0.5},             // interval 0
      {1.0, 0.0, false, 0.0},               // interior breakpoint: interval 1 (2/3 * 1 - 2/3)
      {2.5, 1.0, false, 1.0},               // interval 1
      {4.0, 2.0, false, 2.0},               // the last breakpoint
      {7.0, 2.0, true, 2.0 / 3 * 7 - 2.0 / 3},  // above
  };
  for (const auto& c : forward) {
    bool out = !c.out;
    EXPECT_DOUBLE_EQ(clamp.Normalize(c.x, &out), c.clamped) << "x = " << c.x;
    EXPECT_EQ(out, c.out) << "x = " << c.x;
    out = true;
    EXPECT_DOUBLE_EQ(extend.Normalize(c.x, &out), c.extended) << "x = " << c.x;
    EXPECT_FALSE(out);
  }
  const struct {
    double y;
    double clamped;
    bool out;
    double extended;
  } backward[] = {
      {-3.0, 0.0, true, -2.0}, {-1.0, 0.0, false, 0.0}, {-0.5, 0.5, false, 0.5},
      {0.0, 1.0, false, 1.0},  {1.0, 2.5, false, 2.5},  {3.0, 4.0, true, 5.5},
  };
  for (const auto& c : backward) {
    bool out = !c.out;
    EXPECT_DOUBLE_EQ(clamp.Normalize_1(c.y, &out), c.clamped) << "y = " << c.y;
    EXPECT_EQ(out, c.out) << "y = " << c.y;
    EXPECT_DOUBLE_EQ(extend.Normalize_1(c.y, nullptr), c.extended) << "y = " << c.y;
  }
  for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
    bool out = false;
    EXPECT_TRUE(std::isnan(clamp.Normalize(bad, &out)));
    EXPECT_TRUE(out);
    out = false;
    EXPECT_TRUE(std::isnan(extend.Normalize_1(bad, &out)));
    EXPECT_TRUE(out);
  }
}

// The score lookup rounds y to float but evaluates the line with y itself:
// a y just below a float breakpoint rounds onto it and takes the interval
// that begins there.
TEST(Transformation, ScoreLookupRoundsOnlyTheKey) {
  HandTable t(false);
  ASSERT_EQ(t.Fill({0.0, 1.0, 4.0}, {-1.0f, 1.0f, 2.0f}), 0);
  const double y = 1.0 - 1e-10;  // rounds to the float 1
  EXPECT_EQ(t.Normalize_1(y, nullptr), 3 * y - 2);
  EXPECT_NE(t.Normalize_1(y, nullptr), 0.5 * y + 0.5) << "interval 0's line";
  const double inside = 1.5 + 1e-12;  // not a float
  EXPECT_EQ(t.Normalize_1(inside, nullptr), 3 * inside - 2);
}

TEST(Transformation, TwoBreakpointTableHasOneInterval) {
  HandTable t(true);
  ASSERT_EQ(t.Fill({10.0, 20.0}, {-1.0f, 1.0f}), 0);
  ASSERT_EQ(t.coefZtoY.size(), 1u);
  for (double x : {-1e300, 0.0, 10.0, 15.0, 20.0, 1e300}) {
    bool out = true;
    EXPECT_DOUBLE_EQ(t.Normalize(x, &out), 0.2 * x - 3.0) << x;
    EXPECT_FALSE(out);
  }
  EXPECT_DOUBLE_EQ(t.Normalize_1(0.5, nullptr), 17.5);
}

// Repeated breakpoints on both axes keep one line per interval; the zero
// width intervals get the flat midpoint line instead of 0 / 0.
TEST(Transformation, TiedBreakpointsStayAligned) {
  HandTable t(false);
  ASSERT_EQ(t.Fill({0.0, 1.0, 1.0, 1.0, 3.0}, {0.0f, 1.0f, 1.0f, 1.0f, 2.0f}), 0);
  ASSERT_EQ(t.coefZtoY.size(), 4u);
  for (const NormalizerGaussian_AB& line : t.coefZtoY) {
    EXPECT_TRUE(std::isfinite(line.a) && std::isfinite(line.b));
  }
  EXPECT_DOUBLE_EQ(t.Normalize(0.5, nullptr), 0.5);
  EXPECT_DOUBLE_EQ(t.Normalize(1.0, nullptr), 1.0);  // interval 3, from the last of the ties
  EXPECT_DOUBLE_EQ(t.Normalize(2.0, nullptr), 1.5);
  EXPECT_DOUBLE_EQ(t.Normalize_1(1.5, nullptr), 2.0);
  EXPECT_DOUBLE_EQ(t.Normalize_1(1.0, nullptr), 1.0);
}

// The interval coefficient rule: the overflow and small-step guards.
TEST(Transformation, IntervalCoefficientGuards) {
  HandTable t(false);
  // Interval 0: a score step of 1 over a data step of 1e-300 would overflow;
  // interval 1: a score step below 1e-5 maps to the data midpoint.
  ASSERT_EQ(t.Fill({0.0, 1e-300, 2.0}, {0.0f, 1.0f, 1.000001f}), 0);
  EXPECT_EQ(t.coefZtoY[0].a, 0.0);
  EXPECT_DOUBLE_EQ(t.coefZtoY[0].b, 0.5);
  EXPECT_EQ(t.coefYtoZ[1].a, 0.0);
  EXPECT_DOUBLE_EQ(t.coefYtoZ[1].b, (2.0 + 1e-300) * 0.5);
  EXPECT_GT(t.coefZtoY[1].a, 0.0);
  EXPECT_DOUBLE_EQ(t.coefYtoZ[0].a, 1e-300);
}

// Tables a caller fills by hand are checked before any key reaches the
// ordered lookup: NaN or descending breakpoints and mismatched line counts
// are refused, leaving no lookups.
TEST(Transformation, FillClassifiesRefusesInvalidTables) {
  const struct {
    const char* name;
    std::vector<double> z;
    std::vector<float> y;
    size_t zLines;
    size_t yLines;
  } cases[] = {
      {"NaN data breakpoint", {0, kNaN, 2}, {0, 1, 2}, 2, 2},
      {"infinite score breakpoint", {0, 1, 2}, {0, std::numeric_limits<float>::infinity(), 2}, 2, 2},
      {"descending data", {0, 2, 1}, {0, 1, 2}, 2, 2},
      {"descending scores", {0, 1, 2}, {0, 2, 1}, 2, 2},
      {"too few data lines", {0, 1, 2}, {0, 1, 2}, 1, 2},
      {"too many score lines", {0, 1, 2}, {0, 1, 2}, 2, 3},
      {"lines without breakpoints", {}, {0, 1, 2}, 1, 2},
  };
  for (const auto& c : cases) {
    HandTable t(false);
    ASSERT_EQ(t.Fill({0, 1, 2}, {0, 1, 2}), 0);
    t.massiveZ = c.z;
    t.massiveY = c.y;
    t.coefZtoY.assign(c.zLines, {1, 0});
    t.coefYtoZ.assign(c.yLines, {1, 0});
    EXPECT_EQ(t.FillClassifies(), 3) << c.name;
    EXPECT_FALSE(t.classifyZ.IsBuilt()) << c.name;
    EXPECT_FALSE(t.classifyY.IsBuilt()) << c.name;
    EXPECT_TRUE(std::isnan(t.Normalize(0.5, nullptr))) << c.name;
    EXPECT_TRUE(std::isnan(t.Normalize_1(0.5, nullptr))) << c.name;
  }
}

TEST(Transformation, GetDfIsExactAtTheEnds) {
  const HandTable t = ThreePointTable(false);
  EXPECT_EQ(t.getDf(-5.0), 0.0f);
  EXPECT_EQ(t.getDf(5.0), 1.0f);
  EXPECT_EQ(t.getDf(-std::numeric_limits<double>::infinity()), 0.0f);
  EXPECT_EQ(t.getDf(std::numeric_limits<double>::infinity()), 1.0f);
  EXPECT_TRUE(std::isnan(t.getDf(kNaN)));
  EXPECT_EQ(t.getDf(1.0), static_cast<float>(Laplace(0.0)));
  EXPECT_EQ(t.getDf(0.5), static_cast<float>(Laplace(-0.5)));
  // Extrapolated, nothing is out of range: the normal probability of the
  // extended line.
  const HandTable e = ThreePointTable(true);
  EXPECT_EQ(e.getDf(-5.0), static_cast<float>(Laplace(-6.0)));
}

// GetDf_1 at 0 and 1 looks up minus and plus the largest float: extended
// identity lines return them, a clamping table its ends.
TEST(Transformation, GetDf1AtZeroAndOneUsesTheLargestFloat) {
  HandTable identity(true);
  ASSERT_EQ(identity.Fill({-1.0, 0.0, 1.0}, {-1.0f, 0.0f, 1.0f}), 0);
  EXPECT_EQ(identity.GetDf_1(0.0), -kLargestFloat);
  EXPECT_EQ(identity.GetDf_1(1.0), kLargestFloat);
  EXPECT_EQ(identity.GetDf_1(-0.5), -kLargestFloat);
  EXPECT_EQ(identity.GetDf_1(2.0), kLargestFloat);
  EXPECT_DOUBLE_EQ(identity.GetDf_1(0.975), Laplace_1(0.975));
  EXPECT_EQ(identity.GetDf_1(0.5), 0.0);
  const HandTable clamp = ThreePointTable(false);
  EXPECT_EQ(clamp.GetDf_1(0.0), 0.0);
  EXPECT_EQ(clamp.GetDf_1(1.0), 4.0);
}

TEST(Transformation, CopiesAreDeep) {
  HandTable original = ThreePointTable(false);
  original.positiveData = true;
  Transformation copy(original);
  Transformation assigned(true);
  assigned = original;
  original.TransformationClean();
  EXPECT_TRUE(std::isnan(original.Normalize(0.5, nullptr)));
  EXPECT_TRUE(original.positiveData) << "cleaning keeps the flags";
  for (const Transformation* t : {&copy, &assigned}) {
    EXPECT_FALSE(t->extrapolate);
    EXPECT_TRUE(t->positiveData);
    EXPECT_DOUBLE_EQ(t->Normalize(0.5, nullptr), -0.5);
    EXPECT_DOUBLE_EQ(t->Normalize_1(1.0, nullptr), 2.5);
  }
  const Transformation& alias = assigned;
  assigned = alias;
  EXPECT_DOUBLE_EQ(assigned.Normalize(0.5, nullptr), -0.5);
}

// Differential: random tables with ties against a linear scan for the
// interval, and the line of that interval.
TEST(Transformation, LookupAgreesWithLinearScan) {
  std::mt19937_64 random(77);
  for (int round = 0; round < 30; ++round) {
    const size_t n = 2 + random() % 30;
    std::vector<double> z(n);
    std::vector<float> y(n);
    double zv = -5;
    float yv = -3;
    for (size_t i = 0; i < n; ++i) {
      zv += static_cast<double>(random() % 3);  // steps of 0, 1 or 2: ties
      yv += static_cast<float>(random() % 3) * 0.5f;
      z[i] = zv;
      y[i] = yv;
    }
    HandTable t(true);
    ASSERT_EQ(t.Fill(z, y), 0);
    for (int probe = 0; probe < 40; ++probe) {
      const double x = -8 + static_cast<double>(random() % 1000) * 0.07;
      size_t interval = 0;
      for (size_t i = 1; i + 1 < n; ++i) {
        if (z[i] <= x) interval = i;
      }
      const NormalizerGaussian_AB& line = t.coefZtoY[interval];
      ASSERT_EQ(t.Normalize(x, nullptr), line.a * x + line.b) << "x = " << x;
    }
  }
}

}  // namespace
