// The inverse of the standard normal distribution function, for the
// inverse-distribution-function Gaussian draws of the random streams.
#pragma once

namespace qe_platform {

// x with Phi(x) = p, for p strictly inside (0, 1), to close to double
// precision (Wichura's rational approximations, Applied Statistics algorithm
// AS 241). Returns -infinity at 0, +infinity at 1 and NaN outside [0, 1] or
// for NaN. Pure; safe from any thread.
double InverseNormalCdf(double p);

}  // namespace qe_platform
