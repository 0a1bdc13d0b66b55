#include "qeengine/normalizer.h"

#include <cmath>
#include <limits>

#include "transform/transform_constants.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The error of a candidate score pair: relative error of the standard
// deviation or error of the mean in units of the wanted deviation, whichever
// is larger.
double PairError(double M, double S, double m, double s) {
  return std::fmax(std::fabs(S / s - 1), std::fabs(M - m) / s);
}

}  // namespace

Normalizer::~Normalizer() = default;

QENormalizerTypeEnum Normalizer::GetNormalizerType() const { return QENormalizerTypeNone; }
const GaussianKernelsParams* Normalizer::GetGaussianKernelsParams() const { return nullptr; }
const MultiSkewParams* Normalizer::GetMultiSkewParams() const { return nullptr; }
void* Normalizer::ReservedOperation() { return nullptr; }
float Normalizer::getDf(double) const { return 0; }
float Normalizer::getPd(double) const { return 0; }
int Normalizer::SaveLoad(qe_ns::StreamCursor*, uint32_t*, int) { return 0; }
bool Normalizer::getCpb(int) const { return false; }
double Normalizer::GetDf_1(double) const { return 0; }
double Normalizer::Derivative1(double) const { return 0; }
double Normalizer::Derivative2(double) const { return 0; }

void Normalizer::CalculateMeanOrVariation(double* mean, double* sd, double ya, double yb, double t1, double t2,
                                          double t3, double t4) const {
  // The variance terms are summed left to right in the order given.
  if (mean != nullptr) {
    const double g2 = Derivative2(yb);
    *mean = std::isfinite(g2) ? Normalize_1(ya, nullptr) + 0.5 * g2 * (t1 - t2 + t3 + t4) : kNaN;
  }
  if (sd != nullptr) {
    const double g1 = Derivative1(yb);
    if (!std::isfinite(g1)) {
      *sd = kNaN;
    } else {
      const double v = t1 - t2 - t3 - t4;
      *sd = v < 0 ? 0.0 : std::sqrt(v) * std::fabs(g1);
    }
  }
}

bool Normalizer::CalculateMeanOrVariationDirect(double* mean, double* sd, double m, double s) const {
  bool outOfRange = false;
  const double y0 = Normalize(m, &outOfRange);
  if (outOfRange) return false;
  if (s < qe_ns::kSmallestNormalFloat) {
    if (mean != nullptr) *mean = y0;
    if (sd != nullptr) *sd = 0;
    return true;
  }
  const double yLo = Normalize(m - s, nullptr);
  const double yHi = Normalize(m + s, nullptr);
  const double sigma0 = (std::fabs(yHi - y0) + std::fabs(yLo - y0)) * 0.5;
  double mu = y0;
  double sigma = sigma0;
  double M = kNaN;
  double S = kNaN;
  CalculateMeanOrVariation(&M, &S, mu, sigma);
  if (S <= s * qe_ns::kSmallestNormalFloat) return false;
  double err = PairError(M, S, m, s);

  for (int round = 0; round < 1000; ++round) {
    if (err < 1e-5) {
      if (mean != nullptr) *mean = mu;
      if (sd != nullptr) *sd = sigma;
      return true;
    }
    if (sigma > 100 * sigma0) return false;
    const double dmu = 0.25 * (m - M) * sigma / S;
    const double ratio = std::pow(s / S, 0.25);
    // A 4 x 4 grid of steps in the mean and scalings of the deviation; only a
    // strictly smaller error replaces the best, so the first of equal
    // candidates wins. A NaN error never wins, which ends the search.
    double bestMu = mu, bestSigma = sigma, bestM = M, bestS = S, bestErr = err;
    bool improved = false;
    for (int i = 0; i <= 3; ++i) {
      for (int j = 0; j <= 3; ++j) {
        if (i == 0 && j == 0) continue;
        const double cMu = mu + i * dmu;
        const double cSigma = sigma * std::pow(ratio, j);
        double cM = kNaN;
        double cS = kNaN;
        CalculateMeanOrVariation(&cM, &cS, cMu, cSigma);
        const double cErr = PairError(cM, cS, m, s);
        if (cErr < bestErr) {
          bestMu = cMu, bestSigma = cSigma, bestM = cM, bestS = cS, bestErr = cErr;
          improved = true;
        }
      }
    }
    if (!improved) return false;
    mu = bestMu, sigma = bestSigma, M = bestM, S = bestS, err = bestErr;
  }
  return false;
}
