// The request rules of the kriging predictor: allowed type and output pairs
// and what they set, result types, cross-validation columns and the
// goodness-of-fit verdict.
#include "models/kriging/kriging_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "qeengine/normal_distribution.h"

namespace {

using qe_ns::KrigingModifierFacts;
using qe_ns::KrigingOutputSettings;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(KrigingSettingsTest, AllowedPairs) {
  // The last two entries are no flag and two flags at once (48 = 16 + 32): a request must name
  // exactly one output.
  const int32_t flags[] = {16, 32, 64, 128, 256, 512, 1024, 0, 48};
  // Expected code per type (rows) and flag (columns), with a valid level and
  // threshold; type 5 without a Hermite modifier runs as type 1.
  const int expected[6][9] = {
      {0, 0, 0, 0, 0, 0, 8, 8, 8}, {0, 0, 0, 0, 0, 0, 8, 8, 8}, {8, 8, 8, 0, 0, 8, 0, 8, 8},
      {0, 0, 0, 0, 0, 0, 8, 8, 8}, {8, 8, 8, 0, 0, 8, 0, 8, 8}, {0, 0, 0, 0, 0, 0, 0, 8, 8},
  };
  // Row 5 differs from row 1 only at flag 1024, which type 5 accepts even though it then runs
  // without a Hermite modifier.
  for (int type = 0; type < 6; ++type) {
    for (int k = 0; k < 9; ++k) {
      KrigingOutputSettings s;
      EXPECT_EQ(qe_ns::DeriveOutputSettings(type, flags[k], 0.25, 3.0, KrigingModifierFacts(), &s), expected[type][k])
          << "type " << type << " flags " << flags[k];
    }
  }
  KrigingOutputSettings s;
  // An unknown type gives code 1, which keeps it apart from a known type with an output it does
  // not offer, code 8.
  EXPECT_EQ(qe_ns::DeriveOutputSettings(6, 16, 0.25, 3.0, KrigingModifierFacts(), &s), 1);
  EXPECT_EQ(qe_ns::DeriveOutputSettings(-1, 16, 0.25, 3.0, KrigingModifierFacts(), &s), 1);
}

TEST(KrigingSettingsTest, LevelsAndThresholdsAreChecked) {
  KrigingOutputSettings s;
  const KrigingModifierFacts none;
  // The level must lie strictly between 0 and 1, and NaN is refused as well. Both quantile flags
  // are covered, one with type 0 and one with type 3.
  for (double level : {0.0, 1.0, kNaN, -0.5, 1.5}) {
    EXPECT_EQ(qe_ns::DeriveOutputSettings(0, 32, level, 0.0, none, &s), 8) << level;
    EXPECT_EQ(qe_ns::DeriveOutputSettings(3, 64, level, 0.0, none, &s), 8) << level;
  }
  // A level so close to 0 that its score is not finite.
  EXPECT_EQ(qe_ns::DeriveOutputSettings(1, 32, 1e-30, 0.0, none, &s), 8);
  // A NaN threshold is refused for both probability flags; the valid level beside it makes no
  // difference.
  EXPECT_EQ(qe_ns::DeriveOutputSettings(0, 128, 0.5, kNaN, none, &s), 8);
  EXPECT_EQ(qe_ns::DeriveOutputSettings(3, 256, 0.5, kNaN, none, &s), 8);
  // Indicator kriging takes its threshold from its modifier.
  EXPECT_EQ(qe_ns::DeriveOutputSettings(2, 128, 0.5, kNaN, none, &s), 0);

  ASSERT_EQ(qe_ns::DeriveOutputSettings(0, 32, 0.9, 0.0, none, &s), 0);
  EXPECT_EQ(s.quantileProbability, 0.9);
  // One field serves two purposes: a quantile request stores the normal score of its level here, a
  // probability request its threshold.
  EXPECT_EQ(s.thresholdOrScore, Laplace_1(0.9));
  EXPECT_FALSE(s.nuggetInBlockVariance);
  ASSERT_EQ(qe_ns::DeriveOutputSettings(3, 32, 0.9, 0.0, none, &s), 0);
  EXPECT_EQ(s.quantileProbability, 0.9);
  // Type 3 reads its quantile from the weight distribution at the level itself, so no normal score
  // is set.
  EXPECT_TRUE(std::isnan(s.thresholdOrScore));
  EXPECT_TRUE(s.nuggetInBlockVariance);
  ASSERT_EQ(qe_ns::DeriveOutputSettings(1, 256, 0.9, 4.5, none, &s), 0);
  EXPECT_EQ(s.thresholdOrScore, 4.5);
  // The same settings object held 0.9 from the call before, and 0.9 is passed again. NaN shows
  // that the derivation clears what the request does not use.
  EXPECT_TRUE(std::isnan(s.quantileProbability));
}

TEST(KrigingSettingsTest, TrendEstimateAndDisjunctiveKriging) {
  KrigingOutputSettings s;
  KrigingModifierFacts facts;
  // Transformed values alone do not call for a trend estimate; it is switched on once some
  // variable has a trend too.
  facts.variable0TransformsValues = true;
  // NaN for level and threshold is accepted here, as flag 16 needs neither.
  ASSERT_EQ(qe_ns::DeriveOutputSettings(0, 16, kNaN, kNaN, facts, &s), 0);
  EXPECT_FALSE(s.estimateTrend);
  facts.someVariableHasTrend = true;
  ASSERT_EQ(qe_ns::DeriveOutputSettings(0, 16, kNaN, kNaN, facts, &s), 0);
  EXPECT_TRUE(s.estimateTrend);
  // Disjunctive kriging asked for a prediction without a Hermite modifier
  // runs as type 1.
  ASSERT_EQ(qe_ns::DeriveOutputSettings(5, 16, kNaN, kNaN, facts, &s), 0);
  EXPECT_EQ(s.krigingType, 1);
  EXPECT_FALSE(s.hermiteFromModifier);
  EXPECT_FALSE(s.nuggetInBlockVariance);
  // From here on type 5 stays type 5, and the nugget enters the block variance, which it did not
  // when the request ran as type 1.
  facts.variable0HasHermite = true;
  ASSERT_EQ(qe_ns::DeriveOutputSettings(5, 512, kNaN, kNaN, facts, &s), 0);
  EXPECT_EQ(s.krigingType, 5);
  EXPECT_TRUE(s.hermiteFromModifier);
  EXPECT_TRUE(s.nuggetInBlockVariance);
  ASSERT_EQ(qe_ns::DeriveOutputSettings(5, 256, kNaN, kNaN, facts, &s), 0);
  EXPECT_TRUE(s.indicatorOutput);
}

TEST(KrigingSettingsTest, ResultTypes) {
  // The two quantile flags share one result type, and so do the two probability flags. No flag or
  // an unknown one gives -1.
  const std::pair<int32_t, int> cases[] = {{16, 0}, {32, 1}, {64, 1}, {128, 2}, {256, 2},
                                           {512, 3}, {1024, 4}, {0, -1}, {2048, -1}};
  for (const auto& c : cases) EXPECT_EQ(qe_ns::KrigingResultType(c.first), c.second) << c.first;
}

TEST(KrigingSettingsTest, CrossValidationColumns) {
  struct Case {
    int32_t type;
    int32_t flags;
    std::vector<int32_t> fields;
    std::vector<int32_t> results;
    bool indicator;
  };
  // These five columns open every table in this order. They carry no output flag, so their result
  // entry is 0.
  const std::vector<int32_t> base = {26, 0, 27, 28, 30};
  // A type 1 quantile keeps the prediction and its error beside it, while a type 3 quantile stands
  // alone. Flag 256 is answered with the column of flag 128, and type 3 asked for the error gets
  // the prediction as well.
  const Case cases[] = {
      {0, 16, {43, 52}, {16, 512}, false},
      {1, 32, {43, 47, 52}, {16, 32, 512}, false},
      {3, 64, {48}, {64}, false},
      {3, 512, {43, 52}, {16, 512}, false},
      {2, 128, {45, 53}, {128, 1024}, true},
      {4, 1024, {45, 53}, {128, 1024}, true},
      {0, 256, {45}, {128}, true},
      {5, 16, {43, 52}, {16, 512}, false},
  };
  for (const Case& c : cases) {
    qe_ns::KrigingCvColumns columns;
    qe_ns::BuildCrossValidationColumns(c.type, c.flags, &columns);
    ASSERT_EQ(columns.count, static_cast<int32_t>(base.size() + c.fields.size())) << c.type << " " << c.flags;
    // Collects the flags of the added columns, which the predictor must be asked for together:
    // type 1 with flag 32 needs 16 + 32 + 512 = 560.
    int32_t union_ = 0;
    for (size_t k = 0; k < base.size(); ++k) {
      EXPECT_EQ(columns.field[k], base[k]);
      EXPECT_EQ(columns.result[k], 0);
      EXPECT_TRUE(columns.present[base[k]]);
    }
    for (size_t k = 0; k < c.fields.size(); ++k) {
      EXPECT_EQ(columns.field[base.size() + k], c.fields[k]) << c.type << " " << c.flags;
      EXPECT_EQ(columns.result[base.size() + k], c.results[k]);
      union_ |= c.results[k];
    }
    EXPECT_EQ(columns.resultFlags, union_);
    EXPECT_EQ(columns.indicatorOutput, c.indicator);
    // Field 31 is in none of the expected lists, so its mark must stay off.
    EXPECT_FALSE(columns.present[31]);
  }
}

TEST(KrigingSettingsTest, GoodnessOfFitVerdict) {
  double rms = -1;
  // Twelve records: one failure is tolerated and counts as 0 in the mean.
  EXPECT_EQ(qe_ns::GoodnessOfFitVerdict(12, 1, 24.0, &rms), 0);
  // The sum is divided by all 12 records, not by the 11 that succeeded: sqrt(24 / 12).
  EXPECT_EQ(rms, std::sqrt(2.0));
  EXPECT_EQ(qe_ns::GoodnessOfFitVerdict(12, 2, 24.0, &rms), 54);
  // Exactly a tenth of failures still passes, 100 of 1000; one more gives code 54. Two of twelve,
  // about 17 percent, is over the limit in the same way.
  EXPECT_EQ(qe_ns::GoodnessOfFitVerdict(1000, 100, 4000.0, &rms), 0);
  EXPECT_EQ(rms, 2.0);
  EXPECT_EQ(qe_ns::GoodnessOfFitVerdict(1000, 101, 4000.0, &rms), 54);
}

}  // namespace
