// A reference for the Matérn correlation tables, computed from the
// definition with Boost.Math in long double: rho_nu(y) = 2^(1 - nu) /
// Gamma(nu) * y^nu * K_nu(y), and the distance at which it falls to a level.
#pragma once

namespace qe_test {

// ln rho_nu(e^t); +inf where K_nu overflows (rho is then 1 to working
// precision), -inf where it underflows.
long double MaternLogCorrelation(long double nu, long double t);

// ln y of the root of rho_nu(y) = level, for 0 < level < 1.
long double MaternLogRoot(long double nu, long double level);

// The table entry j (0..321): ln y at nu = exp((j - 160) / 32), rounded to
// float, for level 0.05 (practical range) or 0.5 (median range).
float MaternTableEntry(int j, long double level);

}  // namespace qe_test
