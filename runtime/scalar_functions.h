// Scalar functions that the models share and that the library
// computes itself, by fixed approximations, so that results are reproducible
// (the heavier functions come from Boost.Math). Pure functions, safe from any
// thread. Laplace and Laplace_1 are exported: see qeengine/normal_distribution.h.
#pragma once

#include "qeengine/normal_distribution.h"

namespace qe_ns {

// The modified Bessel function I0 by the polynomial approximations of
// Abramowitz and Stegun 9.8.1 (|x| < 3.75) and 9.8.2 (otherwise). Even in x.
double BesselI0(double x);

}  // namespace qe_ns
