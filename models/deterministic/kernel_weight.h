// Kernel weights of a neighbour's distance, and the disc integrals of a
// kernel against a monomial that kernel-orthonormal bases are built from.
// Pure functions without failure: arguments outside a formula's domain
// (NaN, d = 0 with A != 0 for kernels 6 and 7) give NaN or infinite weights
// that callers screen. Safe from any thread.
#pragma once

#include <cstdint>

#include "qeengine/weight_function_id.h"

namespace qe_ns {

// The weight of a neighbour at distance d for kernel id with reference
// distance A and bandwidth (or, for kernel 7, power) h. The special cases
// are exact comparisons of doubles tested before the formula, so a NaN
// argument falls through to it.
double KernelWeight(eWeightFunctionID id, double A, double d, double h);

// The integral over a full turn of cos^p(theta) sin^q(theta); 0 when p or q
// is odd.
double CircleMoment(int32_t p, int32_t q);

// The mean over the disc of radius R of K(|z|) tau(|z|) x^p y^q, with K the
// kernel (A = 0, bandwidth h) and tau 1 up to r0, the smooth taper between
// r0 and R. Integrated by the midpoint rule over 16384 radial steps; 0
// without integrating when p or q is odd.
double KernelDiscMoment(int32_t p, int32_t q, eWeightFunctionID id, double R, double h, double r0);

}  // namespace qe_ns
