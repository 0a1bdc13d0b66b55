// One class of an empirical semivariogram: the weighted sum of semivariance
// terms, their weight and the class's lag; its semivariance is sum / weight.
// Twelve of them describe a subset's or a location's semivariogram.
#pragma once

namespace qe_ns {

struct LagClass {
  double sum;
  double weight;
  double lag;
};
static_assert(sizeof(LagClass) == 24);

inline constexpr int kLagClassCount = 12;

}  // namespace qe_ns
