// The predictive mixture of the empirical Bayesian method: a weighted set of
// normal components, each possibly seen through its model's monotone curve
// (which maps the data scale, or its logarithm, to the component's normal
// scale). Its distribution function, its quantiles by bisection, and the
// process-wide table of standard normal numbers from which predictions read
// fixed blocks instead of drawing.
//
// The mixture functions are pure. The table is built once, lock-free, on
// first use and read by every thread without synchronisation afterwards.
#pragma once

#include <cstdint>

#include "models/ebk/fit/prediction_records.h"

namespace qe_ns {

// P(X <= x). Curves, when given, are those of models[i] for component i. A
// component of standard deviation 0 is a point mass at its mean. With
// logarithmic set, 0 for x <= 0.
double GaussianMixtureCdf(uint32_t n, const EbkMixtureComponent* components, bool logarithmic,
                          const EbkMergedModel* curves, double x);

// The x at which the distribution function reaches p, by bisection between
// the smallest and largest component quantile down to the resolution of
// doubles (on the logarithmic scale when logarithmic, the result then being
// exp). NaN when there is no usable bracket: no components, p outside
// [1e-20, 1 - 1e-20], a bracket not finite; the call always ends.
double GaussianMixtureQuantile(uint32_t n, const EbkMixtureComponent* components, double p, bool logarithmic,
                               const EbkMergedModel* curves);

// 2^21 standard normal floats of the SFMT19937 stream with seed 98723 by the
// inverse distribution function: the same in every run and process. A
// reader takes values[index & mask].
struct StandardNormalTable {
  static constexpr uint32_t kSize = 1u << 21;
  static constexpr uint32_t kSeed = 98723;

  uint32_t size;
  uint32_t mask;
  const float* values;

  // The table, built on the first call; null when it cannot be built (the
  // next call tries again).
  static const StandardNormalTable* Instance();
};

}  // namespace qe_ns
