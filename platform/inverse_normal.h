// The inverse of the standard normal distribution function, for the
// inverse-distribution-function Gaussian draws of the random streams.
#pragma once

#include <cstddef>

namespace qe_platform {

// x with Phi(x) = p, for p strictly inside (0, 1), to close to double
// precision (Wichura's rational approximations, Applied Statistics algorithm
// AS 241). Returns -infinity at 0, +infinity at 1 and NaN outside [0, 1] or
// for NaN. Pure; safe from any thread.
double InverseNormalCdf(double p);

// x[i] = InverseNormalCdf(p[i]) for n values, faster than one at a time.
// p and x must not overlap.
void InverseNormalCdf(const double* p, size_t n, double* x);

}  // namespace qe_platform
