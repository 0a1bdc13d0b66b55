// The Matérn correlation of one order nu at a scaled distance y,
//   rho_nu(y) = y^nu K_nu(y) / (2^(nu - 1) Gamma(nu)),
// fast enough for the covariance matrices of kriging.
//
// A MaternOrderTable holds, for one order, piecewise polynomials of degree 12
// in t = ln y (pieces 0.5 wide) of psi(t) = ln rho_nu(e^t) + e^t, a smooth
// function over the whole table (the e^-y decay and the non-analytic terms
// y^(2 nu) near 0 are both smooth in t); rho = exp(psi - y). It covers y from
// 2^-10 (raised, for high orders, until K_nu stays below 1e300 there) to 64,
// and agrees there with the definition evaluated in long double to about the
// rounding of the definition in double (1e-14 relative for nu up to 10, 3e-13
// at the top of exp(-5)..exp(5)). A table is built from 23 x 13 evaluations
// of the definition and is the same, bit for bit, whichever thread builds it.
//
// MaternCorrelationAt takes the table of nu (kept per thread for the last few
// orders, shared between threads, built on first use) inside its range and
// the definition outside it, so its value depends only on y and nu. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace qe_ns {

class MaternOrderTable {
 public:
  // Builds the table of nu (finite, > 0); Empty() when no y in [2^-10, 64]
  // keeps K_nu within 1e300 down to the end of the range. Throws
  // std::bad_alloc.
  explicit MaternOrderTable(double nu);

  bool Empty() const { return pieces_ == 0; }
  double Order() const { return nu_; }
  // The range covered: lower <= y <= upper.
  double Lower() const { return lower_; }
  double Upper() const { return kUpper; }
  bool Covers(double y) const { return pieces_ > 0 && y >= lower_ && y <= kUpper; }
  // rho_nu(y) (at most 1) for y within the range: min(exp(ExpArgument(y)), 1).
  double At(double y) const;
  // psi(ln y) - y for y within the range, the argument of At's exp: callers
  // that evaluate many distances take the exps together.
  double ExpArgument(double y) const;

  static constexpr double kUpper = 64.0;

 private:
  double nu_;
  double lower_;
  double start_ = 0.0;  // ln lower
  int32_t pieces_ = 0;
  std::vector<double> coefficients_;  // 13 per piece, in powers of the piece's u in [-1, 1]
};

// rho_nu(y) for y >= DBL_MIN and nu > 0 finite (the callers test both), at
// most 1: from the table of nu inside its range, else from the definition
// exp(nu ln y - (nu - 1) ln 2 - lgamma(nu) + ln K_nu(y)) with Boost's K_nu in
// double (0 where K_nu is 0). Throws Boost's overflow error of cyl_bessel_k
// (std::overflow_error) where K_nu exceeds the largest double.
double MaternCorrelationAt(double y, double nu);

// The table MaternCorrelationAt takes for nu (the same lookup), or null
// where it takes the definition for every y (no memory for a table).
const MaternOrderTable* MaternOrderTableFor(double nu);

// The definition alone, as above.
double MaternCorrelationDefinition(double y, double nu);

}  // namespace qe_ns
