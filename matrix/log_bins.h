// Logarithmic bin indices of a packed matrix of squared distances, and the
// spread of a packed distance matrix as three binary exponents, memoised per
// context slot for the subset fit.
//
// Bin index of a stored element d: v = double(d) * scale; 0 when v is 0, NaN
// or negative; binCount - 1 when v is +inf; otherwise
// floor(ln(v) * factor + 0.5) - offset (rounded half up). The wrapper passes
// LogBinRange's lowIndex and indexScale, so the index counts whole bins of
// ratio 2^(1/64) on the distance scale from the smallest subnormal.
//
// Exponent range: the binary exponents e of (d scale)^4 (FrexpF) over the
// strict lower triangle, skipping zeros and every value without a counter
// (exponents -125 and below, and 129 for inf and NaN), counted in 254
// counters; low, mid and high are the exponents of ranks r, N/2 + 1 and
// N - r + 1 (r = round(sqrt N)), then low is kept within 16 below mid and high
// within 8 above. Fewer than 3 counted pairs: flag false and INT32_MIN three
// times. The entry holds only these values.
#pragma once

#include <climits>
#include <cstdint>

#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {

struct ExponentRange {
  bool ok = false;
  int32_t low = INT32_MIN;
  int32_t mid = INT32_MIN;
  int32_t high = INT32_MIN;
};

// The kernels, for any packed float matrix.
void LogBinIndicesKernel(PackedSymmetricMatrix<int32_t>& out, const PackedSymmetricMatrix<float>& d, int32_t offset,
                         double scale, double factor);
ExponentRange DistanceExponentRangeKernel(const PackedSymmetricMatrix<float>& d, float scale);

namespace MatrixOperationCache {

// Key (D, scale, factor, offset); a packed int32 matrix in the slot.
template <class T>
void LogBinIndices(SharedMatrix& out, const SharedMatrix& d, int32_t offset, ContextSlot& slot, double scale,
                   double factor);
// Key (D, scale's bits).
template <class T>
void DistanceExponentRange(bool& ok, int32_t& low, int32_t& mid, int32_t& high, const SharedMatrix& d, T scale,
                           ContextSlot& slot);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
SharedMatrix LogBinIndices(const SharedMatrix& d, double scale);

}  // namespace SharedOps
}  // namespace qe_ns
