// The exact mean and standard deviation of a piecewise-linear score -> data
// table when the score is normal: the integration behind the two-moment
// back-transformation of every table kind.
//
// Pure functions over plain arrays; safe from any thread.
#pragma once

#include <cstddef>

#include "qeengine/normalizer.h"

namespace qe_ns {

// t = u / s for a distance u on the score axis and a deviation s >= 0, with
// a zero (or tiny) deviation turning into a step: -largest float for u < 0,
// 0 for u = 0, +largest float otherwise (also for u NaN).
double StandardisedDistance(double u, double s);

// The standard normal density.
double StandardNormalDensity(double t);

// The table has n score breakpoints Y and n - 1 lines z = A y + B. Line 0
// serves the whole lower tail (-infinity, Y[1]), line k the interval
// [Y[k], Y[k+1]] for 1 <= k <= n - 3, and line n - 2 the upper tail
// [Y[n-2], +infinity). With the score normal (mean m, deviation s) it writes
// the data mean and, when sd is not null, the data standard deviation (0 when
// s is exactly 0). positiveData leaves the lower tail out of the mean and
// lifts a negative mean to 0. Both outputs are NaN when n < 3 (the lookup
// needs an interior breakpoint on each side of the interval loop).
void TableMoments(const float* Y, const NormalizerGaussian_AB* lines, size_t n, bool positiveData, double m, double s,
                  double* mean, double* sd);

}  // namespace qe_ns
