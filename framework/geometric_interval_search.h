// The class-count balancing search of the geometric class breaks.
//
// For C classes it considers 1 + 128 (C - 1) break layouts (128 more when C is
// even and at least 4): equal widths, and widths growing geometrically away
// from one pivot class (or from the two middle classes) by ratios q^j or
// q^-j, q = 100000^(1 / (64 (C - 1))). All their inner breaks are sorted
// into one candidate list, every sample is counted once against it by
// bisection, and one walk over the candidates gives each layout its cost,
// the sum over its classes of (class count - N / C)^2. The cheapest layout
// (the first on ties) gives the breaks. Counts are 64-bit.
//
// One object serves one call on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qe_ns {

class GeometricIntervalSearch {
 public:
  // classes >= 2.
  explicit GeometricIntervalSearch(int32_t classes);

  // Breaks of the samples into breaks[0 .. C] (non-decreasing, breaks[0] the
  // minimum and breaks[C] the maximum of the samples). m >= 1. 0, 2 when the
  // work arrays cannot be had, 25 when the cancel flag is raised.
  int Run(const double* samples, size_t m, double* breaks, const volatile int32_t* cancel);

  int32_t StateCount() const { return states_; }
  // The inner breaks of a state as fractions of the range (C - 1 values).
  void StateBreaks(int32_t state, double* fractions);

 private:
  int32_t classes_;
  int32_t steps_per_class_ = 64;
  double ratio_step_;
  int32_t states_;
  std::vector<double> scratch_;  // C widths
};

}  // namespace qe_ns
