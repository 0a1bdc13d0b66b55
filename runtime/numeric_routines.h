// Small scalar routines the models share: finite tests, sign-bit absolute
// values, an overflow-safe midpoint, rounding, a smooth taper, integer powers,
// float wrappers of exp and log, mantissa/exponent splits, a 64-bit bit scan,
// a float lower bound and a point interpolation.
//
// Each is written exactly as the library has always computed it (bit
// operations, evaluation order), because results feed digests and stored
// states. All are pure and safe from any thread; none fails.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace qe_ns {

// 1 when x is NaN or infinite, else 0.
inline int IsNotFinite(double x) {
  return (std::bit_cast<uint64_t>(x) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull ? 1 : 0;
}
inline int IsNotFiniteFloat(float x) {
  return (std::bit_cast<uint32_t>(x) & 0x7F800000u) == 0x7F800000u ? 1 : 0;
}

// x with its sign bit cleared (-0 gives +0; a NaN keeps its payload).
inline double FabsDouble(double x) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & 0x7FFFFFFFFFFFFFFFull);
}
inline float FabsFloat(float x) {
  return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu);
}

// (a + b) * 0.5 when a + b is finite, else a * 0.5 + b * 0.5.
inline double SafeMidpoint(double a, double b) {
  const double sum = a + b;
  if (!IsNotFinite(sum)) return sum * 0.5;
  return a * 0.5 + b * 0.5;
}

// floor(x + 0.5): the nearest integer, halves rounded up.
inline double RoundHalfUp(double x) { return std::floor(x + 0.5); }

// 1 - (10 x^3 - 15 x^4 + 6 x^5), evaluated as 1 - x^3 (10 - x (15 - 6 x)) and
// limited to [0, 1]: 1 for x <= 0, 0 for x >= 1.
inline double SmoothTaper(double x) {
  const double y = 1.0 - x * x * x * (10.0 - x * (15.0 - 6.0 * x));
  if (y <= 0.0) return 0.0;
  if (y > 1.0) return 1.0;
  return y;
}

// x^n by square-and-multiply from the lowest bit of |n|, then 1 / r for
// n < 0; n = 0 gives 1. |INT32_MIN| is taken as the unsigned 2^31.
inline double IntPower(double x, int32_t n) {
  uint32_t bits = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  double result = 1.0;
  double base = x;
  while (bits != 0) {
    if ((bits & 1u) != 0) result *= base;
    bits >>= 1;
    if (bits != 0) base *= base;
  }
  return n < 0 ? 1.0 / result : result;
}

// exp and ln computed in double and rounded to float.
inline float ExpF(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
inline float LogF(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

// Mantissa m with the sign of x, 0.5 <= |m| < 1, and x = m * 2^e, by replacing
// the exponent field with that of 0.5. Zero (either sign) gives +0 and e = 0;
// a subnormal is scaled by 2^52 first; NaN and infinity follow the same field
// rule (e = 1025).
double FrexpDouble(double x, int32_t* e);
// The float twin: subnormals scaled by 2^23; NaN and infinity give e = 129.
// Inline: the likelihood products split a float per factor.
inline float FrexpF(float x, int32_t* e) {
  uint32_t bits = std::bit_cast<uint32_t>(x);
  if ((bits & 0x7FFFFFFFu) == 0) {
    *e = 0;
    return 0.0f;
  }
  int32_t field = static_cast<int32_t>((bits >> 23) & 0xFF);
  int32_t bias = 126;
  if (field == 0) {
    bits = std::bit_cast<uint32_t>(x * 8388608.0f);
    field = static_cast<int32_t>((bits >> 23) & 0xFF);
    bias = 149;
  }
  *e = field - bias;
  return std::bit_cast<float>((bits & 0x807FFFFFu) | 0x3F000000u);
}

// When the high word of v is not 0: *index = 32 + the position of its highest
// set bit, true. Otherwise *index = the position of the highest set bit of the
// low word, and the result is whether the low word is not 0 (*index is left
// untouched for v = 0).
inline bool BitScanReverse64(uint64_t v, uint32_t* index) {
  const uint32_t high = static_cast<uint32_t>(v >> 32);
  const uint32_t low = static_cast<uint32_t>(v);
  if (high != 0) {
    *index = 32 + (31 - static_cast<uint32_t>(std::countl_zero(high)));
    return true;
  }
  if (low == 0) return false;
  *index = 31 - static_cast<uint32_t>(std::countl_zero(low));
  return true;
}

// The first position in the ascending range [first, last) whose element is
// not less than v; last when all are less. The search moves right while v is
// greater than the middle element, so a NaN v gives first.
const float* LowerBoundF(const float* first, const float* last, float v);

struct Point2D {
  double x;
  double y;
};

// (1 - t) p + t q, component by component.
inline Point2D LerpPoint2D(Point2D p, Point2D q, double t) {
  const double u = 1.0 - t;
  return Point2D{u * p.x + t * q.x, u * p.y + t * q.y};
}

}  // namespace qe_ns
