// The Matérn correlation rho_nu(y) = 2^(1 - nu) / Gamma(nu) * y^nu * K_nu(y)
// with its distance scaled by a table factor (see matern_tables.h), in double
// and single precision twins:
//  - MaternRangeCorrelation: scaled by the practical range, so the value is
//    1 at x = 0 and 0.05 at x = 1;
//  - MaternScaleCorrelation: scaled by the half-value distance, so the value
//    is 0.5 at x = 1.
// The double twins take the correlation of the scaled distance from the
// order's table (matern_order_table.h); the float twin evaluates Boost.Math's
// cyl_bessel_k in double (widening its arguments) and the rest in float with
// Boost's log-gamma. Results lie in [0, 1].
//
// Failure: when K_nu exceeds the largest value of the twin's type, Boost's
// overflow error of cyl_bessel_k is raised (std::overflow_error, message
// ending in "numeric overflow"). A NaN x or nu, or nu <= 0, gives NaN
// instead of reaching Boost's domain errors. Pure, safe from any thread.
#pragma once

namespace qe_ns {

double MaternRangeCorrelation(double x, double nu);
float MaternRangeCorrelation(float x, float nu);

double MaternScaleCorrelation(double x, double nu);
float MaternScaleCorrelation(float x, float nu);

}  // namespace qe_ns
