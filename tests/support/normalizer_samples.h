// Weighted data samples for the fitted normalizers: distinct ascending
// values with weights summing to 1, drawn with fixed seeds, as the host
// hands them over in a NormalizerSampleData.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/normalizer_parameters.h"

namespace qe_test {

struct WeightedSample {
  std::vector<double> values;
  std::vector<double> weights;
  uint32_t sampleSize = 0;

  // A view for the fits; valid while the sample lives.
  NormalizerSampleData Data() const {
    NormalizerSampleData d;
    d.sampleSize = sampleSize;
    d.count = static_cast<uint32_t>(values.size());
    d.values = values.data();
    d.weights = weights.data();
    return d;
  }
};

// Log-normal values (log-mean 1, log-sd 0.6) with about 2 % outliers ten to
// forty times the median, rounded to three decimals, with weights varying
// between 0.5 and 1.5 before normalisation (declustering weights).
WeightedSample SkewedSample(uint32_t n, uint32_t seed);

// Normal values (mean, sd) with equal weights.
WeightedSample NormalSample(uint32_t n, double mean, double sd, uint32_t seed);

// The given distinct ascending values with equal weights.
WeightedSample EqualWeights(std::vector<double> values);

}  // namespace qe_test
