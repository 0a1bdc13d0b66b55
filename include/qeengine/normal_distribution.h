// The standard normal distribution function and its inverse, as the library
// computes them everywhere (normal scores, quantile maps, confidence levels).
// Pure functions, safe from any thread.
#pragma once

#include "qeengine/export.h"

// Phi(x) = (erf(x / sqrt 2) + 1) / 2 with the C library's erf.
QE_EXPORT double Laplace(double x);

// The inverse of Laplace by the rational approximation of Odeh and Evans
// (1974, AS 70), accurate to about 1.5e-8. Exactly 0 at p = 0.5; NaN when
// min(p, 1 - p) < 1e-20 (so for p <= 0 and p >= 1) and for a NaN p.
QE_EXPORT double Laplace_1(double p);
