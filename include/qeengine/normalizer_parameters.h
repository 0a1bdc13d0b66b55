// The records the host fills to fit the kernel-mixture and multi-skew
// normalizers: the weighted data sample and the fit parameters of each kind.
//
// Plain copyable records; the library only reads them, and only during the
// Init call they are passed to (the sample's arrays stay the host's).
#pragma once

#include <cstdint>

// The data of a fit: count ascending distinct values with non-negative
// weights summing to 1; sampleSize is the number of observations the weighted
// values stand for (it scales the log-likelihoods).
struct NormalizerSampleData {
  uint32_t sampleSize = 0;
  uint32_t count = 0;
  const double* values = nullptr;
  const double* weights = nullptr;
};

// NormalizerGaussianInit: the data, the number of kernels (-1 chooses it, a
// positive value fixes it, 0 fits none and is refused) and the EM tolerance
// relative to the log-likelihood.
struct NormalizerGaussianParameters {
  const NormalizerSampleData* data = nullptr;
  int32_t numberOfKernels = 0;
  double tolerance = 0.001;
};

// NormalizerMultiSkewInit: the data, the number of Bernstein components (0:
// the search tries 1 to 8; a positive value fixes it), a tolerance the fit
// does not read, and the base distribution (negative: the search tries every
// kind; 0 to 4 restricts it to that kind).
struct NormalizerMultiSkewParameters {
  const NormalizerSampleData* data = nullptr;
  uint32_t numberOfComponents = 0;
  float tolerance = 0.001f;
  int32_t baseDistribution = -1;
};

// Kept for the host's declarations; no operation of the library reads it.
struct NormalizerFlexibleCurveParameters {
  uint32_t field0 = 0;
  int32_t field1 = -1;
};
