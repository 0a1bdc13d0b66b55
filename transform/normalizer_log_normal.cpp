/*
 * Maps data to scores with the natural logarithm and back with the exponential, and turns a score
 * mean and spread into the mean and standard deviation of the data, keeping no state between
 * calls.
 */
#include "qeengine/normalizer_log_normal.h"

#include <cmath>

#include "transform/transform_constants.h"

NormalizerLogNormal::NormalizerLogNormal() = default;
NormalizerLogNormal::NormalizerLogNormal(const NormalizerLogNormal& other) = default;
NormalizerLogNormal& NormalizerLogNormal::operator=(const NormalizerLogNormal& other) = default;
NormalizerLogNormal::~NormalizerLogNormal() = default;

QENormalizerTypeEnum NormalizerLogNormal::GetNormalizerType() const { return QENormalizerTypeLogNormal; }

double NormalizerLogNormal::Normalize(double x, bool* outOfRange) const {
  if (std::isnan(x)) {
    if (outOfRange != nullptr) *outOfRange = true;
    return x;
  }
  // Zero, negative and subnormal input is flagged and takes the log of the smallest normal double,
  // so it gives neither minus infinity nor NaN.
  const bool clamped = x < qe_ns::kSmallestNormalDouble;
  if (outOfRange != nullptr) *outOfRange = clamped;
  return std::log(clamped ? qe_ns::kSmallestNormalDouble : x);
}

double NormalizerLogNormal::Normalize_1(double y, bool* outOfRange) const {
  if (outOfRange != nullptr) *outOfRange = false;
  return std::exp(y);
}

void NormalizerLogNormal::CalculateMeanOrVariation(double* mean, double* sd, double ya, double yb, double t1,
                                                   double t2, double t3, double t4) const {
  if (mean != nullptr) *mean = std::exp(ya + 0.5 * (t1 - t2 + t3 + t4));
  if (sd != nullptr) {
    // Rounding can leave this difference slightly below 0, where the root would be NaN.
    const double q = std::exp(2 * yb + t1) * (std::exp(t2 - t3 - t4) + std::exp(t1) - 2 * std::exp(t2));
    *sd = q < 0 ? 0.0 : std::sqrt(q);
  }
}

void NormalizerLogNormal::CalculateMeanOrVariation(double* mean, double* sd, double m, double s) const {
  // With m = 0 and s = 1, E is exp(0.5) = 1.649 and the deviation 1.649 * sqrt(e - 1) = 2.161.
  const double E = std::exp(m + 0.5 * s * s);
  if (mean != nullptr) *mean = E;
  if (sd != nullptr) *sd = E * std::sqrt(std::exp(s * s) - 1);
}
