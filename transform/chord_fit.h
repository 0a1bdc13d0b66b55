// The chord test of the normal-score tables: is a mixture of normal
// distribution functions close enough to a straight line on an interval that
// linear interpolation there stays within 5e-5 in probability?
//
// The mixture is F(y) = sum of weight * Phi((y - mean) / sd) over the kernels
// with weight > 0 (the standard normal distribution is the single kernel
// {1, 0, 1}). Instead of sampling F the test expands F minus the chord in a
// degree-6 Taylor model about the interval's midpoint and checks the
// deviation only at the extremes of that model inside the interval. The
// direct table subdivides its intervals with it; the kernel-mixture
// normalizer uses it on both of its axes.
//
// Pure functions over caller-owned kernels; safe from any thread.
#pragma once

#include <cstddef>

#include "qeengine/gaussian_kernels.h"

namespace qe_ns {

// The kernel of the standard normal distribution.
inline constexpr GaussianKernels kStandardNormalKernel = {1.0, 0.0, 1.0};

// F(y).
double KernelMixtureCdf(const GaussianKernels* kernels, size_t count, double y);

// c[k] = the k-th derivative of F at y for k = 0 .. 6 (c[0] = F(y)): order
// k >= 1 of one kernel is sd^-k (-1)^(k-1) He_(k-1)(t) phi(t) with
// t = (y - mean) / sd and He the probabilists' Hermite polynomials; where
// phi(t) is 0 the term is 0.
void KernelCdfDerivatives(const GaussianKernels* kernels, size_t count, double y, double (&c)[7]);

// Tests F against the chord from (yLo, pLo) to (yHi, pHi). Returns 0, or the
// root finder's code when it fails; accepted is set to whether F stays
// within 5e-5 of the chord at every extreme of the Taylor model strictly
// inside the interval (false whenever the result is not 0).
int ChordFitTest(const GaussianKernels* kernels, size_t count, double yLo, double pLo, double yHi, double pHi,
                 bool& accepted);

}  // namespace qe_ns
