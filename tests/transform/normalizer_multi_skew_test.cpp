// The multi-skew normalizer: fits of skewed data with a monotone table, the
// same fit and reload for every worker count, the one-component model, the
// positive bases, the table points, copies, and the state block with its
// golden bytes and refusals.
#include "qeengine/normalizer_multi_skew.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <boost/math/distributions/normal.hpp>
#include <gtest/gtest.h>

#include "qeengine/normal_distribution.h"
#include "support/hex_bytes.h"
#include "support/normalizer_samples.h"
#include "support/state_bytes.h"
#include "transform/normalizer_multi_skew_access.h"
#include "transform/parametric_marginals.h"

namespace {

using qe_ns::NormalizerMultiSkewAccess;
using qe_ns::WorkerPool;
using qe_test::HexBytes;
using qe_test::ReadStateBytes;
using qe_test::StateBytes;
using qe_test::ToHex;
using qe_test::WeightedSample;

const int32_t kNoCancel = 0;

// Starts a pool and checks that all requested workers came up. The caller owns it and has to keep
// it alive while fits use the raw pointer.
std::unique_ptr<WorkerPool> StartedPool(uint32_t workers) {
  auto pool = std::make_unique<WorkerPool>();
  EXPECT_EQ(pool->Start(workers), workers);
  return pool;
}

// Runs a fit through one of two entries: without a pool the public one, with a pool the access
// class, which takes the workers to use. A base of -1 and a component count of 0 leave those
// choices to the fit. The parameter block points to a local and is good for this call only.
int Fit(NormalizerMultiSkew& g, const WeightedSample& s, int32_t base, uint32_t components, WorkerPool* pool,
        const volatile int32_t& cancel = kNoCancel) {
  const NormalizerSampleData data = s.Data();
  NormalizerMultiSkewParameters p;
  p.data = &data;
  p.numberOfComponents = components;
  p.baseDistribution = base;
  if (pool == nullptr) return g.NormalizerMultiSkewInit(p, cancel);
  return NormalizerMultiSkewAccess::Fit(g, p, cancel, pool);
}

// Checks the order of the nodes first and then of the lookups between them. Equal neighbours are
// allowed on both axes; the positive bases, for one, give their first two nodes the same score.
void ExpectMonotoneTable(const NormalizerMultiSkew& g) {
  ASSERT_GE(g.massiveZ.size(), 20u);
  ASSERT_EQ(g.massiveY.size(), g.massiveZ.size());
  for (size_t i = 1; i < g.massiveZ.size(); ++i) {
    EXPECT_LE(g.massiveZ[i - 1], g.massiveZ[i]) << i;
    EXPECT_LE(g.massiveY[i - 1], g.massiveY[i]) << i;
  }
  double previous = -std::numeric_limits<double>::infinity();
  const double lo = g.massiveZ.front();
  const double hi = g.massiveZ.back();
  // Walks from the first node to the last in 2000 equal steps, regardless of where the nodes lie,
  // so many lines may be crossed or skipped in one step.
  for (int i = 0; i <= 2000; ++i) {
    const double x = lo + (hi - lo) * i / 2000.0;
    bool out = true;
    const double y = g.Normalize(x, &out);
    EXPECT_FALSE(out);
    EXPECT_GE(y, previous) << x;
    previous = y;
  }
}

TEST(NormalizerMultiSkew, FitsSkewedDataAlikeForEveryWorkerCount) {
  // Both pools serve both sample sizes, so a fit also has to work on a pool that has been used
  // before.
  std::unique_ptr<WorkerPool> one = StartedPool(1);
  std::unique_ptr<WorkerPool> fifteen = StartedPool(15);
  for (uint32_t n : {155u, 10000u}) {
    const WeightedSample s = qe_test::SkewedSample(n, 400 + n);
    NormalizerMultiSkew serial;
    ASSERT_EQ(Fit(serial, s, -1, 0, one.get()), 0) << n;
    NormalizerMultiSkew parallel;
    ASSERT_EQ(Fit(parallel, s, -1, 0, fifteen.get()), 0) << n;
    const std::vector<uint8_t> bytes = StateBytes(serial);
    // Bytes are compared, not rounded values. Floating-point sums change in the last bits when
    // their order changes, so the way work is split among the workers must not affect the order in
    // which results are combined.
    EXPECT_EQ(StateBytes(parallel), bytes);
    NormalizerMultiSkew process;
    // The public entry, without a pool from the caller, must give the same bytes again.
    ASSERT_EQ(Fit(process, s, -1, 0, nullptr), 0) << n;
    EXPECT_EQ(StateBytes(process), bytes);
    NormalizerMultiSkew reloaded;
    ASSERT_EQ(ReadStateBytes(reloaded, bytes), 0);
    EXPECT_EQ(StateBytes(reloaded), bytes);

    EXPECT_EQ(serial.GetNormalizerType(), QENormalizerTypeMultiSkew);
    EXPECT_EQ(serial.GetMultiSkewParams(), static_cast<const MultiSkewParams*>(&serial));
    EXPECT_TRUE(serial.getCpb(1));
    EXPECT_TRUE(serial.getCpb(2));
    EXPECT_FALSE(serial.getCpb(0));
    EXPECT_EQ(serial.GetMaxNumberOfComponents(), 8u);
    EXPECT_GE(serial.GetNumberOfComponents(), 1u);
    double total = 0.0;
    // The component weights are shares of one distribution, so they add up to 1.
    for (unsigned k = 0; k < serial.GetNumberOfComponents(); ++k) total += serial.GetComponents()[k];
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_TRUE(std::isfinite(serial.GetEstimatedMaximumLikelihoodAIC()));
    ExpectMonotoneTable(serial);
    // The back-transformed moments of a standard normal score are those of
    // the data, roughly.
    double mean = 0.0;
    // The sum is not divided by the total weight, so it is a mean only because the sample's
    // weights add up to 1. The tolerance is a tenth of it, which needs a positive mean.
    for (size_t i = 0; i < s.values.size(); ++i) mean += s.weights[i] * s.values[i];
    EXPECT_NEAR(serial.GetEstimatedMean(), mean, 0.1 * mean);
    EXPECT_GT(serial.GetEstimatedStandardDeviation(), 0.0);
    // Lookups of the reload are those of the fit.
    for (double x : {0.3, 1.0, 2.72, 8.0, 60.0}) {
      EXPECT_EQ(reloaded.Normalize(x, nullptr), serial.Normalize(x, nullptr));
      EXPECT_EQ(reloaded.getPd(x), serial.getPd(x));
      EXPECT_EQ(reloaded.getDf(x), serial.getDf(x));
    }
  }
}

TEST(NormalizerMultiSkew, OneComponentIsTheMarginalItself) {
  const WeightedSample s = qe_test::SkewedSample(300, 12);
  for (int32_t base : {1, 3}) {
    NormalizerMultiSkew g;
    ASSERT_EQ(Fit(g, s, base, 1, nullptr), 0);
    ASSERT_EQ(g.GetNumberOfComponents(), 1u);
    EXPECT_EQ(g.GetComponents()[0], 1.0);
    // With a single component of weight 1 the warp of the unit interval is the identity, so 0.37
    // comes back unchanged.
    EXPECT_EQ(NormalizerMultiSkewAccess::Cdf01(g, 0.37), 0.37);
    const qe_ns::MarginalDistribution* m = NormalizerMultiSkewAccess::Marginal(g);
    ASSERT_NE(m, nullptr);
    // The scores are the normal scores of the marginal's own probabilities
    // (for the empirical base, as far as the inverse table of its curve
    // reproduces them).
    for (size_t i = base == 1 ? 1 : 0; i < g.massiveZ.size(); ++i) {
      EXPECT_NEAR(Laplace(g.massiveY[i]), m->Cdf(g.massiveZ[i]), base == 1 ? 2e-7 : 5e-4) << i;
    }
    // The identity warp has slope 1, so the density is the marginal's own, rounded to float.
    for (double x : {0.5, 2.0, 3.1, 9.0}) EXPECT_EQ(g.getPd(x), static_cast<float>(m->Density(x))) << x;
  }
}

TEST(NormalizerMultiSkew, PositiveBasesStartAtZero) {
  const WeightedSample s = qe_test::SkewedSample(200, 13);
  for (int32_t base : {1, 2, 4}) {
    NormalizerMultiSkew g;
    ASSERT_EQ(Fit(g, s, base, 0, nullptr), 0) << base;
    EXPECT_EQ(g.GetBaseDistribution(), base);
    EXPECT_TRUE(g.positiveData);
    // The table opens with an extra node at zero that carries the score of the first positive
    // node. The line between them is flat, so a value from zero up to that node gets the same
    // score.
    EXPECT_EQ(g.massiveZ[0], 0.0);
    EXPECT_GT(g.massiveZ[1], 0.0);
    EXPECT_EQ(g.massiveY[0], g.massiveY[1]);
    ExpectMonotoneTable(g);
    NormalizerMultiSkew back;
    ASSERT_EQ(ReadStateBytes(back, StateBytes(g)), 0);
    // The saved block has no field for this flag, so reading has to set it again from the rest of
    // the state.
    EXPECT_TRUE(back.positiveData);
    EXPECT_EQ(back.massiveZ[0], 0.0);
    EXPECT_EQ(back.Normalize(0.0, nullptr), g.Normalize(0.0, nullptr));
  }
  NormalizerMultiSkew plain;
  // Base 3 on the same data gets neither the flag nor the node at zero.
  ASSERT_EQ(Fit(plain, s, 3, 0, nullptr), 0);
  EXPECT_FALSE(plain.positiveData);
  EXPECT_NE(plain.massiveZ[0], 0.0);
}

TEST(NormalizerMultiSkew, BasesTheDataRuleOut) {
  const WeightedSample s = qe_test::SkewedSample(80, 14);
  NormalizerMultiSkew g;
  // Base 5 is outside the kinds 0 to 4 that the other tests use and is refused with the same code
  // as a base that does not suit the data.
  EXPECT_EQ(Fit(g, s, 5, 0, nullptr), 72);
  WeightedSample withZero = s;
  // A single zero among the values is enough to rule out bases 1, 2 and 4. Asked for by number
  // they give 72, while the free choice passes over them and settles on 0 or 3.
  withZero.values[0] = 0.0;
  ASSERT_EQ(Fit(g, withZero, -1, 0, nullptr), 0);
  EXPECT_TRUE(g.GetBaseDistribution() == 0 || g.GetBaseDistribution() == 3) << g.GetBaseDistribution();
  for (int32_t base : {1, 2, 4}) EXPECT_EQ(Fit(g, withZero, base, 0, nullptr), 72);
  NormalizerMultiSkewParameters none;
  EXPECT_EQ(g.NormalizerMultiSkewInit(none, kNoCancel), 23);
  // A sample without values has its own code, apart from the 23 for a parameter block left at its
  // defaults.
  const WeightedSample empty = qe_test::EqualWeights({});
  EXPECT_EQ(Fit(g, empty, -1, 0, nullptr), 39);
}

TEST(NormalizerMultiSkew, TablePointsFollowTheWarp) {
  for (uint32_t sampleSize : {155u, 2500u, 10000u}) {
    const WeightedSample s = qe_test::SkewedSample(sampleSize, 15);
    NormalizerMultiSkew g;
    ASSERT_EQ(Fit(g, s, 3, 0, nullptr), 0);
    // The share of probability left out at each end. For 155 values 0.25 / n is 0.0016, so 1e-4
    // applies; at 2500 both terms are 1e-4; for 10000 values it falls to 2.5e-5.
    const double epsP = std::min(1e-4, 0.25 / sampleSize);
    std::vector<std::pair<double, double>> points;
    ASSERT_EQ(NormalizerMultiSkewAccess::TablePoints(g, points, 0.001, epsP), 0);
    // The points are computed afresh here, so their number matches the table only if the step
    // 0.001 and epsP are those that the fit itself used.
    ASSERT_EQ(points.size(), g.massiveZ.size());
    EXPECT_GE(points.front().first, epsP);
    EXPECT_LE(points.back().first, 1 - epsP);
    // The first of each pair is the position before the warp and the second the probability after
    // it. The second comes out of a computed sum, so its bounds get a little slack for rounding.
    EXPECT_GE(points.front().second, epsP * (1 - 1e-9));
    EXPECT_LE(points.back().second, (1 - epsP) * (1 + 1e-12));
    for (size_t i = 1; i < points.size(); ++i) {
      EXPECT_GT(points[i].first, points[i - 1].first);
      // Neither axis may move by 0.001 or more between neighbours, so where the warp is steep the
      // points have to lie closer together.
      EXPECT_LT(points[i].first - points[i - 1].first, 0.001);
      EXPECT_LT(points[i].second - points[i - 1].second, 0.001);
      EXPECT_EQ(points[i].second, NormalizerMultiSkewAccess::Cdf01(g, points[i].first));
    }
    EXPECT_EQ(NormalizerMultiSkewAccess::Cdf01Inverse(g, 0.0), 0.0);
    // The table covers about epsP to 1 - epsP of the fitted distribution.
    EXPECT_NEAR(Laplace(g.massiveY.front()), points.front().second, 1e-6);
    EXPECT_NEAR(Laplace(g.massiveY.back()), points.back().second, 1e-6);
  }
}

TEST(NormalizerMultiSkew, NormalLimitOfTheStudentT) {
  std::vector<double> values;
  for (int i = 0; i < 1000; ++i) {
    // Exact normal quantiles at the mid-probabilities, with mean 7 and sd 2. For i = 0 the
    // probability is 0.0005 and the quantile about -3.29, which gives about 0.42.
    values.push_back(7.0 + 2.0 * boost::math::quantile(boost::math::normal_distribution<double>(), (i + 0.5) / 1000));
  }
  const WeightedSample s = qe_test::EqualWeights(values);
  NormalizerMultiSkew g;
  ASSERT_EQ(Fit(g, s, 0, 0, nullptr), 0);
  EXPECT_EQ(g.GetBaseDistribution(), 0);
  // The base stays 0 while the marginal becomes kind 256, the normal distribution. The two are
  // saved separately, and a reload has to create the marginal from its own kind and not from the
  // base.
  EXPECT_EQ(NormalizerMultiSkewAccess::MarginalKind(g), 256);
  NormalizerMultiSkew back;
  ASSERT_EQ(ReadStateBytes(back, StateBytes(g)), 0);
  EXPECT_EQ(NormalizerMultiSkewAccess::MarginalKind(back), 256);
  ASSERT_NE(NormalizerMultiSkewAccess::Marginal(back), nullptr);
  EXPECT_EQ(NormalizerMultiSkewAccess::Marginal(back)->Kind(), 256);
  EXPECT_EQ(back.getPd(7.5), g.getPd(7.5));
  EXPECT_NEAR(g.GetEstimatedMean(), 7.0, 0.05);
  EXPECT_NEAR(g.GetEstimatedStandardDeviation(), 2.0, 0.05);
}

TEST(NormalizerMultiSkew, CopiesOutliveTheirSource) {
  const WeightedSample s = qe_test::SkewedSample(150, 16);
  auto source = std::make_unique<NormalizerMultiSkew>();
  ASSERT_EQ(Fit(*source, s, -1, 0, nullptr), 0);
  const std::vector<uint8_t> bytes = StateBytes(*source);
  NormalizerMultiSkew copy(*source);
  NormalizerMultiSkew assigned;
  assigned = *source;
  // Expected results are recorded before the source is destroyed. The model includes a separately
  // allocated marginal, so a copy must have its own to answer afterwards.
  std::vector<double> y;
  std::vector<float> pd;
  for (double x : {0.5, 2.0, 5.0, 40.0}) {
    y.push_back(source->Normalize(x, nullptr));
    pd.push_back(source->getPd(x));
  }
  source.reset();
  EXPECT_EQ(StateBytes(copy), bytes);
  EXPECT_EQ(StateBytes(assigned), bytes);
  const double xs[] = {0.5, 2.0, 5.0, 40.0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(copy.Normalize(xs[i], nullptr), y[i]);
    EXPECT_EQ(assigned.getPd(xs[i]), pd[i]);
  }
}

TEST(NormalizerMultiSkew, CancelledFitKeepsTheTable) {
  const WeightedSample s = qe_test::SkewedSample(120, 17);
  NormalizerMultiSkew g;
  // A successful fit comes first, so that there is a table for the cancelled one to leave alone.
  ASSERT_EQ(Fit(g, s, 3, 2, nullptr), 0);
  const double y = g.Normalize(3.0, nullptr);
  const int32_t raised = 1;
  EXPECT_EQ(Fit(g, s, -1, 0, nullptr, raised), 25);
  EXPECT_EQ(g.Normalize(3.0, nullptr), y);
  NormalizerMultiSkew fresh;
  // Before any fit the base is -1, the component pointer can still be read and the density is 0.
  EXPECT_EQ(fresh.GetBaseDistribution(), -1);
  EXPECT_NE(fresh.GetComponents(), nullptr);
  EXPECT_EQ(fresh.getPd(1.0), 0.0f);
}

// A table z = (0, 2), y = (-1, 1) with a one-component normal model.
class OpenMultiSkew : public NormalizerMultiSkew {
 public:
  using Transformation::FillIntervalCoefficients;
};

// Sets up the table and the model by hand, without a fit, so that each saved number is known. The
// axes come before the coefficients, which are computed from them: (0, -1) and (2, 1) give slope 1
// and offset -1.
OpenMultiSkew SmallModel() {
  OpenMultiSkew g;
  g.massiveZ = {0.0, 2.0};
  g.massiveY = {-1.0f, 1.0f};
  g.FillIntervalCoefficients();
  EXPECT_EQ(g.FillClassifies(), 0);
  auto normal = std::make_unique<qe_ns::NormalDistribution>();
  EXPECT_EQ(normal->SetFromMoments(1.0, 2.0, 0.0), 0);
  // The AIC, mean and sd are handed over as plain numbers and need not follow from the marginal.
  NormalizerMultiSkewAccess::SetModel(g, 0, std::move(normal), 1, {1.0}, 10.5, 1.0, 0.5);
  // Called for its side effect. The terms of the latest evaluation stay in the object and are
  // saved with it, so without this call the term in the golden bytes would not be 0.25.
  NormalizerMultiSkewAccess::Cdf01(g, 0.25);  // the one term: 0.25
  return g;
}

// Numbers are little-endian, so the marginal kind 256 reads 00 01 00 00. The marginal's own block
// comes last and starts with its own version.
constexpr const char* kMultiSkewHex =
    "4E 6F 72 6D 61 6C 69 7A 65 72 4D 75 6C 74 69 53 6B 65 77 00 0E 00 00 00"  // "NormalizerMultiSkew", 14
    "54 72 61 6E 73 66 6F 72 6D 61 74 69 6F 6E 00 03 00 00 00 01"              // "Transformation", 3, extrapolate
    "01 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 BF"              //   line z -> y (1, -1)
    "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40"              //   z 0, 2
    "01 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 3F"              //   line y -> z (1, 1)
    "02 00 00 00 00 00 80 BF 00 00 80 3F"                                      //   y -1f, 1f
    "00 00 00 00 00 01 00 00 01 00 00 00 01 00 00 00"                          // base 0, marginal 256, cap 1, M 1
    "00 00 00 00 00 00 F0 3F"                                                  // weight 1
    "00 00 00 00 00 00 25 40 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 E0 3F"  // AIC 10.5, mean 1, sd 0.5
    "00 00 00 00 00 00 D0 3F"                                                  // term 0.25
    "01"                                                                       // a marginal follows:
    "04 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40"              //   normal, version 4, 1, 2,
    "00 00 00 00 00 00 E0 3F 52 7C AF 63 1A CB F9 BF";                         //   0.5, c

TEST(NormalizerMultiSkewStream, GoldenBytesAndRoundTrip) {
  OpenMultiSkew g = SmallModel();
  const std::vector<uint8_t> bytes = StateBytes(g);
  EXPECT_EQ(ToHex(bytes), ToHex(HexBytes(kMultiSkewHex)));
  NormalizerMultiSkew back;
  ASSERT_EQ(ReadStateBytes(back, bytes), 0);
  EXPECT_EQ(StateBytes(back), bytes);
  EXPECT_FALSE(back.positiveData);
  EXPECT_EQ(back.GetEstimatedMaximumLikelihoodAIC(), 10.5);
  EXPECT_EQ(back.getPd(1.5), g.getPd(1.5));
  // The stored term comes back as saved, without a new evaluation.
  EXPECT_EQ(NormalizerMultiSkewAccess::CdfTerms(back)[0], 0.25);

  // Without a marginal the block ends after the flag.
  NormalizerMultiSkew fresh;
  // Read into an object that already holds a marginal, so loading has to drop the old one and not
  // just skip the missing part.
  const std::vector<uint8_t> empty = StateBytes(fresh);
  EXPECT_EQ(empty.back(), 0);
  ASSERT_EQ(ReadStateBytes(back, empty), 0);
  EXPECT_EQ(NormalizerMultiSkewAccess::Marginal(back), nullptr);
  EXPECT_EQ(back.getPd(1.0), 0.0f);
}

TEST(NormalizerMultiSkewStream, Refusals) {
  OpenMultiSkew g = SmallModel();
  const std::vector<uint8_t> bytes = StateBytes(g);
  // The tag with its zero and version takes 24 bytes, the base block 20 * 4 + 12, so the model
  // starts at 116. The asserts below stop the test if the layout moves, before a change could hit
  // the wrong field.
  const size_t modelAt = 24 + 20 + 20 + 20 + 20 + 12;
  ASSERT_EQ(bytes[modelAt + 4], 0x00);
  ASSERT_EQ(bytes[modelAt + 5], 0x01);  // marginal kind 256
  struct Change {
    size_t at;
    uint8_t value;
    const char* what;
  };
  // Four integers, one weight, three estimates and one term lie between, which puts the flag at
  // 116 + 56 = 172.
  const size_t flagAt = modelAt + 16 + 8 + 24 + 8;
  ASSERT_EQ(bytes[flagAt], 1);
  // Each entry alters one byte. Offset 20 turns version 14 into 13, a 7 in the low byte of 256
  // gives 263, and 0x40 in the top byte of the component count gives 0x40000001.
  for (const Change& c : {Change{20, 13, "version"}, Change{3, 'x', "tag"}, Change{modelAt, 5, "base kind 5"},
                          Change{modelAt + 4, 7, "marginal kind 263"}, Change{modelAt + 8, 9, "cap above 8"},
                          Change{modelAt + 12, 9, "nine components"}, Change{modelAt + 15, 0x40, "huge count"},
                          Change{flagAt, 2, "flag 2"}, Change{flagAt + 1, 5, "marginal version"}}) {
    std::vector<uint8_t> changed = bytes;
    changed[c.at] = c.value;
    NormalizerMultiSkew target;
    EXPECT_EQ(ReadStateBytes(target, changed), 29) << c.what;
  }
  // Each proper prefix must be refused, including the cut right after the flag, which promises a
  // marginal that does not follow.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    NormalizerMultiSkew target;
    EXPECT_EQ(ReadStateBytes(target, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)), 29) << cut;
  }
}

}  // namespace
