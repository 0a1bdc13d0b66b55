// Output kinds of the kriging types: result positions, normal probabilities,
// indicator limits and the weight distribution with its quantiles.
#include "models/kriging/kriging_outputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qeengine/normal_distribution.h"

namespace {

using qe_ns::WeightDistributionOutputs;

// Every slot starts at -99.0, a value none of the calls below would produce, so a slot that was
// left alone can be told from one that was written.
std::vector<double> Results() { return std::vector<double>(qe_ns::kResultSlots, -99.0); }

TEST(KrigingOutputsTest, ResultPositions) {
  // Each output flag maps to its bit number. With several flags set the lowest wins (16 | 512
  // gives 4), and no flag gives -1.
  const std::pair<uint32_t, int> cases[] = {{16, 4}, {32, 5}, {64, 6}, {128, 7}, {256, 8},
                                            {512, 9}, {1024, 10}, {0, -1}, {16 | 512, 4}};
  for (const auto& c : cases) EXPECT_EQ(qe_ns::ResultPosition(c.first), c.second) << c.first;
}

TEST(KrigingOutputsTest, NormalProbabilities) {
  auto r = Results();
  // The argument is (2.0 - 1.0) / 0.5 = 2. Slot 7 takes the probability of lying above the
  // threshold, slot 8 that of lying below it.
  qe_ns::NormalProbabilities(2.0, 1.0, 0.5, r.data());
  EXPECT_EQ(r[7], Laplace(2.0));
  EXPECT_EQ(r[8], Laplace(-2.0));
  // With a standard error of nearly zero the probability becomes a step: 1 above the threshold, 0
  // below it and one half exactly on it.
  const double cases[][3] = {{2.0, 1.0, 1.0}, {1.0, 1.0, 0.5}, {0.0, 1.0, 0.0}};
  for (const auto& c : cases) {
    qe_ns::NormalProbabilities(c[0], c[1], 1e-39, r.data());
    EXPECT_EQ(r[7], c[2]);
    EXPECT_EQ(r[8], 1.0 - c[2]);
  }
}

TEST(KrigingOutputsTest, IndicatorPredictionIsLimitedToTheUnitInterval) {
  auto r = Results();
  // Both probabilities come from the limited prediction, so 1.2 gives 1 and 0 rather than 1.2 and
  // -0.2. The standard error goes to slot 10 as passed.
  qe_ns::IndicatorOutputs(1.2, 0.3, r.data());
  EXPECT_EQ(r[7], 1.0);
  EXPECT_EQ(r[8], 0.0);
  EXPECT_EQ(r[10], 0.3);
  qe_ns::IndicatorOutputs(-0.25, 0.1, r.data());
  EXPECT_EQ(r[7], 0.0);
  EXPECT_EQ(r[8], 1.0);
  qe_ns::IndicatorOutputs(0.25, 0.1, r.data());
  EXPECT_EQ(r[7], 0.25);
  EXPECT_EQ(r[8], 0.75);
}

TEST(KrigingOutputsTest, WeightDistributionMomentsAndProbabilities) {
  // The negative weight is set to 0 and the others are divided by their sum, 1.2, in the caller's
  // array. The value 100.0 belongs to the dropped weight and would pull every moment far off if it
  // still counted. The mean is 3.4 / 1.2, about 2.83.
  std::vector<double> w = {0.5, -0.1, 0.3, 0.4};
  const std::vector<double> v = {1.0, 100.0, 3.0, 5.0};
  auto r = Results();
  ASSERT_EQ(WeightDistributionOutputs(w.data(), v.data(), 4, 16 | 512 | 128, 0.5, 3.0, r.data()), 0);
  EXPECT_DOUBLE_EQ(w[0], 0.5 / 1.2);
  EXPECT_EQ(w[1], 0.0);
  const double mean = (0.5 * 1.0 + 0.3 * 3.0 + 0.4 * 5.0) / 1.2;
  EXPECT_DOUBLE_EQ(r[4], mean);
  const double var = (0.5 * (1 - mean) * (1 - mean) + 0.3 * (3 - mean) * (3 - mean) + 0.4 * (5 - mean) * (5 - mean)) / 1.2;
  EXPECT_DOUBLE_EQ(r[9], std::sqrt(var));
  EXPECT_DOUBLE_EQ(r[7], 0.4 / 1.2);  // strictly above 3
  EXPECT_DOUBLE_EQ(r[8], 1.0 - 0.4 / 1.2);
}

TEST(KrigingOutputsTest, OneWeightedNeighbourIsThePrediction) {
  // Only the second weight is positive, so after scaling it carries everything: mean and quantile
  // are its value 6.5 and the spread is exactly 0.
  std::vector<double> w = {-0.2, 0.7, -0.1};
  const std::vector<double> v = {4.0, 6.5, 9.0};
  auto r = Results();
  ASSERT_EQ(WeightDistributionOutputs(w.data(), v.data(), 3, 16 | 512 | 32, 0.3, 0.0, r.data()), 0);
  EXPECT_EQ(r[4], 6.5);
  EXPECT_EQ(r[9], 0.0);
  EXPECT_EQ(r[5], 6.5);
}

// A single neighbour or equal neighbour values give their common value as
// every quantile instead of failing the location; no weighted value at all
// gives NaN, also without failing.
TEST(KrigingOutputsTest, QuantilesOfDegenerateDistributionsAreSoft) {
  for (uint32_t flag : {32u, 64u}) {
    const int position = flag == 32 ? 5 : 6;
    std::vector<double> one = {1.0};
    const std::vector<double> v1 = {7.25};
    auto r = Results();
    EXPECT_EQ(WeightDistributionOutputs(one.data(), v1.data(), 1, flag, 0.9, 0.0, r.data()), 0);
    EXPECT_EQ(r[position], 7.25);
    std::vector<double> w = {0.2, 0.5, 0.3};
    const std::vector<double> same = {3.0, 3.0, 3.0};
    EXPECT_EQ(WeightDistributionOutputs(w.data(), same.data(), 3, flag, 0.1, 0.0, r.data()), 0);
    EXPECT_EQ(r[position], 3.0);
    std::vector<double> none = {-1.0, 0.0};
    const std::vector<double> v2 = {1.0, 2.0};
    EXPECT_EQ(WeightDistributionOutputs(none.data(), v2.data(), 2, flag, 0.5, 0.0, r.data()), 0);
    EXPECT_TRUE(std::isnan(r[position]));
  }
}

TEST(KrigingOutputsTest, QuantilesFollowTheLevel) {
  const std::vector<double> v = {2.0, 5.0, 3.5, 8.0, 6.0, 1.0, 4.0};
  double previous = -INFINITY;
  for (double p : {0.05, 0.2, 0.5, 0.8, 0.95}) {
    // The weights are rescaled in place, so each level needs a fresh vector.
    std::vector<double> w(v.size(), 1.0);
    auto r = Results();
    ASSERT_EQ(WeightDistributionOutputs(w.data(), v.data(), static_cast<uint32_t>(v.size()), 32, p, 0.0, r.data()), 0);
    // A quantile stays between the smallest and the largest neighbour value, here 1.0 and 8.0.
    EXPECT_GE(r[5], 1.0);
    EXPECT_LE(r[5], 8.0);
    EXPECT_GT(r[5], previous);
    previous = r[5];
    // Flag 64 at level p is flag 32 at level 1 - p.
    std::vector<double> w2(v.size(), 1.0);
    auto q = Results();
    ASSERT_EQ(WeightDistributionOutputs(w2.data(), v.data(), static_cast<uint32_t>(v.size()), 64, 1.0 - p, 0.0,
                                        q.data()),
              0);
    EXPECT_NEAR(q[6], r[5], 1e-12);
  }
}

}  // namespace
