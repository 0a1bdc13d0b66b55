/*
 * Fits and evaluates a distribution function on [0, 1] that is a weighted sum of M beta
 * distributions. For a fit, values pass through the base marginal into a histogram, its positions
 * become rows of basis densities, and expectation-maximisation turns rows and bin weights into
 * mixture weights. For evaluation, BernsteinBinomials must fill the coefficients before the
 * distribution function or its inverse runs; the density needs the weights alone. The fixed local
 * arrays limit M to kMaxBernsteinComponents.
 */
#include "transform/bernstein_mixture.h"

#include <cmath>
#include <limits>
#include <new>

#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kSmallestNormalDouble = 2.2250738585072014e-308;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kPruneBelow = 0.01;
// The bisection of B halves [0, 1] until the midpoint meets an end; about
// 1,075 halvings reach the smallest subnormal.
constexpr int kBisectionMaxSteps = 2200;

}  // namespace

int BuildProbabilityHistogram(const MarginalDistribution& g, uint32_t n, const double* values, const double* weights,
                              uint32_t M, const CancelPointer volatile& cancel, ProbabilityHistogram* histogram) {
  const uint32_t bins = kBernsteinBinsPerComponent * M;
  std::vector<double> totals;
  try {
    totals.assign(bins, 0.0);
    histogram->positions.clear();
    histogram->weights.clear();
    histogram->positions.reserve(bins);
    histogram->weights.reserve(bins);
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (IsCancelRaised(cancel)) return kCancelled;
    const double u = g.Cdf(values[i]);
    if (std::isnan(u)) return kNoOptimumParameters;
    // With M = 1 there are 256 bins: u = 0.5 scales to 128, whose position is 128.5 / 256. The
    // range is tested in double before the cast, since converting a negative or too large double
    // to unsigned is undefined.
    const double scaled = std::floor(u * bins);
    uint32_t b = 0;
    if (scaled >= bins) {
      b = bins - 1;
    } else if (scaled > 0.0) {
      b = static_cast<uint32_t>(scaled);
    }
    totals[b] += weights[i];
  }
  for (uint32_t b = 0; b < bins; ++b) {
    if (IsCancelRaised(cancel)) return kCancelled;
    if (totals[b] > 0.0) {
      histogram->positions.push_back((b + 0.5) / bins);
      histogram->weights.push_back(totals[b]);
    }
  }
  return kSuccess;
}

void BernsteinBasisRow(uint32_t M, double u, double* row) {
  if (M <= 1) {
    row[0] = 1.0;
    return;
  }
  // The ends need their own case: ln 0 is minus infinity, and the terms below would multiply it by
  // 0 at k = 0 or k = M - 1 and give NaN.
  if (u <= 0.0 || u >= 1.0) {
    for (uint32_t k = 0; k < M; ++k) row[k] = 0.0;
    row[u <= 0.0 ? 0 : M - 1] = static_cast<double>(M);
    return;
  }
  // l_k = ln(M C(M - 1, k)), built from both ends towards the middle.
  double l[kMaxBernsteinComponents];
  l[0] = l[M - 1] = std::log(static_cast<double>(M));
  for (uint32_t k = 1; 2 * k < M; ++k) {
    // For M = 4, l_0 = ln 4 and l_1 = ln 3 - ln 1 + ln 4 = ln 12, which is ln(4 C(3, 1)); symmetry
    // gives the other two.
    l[k] = l[M - 1 - k] = std::log(static_cast<double>(M - k)) - std::log(static_cast<double>(k)) + l[k - 1];
  }
  const double lu = std::log(u);
  const double lv = std::log(1.0 - u);
  for (uint32_t k = 0; k < M; ++k) {
    row[k] = std::exp(k * lu + l[k] + (M - 1 - k) * lv);
  }
}

std::vector<double> BernsteinBasis(uint32_t M, const std::vector<double>& positions) {
  std::vector<double> basis(positions.size() * M);
  for (size_t b = 0; b < positions.size(); ++b) BernsteinBasisRow(M, positions[b], &basis[b * M]);
  return basis;
}

int BernsteinWeightsEm(const double* basis, const double* counts, size_t bins, uint32_t M, double* w,
                       double* logLikelihood) {
  const double stop = std::log(1.0 - kBernsteinEmTolerance);
  double previous = -kInfinity;
  double ll = -kInfinity;
  for (int iteration = 0; iteration < kBernsteinEmMaxIterations; ++iteration) {
    ll = 0.0;
    double a[kMaxBernsteinComponents] = {};
    for (size_t b = 0; b < bins; ++b) {
      const double* phi = basis + b * M;
      double t[kMaxBernsteinComponents];
      double s = 0.0;
      for (uint32_t k = 0; k < M; ++k) {
        t[k] = w[k] * phi[k];
        s += t[k];
      }
      // Also refuses a density that is not a number.
      if (!(s >= kSmallestNormalDouble)) return kNoOptimumParameters;
      ll += counts[b] * std::log(s);
      for (uint32_t k = 0; k < M; ++k) a[k] += t[k] * counts[b] / s;
    }
    // The shares t[k] / s of a bin add up to 1, so the new weights add up to the total of counts,
    // not to 1 by themselves. A weight of 0 has a share of 0 and so stays 0, which keeps a pruned
    // component out.
    for (uint32_t k = 0; k < M; ++k) w[k] = a[k];
    if (!std::isfinite(ll)) return kNoOptimumParameters;
    // stop is about -0.00001, so the loop ends once the gain is at most about 0.00001, or on a
    // drop. The infinite start value lets the first iteration pass.
    if (previous >= ll + stop) break;
    previous = ll;
  }
  *logLikelihood = ll;
  return kSuccess;
}

int FitBernsteinWeights(const double* basis, const double* counts, size_t bins, uint32_t M, double* w,
                        double* logLikelihood) {
  double ll = 0.0;
  if (int code = BernsteinWeightsEm(basis, counts, bins, M, w, &ll)) return code;
  bool tried[kMaxBernsteinComponents] = {};
  for (;;) {
    int lightest = -1;
    for (uint32_t k = 0; k < M; ++k) {
      if (tried[k] || w[k] == 0.0 || std::isnan(w[k]) || !(w[k] < kPruneBelow)) continue;
      if (lightest < 0 || w[k] < w[lightest]) lightest = static_cast<int>(k);
    }
    if (lightest < 0) break;
    double trial[kMaxBernsteinComponents];
    for (uint32_t k = 0; k < M; ++k) trial[k] = w[k];
    trial[lightest] = 0.0;
    double trialLl = 0.0;
    const int code = BernsteinWeightsEm(basis, counts, bins, M, trial, &trialLl);
    // Marked before the result is looked at, so that a failed trial is not picked again and the
    // loop ends after at most M trials.
    tried[lightest] = true;
    if (code == kNoOptimumParameters) continue;
    if (code != kSuccess) return code;
    if (trialLl >= ll) {
      for (uint32_t k = 0; k < M; ++k) w[k] = trial[k];
      ll = trialLl;
    }
  }
  *logLikelihood = ll;
  return kSuccess;
}

void BernsteinBinomials(uint32_t M, uint32_t* binomials) {
  if (M == 0) return;
  uint64_t c = M;
  binomials[0] = M;
  for (uint32_t j = 1; j < M; ++j) {
    // Multiplying first keeps the integer division exact: M = 4 gives 4, then 4 * 3 / 2 = 6, 6 * 2
    // / 3 = 4 and 4 * 1 / 4 = 1.
    c = c * (M - j) / (j + 1);
    binomials[j] = static_cast<uint32_t>(c);
  }
}

double BernsteinMixtureCdf(uint32_t M, const uint32_t* binomials, const double* w, double t, double* terms) {
  if (M == 0) return 0.0;
  double power[kMaxBernsteinComponents];  // t^(j + 1)
  power[0] = t;
  for (uint32_t j = 1; j < M; ++j) power[j] = power[j - 1] * t;
  const double one = 1.0 - t;
  double complement = 1.0;  // (1 - t)^(M - 1 - j), from the top term down
  double S = 0.0;
  double B = 0.0;
  // Runs downwards so that S collects the upper tail in one pass. With M = 2, t = 0.5 and both
  // weights 0.5, j = 1 gives S = 0.25 and B = 0.125, then j = 0 gives S = 0.75 and B = 0.5.
  for (uint32_t j = M; j-- > 0;) {
    const double T = static_cast<double>(binomials[j]) * power[j] * complement;
    if (terms != nullptr) terms[j] = T;
    // S is now the probability that a binomial(M, t) count reaches j + 1,
    // that is I_t(j + 1, M - j).
    S += T;
    B += w[j] * S;
    complement *= one;
  }
  return B;
}

double BernsteinMixtureCdfInverse(uint32_t M, const uint32_t* binomials, const double* w, double p, double* terms) {
  double lo = 0.0;
  double hi = 1.0;
  double t = 0.5;
  for (int step = 0; step < kBisectionMaxSteps; ++step) {
    if (t >= hi) break;
    // lo moves up where B is still below p, so p = 0 drives hi down and returns 0. terms ends with
    // the values of the last midpoint tested.
    if (p > BernsteinMixtureCdf(M, binomials, w, t, terms)) {
      lo = t;
    } else {
      hi = t;
    }
    t = (lo + hi) / 2.0;
    if (!(lo < t)) break;
  }
  return t;
}

double BernsteinMixtureDensity(uint32_t M, const double* w, double u) {
  if (M == 0) return 0.0;
  const double v = 1.0 - u;
  double up[kMaxBernsteinComponents];  // u^k
  double vp[kMaxBernsteinComponents];  // (1 - u)^k
  up[0] = 1.0;
  vp[0] = 1.0;
  for (uint32_t k = 1; k < M; ++k) {
    up[k] = up[k - 1] * u;
    vp[k] = vp[k - 1] * v;
  }
  uint64_t c = M;  // M C(M - 1, k)
  double b = 0.0;
  for (uint32_t k = 0; k < M; ++k) {
    b += w[k] * static_cast<double>(c) * up[k] * vp[M - 1 - k];
    // Steps c to the coefficient of k + 1: for M = 4 the values are 4, 12, 12, 4, and the final
    // step gives 0.
    c = c * (M - 1 - k) / (k + 1);
  }
  return b;
}

}  // namespace qe_ns
