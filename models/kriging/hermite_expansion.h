// The Hermite expansion of disjunctive kriging: the normalised Hermite
// polynomials of a standard-normal variable Y, the coefficients that expand a
// function of Y in them (an indicator, a lognormal back-transformation, a
// piecewise-linear anamorphosis) and the rule that truncates the expansion
// once the remaining terms cannot matter to the kriged sum.
//
// The polynomials are normalised (E[H_m(Y) H_n(Y)] = 1 when m = n, else 0)
// and signed so that H_n g = (H_{n-1} g)' / sqrt(n), g the standard normal
// density: H_0 = 1, H_1 = -y, H_n = -(y H_{n-1} + sqrt(n - 1) H_{n-2}) /
// sqrt(n). A function f(Y) is the sum over n of c_n H_n(Y) with
// c_n = E[f(Y) H_n(Y)].
//
// Everything here is a free function without state of its own beyond two
// process-wide tables (sqrt(k) and -1/sqrt(k) for k < kHermiteTableSize),
// built on first use by whichever thread comes first; all functions are safe
// from any number of threads at once. The coefficient builders return a new
// array the caller owns, or null when memory runs out or the request is
// outside the tables.
#pragma once

#include <cstdint>
#include <memory>

namespace qe_ns {

// Orders 0 to kHermiteTableSize - 1 can be evaluated.
inline constexpr int32_t kHermiteTableSize = 2000;

// H_n(y) by the recurrence. NaN for n < 0 or n >= kHermiteTableSize. Matches
// HermitePolynomial of the kriging system, which evaluates the data terms.
double HermiteValue(int32_t n, double y);

// The expansion of the indicator of Y below y: c_0 = Phi(y), c_n = g(y)
// H_{n-1}(y) / sqrt(n). Null when count is not in 1..kHermiteTableSize or
// memory is short.
std::unique_ptr<double[]> IndicatorHermiteCoefficients(int32_t count, double y);

// The expansion of exp(mu + sigma Y): c_0 = exp(mu + sigma^2 / 2),
// c_n = -c_{n-1} sigma / sqrt(n). Null as for the indicator.
std::unique_ptr<double[]> LognormalHermiteCoefficients(int32_t count, double mu, double sigma);

// The exact expansion of a piecewise-linear f with pieceCount pieces: piece j
// is intercepts[j] + slopes[j] y between breakpoints[j - 1] and
// breakpoints[j] (pieceCount - 1 breakpoints, ascending; the first piece
// starts at -infinity and the last ends at +infinity). Null when count is not
// in 1..kHermiteTableSize, pieceCount < 1 or memory is short.
std::unique_ptr<double[]> TabulatedHermiteCoefficients(int32_t count, const double* intercepts,
                                                       const double* slopes, const double* breakpoints,
                                                       int32_t pieceCount);

// A bound, capped at 1, on the variance w^T M^-1 w that simple kriging with
// the correlation matrix M (n x n; only the entries below the diagonal are
// read) and the correlation vector w explains, formed from the magnitudes of
// the entries in one scan of the rows. It bounds that variance from above
// for positive correlations (those of the usual covariance models); with
// correlations of both signs it is an estimate only. 1 when the scan meets a
// row too close to singular, or with non-finite entries.
double HermiteExplainedVarianceBound(const double* const* m, const double* w, int32_t n);

// The number of Hermite terms (orders 0 .. *termCount - 1) that disjunctive
// kriging needs. a and b are the system matrix and right-hand side of the
// order-1 pass (rows of at least n entries, the n data first), r and rVector
// the kept correlations of that pass, c the count coefficients of the
// expansion and residual the variance of the expanded function beyond its
// mean (the sum of c_n^2 over n >= 1). At order m = 1, 2, ... the variance
// still to expand is V = residual - c_1^2 - ... - c_{m-1}^2; the terms stop
// at order m (*termCount = m + 1) once HermiteExplainedVarianceBound of the
// order-m system times V drops below residual x tolerance. Each further
// order multiplies the off-diagonal entries by r and the right-hand side by
// |rVector| once more. *termCount = count when no order stops it, 1 when
// n = 0.
// Codes: 0; 1 (an off-diagonal data entry of a or r of magnitude 1 or more,
// or not a number); 2 (memory).
int HermiteTermCount(int32_t* termCount, const double* const* a, const double* b, const double* const* r,
                     const double* rVector, int32_t n, const double* c, int32_t count, double residual,
                     double tolerance);

}  // namespace qe_ns
