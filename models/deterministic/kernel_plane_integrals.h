// Closed-form integrals over the plane of the exponential and Gaussian
// kernels times a radial taper (1 up to lo, the smooth taper
// T(s) = 1 - 10 s^3 + 15 s^4 - 6 s^5 of s = (r - lo) / (hi - lo) between lo
// and hi, 0 beyond), which normalise kernel density estimates. No
// quadrature: moment recursions and at most two error-function calls.
// Pure functions; safe from any thread.
#pragma once

namespace qe_ns {

// The integral over the plane of exp(-r / h) times the taper.
double TaperedExponentialIntegral(double h, double lo, double hi);

// The integral over the plane of exp(-(r / h)^2) times the taper.
double TaperedGaussianIntegral(double h, double lo, double hi);

// Sum over k = 0..n of c[k] times the integral of u^k exp(-u^2 / 2) from a
// to b; c holds n + 1 coefficients. n < 1 gives c[0] times the 0th moment.
double TruncatedGaussianMomentSum(int n, const double* c, double a, double b);

// out = the coefficients, ascending powers of u, of p(alpha u + beta) for
// the degree-5 polynomial p (ascending coefficients), by Horner's scheme.
void ComposeTaperPolynomial(double* out, const double* p, double alpha, double beta);

}  // namespace qe_ns
