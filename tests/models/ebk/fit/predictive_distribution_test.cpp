/*
 * Checks the mixture distribution function and its quantile against a direct sum of normal terms,
 * and a shared table of values against the standard normal law. RandomMixture builds the
 * components with optional curves, and BruteCdf sums them in long double as the reference for both
 * functions. Quantiles are mostly checked by putting them back into that sum. The table must also
 * be one instance under racing threads and have the same bits in a second process.
 */
#include "models/ebk/fit/predictive_distribution.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/normal_distribution.h"
#include "support/fresh_process.h"

namespace {

using qe_ns::EbkMergedModel;
using qe_ns::EbkMixtureComponent;
using qe_ns::FilletCurve;
using qe_ns::GaussianMixtureCdf;
using qe_ns::GaussianMixtureQuantile;

FilletCurve<double> BentCurve(double shift) {
  const float knots[7] = {-3.0f, -1.5f, -0.5f, 0.0f, 0.7f, 2.0f, 4.0f};
  const float slopes[7] = {0.5f, 0.8f, 1.2f, 1.0f, 0.9f, 0.6f, 0.4f};
  float shifted[7];
  for (int i = 0; i < 7; ++i) shifted[i] = knots[i] + static_cast<float>(shift);
  return FilletCurve<double>::FromFloat(FilletCurve<float>::FromKnotSlopes(shifted, slopes));
}

// The two vectors run in parallel: models[i] holds the curve of components[i], so both must keep
// the same length and order.
struct Mixture {
  std::vector<EbkMixtureComponent> components;
  std::vector<EbkMergedModel> models;  // their curves
};

// Raw weights lie between 0.1 and 1.1, so no component vanishes, and spreads between 0.2 and 1.2,
// which keeps BruteCdf from dividing by zero. The weights are scaled to sum to 1 once their total
// is known.
Mixture RandomMixture(uint32_t n, uint64_t seed, bool curves) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Mixture m;
  double total = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double w = 0.1 + u(rng);
    total += w;
    m.components.push_back({w, -1.0 + 2.0 * u(rng), 0.0, 0.2 + u(rng)});
    EbkMergedModel model;
    if (curves) model.curve = BentCurve(u(rng) - 0.5);
    m.models.push_back(model);
  }
  for (EbkMixtureComponent& c : m.components) c.weight /= total;
  return m;
}

// Sums weight * Φ((t - mean) / sd) over the components, where t is y itself or y sent through the
// component's curve. Φ(z) is written as erfc(-z / √2) / 2, which stays accurate in the lower tail.
long double BruteCdf(const Mixture& m, bool curves, long double y) {
  long double s = 0.0L;
  for (size_t i = 0; i < m.components.size(); ++i) {
    double t = static_cast<double>(y);
    if (curves) FilletCurve<double>::Evaluate(m.models[i].curve, t, &t, nullptr);
    const long double z = (t - m.components[i].mean) / static_cast<long double>(m.components[i].sdDistribution);
    s += m.components[i].weight * 0.5L * std::erfc(-z / std::sqrt(2.0L));
  }
  return s;
}

TEST(EbkGaussianMixture, CdfAndQuantileMatchBruteForce) {
  for (uint32_t n : {1u, 2u, 30u, 300u}) {
    for (int curves = 0; curves < 2; ++curves) {
      for (int logarithmic = 0; logarithmic < 2; ++logarithmic) {
        SCOPED_TRACE(testing::Message() << n << " curves " << curves << " log " << logarithmic);
        const Mixture m = RandomMixture(n, n * 7 + curves, curves != 0);
        const EbkMergedModel* c = curves != 0 ? m.models.data() : nullptr;
        for (double x : {-2.0, -0.3, 0.1, 0.9, 2.5}) {
          // In the logarithmic case the functions take and return exp of the value, while the
          // reference is still asked at x itself: for x = 0.9 the argument is about 2.46.
          const double arg = logarithmic != 0 ? std::exp(x) : x;
          EXPECT_NEAR(GaussianMixtureCdf(n, m.components.data(), logarithmic != 0, c, arg),
                      static_cast<double>(BruteCdf(m, curves != 0, x)), 1e-13);
        }
        for (double p : {0.025, 0.3, 0.5, 0.9, 0.975}) {
          const double q = GaussianMixtureQuantile(n, m.components.data(), p, logarithmic != 0, c);
          ASSERT_TRUE(std::isfinite(q));
          const double y = logarithmic != 0 ? std::log(q) : q;
          if (logarithmic != 0) {
            EXPECT_GT(q, 0.0);
          }
          if (n == 1) {
            // One component: the bracket is one point, its approximate quantile.
            double t = m.components[0].mean + m.components[0].sdDistribution * Laplace_1(p);
            if (curves != 0) t = FilletCurve<double>::Invert(m.models[0].curve, t);
            EXPECT_EQ(q, logarithmic != 0 ? std::exp(t) : t);
            continue;
          }
          // The bracket of doubles around the quantile straddles p.
          const double below = std::nextafter(y, -INFINITY);
          // The margin covers rounding such as that of exp followed by log. For y = 3 it is 3e-12,
          // and for |y| up to 1 it is 1e-12.
          const double step = 1e-12 * std::max(1.0, std::fabs(y));
          EXPECT_LE(static_cast<double>(BruteCdf(m, curves != 0, below - step)), p + 1e-13);
          EXPECT_GE(static_cast<double>(BruteCdf(m, curves != 0, y + step)), p - 1e-13);
        }
      }
    }
  }
}

TEST(EbkGaussianMixture, EdgeCases) {
  const std::vector<EbkMixtureComponent> one = {{1.0, 2.0, 0.0, 0.5}};
  EXPECT_NEAR(GaussianMixtureQuantile(1, one.data(), 0.8, false, nullptr), 2.0 + 0.5 * Laplace_1(0.8), 1e-15);
  // A logarithmic mixture has no mass at or below zero, so these arguments must give exactly 0 and
  // not a NaN from their logarithm.
  EXPECT_EQ(GaussianMixtureCdf(1, one.data(), true, nullptr, 0.0), 0.0);
  EXPECT_EQ(GaussianMixtureCdf(1, one.data(), true, nullptr, -1.0), 0.0);
  // Symmetric components: the median is their centre.
  const std::vector<EbkMixtureComponent> pair = {{0.5, -1.0, 0.0, 0.3}, {0.5, 1.0, 0.0, 0.3}};
  EXPECT_NEAR(GaussianMixtureQuantile(2, pair.data(), 0.5, false, nullptr), 0.0, 1e-14);
  // A component without spread is a point mass at its mean.
  const std::vector<EbkMixtureComponent> mass = {{0.25, 1.0, 0.0, 0.0}, {0.75, 0.0, 0.0, 1.0}};
  // 0.8413447460685429 is Φ(1). At its own mean the point mass counts with its full weight, and
  // just below, at 0.999, with none.
  EXPECT_DOUBLE_EQ(GaussianMixtureCdf(2, mass.data(), false, nullptr, 1.0), 0.25 + 0.75 * 0.8413447460685429);
  EXPECT_DOUBLE_EQ(GaussianMixtureCdf(2, mass.data(), false, nullptr, 0.999),
                   0.75 * 0.5 * std::erfc(-0.999 / std::sqrt(2.0)));
  // All components point masses at one value: lo = hi, returned at once.
  const std::vector<EbkMixtureComponent> same = {{0.5, 3.0, 0.0, 0.0}, {0.5, 3.0, 0.0, 0.0}};
  EXPECT_EQ(GaussianMixtureQuantile(2, same.data(), 0.3, false, nullptr), 3.0);
  // No bracket: NaN, and the call ends.
  EXPECT_TRUE(std::isnan(GaussianMixtureQuantile(0, one.data(), 0.5, false, nullptr)));
  // A normal distribution has infinite quantiles at p = 0 and p = 1, so there are no finite ends
  // to search between.
  EXPECT_TRUE(std::isnan(GaussianMixtureQuantile(1, one.data(), 0.0, false, nullptr)));
  EXPECT_TRUE(std::isnan(GaussianMixtureQuantile(1, one.data(), 1.0, false, nullptr)));
  const std::vector<EbkMixtureComponent> wide = {{0.5, -INFINITY, 0.0, 1.0}, {0.5, INFINITY, 0.0, 1.0}};
  EXPECT_TRUE(std::isnan(GaussianMixtureQuantile(2, wide.data(), 0.5, false, nullptr)));
}

TEST(EbkStandardNormalTable, IsStandardNormal) {
  const qe_ns::StandardNormalTable* t = qe_ns::StandardNormalTable::Instance();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->size, 1u << 21);
  EXPECT_EQ(t->mask, (1u << 21) - 1);
  // Kolmogorov-Smirnov on a stride of the table against Φ.
  std::vector<double> v;
  // Taking one value in 16 gives 131072 samples, for which the limit below is about 0.0045.
  for (uint32_t i = 0; i < t->size; i += 16) v.push_back(t->values[i]);
  std::sort(v.begin(), v.end());
  double d = 0.0;
  const double n = static_cast<double>(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const double f = 0.5 * std::erfc(-v[i] / std::sqrt(2.0));
    // The empirical distribution jumps from i / n to (i + 1) / n at v[i], so the largest gap can
    // lie on either side of the step.
    d = std::max(d, std::max(f - i / n, (i + 1) / n - f));
  }
  EXPECT_LT(d, 1.63 / std::sqrt(n));  // the 1 % level
  EXPECT_EQ(qe_ns::StandardNormalTable::Instance(), t);
}

TEST(EbkStandardNormalTable, BuiltOnceUnderRacingThreads) {
  std::atomic<int> go{0};
  std::vector<const qe_ns::StandardNormalTable*> seen(15, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 15; ++i) {
    threads.emplace_back([&, i] {
      // The threads spin until go is set, so that they reach Instance close together and not one
      // by one as they are created.
      while (go.load() == 0) {
      }
      seen[i] = qe_ns::StandardNormalTable::Instance();
    });
  }
  go = 1;
  for (std::thread& t : threads) t.join();
  for (const auto* p : seen) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->values, seen[0]->values);
  }
}

TEST(EbkStandardNormalTable, SameInTwoProcesses) {
  const qe_ns::StandardNormalTable* t = qe_ns::StandardNormalTable::Instance();
  ASSERT_NE(t, nullptr);
  uint64_t digest = 1469598103934665603ull;  // FNV-1a over the bits
  for (uint32_t i = 0; i < t->size; ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &t->values[i], sizeof(bits));
    digest = (digest ^ bits) * 1099511628211ull;
  }
  char line[64];
  std::snprintf(line, sizeof(line), "table digest %016llx", static_cast<unsigned long long>(digest));
  // The rerun enters this same test, so the child must print its digest and leave here; going on
  // would make it start a rerun of its own.
  if (qe_test::InFreshProcess()) {
    std::printf("%s\n", line);
    return;
  }
  const qe_test::RerunResult r = qe_test::RerunCurrentTest({});
  ASSERT_TRUE(r.passed) << r.command.output;
  EXPECT_NE(r.command.output.find(line), std::string::npos) << r.command.output;
}

}  // namespace
