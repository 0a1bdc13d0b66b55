// All complex roots of a polynomial with complex coefficients, by Laguerre's
// method with deflation and optional polishing. Reentrant; no allocation.
#pragma once

#include "qeengine/export.h"

// A complex number: real part, then imaginary part.
struct ZComplex {
  double re;
  double im;
};

// The largest degree accepted (the working copy holds 100 coefficients).
inline constexpr unsigned int kMaxPolynomialDegree = 99;

// a holds the m + 1 coefficients a[0] (constant term) to a[m] (leading), and
// is not modified. Writes the m roots to roots[0..m - 1], unsorted: roots[m -
// 1] is the first root found (from the full polynomial, starting at 0),
// roots[0] the last; a root whose imaginary part is below 4e-6 of its real
// part is made real. With polish, every root is refined on the full
// polynomial afterwards.
// Returns 0 on success; 1 when an iteration does not converge within 100
// steps (the roots found before stay written), and 1, writing nothing, for a
// degree above kMaxPolynomialDegree, a zero or non-finite leading coefficient,
// or a null array (when m > 0).
QE_EXPORT int find_polynomial_roots(const ZComplex* a, unsigned int m, ZComplex* roots,
                                    bool polish);
