// AdaptiveDensity: a kernel density estimate of weighted values with an
// adaptive bandwidth and reflection at finite bounds, for the density curve
// of one semivariogram parameter over a mixture.
//
// Every point gets the kernel rate at which a pilot estimate around it holds
// the share N^(-1/3) x factor of the weight, found by bisection on a
// geometric grid of rates (ratio 1.05, from A/100 to just above 100 A with
// A = 4 / plotting width) and shared between the two bracketing grid rates.
// The final estimate is the sum of one ReflectedKernelSmoother per grid
// rate that received weight; without bounds it integrates to the total
// weight. A zero-width or non-finite plotting range leaves no smoother and
// the estimate is 1.0 everywhere. Built on one thread; Evaluate is const.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "models/ebk/build/reflected_kernel_smoother.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

class AdaptiveDensity {
 public:
  // points: (value, weight) pairs; count: the number of simulated models per
  // subset (N); a, b: reflecting bounds, non-finite for none; q: the tail
  // probability of the plotting range's open ends. 0; 1 with fewer than 2
  // grid rates; 2 when a smoother cannot be allocated; 25 when cancelled.
  int Build(const std::vector<DensityPoint>& points, double count, double a, double b, double factor, double q,
            CancelPointer cancel);
  double Evaluate(double x) const;

  // The plotting range: a and b, open ends replaced by the weighted q and
  // 1 - q quantiles (NaN before a build or without points).
  double Low() const { return lo_; }
  double High() const { return hi_; }
  // The sorted points with equal values merged.
  const std::vector<DensityPoint>& Points() const { return points_; }
  size_t SmootherCount() const { return smoothers_.size(); }

 private:
  void ResolveRange(double q);

  std::vector<DensityPoint> points_;
  double a_ = 0.0;
  double b_ = 0.0;
  double lo_ = 0.0;
  double hi_ = 0.0;
  // By grid position, so the sum of Evaluate runs in ascending rate order.
  std::map<int, ReflectedKernelSmoother> smoothers_;
  std::vector<double> rates_;
};

}  // namespace qe_ns
