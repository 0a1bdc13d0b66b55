// The Bernstein warp of the multi-skew fit: its distribution function against
// sums of Boost's beta distribution functions, its inverse and density, the
// basis, the histogram of the probability scale, the weight EM and pruning.
#include "transform/bernstein_mixture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <boost/math/special_functions/beta.hpp>
#include <gtest/gtest.h>

#include "transform/marginal_distribution.h"
#include "transform/parametric_marginals.h"

namespace {

using qe_ns::BernsteinBasisRow;
using qe_ns::BernsteinBinomials;
using qe_ns::BernsteinMixtureCdf;
using qe_ns::BernsteinMixtureCdfInverse;
using qe_ns::BernsteinMixtureDensity;

// Stands for "not cancelled": the pointer is null. The cancelled case below passes a pointer to a
// non-zero int instead and expects 25.
const qe_ns::CancelPointer volatile kNoCancel = nullptr;

// Returns eight slots whatever M is, with those from M on left as NaN. A function that read a
// weight past component M - 1 would turn its result into NaN and fail the comparison. M may be at
// most 8.
std::vector<double> RandomWeights(uint32_t M, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> w(8, std::numeric_limits<double>::quiet_NaN());
  double total = 0.0;
  for (uint32_t k = 0; k < M; ++k) total += (w[k] = u(rng));
  for (uint32_t k = 0; k < M; ++k) w[k] /= total;
  return w;
}

TEST(BernsteinMixture, DistributionIsASumOfBetaDistributions) {
  std::mt19937_64 rng(5);
  for (uint32_t M = 1; M <= 8; ++M) {
    const std::vector<double> w = RandomWeights(M, rng);
    uint32_t binomials[8];
    // Entry j holds C(M, j + 1), so the coefficient for zero successes is left out: M = 3 gives 3,
    // 3, 1.
    BernsteinBinomials(M, binomials);
    for (uint32_t j = 0; j < M; ++j) {
      EXPECT_EQ(binomials[j], static_cast<uint32_t>(std::llround(boost::math::binomial_coefficient<double>(M, j + 1))));
    }
    // 1/64 is exact in binary, so the sum picks up no rounding and the loop does reach u = 1.0, 65
    // points in all.
    for (double u = 0.0; u <= 1.0; u += 1.0 / 64) {
      double expected = 0.0;
      // Component k is Beta(k + 1, M - k); for M = 3 these are Beta(1, 3), Beta(2, 2) and Beta(3,
      // 1).
      for (uint32_t k = 0; k < M; ++k) expected += w[k] * boost::math::ibeta<double>(k + 1, M - k, u);
      double terms[8];
      // This call also fills terms, which the loop below reads, so it has to come first.
      EXPECT_NEAR(BernsteinMixtureCdf(M, binomials, w.data(), u, terms), expected, 1e-14) << M << " " << u;
      // The terms are the binomial probabilities of j + 1 successes.
      for (uint32_t j = 0; j < M; ++j) {
        // Dividing the Beta(j + 2, M - j) density by M + 1 leaves C(M, j + 1) u^(j + 1) (1 - u)^(M
        // - j - 1). With M = 2 and j = 0, 6u(1 - u) / 3 = 2u(1 - u).
        EXPECT_NEAR(terms[j], boost::math::ibeta_derivative<double>(j + 2, M - j, u) / (M + 1), 1e-14);
      }
      // The density is the mixture of beta densities.
      double density = 0.0;
      for (uint32_t k = 0; k < M; ++k) density += w[k] * boost::math::ibeta_derivative<double>(k + 1, M - k, u);
      // The tolerance grows with the density, which can reach M times a weight at the ends of the
      // interval.
      EXPECT_NEAR(BernsteinMixtureDensity(M, w.data(), u), density, 1e-13 * (1 + density));
    }
    // The terms pointer may be null when the caller wants only the sum. At u = 0 each term has a
    // factor u, so the result is exactly 0; at u = 1 the rounding of the weight sum remains.
    EXPECT_EQ(BernsteinMixtureCdf(M, binomials, w.data(), 0.0, nullptr), 0.0);
    EXPECT_NEAR(BernsteinMixtureCdf(M, binomials, w.data(), 1.0, nullptr), 1.0, 1e-15);
  }
  // One component: the identity.
  const double one[] = {1.0};
  // With M = 1 the sum is C(1, 1) * u * 1, so u must come back bit for bit.
  uint32_t b1[1];
  BernsteinBinomials(1, b1);
  for (double u : {0.0, 0.1, 0.37, 0.999}) EXPECT_EQ(BernsteinMixtureCdf(1, b1, one, u, nullptr), u);
}

TEST(BernsteinMixture, InverseByBisection) {
  std::mt19937_64 rng(6);
  for (uint32_t M : {1u, 3u, 8u}) {
    const std::vector<double> w = RandomWeights(M, rng);
    uint32_t binomials[8];
    BernsteinBinomials(M, binomials);
    double terms[8];
    EXPECT_EQ(BernsteinMixtureCdfInverse(M, binomials, w.data(), 0.0, terms), 0.0);
    EXPECT_NEAR(BernsteinMixtureCdfInverse(M, binomials, w.data(), 1.0, terms), 1.0, 1e-8);
    for (double p : {1e-4, 0.01, 0.3, 0.5, 0.77, 0.9999}) {
      const double t = BernsteinMixtureCdfInverse(M, binomials, w.data(), p, terms);
      // The inverse is judged by its residual in probability, not by t itself, because an error in
      // t counts by the density at that point.
      EXPECT_NEAR(BernsteinMixtureCdf(M, binomials, w.data(), t, nullptr), p, 1e-15) << M << " " << p;
    }
  }
}

TEST(BernsteinBasis, RowsAreBetaDensities) {
  for (uint32_t M = 1; M <= 8; ++M) {
    // 1/4096 is the midpoint of the first of 256 * 8 bins, the smallest position the histogram can
    // give for M up to 8.
    for (double u : {1.0 / 4096, 0.01, 0.2, 0.5, 0.73, 0.999}) {
      double row[8];
      BernsteinBasisRow(M, u, row);
      for (uint32_t k = 0; k < M; ++k) {
        const double expected = boost::math::ibeta_derivative<double>(k + 1, M - k, u);
        // The tolerance is relative because the values span many magnitudes: for M = 8, k = 7, u =
        // 1/4096 the density is 8u^7, about 4e-25, and an absolute bound would accept nearly
        // anything. The 1e-300 only keeps the bound above zero.
        EXPECT_NEAR(row[k], expected, 1e-13 * expected + 1e-300) << M << " " << k << " " << u;
      }
    }
    double row[8];
    BernsteinBasisRow(M, 0.0, row);
    // At an end of the interval only the outermost component is non-zero, and its density there is
    // exactly M.
    EXPECT_EQ(row[0], M);
    BernsteinBasisRow(M, 1.0, row);
    EXPECT_EQ(row[M - 1], M);
    // For M = 1 the first and last entries are the same element, which has just been found to be
    // 1.
    if (M > 1) {
      EXPECT_EQ(row[0], 0.0);
    }
  }
}

TEST(ProbabilityHistogram, BinsMatchADirectCount) {
  qe_ns::NormalDistribution g;
  ASSERT_EQ(g.SetFromMoments(0.0, 1.0, 0.0), 0);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> d(0.3, 1.2);
  std::vector<double> values(3000);
  for (double& v : values) v = d(rng);
  values.push_back(1e300);  // u = 1: the last bin
  const std::vector<double> weights(values.size(), 1.0 / values.size());
  for (uint32_t M : {1u, 5u}) {
    qe_ns::ProbabilityHistogram h;
    ASSERT_EQ(qe_ns::BuildProbabilityHistogram(g, static_cast<uint32_t>(values.size()), values.data(), weights.data(),
                                               M, kNoCancel, &h),
              0);
    const uint32_t nb = 256 * M;
    std::vector<double> direct(nb, 0.0);
    for (size_t i = 0; i < values.size(); ++i) {
      const double u = g.Cdf(values[i]);
      // The value 1e300 has u = 1, and u * nb is then nb, one past the end; with M = 1 that is
      // 256, clamped to 255.
      direct[std::min<size_t>(nb - 1, static_cast<size_t>(u * nb))] += weights[i];
    }
    size_t at = 0;
    for (uint32_t b = 0; b < nb; ++b) {
      // Bins without mass do not appear in the histogram, so at advances only on filled ones. The
      // weights are positive, which makes the exact comparison with 0 a test for an empty bin.
      if (direct[b] == 0.0) continue;
      ASSERT_LT(at, h.positions.size());
      EXPECT_EQ(h.positions[at], (b + 0.5) / nb);
      EXPECT_DOUBLE_EQ(h.weights[at], direct[b]);
      ++at;
    }
    // Equal counts show that the histogram holds no bins beyond those counted here.
    EXPECT_EQ(at, h.positions.size());
    EXPECT_EQ(h.positions.back(), (nb - 0.5) / nb);
    EXPECT_NEAR(std::accumulate(h.weights.begin(), h.weights.end(), 0.0), 1.0, 1e-12);
  }
  const int32_t raised = 1;
  const qe_ns::CancelPointer volatile cancel = &raised;
  qe_ns::ProbabilityHistogram h;
  EXPECT_EQ(qe_ns::BuildProbabilityHistogram(g, 10, values.data(), weights.data(), 2, cancel, &h), 25);
  const double nan[] = {std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(qe_ns::BuildProbabilityHistogram(g, 1, nan, weights.data(), 2, kNoCancel, &h), 47);
}

// Bins of a known Bernstein mixture.
struct Bins {
  // Bin midpoints in ascending order, parallel to counts.
  std::vector<double> positions;
  std::vector<double> counts;
};

// Takes the density at each bin's midpoint as its count instead of drawing a sample, so there is
// no sampling noise and the weights w themselves are a maximum of the likelihood.
Bins MixtureBins(uint32_t M, const std::vector<double>& w, uint32_t nb) {
  Bins bins;
  double total = 0.0;
  for (uint32_t b = 0; b < nb; ++b) {
    const double u = (b + 0.5) / nb;
    const double c = BernsteinMixtureDensity(M, w.data(), u);
    // Bins without density are left out, as the histogram leaves out empty ones.
    if (c <= 0.0) continue;
    bins.positions.push_back(u);
    bins.counts.push_back(c);
    total += c;
  }
  for (double& c : bins.counts) c /= total;
  return bins;
}

TEST(BernsteinWeightsEm, ReachesTheMaximumOfTheLikelihood) {
  const uint32_t M = 4;
  const std::vector<double> truth = {0.1, 0.5, 0.15, 0.25, 0, 0, 0, 0};
  const Bins bins = MixtureBins(M, truth, 256 * M);
  // One row of M component densities per bin: component k of bin b is at b * M + k.
  const std::vector<double> basis = qe_ns::BernsteinBasis(M, bins.positions);
  // The start is uniform because an EM step multiplies each weight by a factor, so a component
  // starting at 0 would stay there.
  std::vector<double> w(8, 1.0 / M);
  double ll = 0.0;
  ASSERT_EQ(qe_ns::BernsteinWeightsEm(basis.data(), bins.counts.data(), bins.positions.size(), M, w.data(), &ll), 0);
  // Only the first M entries are weights; the other four are filler set to 0.25.
  EXPECT_NEAR(std::accumulate(w.begin(), w.begin() + M, 0.0), 1.0, 1e-12);
  // The EM stops on a small gain of the likelihood, not on the weights, so
  // they are close to the truth but not at it.
  for (uint32_t k = 0; k < M; ++k) EXPECT_NEAR(w[k], truth[k], 0.05) << k;
  // Stationarity: every kept component's gradient sum c_b phi_k / f is 1.
  for (uint32_t k = 0; k < M; ++k) {
    double gradient = 0.0;
    for (size_t b = 0; b < bins.positions.size(); ++b) {
      double f = 0.0;
      for (uint32_t j = 0; j < M; ++j) f += w[j] * basis[b * M + j];
      // An EM step multiplies w_k by this sum, so a fixed point with w_k > 0 needs it to be 1.
      gradient += bins.counts[b] * basis[b * M + k] / f;
    }
    EXPECT_NEAR(gradient, 1.0, 0.02) << k;
  }
  // The reported log-likelihood is that of the weights before the last
  // update, within the stopping tolerance of the final one.
  double final = 0.0;
  for (size_t b = 0; b < bins.positions.size(); ++b) {
    double f = 0.0;
    for (uint32_t j = 0; j < M; ++j) f += w[j] * basis[b * M + j];
    final += bins.counts[b] * std::log(f);
  }
  // An EM step cannot lower the likelihood, so the reported value may exceed the final one by
  // rounding only.
  EXPECT_LE(ll, final + 1e-15);
  EXPECT_GE(ll, final - 1e-4);

  // A mixture density below the smallest normal double: 47.
  std::vector<double> zero(8, 0.0);
  EXPECT_EQ(qe_ns::BernsteinWeightsEm(basis.data(), bins.counts.data(), bins.positions.size(), M, zero.data(), &ll),
            47);
  // NaN compares false with everything, so a plain "below the minimum" test would let these
  // weights through.
  std::vector<double> nan(8, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(qe_ns::BernsteinWeightsEm(basis.data(), bins.counts.data(), bins.positions.size(), M, nan.data(), &ll), 47);
}

TEST(BernsteinPruning, DropsLightComponentsThatDoNotHelp) {
  // All mass near u = 0 with two components: the weight of the rising
  // component drifts towards 0; removing it does not lower the likelihood.
  const uint32_t M = 2;
  Bins bins;
  for (int b = 0; b < 10; ++b) {
    // The first ten of 512 bins. The rising component's density 2u is at most 0.037 here, while
    // the falling one, 2(1 - u), stays above 1.96.
    bins.positions.push_back((b + 0.5) / 512);
    bins.counts.push_back(0.1);
  }
  const std::vector<double> basis = qe_ns::BernsteinBasis(M, bins.positions);
  std::vector<double> w(8, 0.5);
  double ll = 0.0;
  ASSERT_EQ(qe_ns::FitBernsteinWeights(basis.data(), bins.counts.data(), bins.positions.size(), M, w.data(), &ll), 0);
  // Exactly 0: EM steps alone would only shrink the weight, so this shows that the component was
  // removed and the other took all the weight.
  EXPECT_EQ(w[1], 0.0);
  EXPECT_DOUBLE_EQ(w[0], 1.0);

  // A light component that carries a sharp peak is kept.
  const uint32_t M8 = 8;
  // The last component has density 8u^7 and so gives 0.005 * 8 = 0.04 at u = 1, where the others
  // vanish. Without it the last bins would have almost no density and the likelihood would drop.
  std::vector<double> truth = {0.4, 0.3, 0.2, 0.095, 0, 0, 0, 0.005};
  Bins peaked = MixtureBins(M8, truth, 256 * M8);
  const std::vector<double> basis8 = qe_ns::BernsteinBasis(M8, peaked.positions);
  std::vector<double> w8(8, 1.0 / M8);
  ASSERT_EQ(
      qe_ns::FitBernsteinWeights(basis8.data(), peaked.counts.data(), peaked.positions.size(), M8, w8.data(), &ll), 0);
  EXPECT_GT(w8[7], 0.0);
  EXPECT_LT(w8[7], 0.01);
  EXPECT_NEAR(std::accumulate(w8.begin(), w8.end(), 0.0), 1.0, 1e-12);
}

}  // namespace
