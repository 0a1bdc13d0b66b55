#include "transform/table_moments.h"

#include <cmath>
#include <limits>

#include "qeengine/normal_distribution.h"
#include "transform/transform_constants.h"

namespace qe_ns {
namespace {

// r = I / w limited to [-1, 1]: the scaled interval terms cannot exceed the
// probability of the interval, which keeps them finite whatever m and s are.
double LimitedRatio(double I, double w) {
  if (I <= -w) return -1;
  if (I >= w) return 1;
  return I / w;
}

// The probability-weighted mean of the line through (yLo, zLo) and (yHi, zHi)
// over [yLo, yHi].
double IntervalMean(double yLo, double yHi, double zLo, double zHi, double m, double s) {
  const double uLo = yLo - m;
  const double uHi = yHi - m;
  if (uLo >= uHi) return 0;
  const double scale = std::fmax(std::fabs(zLo), std::fabs(zHi));
  if (scale == 0) return 0;
  const double zl = zLo / scale;
  const double zh = zHi / scale;
  const double w = uHi - uLo;
  const double tLo = StandardisedDistance(uLo, s);
  const double tHi = StandardisedDistance(uHi, s);
  const double I = (Laplace(tHi) - Laplace(tLo)) * (uHi * zl - uLo * zh) +
                   (StandardNormalDensity(tLo) - StandardNormalDensity(tHi)) * (zh - zl) * s;
  return scale * LimitedRatio(I, w);
}

// The probability-weighted second moment of the same line, already shifted
// by the mean, over [yLo, yHi].
double IntervalSecondMoment(double yLo, double yHi, double zLo, double zHi, double m, double s) {
  const double uLo = yLo - m;
  const double uHi = yHi - m;
  if (uLo >= uHi) return 0;
  const double scale = std::fmax(std::fabs(zLo), std::fabs(zHi));
  if (scale == 0) return 0;
  const double zl = zLo / scale;
  const double zh = zHi / scale;
  const double w = uHi - uLo;
  const double tLo = StandardisedDistance(uLo, s);
  const double tHi = StandardisedDistance(uHi, s);
  const double fLo = StandardNormalDensity(tLo);
  const double fHi = StandardNormalDensity(tHi);
  const double alpha = uHi * zl - uLo * zh;
  const double beta = zh - zl;
  const double I = (Laplace(tHi) - Laplace(tLo)) * (alpha * alpha + beta * beta * s * s) +
                   2 * alpha * beta * s * (fLo - fHi) + beta * beta * s * (uLo * fLo - uHi * fHi);
  return scale * scale * LimitedRatio(I, w * w);
}

}  // namespace

double StandardisedDistance(double u, double s) {
  if (s > std::fabs(u) * kSmallestNormalFloat) return u / s;
  if (u < 0) return -kLargestFloat;
  if (u == 0) return 0;
  return kLargestFloat;
}

double StandardNormalDensity(double t) { return std::exp(-0.5 * t * t) * 0.3989422804014327; }

void TableMoments(const float* Y, const NormalizerGaussian_AB* lines, size_t n, bool positiveData, double m, double s,
                  double* mean, double* sd) {
  if (n < 3) {
    if (mean != nullptr) *mean = std::numeric_limits<double>::quiet_NaN();
    if (sd != nullptr) *sd = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const size_t K = n - 1;
  // s' = max(s, 0): a negative deviation integrates like 0; a NaN one stays NaN.
  const double sp = std::isnan(s) ? s : std::fmax(s, 0.0);
  const NormalizerGaussian_AB& low = lines[0];
  const NormalizerGaussian_AB& high = lines[K - 1];
  const double yLow = Y[1];
  const double yHigh = Y[K - 1];

  // Terms are added from the lower tail upwards, interval by interval.
  double mu = 0;
  if (!positiveData) {
    const double t = StandardisedDistance(yLow - m, sp);
    mu += Laplace(t) * (low.a * m + low.b) - StandardNormalDensity(t) * low.a * sp;
  }
  for (size_t k = 1; k + 1 < K; ++k) {
    const double yLo = Y[k];
    const double yHi = Y[k + 1];
    mu += IntervalMean(yLo, yHi, lines[k].a * yLo + lines[k].b, lines[k].a * yHi + lines[k].b, m, sp);
  }
  {
    const double t = StandardisedDistance(yHigh - m, sp);
    mu += (1 - Laplace(t)) * (high.a * m + high.b) + StandardNormalDensity(t) * high.a * sp;
  }
  if (positiveData && mu < 0) mu = 0;
  if (mean != nullptr) *mean = mu;
  if (sd == nullptr) return;

  // The lower tail counts in the variance also with positiveData.
  double V;
  {
    const double c = low.a * m + (low.b - mu);
    const double g = low.a * sp;
    const double d = yLow - m;
    const double t = StandardisedDistance(d, sp);
    V = Laplace(t) * (g * g + c * c) - StandardNormalDensity(t) * (low.a * d + 2 * c) * g;
  }
  for (size_t k = 1; k + 1 < K; ++k) {
    const double yLo = Y[k];
    const double yHi = Y[k + 1];
    V += IntervalSecondMoment(yLo, yHi, lines[k].a * yLo + lines[k].b - mu, lines[k].a * yHi + lines[k].b - mu, m, sp);
  }
  {
    const double c = high.a * m + (high.b - mu);
    const double g = high.a * sp;
    const double d = yHigh - m;
    const double t = StandardisedDistance(d, sp);
    V += (1 - Laplace(t)) * (g * g + c * c) + StandardNormalDensity(t) * (high.a * d + 2 * c) * g;
  }
  *sd = V > 0 ? std::sqrt(V) : 0.0;
  if (s == 0) *sd = 0;
}

}  // namespace qe_ns
