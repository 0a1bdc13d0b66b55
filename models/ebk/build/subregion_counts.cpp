/*
 * Derives subset counts and core sizes by arithmetic alone. The planar function pairs up to three
 * powers of 3 with the least power of 2 that reaches n f / s and keeps the smallest product not
 * above n, which PlanarSubsetCount multiplies out; the geodesic one returns a core size.
 */
#include "models/ebk/build/subregion_counts.h"

#include <bit>
#include <cmath>

namespace qe_ns {
namespace {

constexpr double kInverseLn2 = 1.4426950408889634;
constexpr double kLog2Of3 = 1.584962500721156;

// The exponent as an integer: NaN and values not above 0 give 0, values past
// 63 give 63 (whose candidate is then larger than any record count).
int64_t ClampedExponent(double jj) {
  if (!(jj > 0.0)) return 0;
  if (jj > 63.0) return 63;
  return static_cast<int64_t>(jj);
}

}  // namespace

int64_t PlanarSubsetCount(int32_t threeWay, int32_t twoWay) {
  int64_t p = 1;
  for (int32_t i = 0; i < threeWay; ++i) p *= 3;
  return p << twoWay;
}

PlanarSubsetCounts PlanarSubsetCountsOf(int64_t n, uint32_t s, double f) {
  if (n <= static_cast<int64_t>(s)) return {static_cast<uint32_t>(n < 0 ? 0 : n), 0, 0};
  if (!(f > 0.0)) return {s, 0, 0};
  const double r = static_cast<double>(s) / static_cast<double>(n);
  // The fallback is the largest power of two within n, such as 512 for n = 1000, so a valid count
  // exists even if each candidate exceeds n.
  int32_t j = static_cast<int32_t>(std::bit_width(static_cast<uint64_t>(n))) - 1;
  int32_t k = 0;
  double best = std::ldexp(1.0, j) * r;
  const double logCount = std::log(static_cast<double>(n) * f / static_cast<double>(s)) * kInverseLn2;
  int64_t p = 1;
  for (int32_t kk = 0; kk <= 2; ++kk, p *= 3) {
    if (p > n) break;
    // For n f / s = 70 the candidates are 128, 3 * 32 = 96 and 9 * 8 = 72, so 72 wins.
    const int64_t jj = ClampedExponent(std::ceil(logCount - kk * kLog2Of3));
    // 9 shifted by 63 does not fit in 64 bits.
    const unsigned __int128 c = static_cast<unsigned __int128>(p) << jj;
    if (c <= static_cast<unsigned __int128>(n)) {
      const double cost = static_cast<double>(static_cast<int64_t>(c)) * r;
      if (cost < best) {
        best = cost;
        j = static_cast<int32_t>(jj);
        k = kk;
      }
    }
    if (jj == 0) break;
  }
  return {s, k, j};
}

GeodesicSubsetCounts GeodesicSubsetCountsOf(int64_t n, uint32_t s, double f) {
  if (n <= static_cast<int64_t>(s)) {
    const int64_t m = n < 0 ? 0 : n;
    return {static_cast<uint32_t>(m), m};
  }
  if (f > 0.0 && static_cast<double>(n) * f > static_cast<double>(s)) {
    double k = std::floor(static_cast<double>(s) / f);
    if (k < 1.0) k = 1.0;
    if (k > static_cast<double>(n)) return {s, n};
    return {s, static_cast<int64_t>(k)};
  }
  return {s, n};
}

}  // namespace qe_ns
