/*
 * Splits a double into mantissa and exponent through its IEEE 754 bits, and finds a lower bound in
 * floats by halving.
 */
#include "runtime/numeric_routines.h"

namespace qe_ns {

double FrexpDouble(double x, int32_t* e) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  if ((bits & 0x7FFFFFFFFFFFFFFFull) == 0) {
    *e = 0;
    return 0.0;
  }
  // For 8.0 the field is 1026, so the exponent is 4 and the mantissa 0.5.
  int32_t field = static_cast<int32_t>((bits >> 52) & 0x7FF);
  int32_t bias = 1022;
  if (field == 0) {
    // Subnormal: 2^52 makes it normal; the exponent is then 52 lower.
    bits = std::bit_cast<uint64_t>(x * 4503599627370496.0);
    field = static_cast<int32_t>((bits >> 52) & 0x7FF);
    bias = 1074;
  }
  *e = field - bias;
  return std::bit_cast<double>((bits & 0x800FFFFFFFFFFFFFull) | 0x3FE0000000000000ull);
}

const float* LowerBoundF(const float* first, const float* last, float v) {
  auto count = last - first;
  while (count > 0) {
    const auto half = count / 2;
    const float* middle = first + half;
    // In {1, 3, 3, 7} with v = 3, equality moves left, ending at the first 3.
    if (v > *middle) {
      first = middle + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

}  // namespace qe_ns
