// A positive value held as a float mantissa and a 32-bit binary exponent, so
// that products of hundreds of likelihood factors or curve slopes neither
// overflow nor underflow, and the arithmetic the empirical Bayesian fit
// combines them with.
//
// value = mantissa * 2^exponent. Normal form: mantissa in [0.5, 1), or a
// mantissa of 0 for the value zero (every operation treats a zero mantissa as
// zero whatever its exponent). One is (1, 0.5). Mantissa arithmetic is single
// precision; each result is renormalised once (down: a mantissa below 0.5 is
// doubled; up: one of 1 or more is halved), never repeatedly, so results are
// those of the fixed sequence of float operations below, bit for bit.
// Exponents are not checked for overflow: callers start from normal floats
// and add at most a few million exponents.
//
// Division by zero throws std::overflow_error: "Division by 0" from /= and
// Divide, "Division by zero" from Reciprocal. Plain values; no shared state.
#pragma once

#include <cstdint>

#include "runtime/numeric_routines.h"

namespace qe_ns {

struct MantissaExponent {
  int32_t exponent = 1;
  float mantissa = 0.5f;

  static MantissaExponent Zero() { return MantissaExponent{0, 0.0f}; }
  static MantissaExponent One() { return MantissaExponent{1, 0.5f}; }
  // The FrexpF split of a float.
  static MantissaExponent FromFloat(float x) {
    MantissaExponent r;
    r.mantissa = FrexpF(x, &r.exponent);
    return r;
  }

  bool IsZero() const { return mantissa == 0.0f; }

  // a < b with zero the least value (meaningful for non-negative values):
  // false when b is zero, true when only a is, else by exponent, then mantissa.
  static bool Less(const MantissaExponent& a, const MantissaExponent& b);

  // A term smaller than the other by more than 2^24 is ignored; equal
  // exponents add the halved mantissas without a further step.
  MantissaExponent& operator+=(const MantissaExponent& b);
  // Inline (as FromFloat): the likelihoods multiply one factor per
  // eigenvalue.
  MantissaExponent& operator*=(const MantissaExponent& b) {
    mantissa = mantissa * b.mantissa;
    if (mantissa == 0.0f) {
      *this = Zero();
      return *this;
    }
    exponent += b.exponent;
    if (mantissa < 0.5f) {
      mantissa *= 2.0f;
      exponent -= 1;
    }
    return *this;
  }
  MantissaExponent& operator/=(const MantissaExponent& b);

  static MantissaExponent Multiply(const MantissaExponent& a, const MantissaExponent& b);
  static MantissaExponent Divide(const MantissaExponent& a, const MantissaExponent& b);
  static MantissaExponent Reciprocal(const MantissaExponent& b);
  // The FrexpDouble split, the mantissa rounded to float (a rounding up to 1
  // becomes 0.5 with the exponent raised).
  static MantissaExponent FromDouble(double x);
  // exp(x) with exponent floor(x log2 e) + 1 and the mantissa from ExpF of
  // the remainder, clamped into [0.5, 1). exp(-inf) (and any x whose
  // exponent leaves the 32-bit range below) is zero; NaN gives a NaN
  // mantissa.
  static MantissaExponent Exp(float x);
  // b^n by square-and-multiply; n < 0 divides one by b^-n.
  static MantissaExponent Power(MantissaExponent b, int64_t n);
  // The square root (exponent halved by an arithmetic shift, the mantissa
  // doubled first for an odd exponent); zero stays as it is.
  static MantissaExponent Sqrt(const MantissaExponent& p);
  // The nearest float: 0 at exponent <= -149, +inf above 128, else
  // ldexp(mantissa, exponent) rounded.
  static float ToFloat(const MantissaExponent& p);
};

}  // namespace qe_ns
