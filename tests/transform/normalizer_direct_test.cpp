// The direct normal-score table built from (value, weight) pairs.
#include "qeengine/normalizer_direct.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <boost/math/distributions/normal.hpp>
#include <gtest/gtest.h>

#include "qeengine/normal_distribution.h"
#include "support/transformation_tables.h"

namespace {

using qe_test::SavedState;

constexpr double kLargestFloat = 3.4028234663852886e38;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Qnorm(double p) { return boost::math::quantile(boost::math::normal(), p); }

int Build(NormalizerDirectLine& table, const std::vector<NormalizerDirect_ZP>& pairs, int32_t cancel = 0) {
  const volatile int32_t flag = cancel;
  return table.NormalizerDirectLineInit(static_cast<unsigned>(pairs.size()), pairs.data(), flag);
}

TEST(NormalizerDirect, KindsAndCapabilities) {
  NormalizerDirectBasic basic;
  NormalizerDirect direct;
  NormalizerDirectLine line;
  EXPECT_EQ(basic.GetNormalizerType(), QENormalizerTypeNone);
  EXPECT_EQ(direct.GetNormalizerType(), QENormalizerTypeDirect);
  EXPECT_EQ(line.GetNormalizerType(), QENormalizerTypeDirectLine);
  EXPECT_TRUE(line.getCpb(2));
  for (int c = 0; c < 4; ++c) EXPECT_FALSE(direct.getCpb(c));
  EXPECT_FALSE(line.extrapolate);
}

// Two equally weighted values: mid-probabilities 0.25 and 0.75.
TEST(NormalizerDirect, TwoValuesWithEqualWeights) {
  NormalizerDirectLine t;
  ASSERT_EQ(Build(t, {{20, 1}, {10, 1}}), 0);
  bool out = true;
  // The middle of the probability step from 0 to 0.25 at the lowest value.
  EXPECT_NEAR(t.Normalize(10, &out), Laplace_1(0.125), 1e-6);
  EXPECT_NEAR(t.Normalize(10, &out), -1.150, 5e-4);
  EXPECT_FALSE(out);
  EXPECT_NEAR(t.Normalize(20, &out), 1.150, 5e-4);
  EXPECT_FALSE(out);
  EXPECT_NEAR(t.Normalize(15, &out), 0.0, 2e-4);
  EXPECT_FALSE(out);
  // Between the values the probability is linear in the value, the normal
  // curve followed within 5e-5 by the subdivided lines.
  for (int i = 1; i < 200; ++i) {
    const double x = 10 + i * 0.05;
    const double p = 0.25 + (x - 10) / 10 * 0.5;
    ASSERT_NEAR(Laplace(t.Normalize(x, nullptr)), p, 6e-5) << x;
  }
  // Beyond the data: clamped, the last (first) breakpoint's score.
  EXPECT_EQ(t.Normalize(25, &out), t.scoreAtBreakpoint.back());
  EXPECT_TRUE(out);
  EXPECT_EQ(t.Normalize(5, &out), t.scoreAtBreakpoint.front());
  EXPECT_TRUE(out);
  // The score axis runs between minus and plus the largest float.
  EXPECT_EQ(t.massiveY.front(), -kLargestFloat);
  EXPECT_EQ(t.massiveY.back(), kLargestFloat);
  EXPECT_EQ(t.scoreAtBreakpoint.size(), t.massiveZ.size());
  // Quantiles: the ends of the data at 0 and 1, the middle at 0.5.
  EXPECT_DOUBLE_EQ(t.GetDf_1(0.0), 10.0);
  EXPECT_DOUBLE_EQ(t.GetDf_1(1.0), 20.0);
  EXPECT_NEAR(t.GetDf_1(0.5), 15.0, 1e-3);
  EXPECT_NEAR(t.Normalize_1(0.0, nullptr), 15.0, 1e-3);
  EXPECT_NEAR(t.getDf(15), 0.5, 6e-5);
}

// With equal weights the score at the k-th of n distinct values is the
// standard normal quantile of (k - 0.5) / n.
TEST(NormalizerDirect, EqualWeightScoresAreNormalQuantiles) {
  std::mt19937_64 random(4242);
  for (size_t n : {7u, 50u, 333u, 2000u}) {
    std::vector<double> values;
    std::uniform_real_distribution<double> uniform(-50, 150);
    while (values.size() < n) values.push_back(std::exp(uniform(random) / 30));  // skewed
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    ASSERT_EQ(values.size(), n);
    std::vector<NormalizerDirect_ZP> pairs;
    for (double v : values) pairs.push_back({v, 1.0 / n});
    std::shuffle(pairs.begin(), pairs.end(), random);
    NormalizerDirectLine t;
    ASSERT_EQ(Build(t, pairs), 0);
    for (size_t k = 2; k < n; ++k) {  // interior values, rank k of n
      const double expected = Qnorm((static_cast<double>(k) - 0.5) / static_cast<double>(n));
      ASSERT_NEAR(t.Normalize(values[k - 1], nullptr), expected, 2e-6) << "n = " << n << ", rank " << k;
    }
  }
}

TEST(NormalizerDirect, WeightsShiftTheProbabilities) {
  NormalizerDirectLine t;
  ASSERT_EQ(Build(t, {{1, 1}, {2, 2}, {3, 1}}), 0);
  EXPECT_NEAR(t.Normalize(2, nullptr), 0.0, 1e-6);  // (0.25 + 0.75) / 2
  // Tied values: one step at the value, the middle of the step there.
  NormalizerDirectLine tied;
  ASSERT_EQ(Build(tied, {{1, 1}, {2, 1}, {2, 1}, {3, 1}}), 0);
  EXPECT_NEAR(tied.Normalize(2, nullptr), 0.0, 1e-6);
  EXPECT_NEAR(tied.Normalize(1, nullptr), Laplace_1(0.125 / 2), 1e-5);
}

TEST(NormalizerDirect, ResultCodes) {
  NormalizerDirectLine t;
  const volatile int32_t down = 0;
  EXPECT_EQ(t.NormalizerDirectLineInit(1, std::vector<NormalizerDirect_ZP>{{1, 1}}.data(), down), 1);
  EXPECT_EQ(t.NormalizerDirectLineInit(3, nullptr, down), 1);
  const struct {
    const char* name;
    std::vector<NormalizerDirect_ZP> pairs;
    int32_t cancel;
    int code;
  } cases[] = {
      {"all values equal", {{5, 1}, {5, 2}, {5, 1}}, 0, 45},
      {"negative weight", {{1, 1}, {2, -1}, {3, 1}}, 0, 42},
      {"negative weight, cancelled before it", {{1, 1}, {2, -1}, {3, 1}}, 1, 25},
      {"negative first weight, cancelled", {{1, -1}, {2, 1}}, 1, 25},
      {"cancelled", {{1, 1}, {2, 1}}, 1, 25},
      {"NaN weight", {{1, 1}, {2, kNaN}}, 0, 42},
      {"all weights zero", {{1, 0}, {2, 0}, {3, 0}}, 0, 42},
      {"infinite weight", {{1, 1}, {2, std::numeric_limits<double>::infinity()}}, 0, 42},
      {"weights overflowing", {{1, 1e308}, {2, 1e308}}, 0, 42},
      {"NaN value", {{1, 1}, {kNaN, 1}, {3, 1}}, 0, 1},
      {"infinite value", {{1, 1}, {-std::numeric_limits<double>::infinity(), 1}}, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Build(t, c.pairs, c.cancel), c.code) << c.name;
    EXPECT_TRUE(std::isnan(t.Normalize(2, nullptr)) || c.code == 0) << c.name;
  }
}

// A zero total weight used to give a table of +-FLT_MAX from NaN
// probabilities; a failed build now leaves no usable table at all.
TEST(NormalizerDirect, FailedBuildLeavesNoLookups) {
  NormalizerDirectLine t;
  ASSERT_EQ(Build(t, {{1, 1}, {2, 1}, {3, 1}}), 0);
  ASSERT_FALSE(std::isnan(t.Normalize(2, nullptr)));
  ASSERT_EQ(Build(t, {{4, 1}, {4, 1}}), 45);
  bool out = false;
  EXPECT_TRUE(std::isnan(t.Normalize(4, &out)));
  EXPECT_TRUE(out);
  EXPECT_TRUE(std::isnan(t.Normalize_1(0, nullptr)));
}

// Inner records whose neighbours span at most 5e-5 in probability add
// nothing and are dropped, except next to the ends of the score axis.
TEST(NormalizerDirect, DenseRecordsAreThinned) {
  const size_t n = 60000;  // neighbours 2 / n = 3.3e-5 apart in probability
  std::vector<NormalizerDirect_ZP> pairs(n);
  for (size_t i = 0; i < n; ++i) pairs[i] = {static_cast<double>(i), 1.0};
  NormalizerDirectLine t;
  ASSERT_EQ(Build(t, pairs), 0);
  EXPECT_LT(t.massiveZ.size(), n / 2);
  EXPECT_EQ(t.massiveZ.front(), 0.0);
  EXPECT_EQ(t.massiveZ.back(), static_cast<double>(n - 1));
  // The first record is kept next to the -FLT_MAX end; the following ones
  // are thinned.
  EXPECT_EQ(t.massiveY[1], static_cast<float>(Laplace_1(0.5 / n)));
  EXPECT_GT(t.massiveZ[1], 1.0);
  // Still the normal quantiles of the mid-probabilities, within the chord
  // tolerance.
  for (size_t k : {100u, 7000u, 30000u, 52345u}) {
    const double p = (static_cast<double>(k) + 0.5) / n;
    EXPECT_NEAR(Laplace(t.Normalize(static_cast<double>(k), nullptr)), p, 6e-5) << k;
  }
}

TEST(NormalizerDirect, RebuildingReplacesTheTable) {
  const std::vector<NormalizerDirect_ZP> first = {{1, 1}, {7, 3}, {2, 1}, {9, 0.5}};
  const std::vector<NormalizerDirect_ZP> second = {{-3, 2}, {4, 1}, {0, 1}, {8, 1}, {8, 2}};
  NormalizerDirectLine twice;
  ASSERT_EQ(Build(twice, first), 0);
  ASSERT_EQ(Build(twice, second), 0);
  NormalizerDirectLine once;
  ASSERT_EQ(Build(once, second), 0);
  EXPECT_EQ(SavedState(twice), SavedState(once));
}

TEST(NormalizerDirect, CopiesAreDeep) {
  NormalizerDirectLine original;
  ASSERT_EQ(Build(original, {{1, 1}, {2, 1}, {3, 1}}), 0);
  NormalizerDirectLine copy(original);
  NormalizerDirectLine assigned;
  assigned = original;
  const double score = original.Normalize(2.5, nullptr);
  ASSERT_EQ(Build(original, {{10, 1}, {20, 1}}), 0);
  EXPECT_EQ(copy.Normalize(2.5, nullptr), score);
  EXPECT_EQ(assigned.Normalize(2.5, nullptr), score);
  EXPECT_EQ(copy.scoreAtBreakpoint, assigned.scoreAtBreakpoint);
  EXPECT_EQ(copy.Normalize(3, nullptr), copy.scoreAtBreakpoint.back());
}

// Back-transformation of a predicted score distribution through the table
// (the kriging predictor's use): its mean lies inside the data range.
TEST(NormalizerDirect, BackTransformsThroughTheTable) {
  NormalizerDirectLine t;
  ASSERT_EQ(Build(t, {{1, 1}, {2, 1}, {4, 1}, {8, 1}}), 0);
  double mean = 0, sd = 0;
  t.CalculateMeanOrVariation(&mean, &sd, 0.0, 1.0);
  EXPECT_GT(mean, 1.0);
  EXPECT_LT(mean, 8.0);
  EXPECT_GT(sd, 0.0);
  t.CalculateMeanOrVariation(&mean, &sd, 0.0, 0.0);
  EXPECT_NEAR(mean, t.Normalize_1(0.0, nullptr), 1e-12);
  EXPECT_EQ(sd, 0.0);
}

}  // namespace
