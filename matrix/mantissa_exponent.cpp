/*
 * Arithmetic on numbers held as mantissa * 2^exponent, with the mantissa in [0.5, 1) and zero
 * marked by a zero mantissa. Operations work on the two parts separately, then restore the
 * mantissa range with a single doubling or halving, which suffices because their inputs are
 * already normalised. Zero is tested before exponents are used, since its exponent carries no
 * magnitude. Ordering and normalising take mantissas to be non-negative.
 */
#include "matrix/mantissa_exponent.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "runtime/numeric_routines.h"

namespace qe_ns {
namespace {

constexpr float kLog2E = 1.442695f;
constexpr float kLn2 = 0.6931472f;

// For the product of two mantissas, which is at least 0.25: 0.5 * 0.5 becomes 0.5 with the
// exponent one lower.
void NormaliseDown(MantissaExponent& v) {
  if (v.mantissa < 0.5f) {
    v.mantissa *= 2.0f;
    v.exponent -= 1;
  }
}

// For sums and quotients, which stay below 2, so one halving is enough.
void NormaliseUp(MantissaExponent& v) {
  if (v.mantissa >= 1.0f) {
    v.mantissa *= 0.5f;
    v.exponent += 1;
  }
}

}  // namespace

bool MantissaExponent::Less(const MantissaExponent& a, const MantissaExponent& b) {
  if (b.mantissa == 0.0f) return false;
  if (a.mantissa == 0.0f) return true;
  if (a.exponent != b.exponent) return a.exponent < b.exponent;
  return a.mantissa < b.mantissa;
}

MantissaExponent& MantissaExponent::operator+=(const MantissaExponent& b) {
  if (b.mantissa == 0.0f) return *this;
  if (mantissa == 0.0f) {
    *this = b;
    return *this;
  }
  if (exponent < b.exponent) {
    const int32_t d = b.exponent - exponent;
    exponent = b.exponent;
    // From a gap of 25 the smaller term is below 2^-25, half the spacing of floats in [0.5, 1),
    // and cannot change the sum. Example: 0.5 * 2^1 + 0.75 * 2^3 gives 0.125 + 0.75 = 0.875 at
    // exponent 3, which is 7.
    mantissa = d > 24 ? b.mantissa : std::ldexp(mantissa, -d) + b.mantissa;
    NormaliseUp(*this);
  } else if (exponent == b.exponent) {
    exponent += 1;
    // Equal exponents put the sum in [1, 2), so it is always halved.
    mantissa = (mantissa + b.mantissa) * 0.5f;
  } else {
    const int32_t d = exponent - b.exponent;
    if (d > 24) return *this;
    mantissa += std::ldexp(b.mantissa, -d);
    NormaliseUp(*this);
  }
  return *this;
}

MantissaExponent& MantissaExponent::operator/=(const MantissaExponent& b) {
  if (b.mantissa == 0.0f) throw std::overflow_error("Division by 0");
  if (mantissa == 0.0f) return *this;
  mantissa = mantissa / b.mantissa;
  exponent -= b.exponent;
  NormaliseUp(*this);
  return *this;
}

MantissaExponent MantissaExponent::Multiply(const MantissaExponent& a, const MantissaExponent& b) {
  MantissaExponent r = a;
  r *= b;
  return r;
}

MantissaExponent MantissaExponent::Divide(const MantissaExponent& a, const MantissaExponent& b) {
  MantissaExponent r = a;
  r /= b;
  return r;
}

MantissaExponent MantissaExponent::Reciprocal(const MantissaExponent& b) {
  if (b.mantissa == 0.0f) throw std::overflow_error("Division by zero");
  // Uses 1 / (m * 2^e) = (0.5 / m) * 2^(1 - e). The quotient reaches 1 only for m = 0.5: for 4 =
  // 0.5 * 2^3 it is 1 at exponent -2, stored as 0.5 at -1.
  MantissaExponent r{1 - b.exponent, 0.5f / b.mantissa};
  if (r.mantissa == 1.0f) {
    r.mantissa = 0.5f;
    r.exponent += 1;
  }
  return r;
}

MantissaExponent MantissaExponent::FromDouble(double x) {
  int32_t e = 0;
  const double m = FrexpDouble(x, &e);
  MantissaExponent r{e, static_cast<float>(m)};
  // Narrowing to float can round a mantissa just under 1, such as 1 - 2^-30, up to 1.
  if (r.mantissa == 1.0f) {
    r.mantissa = 0.5f;
    r.exponent += 1;
  }
  return r;
}

MantissaExponent MantissaExponent::Exp(float x) {
  // NaN must leave first: it fails both range tests below and would reach the integer conversion.
  if (std::isnan(x)) return MantissaExponent{1, std::numeric_limits<float>::quiet_NaN()};
  const float t = std::floor(x * kLog2E);
  // exp of a value this far below zero is 0 in any representation; far
  // above, the exponent is held at the range's end instead of a conversion
  // of an out-of-range float.
  if (t < -1.0e9f) return Zero();
  const int32_t e = t > 1.0e9f ? 1000000000 : static_cast<int32_t>(t) + 1;
  // For x = 1, t is 1 and e is 2, so the mantissa is exp(1 - 2 ln 2), about 0.68. Rounding in this
  // reduction can land just outside [0.5, 1), which the branches below correct.
  MantissaExponent r{e, ExpF(x - static_cast<float>(e) * kLn2)};
  if (r.mantissa < 0.5f) {
    r.mantissa = 0.5f;
  } else if (r.mantissa >= 1.0f) {
    r.mantissa = 0.5f;
    r.exponent += 1;
  }
  return r;
}

MantissaExponent MantissaExponent::Power(MantissaExponent b, int64_t n) {
  if (n < 0) {
    // Negating as unsigned keeps the lowest int64_t valid, with magnitude 2^63. A zero base makes
    // positive zero, so Divide throws.
    const uint64_t magnitude = 0u - static_cast<uint64_t>(n);
    MantissaExponent positive = One();
    for (uint64_t bits = magnitude;;) {
      if ((bits & 1u) != 0) positive *= b;
      bits >>= 1;
      if (bits == 0) break;
      if (b.mantissa == 0.0f) continue;
      b.exponent *= 2;
      b.mantissa *= b.mantissa;
      NormaliseDown(b);
    }
    return Divide(FromFloat(1.0f), positive);
  }
  MantissaExponent result = One();
  // Binary powering with b as the running square: n = 5 multiplies in b and b^4. Leaving before a
  // last unused squaring avoids doubling the exponent needlessly, and a zero b skips
  // NormaliseDown, which would alter its exponent. n = 0 gives One, even for a zero base.
  for (uint64_t bits = static_cast<uint64_t>(n); bits != 0;) {
    if ((bits & 1u) != 0) result *= b;
    bits >>= 1;
    if (bits == 0) break;
    if (b.mantissa == 0.0f) continue;
    b.exponent *= 2;
    b.mantissa *= b.mantissa;
    NormaliseDown(b);
  }
  return result;
}

MantissaExponent MantissaExponent::Sqrt(const MantissaExponent& p) {
  if (p.mantissa == 0.0f) return p;
  // An arithmetic shift: floor(e / 2) for negative exponents too.
  MantissaExponent r{p.exponent >> 1, 0.0f};
  // An odd exponent leaves one factor of 2 for the mantissa: 4 = 0.5 * 2^3 gives sqrt(1) at
  // exponent 1, normalised to 0.5 * 2^2 = 2.
  const float m = (p.exponent & 1) != 0 ? p.mantissa * 2.0f : p.mantissa;
  r.mantissa = std::sqrt(m);
  NormaliseUp(r);
  return r;
}

float MantissaExponent::ToFloat(const MantissaExponent& p) {
  // An exponent of -149 means a value below 2^-149, the smallest subnormal float, and gives 0
  // instead of rounding up.
  if (p.mantissa == 0.0f || p.exponent <= -149) return 0.0f;
  if (p.exponent > 128) return std::numeric_limits<float>::infinity();
  // Exponent 128 is still finite because the mantissa is below 1. Scaling in double is exact, so a
  // subnormal result is rounded only once, by the cast.
  return static_cast<float>(std::ldexp(static_cast<double>(p.mantissa), p.exponent));
}

}  // namespace qe_ns
