// Neighbour weights of the last prediction: shares, signed weights and the
// refusals before a successful prediction.
#include "models/kriging/neighbour_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/reference_covariance_components.h"

namespace {

using qe_ns::KrigingDatum;

TEST(NeighbourWeightsTest, SharesOfTheAbsoluteWeights) {
  const double nugget[4] = {0.2, 0.0, 0.0, 0.4};
  const double sills[4] = {1.0, 0.5, 0.5, 4.0};
  const qe_ns::CombinedSillModels sills2 =
      qe_test::MultivariateModel(2, nugget, sills, new qe_test::IsotropicComponent(qe_ns::Exponential, 30.0));
  int32_t order[4] = {1, 1, 0, 0};
  int32_t terms[4] = {1, 1, 0, 0};
  // Running sum of the term counts: variable 0 owns trend term 0, variable 1 owns term 1, and the
  // two unused variables add nothing.
  int32_t offset[5] = {0, 1, 2, 2, 2};
  // The square root of nugget plus sill on each diagonal: 0.2 + 1.0 = 1.2 and 0.4 + 4.0 = 4.4.
  double stdDev[4] = {std::sqrt(1.2), std::sqrt(4.4), 1, 1};
  qe_ns::KrigingSystemModel model;
  // The model refers to these locals by pointer, so they must outlive every call that takes the
  // model.
  model.sills = &sills2;
  model.nVariables = 2;
  model.trendOrder = order;
  model.trendTermCount = terms;
  model.trendOffset = offset;
  model.variableStdDev = stdDev;
  qe_ns::KrigingWorkspace work;
  std::mt19937_64 rng(43);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < 8; ++i) {
      KrigingDatum d;
      // Records run 0 to 7 for variable 0 and 100 to 107 for variable 1, so a record number tells
      // which datum the cursor returned.
      d.record = 100 * v + i;
      d.x = u(rng);
      d.y = u(rng);
      d.rx = d.x - 50;
      d.ry = d.y - 50;
      d.value = u(rng);
      d.variable = v;
      // One datum per variable gets half weight; with all weights 1, a missing factor in the
      // returned weight would go unnoticed.
      d.weight = i == 3 ? 0.5 : 1.0;
      work.data.push_back(d);
    }
  }
  qe_ns::CoKrigingPredictionParameters p;
  p.x = p.y = 50;
  ASSERT_EQ(qe_ns::CalculateCoKriging(work, model, p), 0);

  qe_ns::NeighbourWeightCursor cursor;
  // Before a successful prediction: -1, then NaN and record -1.
  EXPECT_EQ(qe_ns::StartNeighbourWeights(work, model, 0, 0, false, &cursor), -1);
  double w = 0;
  int64_t record = 0;
  EXPECT_TRUE(std::isnan(qe_ns::NextNeighbourWeightOf(work, &cursor, &w, &record, nullptr)));
  EXPECT_TRUE(std::isnan(w));
  EXPECT_EQ(record, -1);
  // Only variables 0 and 1 exist, so variable 2 is refused even after a successful prediction.
  EXPECT_EQ(qe_ns::StartNeighbourWeights(work, model, 0, 2, true, &cursor), -1);

  double total = 0.0;
  for (int v = 0; v < 2; ++v) {
    ASSERT_EQ(qe_ns::StartNeighbourWeights(work, model, 0, v, true, &cursor), 8);
    double shares = 0.0;
    for (int i = 0; i < 8; ++i) {
      const KrigingDatum* d = nullptr;
      const double share = qe_ns::NextNeighbourWeightOf(work, &cursor, &w, &record, &d);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(record, 100 * v + i);
      // The weights are stored variable by variable, eight each: datum 3 of variable 1 is at 8 * 1
      // + 3 = 11.
      EXPECT_EQ(w, d->weight * work.weights[8 * v + i]);
      EXPECT_GE(share, 0.0);
      shares += share;
    }
    EXPECT_TRUE(std::isnan(qe_ns::NextNeighbourWeightOf(work, &cursor, &w, &record, nullptr)));
    EXPECT_EQ(record, -1);
    total += shares;
  }
  // Each datum's share is its |c lambda| s(v) over the sum of them all, so
  // the shares of all data add up to one.
  EXPECT_NEAR(total, 1.0, 1e-12);
  // Disjunctive kriging has no normaliser.
  ASSERT_EQ(qe_ns::StartNeighbourWeights(work, model, 5, 0, true, &cursor), 8);
  // Only the share is undefined here. The cursor still delivers the first datum, hence record 0
  // and not -1.
  EXPECT_TRUE(std::isnan(qe_ns::NextNeighbourWeightOf(work, &cursor, &w, &record, nullptr)));
  EXPECT_EQ(record, 0);
}

}  // namespace
