// NormalizerLogNormal: the logarithm as a normalizer, with the log-normal
// closed forms for the back-transformed mean and standard deviation.
//
// It has no table and no fields: SaveLoad stores nothing, getDf, getPd,
// GetDf_1 and the derivatives keep the Normalizer defaults (0) and getCpb is
// false. Stateless; safe to share between threads.
#pragma once

#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/normalizer.h"

class QE_EXPORT NormalizerLogNormal : public Normalizer {
 public:
  NormalizerLogNormal();
  NormalizerLogNormal(const NormalizerLogNormal& other);
  NormalizerLogNormal& operator=(const NormalizerLogNormal& other);
  ~NormalizerLogNormal() override;

  QENormalizerTypeEnum GetNormalizerType() const override;
  // log(x); x below the smallest normal double gives the logarithm of that
  // value, out of range; NaN gives NaN out of range.
  double Normalize(double x, bool* outOfRange) const override;
  // exp(y), never out of range.
  double Normalize_1(double y, bool* outOfRange) const override;
  // mean = exp(ya + (t1 - t2 + t3 + t4) / 2); the standard deviation from
  // exp(2 yb + t1) (exp(t2 - t3 - t4) + exp(t1) - 2 exp(t2)), 0 when that is
  // negative.
  void CalculateMeanOrVariation(double* mean, double* sd, double ya, double yb, double t1, double t2, double t3,
                                double t4) const override;
  // mean = exp(m + s^2 / 2); sd = mean * sqrt(exp(s^2) - 1).
  void CalculateMeanOrVariation(double* mean, double* sd, double m, double s) const override;
};
