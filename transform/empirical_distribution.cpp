/*
 * Turns ascending weighted data into a marginal distribution by finding a smooth curve that gives
 * the values, or their logarithms, a normal shape. Fitting places the knots, scores a fixed grid
 * of coefficient vectors and stores the winner both as parameters and as an inverse table. The
 * density and the distribution function evaluate the curve from the parameters while the quantile
 * reads the table, so both members must come from the same fit. The weights are used as shares
 * that sum to one, since no weighted sum here is divided by their total.
 */
#include "transform/empirical_distribution.h"

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "qeengine/normal_distribution.h"
#include "runtime/result_codes.h"
#include "transform/parametric_marginals.h"

namespace qe_ns {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kSmallestNormalFloat = 1.1754943508222875e-38;
// The search runs over coefficient sums e = -9 .. 9.
constexpr int kLargestCoefficientSum = 9;
constexpr uint32_t kPieces = 3;

// The knots for three pieces: the extremes and the values at the quartile
// positions of the ascending data, spread towards even spacing when the
// smallest gap is below D / 16.
void PlaceKnots(const std::vector<double>& x, EmpiricalFunctionAlphaParameters& alpha) {
  const size_t n = x.size();
  alpha.k = kPieces;
  alpha.knots[0] = x.front();
  alpha.knots[kPieces + 1] = x.back();
  for (uint32_t j = 1; j <= kPieces; ++j) {
    const double fraction = static_cast<double>(j) / (kPieces + 1);
    // The position is rounded down: ten values give the indices floor(9 j / 4) = 2, 4 and 6. The
    // data must be sorted and not empty, or n - 1 would wrap round.
    alpha.knots[j] = x[static_cast<size_t>(std::floor(static_cast<double>(n - 1) * fraction))];
  }
  const double span = alpha.knots[kPieces + 1] - alpha.knots[0];
  double gap = alpha.knots[1] - alpha.knots[0];
  for (uint32_t j = 1; j <= kPieces; ++j) {
    const double d = alpha.knots[j + 1] - alpha.knots[j];
    if (d < gap) gap = d;
  }
  const double smallest = span / ((kPieces + 1) * (kPieces + 1));
  const double even = span / (kPieces + 1);
  if (gap < smallest) {
    // The blend turns each gap g into (1 - lambda) g + lambda even, so the smallest one becomes
    // span / 16 while the end knots stay put. Knots 0, 0, 8, 12, 16 give lambda = (1 - 0) / (4 -
    // 0) = 0.25 and become 0, 1, 8, 12, 16. Equal data have span 0 and do not get here, which
    // avoids 0 / 0.
    const double lambda = (smallest - gap) / (even - gap);
    for (uint32_t j = 1; j <= kPieces; ++j) {
      alpha.knots[j] = (1.0 - lambda) * alpha.knots[j] + lambda * (alpha.knots[0] + j * even);
    }
  }
}

}  // namespace

int EmpiricalDistribution::FitFromData(uint32_t n, const double* values, const double* weights,
                                       const CancelPointer volatile& cancel) {
  if (n == 0 || values == nullptr || weights == nullptr) return kNoOptimumParameters;
  std::vector<double> x;
  std::vector<FlexibleCurveTerm> terms;  // per value, the three pieces
  std::vector<double> h;
  try {
    x.resize(n);
    terms.resize(size_t{n} * kPieces);
    h.resize(n);
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (IsCancelRaised(cancel)) return kCancelled;
    if (logFlag_ != 0) {
      if (values[i] < kSmallestNormalFloat) return kDistributionNeedsPositiveData;
      x[i] = std::log(values[i]);
    } else {
      x[i] = values[i];
    }
  }

  EmpiricalFunctionParameters fitted;
  PlaceKnots(x, fitted.alpha);
  double scale[kPieces];
  // Scales and terms depend on the knots and the data but not on the coefficients, so they are
  // computed once for all candidates.
  for (uint32_t j = 0; j < kPieces; ++j) scale[j] = FlexibleCurvePieceScale(fitted.alpha, j);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < kPieces; ++j)
      terms[size_t{i} * kPieces + j] = FlexibleCurvePieceTerm(fitted.alpha, j, x[i]);
  }

  // Every candidate is scored by sum v ln h' - (ln var + 1) / 2, the weighted
  // log-likelihood (without ln sqrt(2 pi)) of (h - mu) / sqrt(var) standard
  // normal. Ties keep the earlier candidate.
  double best = -kInfinity;
  double bestMean = kMarginalNaN;
  double bestVariance = kMarginalNaN;
  const auto score = [&](const int(&counts)[kPieces]) {
    double b[kPieces];
    double g[kPieces];
    for (uint32_t j = 0; j < kPieces; ++j) {
      b[j] = 0.1 * counts[j];
      g[j] = b[j] / scale[j];
    }
    double logSlope = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      double value = x[i];
      double slope = 1.0;
      const FlexibleCurveTerm* t = &terms[size_t{i} * kPieces];
      for (uint32_t j = 0; j < kPieces; ++j) {
        value += g[j] * t[j].w * t[j].t;
        slope += g[j] * t[j].d;
      }
      // A NaN slope passes this test but ends in a NaN score, which the comparison with the best
      // score rejects.
      if (slope <= 0.0) return;
      h[i] = value;
      logSlope += weights[i] * std::log(slope);
    }
    double mean = 0.0;
    for (uint32_t i = 0; i < n; ++i) mean += weights[i] * h[i];
    double variance = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      const double d = h[i] - mean;
      variance += weights[i] * d * d;
    }
    if (variance <= 0.0) return;
    const double candidate = logSlope - (std::log(variance) + 1.0) / 2.0;
    if (candidate > best) {
      best = candidate;
      bestMean = mean;
      bestVariance = variance;
      for (uint32_t j = 0; j < kPieces; ++j) fitted.alpha.b[j] = b[j];
    }
  };
  // With distinct knots, piece j changes the slope of h by an amount between -|b_j| and |b_j|.
  // Coefficients of one sign with a sum of at most 0.9 in size therefore keep the slope at 0.1 or
  // more, so h stays increasing and has an inverse.
  for (int e = -kLargestCoefficientSum; e <= kLargestCoefficientSum; ++e) {
    const int sign = e < 0 ? -1 : 1;
    const int total = e < 0 ? -e : e;
    for (int first = 0; first <= total; ++first) {
      if (IsCancelRaised(cancel)) return kCancelled;
      for (int second = 0; second <= total - first; ++second) {
        if (IsCancelRaised(cancel)) return kCancelled;
        // For e = -9, first = 2 and second = 3 the counts are (-2, -3, -4), that is b = (-0.2,
        // -0.3, -0.4).
        const int counts[kPieces] = {sign * first, sign * second, sign * (total - first - second)};
        score(counts);
      }
    }
  }

  if (std::isfinite(best)) {
    fitted.c1 = bestMean;
    fitted.c2 = 1.0 / std::sqrt(bestVariance);
  }
  fitted.logFlag = logFlag_;
  // Up to this point only locals were written, so a cancelled or refused fit leaves the previous
  // distribution in place.
  parameters_ = fitted;
  return curve_.SetParameters(parameters_);
}

void EmpiricalDistribution::Standardise(double x, double* z, double* slope) const {
  const double xs = logFlag_ != 0 ? std::log(x) : x;
  double h = 0.0;
  FlexibleCurveValue(parameters_.alpha, xs, &h, slope);
  *z = (h - parameters_.c1) * parameters_.c2;
}

double EmpiricalDistribution::LogDensity(double x) const {
  if (logFlag_ != 0 && x <= 0.0) return -kInfinity;
  double z = 0.0;
  double slope = 0.0;
  Standardise(x, &z, &slope);
  // Chain rule: dz/dx is c2 times h'(x'), and with the log flag also times d(ln x)/dx = 1 / x.
  double dz = parameters_.c2 * slope;
  if (logFlag_ != 0) dz /= x;
  // Outside the curve's increasing range (or with unfitted parameters) the
  // density is taken as 0.
  if (!std::isfinite(z) || !std::isfinite(dz) || !(dz > 0.0)) return -kInfinity;
  return std::log(dz) - (z * z / 2.0 + kLogSqrtTwoPi);
}

double EmpiricalDistribution::Cdf(double x) const {
  if (logFlag_ != 0 && x <= 0.0) return 0.0;
  // Infinities are answered directly because the curve's terms could combine them into a NaN.
  if (std::isinf(x)) return x > 0.0 ? 1.0 : 0.0;
  double z = 0.0;
  double slope = 0.0;
  Standardise(x, &z, &slope);
  return Laplace(z);
}

double EmpiricalDistribution::Quantile(double p) const {
  // The table is interpolated linearly, so Cdf(Quantile(p)) gives p back only approximately
  // between its entries.
  const double x = curve_.QuantileOnCurve(p);
  return logFlag_ != 0 ? std::exp(x) : x;
}

int EmpiricalDistribution::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  // The log flag is checked against the stream and not taken from it, so the object must be
  // constructed with the right flag before reading.
  if (!SaveLoadCheckInt32(2, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadTag("EmpiricalDistribution", cursor, size, mode)) return kStreamMismatch;
  // The log flag is a tag of its own, so a stream of the other kind does not
  // match.
  if (!SaveLoadTag(logFlag_ != 0 ? "Log" : nullptr, cursor, size, mode)) return kStreamMismatch;
  if (int code = parameters_.SaveLoad(cursor, size, mode)) return code;
  return curve_.SaveLoad(cursor, size, mode);
}

std::unique_ptr<MarginalDistribution> EmpiricalDistribution::Clone() const {
  return std::make_unique<EmpiricalDistribution>(*this);
}

}  // namespace qe_ns
