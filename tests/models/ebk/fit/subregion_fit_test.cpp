/*
 * Checks the subregion fit against results computed independently in long double, and checks how
 * it behaves on cancel, on input it cannot fit and under concurrent runs. The Fit helper builds a
 * subset on a context slot, runs the fit and copies what the tests compare into a FitRun, because
 * the models end with the call. Pair bins leave by another way, through a table the caller passes
 * in. DirectBins and the likelihood test rebuild the expected numbers from the points alone, and
 * take from the fit only the model parameters under test.
 */
#include "models/ebk/fit/subregion_fit.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/load_constants.h"
#include "support/ebk_subset.h"
#include "support/fresh_process.h"
#include "support/long_double_solve.h"
#include "support/matrix_values.h"
#include "support/same_bits_on_threads.h"

namespace {

using qe_ns::EbkSubregionModels;
using qe_ns::EbkVariogramKind;
using qe_ns::LogBinTable;

struct FitRun {
  // Starts at -1 so that a run that was not made cannot look like success, which is 0.
  int code = -1;
  std::vector<qe_ns::EbkModelSummary<float>> summaries;
  size_t curves = 0;
  size_t trends = 0;
};

// One subset fitted as the build task does, on the given slot.
FitRun Fit(qe_ns::ContextSlot& slot, const qe_test::SubsetPoints& p, int32_t dataType, int32_t kind, int32_t mode,
           uint32_t m, LogBinTable* bins = nullptr, qe_ns::CancelPointer cancel = nullptr) {
  qe_test::EbkSubset subset(slot, p, dataType);
  EbkSubregionModels<float> models(slot, false, mode);
  LogBinTable local;
  // Without a caller's table the bins go to a local one and are dropped on return.
  LogBinTable& table = bins != nullptr ? *bins : local;
  const auto k = EbkVariogramKind<float>::Make(kind, std::numeric_limits<float>::quiet_NaN(), 0.5f);
  FitRun r;
  // The first m is the number of models, the second the effective-size target. Passing the same
  // value for both lets the fit run to its full count, which the tests of six models rely on.
  r.code = qe_ns::EbkFitSubregion(models, table, m, m, subset.Data(), subset.Whitening(), mode, slot, cancel, 1.0, k);
  r.summaries = models.summaries;
  r.curves = models.curves.size();
  r.trends = models.trendCoefficients.size();
  return r;
}

// Widening a float to double is exact, so comparing the doubles byte by byte still compares the
// float results. The code goes first, which keeps a failed run from matching a good one.
void AppendBits(const FitRun& r, std::vector<double>* out) {
  out->push_back(r.code);
  for (const auto& s : r.summaries) {
    for (float v : {s.weight, s.nugget, s.partialSill, s.parameterA, s.parameterB}) out->push_back(v);
  }
}

double WeightSum(const FitRun& r) {
  double s = 0.0;
  for (const auto& e : r.summaries) s += e.weight;
  return s;
}

class SubregionFitTest : public qe_test::MatrixSlotTest {};

TEST_F(SubregionFitTest, WeightsSumToOneForEveryModeAndKind) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(30, 6.0, 71);
  struct Case {
    int32_t dataType;
    int32_t kind;
    int32_t mode;
  };
  // The kinds vary mostly in mode 0; the last two cases cover the non-zero modes.
  for (const Case& c : {Case{1, 6, 0}, Case{3, 2, 0}, Case{1, 8, 0}, Case{1, 0, 0}, Case{3, 4, 0}, Case{1, 6, 1},
                        Case{3, 9, 2}}) {
    const FitRun r = Fit(Slot(), p, c.dataType, c.kind, c.mode, 6);
    ASSERT_EQ(r.code, 0) << c.kind << " mode " << c.mode;
    ASSERT_EQ(r.summaries.size(), 6u);
    EXPECT_NEAR(WeightSum(r), 1.0, 1e-6) << c.kind << " mode " << c.mode;
    // Curves and trend coefficients are kept one per model in the non-zero modes only. Mode 0
    // leaves both lists empty.
    EXPECT_EQ(r.curves, c.mode != 0 ? 6u : 0u);
    EXPECT_EQ(r.trends, c.mode != 0 ? 6u : 0u);
    for (const auto& s : r.summaries) EXPECT_GT(s.nugget, 0.0f) << c.kind;
  }
}

TEST_F(SubregionFitTest, BitIdenticalOnRerunInAnotherSlotAndOnFifteenThreads) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(30, 6.0, 73);
  std::vector<double> first;
  AppendBits(Fit(Slot(), p, 3, 6, 1, 5), &first);
  std::vector<double> warm;  // the same slot: every decomposition from the cache
  AppendBits(Fit(Slot(), p, 3, 6, 1, 5), &warm);
  EXPECT_EQ(std::memcmp(first.data(), warm.data(), first.size() * sizeof(double)), 0);
  qe_test::ExpectThreadsRepeatSerialBits(
      [&](std::vector<double>* out) {
        // Each thread takes a slot of its own, so its decompositions are not shared with the other
        // threads or with the fixture's slot.
        qe_ns::ContextSlotHolder holder;
        AppendBits(Fit(holder.Slot(), p, 3, 6, 1, 5), out);
      },
      15);
}

// The weight of model j should be exp(Lj) / sum of exp(L), with L the restricted log-likelihood of
// its covariance. The oracle rebuilds each covariance from the fitted parameters and evaluates L
// in long double.
TEST_F(SubregionFitTest, ModeZeroWeightsAreTheNormalisedRestrictedLikelihoods) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 6.0, 75);
  const FitRun r = Fit(Slot(), p, 3, 6, 0, 8);
  ASSERT_EQ(r.code, 0);
  qe_test::EbkSubset subset(Slot(), p, 3);
  std::vector<long double> y;
  // The fit works in float, so the oracle must start from the same rounded values.
  for (double v : p.values) y.push_back(static_cast<float>(v));
  std::vector<long double> logs;
  long double top = -1e300L;
  for (const auto& s : r.summaries) {
    const auto sigma = qe_test::ModelCovariance(p, 6, s.parameterA, 0.0L, s.nugget, s.partialSill);
    logs.push_back(qe_test::RestrictedLogLikelihood(sigma, subset.Design(), y));
    top = std::max(top, logs.back());
  }
  long double total = 0.0L;
  // Subtracting the largest logarithm keeps exp in range and leaves the ratios alone. With logs
  // -1000 and -1001 the terms are 1 and 0.368, giving weights 0.731 and 0.269.
  for (long double l : logs) total += std::exp(l - top);
  for (size_t j = 0; j < logs.size(); ++j) {
    const double oracle = static_cast<double>(std::exp(logs[j] - top) / total);
    // The tolerance has an absolute part, so that weights near zero are not held to a purely
    // relative error.
    EXPECT_NEAR(r.summaries[j].weight, oracle, 2e-3 + 2e-3 * oracle) << j;
  }
}

TEST_F(SubregionFitTest, PriorFlagGivesEqualWeights) {
  // The parent process only starts this same test again with the variable set, and returns. The
  // child falls through to the checks below, with the setting present from its start.
  if (!qe_test::InFreshProcess()) {
    const auto rerun = qe_test::RerunCurrentTest({"QE_EMPIRICAL_BAYESIAN_KRIGING_USE_PRIOR_DISTRIBUTION=yes"});
    EXPECT_TRUE(rerun.passed) << rerun.command.output;
    return;
  }
  ASSERT_TRUE(qe_ns::UsePriorDistribution());
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 6.0, 77);
  for (int32_t mode : {0, 1}) {
    const FitRun r = Fit(Slot(), p, 1, 6, mode, 7);
    ASSERT_EQ(r.code, 0);
    for (const auto& s : r.summaries) EXPECT_FLOAT_EQ(s.weight, 1.0f / 7.0f);
    EXPECT_EQ(r.trends, mode != 0 ? 7u : 0u);
  }
}

// The cloud binned directly: the bin of a pair is its distance's logarithm
// to the base 2^(1/64), rounded half up, from lowIndex.
std::vector<qe_ns::LogBin> DirectBins(const qe_test::SubsetPoints& p, const std::vector<long double>& r) {
  const auto& range = qe_ns::LogBinRange::Instance();
  std::vector<qe_ns::LogBin> bins(range.binCount, qe_ns::LogBin{0.0, 0.0});
  for (size_t i = 0; i < r.size(); ++i) {
    // j stays below i, so a pair is counted once and no point is paired with itself.
    for (size_t j = 0; j < i; ++j) {
      // Coordinates are rounded to float first and subtracted in double, to reach the same bin as
      // the fit for distances near a bin edge.
      const double dx = static_cast<float>(p.x[i]) - static_cast<double>(static_cast<float>(p.x[j]));
      const double dy = static_cast<float>(p.y[i]) - static_cast<double>(static_cast<float>(p.y[j]));
      const double d = std::sqrt(dx * dx + dy * dy);
      // A distance of 1 gives floor(0 + 0.5) = 0 and a distance of 2 gives floor(64.5) = 64, both
      // then shifted by lowIndex. The points must be distinct, since log2(0) has no bin.
      const int32_t index = static_cast<int32_t>(std::floor(64.0 * std::log2(d) + 0.5)) - range.lowIndex;
      // The pair adds half its squared difference: values 1 and 4 add 4.5.
      bins[index].sum += static_cast<double>((r[j] - r[i]) * (r[j] - r[i]) / 2.0L);
      bins[index].weight += 1.0;
    }
  }
  return bins;
}

void ExpectBinsEqual(const LogBinTable& table, const std::vector<qe_ns::LogBin>& direct) {
  ASSERT_NE(table.bins, nullptr);
  size_t filled = 0;
  for (size_t b = 0; b < direct.size(); ++b) {
    // Weights are whole pair counts here and must match exactly. Sums go through different
    // roundings, so they get a tolerance that grows with their size.
    EXPECT_EQ(table.bins[b].weight, direct[b].weight) << b;
    EXPECT_NEAR(table.bins[b].sum, direct[b].sum, 1e-4 * (1.0 + direct[b].sum)) << b;
    if (direct[b].weight != 0.0) ++filled;
  }
  // Guards against a comparison that passes because nearly all bins are empty on both sides.
  EXPECT_GT(filled, 10u);
}

TEST_F(SubregionFitTest, NoSimulationsStillFillTheBinsWithTheCloud) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(25, 6.0, 79);
  LogBinTable table;
  // Zero models are asked for, so no summaries come back and the table holds the pairs of the data
  // itself.
  const FitRun constant = Fit(Slot(), p, 1, 6, 0, 0, &table);
  ASSERT_EQ(constant.code, 0);
  EXPECT_TRUE(constant.summaries.empty());
  std::vector<long double> values;
  for (double v : p.values) values.push_back(static_cast<float>(v));
  ExpectBinsEqual(table, DirectBins(p, values));

  // With a linear trend the cloud is of the least-squares residuals.
  qe_test::EbkSubset subset(Slot(), p, 3);
  // With a nugget of 1 and no partial sill the covariance is the identity, which turns generalised
  // least squares into ordinary least squares.
  const auto identity = qe_test::ModelCovariance(p, 6, 1.0L, 0.0L, 1.0L, 0.0L);
  const auto fitted = qe_test::GlsTrend(identity, subset.Design(), values);
  std::vector<long double> residuals;
  for (size_t i = 0; i < values.size(); ++i) residuals.push_back(values[i] - fitted[i]);
  LogBinTable trendTable;
  ASSERT_EQ(Fit(Slot(), p, 3, 6, 0, 0, &trendTable).code, 0);
  ExpectBinsEqual(trendTable, DirectBins(p, residuals));
}

TEST_F(SubregionFitTest, FailuresAndCancel) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 6.0, 81);
  // A non-zero flag cancels the fit with code 25, in mode 0 as in mode 1.
  int32_t flag = 1;
  EXPECT_EQ(Fit(Slot(), p, 1, 6, 0, 5, nullptr, &flag).code, 25);
  EXPECT_EQ(Fit(Slot(), p, 1, 6, 1, 5, nullptr, &flag).code, 25);
  // Two points: one pair distance carries no range.
  qe_test::SubsetPoints two = p;
  two.x.resize(2);
  two.y.resize(2);
  two.values.resize(2);
  EXPECT_EQ(Fit(Slot(), two, 1, 6, 0, 5).code, 73);
  // Logarithms of a zero value.
  qe_test::SubsetPoints zero = p;
  zero.values[3] = 0.0;
  // Mode 2 takes logarithms of the values, so a single zero among them is enough to fail with 33
  // before a summary is stored.
  const FitRun z = Fit(Slot(), zero, 1, 6, 2, 5);
  EXPECT_EQ(z.code, 33);
  EXPECT_TRUE(z.summaries.empty());
  // All values zero: no residual variance to fit.
  qe_test::SubsetPoints flat = p;
  for (double& v : flat.values) v = 0.0;
  EXPECT_EQ(Fit(Slot(), flat, 1, 6, 0, 5).code, 73);
}

TEST_F(SubregionFitTest, EffectiveSizeTargetStopsEarly) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 6.0, 83);
  qe_test::EbkSubset subset(Slot(), p, 1);
  EbkSubregionModels<float> models(Slot(), false, 0);
  LogBinTable table;
  const auto k = EbkVariogramKind<float>::Make(6, std::numeric_limits<float>::quiet_NaN(), 0.5f);
  // A target of 1: the second model already gives (L1 + L2)² > L1² + L2².
  ASSERT_EQ(qe_ns::EbkFitSubregion(models, table, 10, 1, subset.Data(), subset.Whitening(), 0, Slot(), nullptr, 1.0, k),
            0);
  EXPECT_EQ(models.summaries.size(), 2u);
  // The weights are normalised over the models made, not over the ten allowed.
  EXPECT_NEAR(models.summaries[0].weight + models.summaries[1].weight, 1.0, 1e-6);
}

TEST_F(SubregionFitTest, TransformedModelsFillTheBinsByTheirWeights) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 6.0, 85);
  LogBinTable table;
  const FitRun r = Fit(Slot(), p, 1, 6, 1, 6, &table);
  ASSERT_EQ(r.code, 0);
  // Every model adds its weight once per pair; the weights sum to 1.
  double weight = 0.0;
  double sum = 0.0;
  for (uint32_t b = 0; b < qe_ns::LogBinRange::Instance().binCount; ++b) {
    weight += table.bins[b].weight;
    sum += table.bins[b].sum;
  }
  // 20 points make 190 pairs. The weights are fractions here, hence the tolerance in place of an
  // exact count.
  EXPECT_NEAR(weight, 20.0 * 19.0 / 2.0, 1e-4);
  EXPECT_GT(sum, 0.0);
}

}  // namespace
