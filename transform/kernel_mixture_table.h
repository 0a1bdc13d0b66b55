// The table of the Gaussian-kernel normalizer: where a kernel mixture's
// distribution function F is placed on the data axis so that the
// piecewise-linear table follows it.
//
// The table spans [lo, hi] with 1e-7 <= F(lo) <= 1e-6 and 0.999999 <= F(hi)
// <= 0.9999999, found by stepping out from the main kernel's mean. Its
// breakpoints are placed left to right with a step that shrinks by 0.75 when
// an interval fails KernelIntervalTest and grows by 1.5 while it passes, so
// that on every interval both F on the data axis and the standard normal
// distribution function on the score axis are straight within 5e-5.
//
// Functions over caller-owned kernels (only those of positive weight count);
// safe from any thread. Every search is bounded in its steps and reports 1
// when it meets a value that is not finite or does not settle.
#pragma once

#include <cstddef>
#include <vector>

#include "qeengine/gaussian_kernels.h"

namespace qe_ns {

// Accepts [xLo, xHi] when F rises by at most 5e-5 on it, rejects it when F
// rises by more than 0.01, and otherwise accepts it only when the chord test
// accepts both the standard normal on the scores [Laplace_1(F(xLo)),
// Laplace_1(F(xHi))] and F on [xLo, xHi], and F stays within 5e-5 of its
// chord at every kernel's mean and two standard deviations to either side
// that lie inside the interval (where the step of a kernel much narrower
// than the interval, unseen by the chord test's Taylor model about the
// midpoint, deviates most). 0; 1 when a score is not finite;
// the chord test's status when its root finding fails.
int KernelIntervalTest(const GaussianKernels* kernels, size_t count, double xLo, double xHi, bool* accepted);

// The ends of the table, stepping out from mean by 10 sd (halved when the end
// overshoots, tripled while it falls short). 0 or 1.
int FindKernelMixtureRange(const GaussianKernels* kernels, size_t count, double mean, double sd, double* lo,
                           double* hi);

// The data breakpoints from lo to hi, starting with the step 0.1 sd. 0, 1, or
// the chord test's status.
int PlaceKernelBreakpoints(const GaussianKernels* kernels, size_t count, double lo, double hi, double sd,
                           std::vector<double>* breakpoints);

}  // namespace qe_ns
