// How many subsets a division makes: pure functions of the record count N,
// the requested subset size S and the overlap factor f.
//
// Planar: 2^j * 3^k subsets (k <= 2), the smallest such count of at least
// N f / S (up to the rounding of a base-2 logarithm) and at most N; one
// subset when N <= S (S then becomes N) or when f is not above 0 (NaN too).
// Geodesic: the largest core, k = floor(S / f) within [1, N], or N when
// N <= S, f <= 0, f is NaN or N f <= S.
// Every conversion to an integer is clamped first, so an infinite f or a
// subset size of 0 gives defined counts.
#pragma once

#include <cstdint>

namespace qe_ns {

struct PlanarSubsetCounts {
  uint32_t subsetSize;  // S after lowering to N
  int32_t threeWay;     // k
  int32_t twoWay;       // j
};

PlanarSubsetCounts PlanarSubsetCountsOf(int64_t records, uint32_t subsetSize, double overlapFactor);

struct GeodesicSubsetCounts {
  uint32_t subsetSize;
  int64_t coreSize;
};

GeodesicSubsetCounts GeodesicSubsetCountsOf(int64_t records, uint32_t subsetSize, double overlapFactor);

// 2^j * 3^k.
int64_t PlanarSubsetCount(int32_t threeWay, int32_t twoWay);

}  // namespace qe_ns
