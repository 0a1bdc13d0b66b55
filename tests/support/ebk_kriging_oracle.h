// Long-double oracles of the empirical Bayesian prediction of one model:
// universal kriging with a constant or linear trend under nugget diag(v) +
// partialSill C (C the kind's structured covariance, generalised for kinds
// 1-5), and simple kriging about a known mean. Points are in double.
#pragma once

#include <cstdint>
#include <vector>

#include "support/ebk_subset.h"

namespace qe_test {

struct KrigedValue {
  long double value;
  long double variance;  // error-free
};

// trendTerms 1 (constant) or 3 (linear in x, y).
KrigedValue UniversalKriging(const SubsetPoints& points, double x0, double y0, int32_t kind, long double a,
                             long double b, long double nugget, long double partialSill, uint32_t trendTerms);

// The residuals y - mean kriged with a known mean (correlation kinds).
KrigedValue SimpleKriging(const SubsetPoints& points, double x0, double y0, int32_t kind, long double a, long double b,
                          long double nugget, long double partialSill, long double mean);

}  // namespace qe_test
