// The kernel-mixture fit of the Gaussian-kernel normalizer: the data
// resolution, the segmentation start, the automatic kernel count, EM on known
// mixtures, and the refusals.
#include "transform/kernel_mixture_fit.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/normalizer_samples.h"

namespace {

using qe_ns::DataResolution;
using qe_ns::KernelCountRule;
using qe_ns::KernelMixtureFit;
using qe_test::WeightedSample;

const qe_ns::CancelPointer volatile kNoCancel = nullptr;

TEST(DataResolution, FinestDecimalStep) {
  struct Case {
    std::vector<double> values;
    double resolution;
  };
  const Case cases[] = {
      {{12.5, 13.0}, 0.1},  {{13.0}, 1.0},           {{1200.0}, 100.0},   {{0.25}, 0.01},
      {{-7.5}, 0.1},        {{123456789.0}, 1000.0}, {{100.0, 3.0}, 1.0}, {{0.0}, 1e38},
      {{1e-39, 0.0}, 1e38}, {{2.5e-20}, 1e-21},      {{0.1, 0.3}, 0.1},   {{999999.7}, 1e6},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(DataResolution(c.values.data(), static_cast<uint32_t>(c.values.size())), c.resolution)
        << c.values[0];
  }
}

TEST(KernelCountRule, KeepsTheLastClearImprovement) {
  // Each later model improves on the previous by less than 2: the single
  // kernel stays chosen.
  KernelCountRule rule;
  EXPECT_TRUE(rule.Next(100.0).choose);
  EXPECT_FALSE(rule.Next(98.5).choose);
  const KernelCountRule::Step third = rule.Next(97.5);
  EXPECT_FALSE(third.choose);
  EXPECT_FALSE(third.stop);

  // A worse criterion counts two strikes; more than 8 end the search.
  KernelCountRule worse;
  EXPECT_TRUE(worse.Next(100.0).choose);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(worse.Next(101.0).stop) << i;
  EXPECT_TRUE(worse.Next(101.0).stop);

  // A large improvement clears the strikes; a NaN criterion counts as worse.
  KernelCountRule reset;
  reset.Next(100.0);
  for (int i = 0; i < 4; ++i) reset.Next(100.0);
  EXPECT_TRUE(reset.Next(90.0).choose);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(reset.Next(std::nan("")).stop);
  EXPECT_TRUE(reset.Next(95.0).stop);
}

TEST(KernelSegmentation, SplitsSeparatedClusters) {
  std::vector<double> x;
  for (int i = 0; i < 30; ++i) x.push_back(i * 0.01);
  for (int i = 0; i < 25; ++i) x.push_back(5.0 + i * 0.01);
  for (int i = 0; i < 35; ++i) x.push_back(20.0 + i * 0.01);
  const std::vector<double> w(x.size(), 1.0 / x.size());
  std::vector<uint32_t> bounds;
  std::vector<double> means;
  qe_ns::KernelSegmentation(x.data(), w.data(), static_cast<uint32_t>(x.size()), 3, &bounds, &means);
  // The start (0, 30, 60, 90) moves to the gaps.
  EXPECT_EQ(bounds, (std::vector<uint32_t>{0, 30, 55, 90}));
  ASSERT_EQ(means.size(), 3u);
  EXPECT_NEAR(means[0], 0.145, 1e-12);
  EXPECT_NEAR(means[1], 5.12, 1e-12);
  EXPECT_NEAR(means[2], 20.17, 1e-12);
  // Every value is nearer its own group's mean than a neighbouring one.
  const std::vector<double> skewed = qe_test::SkewedSample(500, 3).values;
  const std::vector<double> ws(skewed.size(), 1.0 / skewed.size());
  qe_ns::KernelSegmentation(skewed.data(), ws.data(), 500, 5, &bounds, &means);
  ASSERT_EQ(means.size(), 5u);
  for (size_t g = 0; g < 5; ++g) {
    for (uint32_t i = bounds[g]; i < bounds[g + 1]; ++i) {
      if (g > 0) {
        EXPECT_LE(std::fabs(skewed[i] - means[g]), std::fabs(skewed[i] - means[g - 1]) + 1e-12) << i;
      }
      if (g < 4) {
        EXPECT_LE(std::fabs(skewed[i] - means[g]), std::fabs(skewed[i] - means[g + 1]) + 1e-12) << i;
      }
    }
  }
}

WeightedSample TwoNormals(uint32_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> a(10.0, 1.0);
  std::normal_distribution<double> b(20.0, 2.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> values;
  for (uint32_t i = 0; i < n; ++i) values.push_back(std::round((u(rng) < 0.3 ? a(rng) : b(rng)) * 1e4) / 1e4);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return qe_test::EqualWeights(values);
}

TEST(KernelMixtureFit, RecoversATwoKernelMixture) {
  const WeightedSample s = TwoNormals(4000, 1);
  const NormalizerSampleData data = s.Data();
  KernelMixtureFit fit(data, 0.001, kNoCancel);
  EXPECT_DOUBLE_EQ(fit.resolution(), 1e-4);
  ASSERT_EQ(fit.Fit(2), 0);
  std::vector<KernelMixtureFit::Component> c = fit.components();
  ASSERT_EQ(c.size(), 2u);
  std::sort(c.begin(), c.end(), [](const auto& p, const auto& q) { return p.m < q.m; });
  EXPECT_NEAR(c[0].w, 0.3, 0.03);
  EXPECT_NEAR(c[0].m, 10.0, 0.15);
  EXPECT_NEAR(std::sqrt(-0.5 / c[0].c), 1.0, 0.1);
  EXPECT_NEAR(c[1].m, 20.0, 0.15);
  EXPECT_NEAR(std::sqrt(-0.5 / c[1].c), 2.0, 0.15);
  for (const auto& k : c) EXPECT_DOUBLE_EQ(k.a, std::sqrt(-k.c) * 0.5641895835477563);
  EXPECT_DOUBLE_EQ(fit.criterion(), 3.0 * 2 - fit.logLikelihood());
  // The log-likelihood of the kept start, recomputed directly.
  double ll = 0.0;
  for (size_t i = 0; i < s.values.size(); ++i) {
    double f = 0.0;
    for (const auto& k : c) f += k.w * k.a * std::exp(k.c * (s.values[i] - k.m) * (s.values[i] - k.m));
    ll += s.weights[i] * std::log(f);
  }
  EXPECT_NEAR(fit.logLikelihood(), s.sampleSize * ll, 1e-6 * std::fabs(ll) * s.sampleSize);

  // The automatic choice finds at least the two kernels, never more than 8.
  KernelMixtureFit automatic(data, 0.001, kNoCancel);
  ASSERT_EQ(automatic.Fit(-1), 0);
  EXPECT_GE(automatic.components().size(), 2u);
  EXPECT_LE(automatic.components().size(), 8u);
  // One normal sample is one kernel.
  const WeightedSample normal = qe_test::NormalSample(2000, 5.0, 2.0, 4);
  KernelMixtureFit single(normal.Data(), 0.001, kNoCancel);
  ASSERT_EQ(single.Fit(-1), 0);
  EXPECT_EQ(single.components().size(), 1u);
}

TEST(KernelMixtureFit, NoKernelNarrowerThanTheResolution) {
  // One decimal; a tight run of values that EM would like to cover with a
  // very narrow kernel.
  std::vector<double> values;
  for (int i = 0; i < 40; ++i) values.push_back(12.5 + 0.1 * i);
  values.push_back(100.0);
  values.push_back(101.0);
  const WeightedSample s = qe_test::EqualWeights(values);
  KernelMixtureFit fit(s.Data(), 0.001, kNoCancel);
  EXPECT_DOUBLE_EQ(fit.resolution(), 0.1);
  for (int32_t K : {2, 3, 5, 8}) {
    ASSERT_EQ(fit.Fit(K), 0) << K;
    for (const auto& k : fit.components()) {
      if (k.w > 0) {
        EXPECT_GE(std::sqrt(-0.5 / k.c), 0.1 * (1 - 1e-12)) << K;
      }
    }
  }
}

TEST(KernelMixtureFit, Refusals) {
  const WeightedSample ten = qe_test::SkewedSample(10, 5);
  KernelMixtureFit fit(ten.Data(), 0.001, kNoCancel);
  EXPECT_EQ(fit.Fit(4), 23);  // above (10 + 1) / 3
  EXPECT_EQ(fit.Fit(-2), 23);
  EXPECT_EQ(fit.Fit(3), 0);
  const WeightedSample one = qe_test::EqualWeights({4.0});
  KernelMixtureFit single(one.Data(), 0.001, kNoCancel);
  EXPECT_EQ(single.Fit(-1), 45);
  EXPECT_EQ(single.Fit(1), 23);
  // Two values, all the weight on one: no variance.
  WeightedSample flat = qe_test::EqualWeights({1.0, 2.0});
  flat.weights = {1.0, 0.0};
  KernelMixtureFit none(flat.Data(), 0.001, kNoCancel);
  EXPECT_EQ(none.Fit(-1), 45);
  EXPECT_EQ(none.Fit(1), 45);

  const int32_t raised = 1;
  const qe_ns::CancelPointer volatile cancel = &raised;
  const WeightedSample s = qe_test::SkewedSample(200, 6);
  KernelMixtureFit cancelled(s.Data(), 0.001, cancel);
  EXPECT_EQ(cancelled.Fit(-1), 25);
  EXPECT_EQ(cancelled.Fit(2), 25);
}

}  // namespace
