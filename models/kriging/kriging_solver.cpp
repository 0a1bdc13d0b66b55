#include "models/kriging/kriging_solver.h"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/blas.h"
#include "platform/vector_clones.h"
#include "runtime/linear_solve.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

// to[r] -= g * from[r]: distinct arrays, so the loop may run in vector lanes
// (each entry still gets one rounded product and one rounded difference).
inline void SubtractScaled(double* __restrict__ to, const double* __restrict__ from, double g, uint32_t n) {
  for (uint32_t r = 0; r < n; ++r) to[r] -= g * from[r];
}

// Two doubles in one register; each operation rounds both lanes as scalar
// code would.
typedef double Pair __attribute__((vector_size(16)));

// Eight doubles, loaded and stored without alignment; the lanes are
// independent, so an operation on them rounds each lane as scalar code would.
typedef double Lanes __attribute__((vector_size(64), aligned(8)));

// to0[r] -= g0 * from[r] and to1[r] -= g1 * from[r] for n a multiple of 8.
inline void SubtractScaledPair(double* to0, double* to1, const double* from, double g0, double g1, uint32_t n) {
  for (uint32_t r = 0; r < n; r += 8) {
    const Lanes f = *reinterpret_cast<const Lanes*>(from + r);
    *reinterpret_cast<Lanes*>(to0 + r) -= g0 * f;
    *reinterpret_cast<Lanes*>(to1 + r) -= g1 * f;
  }
}

inline void SubtractScaledLanes(double* to, const double* from, double g, uint32_t n) {
  for (uint32_t r = 0; r < n; r += 8) {
    *reinterpret_cast<Lanes*>(to + r) -= g * *reinterpret_cast<const Lanes*>(from + r);
  }
}

// The sum of a[i] b[i] in four interleaved partial sums (a fixed order, so
// the result depends only on the arguments).
inline double Dot(const double* __restrict__ a, const double* __restrict__ b, uint32_t n) {
  double s0 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  double s3 = 0.0;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Dot with its four partial sums held in the lanes of one register: lane p
// takes the products of the indices p, p + 4, ... in order, the tail goes to
// lane 0, and the lanes are added as Dot adds its sums, so the result is
// Dot's bit for bit.
inline double DotInLanes(const double* a, const double* b, uint32_t n) {
  typedef double Four __attribute__((vector_size(32), aligned(8)));
  Four sum = {0.0, 0.0, 0.0, 0.0};
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) sum += *reinterpret_cast<const Four*>(a + i) * *reinterpret_cast<const Four*>(b + i);
  double s0 = sum[0];
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + sum[1]) + (sum[2] + sum[3]);
}

// DotInLanes(a, b, n) with b[0 .. 3] (as far as n reaches) taken from the
// lanes of near: the same products and sums in the same order, so the same
// bits. Inlined into each caller's processor clones (a call between clones
// would pass the vector as neither expects it).
typedef double Near __attribute__((vector_size(32)));

inline __attribute__((always_inline)) double DotAfter(const double* a, const Near& near, const double* b,
                                                      uint32_t n) {
  typedef double Four __attribute__((vector_size(32), aligned(8)));
  Four sum = {0.0, 0.0, 0.0, 0.0};
  uint32_t i = 0;
  if (n >= 4) {
    sum += *reinterpret_cast<const Four*>(a) * near;
    for (i = 4; i + 4 <= n; i += 4) sum += *reinterpret_cast<const Four*>(a + i) * *reinterpret_cast<const Four*>(b + i);
  }
  double s0 = sum[0];
  if (n < 4) {
    if (n > 0) s0 += a[0] * near[0];
    if (n > 1) s0 += a[1] * near[1];
    if (n > 2) s0 += a[2] * near[2];
  } else {
    for (; i < n; ++i) s0 += a[i] * b[i];
  }
  return (s0 + sum[1]) + (sum[2] + sum[3]);
}

// Rows hold a whole number of groups of 8 doubles, so that the row updates
// of FactorInPlace run in whole groups.
uint32_t RowStride(uint32_t n) { return (n + 7u) & ~7u; }

}  // namespace

bool KrigingSolver::HasSingularPair(const double* s, uint32_t stride, uint32_t n, double* diagonal) {
  for (uint32_t i = 0; i < n; ++i) diagonal[i] = s[static_cast<size_t>(i) * stride + i];
  bool singular = false;
  for (uint32_t i = 0; i < n && !singular; ++i) {
    const double* row = s + static_cast<size_t>(i) * stride;
    const double di = diagonal[i];
    for (uint32_t j = i + 1; j < n; ++j) singular |= row[j] * row[j] >= di * diagonal[j];
  }
  return singular;
}

namespace {

// Row i's cells from the diagonal on, copied, with the singular-pair test of
// each off-diagonal cell: four pairs at a time, each lane's products and
// test the scalar ones. Inlined into each caller's processor clones.
inline __attribute__((always_inline)) bool CopyRowTesting(const double* from, double* to, uint32_t i, uint32_t n,
                                                          const double* diagonal) {
  typedef double Four __attribute__((vector_size(32), aligned(8)));
  typedef int64_t Mask __attribute__((vector_size(32)));
  const double di = diagonal[i];
  to[i] = from[i];
  Mask any = {0, 0, 0, 0};
  uint32_t j = i + 1;
  for (; j + 4 <= n; j += 4) {
    const Four v = *reinterpret_cast<const Four*>(from + j);
    *reinterpret_cast<Four*>(to + j) = v;
    const Four dj = *reinterpret_cast<const Four*>(diagonal + j);
    any |= v * v >= di * dj;
  }
  bool singular = (any[0] | any[1] | any[2] | any[3]) != 0;
  for (; j < n; ++j) {
    const double v = from[j];
    to[j] = v;
    singular |= v * v >= di * diagonal[j];
  }
  return singular;
}

// CopyUpperFindingSingularPair's work, built for AVX2 too.
QE_AVX2_CLONES bool CopyUpperTesting(const double* const* a, double* s, uint32_t stride, uint32_t n,
                                     double* diagonal) {
  for (uint32_t i = 0; i < n; ++i) diagonal[i] = a[i][i];
  for (uint32_t i = 0; i < n; ++i) {
    const double* from = a[i];
    double* to = s + static_cast<size_t>(i) * stride;
    if (CopyRowTesting(from, to, i, n, diagonal)) return true;
  }
  return false;
}

// CopyUpperTesting for FactorRowsInGroups: each row also takes its nTrend
// trend columns and then b[i] (columns n .. n + nTrend, not tested), and
// the cells of its first and last group of four outside the system start
// at zero.
QE_AVX2_CLONES bool CopyRowsTesting(const double* const* a, const double* b, double* s, uint32_t stride, uint32_t n,
                                    uint32_t nTrend, double* diagonal) {
  typedef double Four __attribute__((vector_size(32), aligned(8)));
  const uint32_t width = n + nTrend + 1;
  const uint32_t end = (width + 3) & ~3u;
  const Four zero = {0.0, 0.0, 0.0, 0.0};
  for (uint32_t i = 0; i < n; ++i) diagonal[i] = a[i][i];
  for (uint32_t i = 0; i < n; ++i) {
    const double* from = a[i];
    double* to = s + static_cast<size_t>(i) * stride;
    *reinterpret_cast<Four*>(to + (i & ~3u)) = zero;
    *reinterpret_cast<Four*>(to + end - 4) = zero;
    if (CopyRowTesting(from, to, i, n, diagonal)) return true;
    for (uint32_t t = n; t < n + nTrend; ++t) to[t] = from[t];
    to[n + nTrend] = b[i];
  }
  return false;
}

}  // namespace

bool KrigingSolver::CopyUpperFindingSingularPair(const double* const* a, double* s, uint32_t stride, uint32_t n,
                                                 double* diagonal) {
  return CopyUpperTesting(a, s, stride, n, diagonal);
}

int KrigingSolver::FactorInPlace(double* s, uint32_t stride, uint32_t n, double* inverse, double* multipliers) {
  const double threshold = kLinearSolvePivotThreshold;
  // Row updates run over whole groups of 8 columns from below the diagonal
  // to the stride: the cells left of the diagonal and past n are scratch
  // (finite: the caller fills them), so the loops need no peeling or tails.
  for (uint32_t r = 0; r < stride; ++r) multipliers[r] = 0.0;
  for (uint32_t k = 0; k < n; ++k) {
    double* row = s + static_cast<size_t>(k) * stride;
    const double d = row[k];
    // Signed test: the covariance block must stay positive (NaN passes).
    if (threshold >= d) return kLinearSolveNotPositive;
    const double inv = 1.0 / d;
    inverse[k] = inv;
    multipliers[k] = 0.0;
    for (uint32_t r = k + 1; r < n; ++r) multipliers[r] = row[r] * inv;
    // The rest of the upper triangle loses L(r, k) L(j, k) d_k, two rows at
    // a time.
    uint32_t j = k + 1;
    for (; j + 1 < n; j += 2) {
      double* rowJ = s + static_cast<size_t>(j) * stride;
      const uint32_t from = j & ~7u;
      SubtractScaledPair(rowJ + from, rowJ + stride + from, multipliers + from, row[j], row[j + 1], stride - from);
    }
    if (j < n) {
      double* rowJ = s + static_cast<size_t>(j) * stride;
      const uint32_t from = j & ~7u;
      SubtractScaledLanes(rowJ + from, multipliers + from, row[j], stride - from);
    }
  }
  return kSuccess;
}

namespace {

// Four doubles in one register (two on processors without AVX); each lane
// rounds as scalar code would.
typedef double Quad __attribute__((vector_size(32), aligned(8)));

// FactorByRows's work, built for AVX2 too: the same products and
// differences in the same order on every processor.
// Cells n .. width - 1 of every row are further columns carried along: each
// takes the same updates as a cell of the block, which makes it L^-1 times
// its column, as the forward steps of BorderTrend and SolveFactored make
// it (the same products, z_k = y_k / d_k times L(r, k) d_k, in the same
// order).
QE_AVX2_CLONES int FactorRows(double* s, uint32_t stride, uint32_t n, uint32_t width, double* inverse,
                              double* scaled) {
  const double threshold = kLinearSolvePivotThreshold;
  for (uint32_t j = 0; j < n; ++j) {
    double* __restrict__ row = s + static_cast<size_t>(j) * stride;
    const double* __restrict__ column = s + j;  // row k's cell j at column[k * stride]
    // Each cell c >= j loses the products of rows 0 .. j-1 in that order, as
    // the steps of FactorInPlace take them; eight, four, then two cells at a
    // time are held in registers over all k, so the loop over k runs once
    // per group of cells.
    uint32_t c = j;
    for (; c + 8 <= width; c += 8) {
      Quad v0 = *reinterpret_cast<const Quad*>(row + c);
      Quad v1 = *reinterpret_cast<const Quad*>(row + c + 4);
      for (uint32_t k = 0; k < j; ++k) {
        const double g = column[static_cast<size_t>(k) * stride];
        const double* m = scaled + static_cast<size_t>(k) * stride + c;
        v0 -= g * *reinterpret_cast<const Quad*>(m);
        v1 -= g * *reinterpret_cast<const Quad*>(m + 4);
      }
      *reinterpret_cast<Quad*>(row + c) = v0;
      *reinterpret_cast<Quad*>(row + c + 4) = v1;
    }
    if (c + 4 <= width) {
      Quad v = *reinterpret_cast<const Quad*>(row + c);
      for (uint32_t k = 0; k < j; ++k) {
        const double* m = scaled + static_cast<size_t>(k) * stride + c;
        v -= column[static_cast<size_t>(k) * stride] * *reinterpret_cast<const Quad*>(m);
      }
      *reinterpret_cast<Quad*>(row + c) = v;
      c += 4;
    }
    if (c + 2 <= width) {
      Pair v = {row[c], row[c + 1]};
      for (uint32_t k = 0; k < j; ++k) {
        const double* m = scaled + static_cast<size_t>(k) * stride + c;
        v -= column[static_cast<size_t>(k) * stride] * Pair{m[0], m[1]};
      }
      row[c] = v[0];
      row[c + 1] = v[1];
      c += 2;
    }
    if (c < width) {
      double v = row[c];
      for (uint32_t k = 0; k < j; ++k) v -= column[static_cast<size_t>(k) * stride] * scaled[static_cast<size_t>(k) * stride + c];
      row[c] = v;
    }
    const double d = row[j];
    // Signed test: the covariance block must stay positive (NaN passes).
    if (threshold >= d) return kLinearSolveNotPositive;
    const double inv = 1.0 / d;
    inverse[j] = inv;
    double* m = scaled + static_cast<size_t>(j) * stride;
    for (uint32_t r = j + 1; r < width; ++r) m[r] = row[r] * inv;
  }
  return kSuccess;
}

}  // namespace

namespace {

// FactorRows over whole groups of four cells: row j runs from the group
// holding its diagonal to `end` (width rounded up to a multiple of 4, within
// the stride), so that no group is cut short. The cells of a row left of its
// diagonal and past the width are scratch (CopyRowsTesting starts them at
// zero); every cell of the system takes exactly the products and
// differences of FactorRows in the same order, so the factor, the carried
// columns and the stopping pivot are the same bit for bit.
QE_AVX2_CLONES int FactorRowsInGroups(double* s, uint32_t stride, uint32_t n, uint32_t end, double* inverse,
                                      double* scaled) {
  const double threshold = kLinearSolvePivotThreshold;
  for (uint32_t j = 0; j < n; ++j) {
    double* __restrict__ row = s + static_cast<size_t>(j) * stride;
    const double* __restrict__ column = s + j;
    const uint32_t first = j & ~3u;
    uint32_t c = first;
    for (; c + 16 <= end; c += 16) {
      Quad v0 = *reinterpret_cast<const Quad*>(row + c);
      Quad v1 = *reinterpret_cast<const Quad*>(row + c + 4);
      Quad v2 = *reinterpret_cast<const Quad*>(row + c + 8);
      Quad v3 = *reinterpret_cast<const Quad*>(row + c + 12);
      for (uint32_t k = 0; k < j; ++k) {
        const double g = column[static_cast<size_t>(k) * stride];
        const double* m = scaled + static_cast<size_t>(k) * stride + c;
        v0 -= g * *reinterpret_cast<const Quad*>(m);
        v1 -= g * *reinterpret_cast<const Quad*>(m + 4);
        v2 -= g * *reinterpret_cast<const Quad*>(m + 8);
        v3 -= g * *reinterpret_cast<const Quad*>(m + 12);
      }
      *reinterpret_cast<Quad*>(row + c) = v0;
      *reinterpret_cast<Quad*>(row + c + 4) = v1;
      *reinterpret_cast<Quad*>(row + c + 8) = v2;
      *reinterpret_cast<Quad*>(row + c + 12) = v3;
    }
    if (c + 12 == end) {
      Quad v0 = *reinterpret_cast<const Quad*>(row + c);
      Quad v1 = *reinterpret_cast<const Quad*>(row + c + 4);
      Quad v2 = *reinterpret_cast<const Quad*>(row + c + 8);
      for (uint32_t k = 0; k < j; ++k) {
        const double g = column[static_cast<size_t>(k) * stride];
        const double* m = scaled + static_cast<size_t>(k) * stride + c;
        v0 -= g * *reinterpret_cast<const Quad*>(m);
        v1 -= g * *reinterpret_cast<const Quad*>(m + 4);
        v2 -= g * *reinterpret_cast<const Quad*>(m + 8);
      }
      *reinterpret_cast<Quad*>(row + c) = v0;
      *reinterpret_cast<Quad*>(row + c + 4) = v1;
      *reinterpret_cast<Quad*>(row + c + 8) = v2;
      c += 12;
    }
    if (c + 8 <= end) {
      Quad v0 = *reinterpret_cast<const Quad*>(row + c);
      Quad v1 = *reinterpret_cast<const Quad*>(row + c + 4);
      for (uint32_t k = 0; k < j; ++k) {
        const double g = column[static_cast<size_t>(k) * stride];
        const double* m = scaled + static_cast<size_t>(k) * stride + c;
        v0 -= g * *reinterpret_cast<const Quad*>(m);
        v1 -= g * *reinterpret_cast<const Quad*>(m + 4);
      }
      *reinterpret_cast<Quad*>(row + c) = v0;
      *reinterpret_cast<Quad*>(row + c + 4) = v1;
      c += 8;
    }
    if (c + 4 <= end) {
      Quad v = *reinterpret_cast<const Quad*>(row + c);
      for (uint32_t k = 0; k < j; ++k) {
        const double* m = scaled + static_cast<size_t>(k) * stride + c;
        v -= column[static_cast<size_t>(k) * stride] * *reinterpret_cast<const Quad*>(m);
      }
      *reinterpret_cast<Quad*>(row + c) = v;
    }
    const double d = row[j];
    // Signed test: the covariance block must stay positive (NaN passes).
    if (threshold >= d) return kLinearSolveNotPositive;
    const double inv = 1.0 / d;
    inverse[j] = inv;
    double* m = scaled + static_cast<size_t>(j) * stride;
    for (uint32_t r = first; r < end; r += 4) {
      *reinterpret_cast<Quad*>(m + r) = *reinterpret_cast<const Quad*>(row + r) * inv;
    }
  }
  return kSuccess;
}

// The widest rows, in groups of four cells, that FactorPairsFromMatrix holds
// in registers: two rows of six groups, their two multipliers and a group of
// a scaled row take fifteen of AVX2's sixteen vector registers.
constexpr uint32_t kPairGroups = 6;

typedef int64_t QuadMask __attribute__((vector_size(32)));

// Row j of the system as the factorisation starts it, Q groups of four cells
// from cell `first`: the matrix's cells, except for the last group, which
// comes from `tail` (the cells that reach past the matrix's are b_j and
// zeros). Cells left of the diagonal hold the matrix's lower triangle: they
// are scratch, as in FactorRowsInGroups, and feed no cell of the system.
template <uint32_t Q>
inline __attribute__((always_inline)) void LoadRow(const double* from, const double* tail, uint32_t first, Quad* v) {
  for (uint32_t q = 0; q + 1 < Q; ++q) v[q] = *reinterpret_cast<const Quad*>(from + first + 4 * q);
  v[Q - 1] = *reinterpret_cast<const Quad*>(tail);
}

// Marks in `any` the lanes of the cells c of row j with j < c < n and
// v_c^2 >= d_j d_c (a singular pair, CopyRowTesting's test); diagonal holds
// d_c and NaN from n on, which fails every comparison. above: the lanes of
// the first group right of the diagonal; without kFirst it has none. A last
// group of several (from `tail`) is tested only when it holds cells of the
// block (tailHasData).
template <uint32_t Q, bool kFirst>
inline __attribute__((always_inline)) void MarkSingularPairs(const Quad* v, const double* diagonal, uint32_t j,
                                                             uint32_t first, const QuadMask& above,
                                                             bool tailHasData, QuadMask& any) {
  const double dj = diagonal[j];
  if (kFirst) any |= (v[0] * v[0] >= dj * *reinterpret_cast<const Quad*>(diagonal + first)) & above;
  for (uint32_t q = 1; q + 1 < Q; ++q) {
    any |= v[q] * v[q] >= dj * *reinterpret_cast<const Quad*>(diagonal + first + 4 * q);
  }
  if (Q > 1 && tailHasData) {
    any |= v[Q - 1] * v[Q - 1] >= dj * *reinterpret_cast<const Quad*>(diagonal + first + 4 * (Q - 1));
  }
}

// Rows j and, with kTwo, j + 1 (j even: both rows' groups start at the same
// cell) of FactorRowsInGroups, read from the matrix: both rows take the
// updates of rows 0 .. j-1 together (one load of each scaled group serves
// both), row j is finished in registers, and row j + 1 takes row j's update
// from those registers. Each cell gets the products and differences of
// FactorRowsInGroups in the same order, so every stored cell, scaled cell
// and pivot is the same bit for bit. False for a pivot not above FLT_MIN;
// singular pairs are marked in `any`.
// The lanes right of the diagonal in the first group of rows j (even) and
// j + 1: j - first is 0 or 2, so the diagonal stands in lane 0, 1, 2 or 3.
alignas(32) constexpr int64_t kRightOfDiagonal[4][4] = {
    {0, -1, -1, -1}, {0, 0, -1, -1}, {0, 0, 0, -1}, {0, 0, 0, 0}};

// kUpper: j - first is 2 (else 0), so the pivots stand in lanes 2 and 3 of
// the first group (else 0 and 1). Each pivot is spread over a register and
// divided in every lane (the same quotient in each), which spares the trip
// from a scalar division back to a register on the way to the scaled row.
template <uint32_t Q, bool kTwo, bool kUpper>
inline __attribute__((always_inline)) bool FactorPair(const double* const* a, const double* tails, double* s,
                                                      uint32_t stride, uint32_t j, const double* diagonal,
                                                      bool tailHasData, double* inverse, double* scaled,
                                                      QuadMask& any) {
  const double threshold = kLinearSolvePivotThreshold;
  const uint32_t first = j & ~3u;
  constexpr int kLane = kUpper ? 2 : 0;
  Quad v[Q];
  Quad w[Q];
  LoadRow<Q>(a[j], tails + 4 * j, first, v);
  if (kTwo) LoadRow<Q>(a[j + 1], tails + 4 * j + 4, first, w);
  const QuadMask* right = reinterpret_cast<const QuadMask*>(kRightOfDiagonal[j - first]);
  MarkSingularPairs<Q, true>(v, diagonal, j, first, right[0], tailHasData, any);
  // With kUpper, row j + 1 has its diagonal in the last lane of its first
  // group.
  if (kTwo) MarkSingularPairs<Q, !kUpper>(w, diagonal, j + 1, first, right[1], tailHasData, any);
  // j is even: the updates of rows 0 .. j-1 two at a time, each cell taking
  // them in order k, k + 1.
  const double* sk = s + j;
  const double* m = scaled + first;
  for (uint32_t k = 0; k < j; k += 2) {
    const double g0 = sk[0];
    const double g1 = kTwo ? sk[1] : 0.0;
    const double h0 = sk[stride];
    const double h1 = kTwo ? sk[stride + 1] : 0.0;
    for (uint32_t q = 0; q < Q; ++q) {
      const Quad mq = *reinterpret_cast<const Quad*>(m + 4 * q);
      v[q] -= g0 * mq;
      if (kTwo) w[q] -= g1 * mq;
    }
    for (uint32_t q = 0; q < Q; ++q) {
      const Quad mq = *reinterpret_cast<const Quad*>(m + stride + 4 * q);
      v[q] -= h0 * mq;
      if (kTwo) w[q] -= h1 * mq;
    }
    sk += 2 * static_cast<size_t>(stride);
    m += 2 * static_cast<size_t>(stride);
  }
  const Quad one = {1.0, 1.0, 1.0, 1.0};
  const Quad d0 = __builtin_shufflevector(v[0], v[0], kLane, kLane, kLane, kLane);
  // Signed test: the covariance block must stay positive (NaN passes).
  if (threshold >= d0[0]) return false;
  const Quad inv0 = one / d0;
  inverse[j] = inv0[0];
  double* row = s + static_cast<size_t>(j) * stride + first;
  double* mj = scaled + static_cast<size_t>(j) * stride + first;
  Quad sj[Q];
  for (uint32_t q = 0; q < Q; ++q) {
    sj[q] = v[q] * inv0;
    *reinterpret_cast<Quad*>(row + 4 * q) = v[q];
    *reinterpret_cast<Quad*>(mj + 4 * q) = sj[q];
  }
  if (!kTwo) return true;
  const Quad g = __builtin_shufflevector(v[0], v[0], kLane + 1, kLane + 1, kLane + 1, kLane + 1);
  for (uint32_t q = 0; q < Q; ++q) w[q] -= g * sj[q];
  const Quad d1 = __builtin_shufflevector(w[0], w[0], kLane + 1, kLane + 1, kLane + 1, kLane + 1);
  if (threshold >= d1[0]) return false;
  const Quad inv1 = one / d1;
  inverse[j + 1] = inv1[0];
  row += stride;
  mj += stride;
  for (uint32_t q = 0; q < Q; ++q) {
    *reinterpret_cast<Quad*>(row + 4 * q) = w[q];
    *reinterpret_cast<Quad*>(mj + 4 * q) = w[q] * inv1;
  }
  return true;
}

// The pairs of rows whose groups start at the same group of four, j and
// j + 2 (as far as n reaches), then those of the next groups at one group
// fewer: a chain from Q groups down to one, entered once per system.
template <uint32_t Q>
inline __attribute__((always_inline)) bool FactorPairsFrom(const double* const* a, const double* tails, double* s,
                                                           uint32_t stride, uint32_t j, uint32_t n,
                                                           const double* diagonal, bool tailHasData,
                                                           double* inverse, double* scaled, QuadMask& any) {
  // The first pair's pivots in lanes 0 and 1 of their first group, the
  // second's in lanes 2 and 3.
  bool done = j + 1 < n ? FactorPair<Q, true, false>(a, tails, s, stride, j, diagonal, tailHasData, inverse, scaled, any)
                        : FactorPair<Q, false, false>(a, tails, s, stride, j, diagonal, tailHasData, inverse, scaled,
                                                      any);
  if (!done) return false;
  j += 2;
  if (j >= n) return true;
  done = j + 1 < n ? FactorPair<Q, true, true>(a, tails, s, stride, j, diagonal, tailHasData, inverse, scaled, any)
                   : FactorPair<Q, false, true>(a, tails, s, stride, j, diagonal, tailHasData, inverse, scaled, any);
  if (!done) return false;
  j += 2;
  if constexpr (Q > 1) {
    if (j < n) return FactorPairsFrom<Q - 1>(a, tails, s, stride, j, n, diagonal, tailHasData, inverse, scaled, any);
  }
  return true;
}

// CopyRowsTesting and FactorRowsInGroups in one pass, the rows read straight
// from the matrix (no copy, its stores and their reloads), for systems whose
// rows (n + nTrend + 1 cells) fit kPairGroups groups. The same code as those
// two, the same stored cells, scaled cells and pivots bit for bit (a
// singular pair is reported at the end: the code is the same either way).
QE_AVX2_CLONES int FactorPairsFromMatrix(const double* const* a, const double* b, double* s, uint32_t stride,
                                         uint32_t n, uint32_t nTrend, double* inverse, double* scaled) {
  const uint32_t limit = n + nTrend;
  const uint32_t end = (limit + 4) & ~3u;
  const uint32_t last = end - 4;
  double diagonal[4 * kPairGroups];
  // Each row's last group: its cells of the matrix, b_j, zeros, by one loop
  // per count of matrix cells in it (no choice per cell), all written before
  // the first is read (the reads then find them in the cache rather than
  // waiting on the stores).
  alignas(32) double tails[4 * 4 * kPairGroups];
  Quad* tail = reinterpret_cast<Quad*>(tails);
  switch (limit - last) {
    case 0:
      for (uint32_t i = 0; i < n; ++i) tail[i] = Quad{b[i], 0.0, 0.0, 0.0};
      break;
    case 1:
      for (uint32_t i = 0; i < n; ++i) tail[i] = Quad{a[i][last], b[i], 0.0, 0.0};
      break;
    case 2:
      for (uint32_t i = 0; i < n; ++i) tail[i] = Quad{a[i][last], a[i][last + 1], b[i], 0.0};
      break;
    default:
      for (uint32_t i = 0; i < n; ++i) tail[i] = Quad{a[i][last], a[i][last + 1], a[i][last + 2], b[i]};
      break;
  }
  for (uint32_t i = 0; i < n; ++i) diagonal[i] = a[i][i];
  for (uint32_t i = n; i < end; ++i) diagonal[i] = std::numeric_limits<double>::quiet_NaN();
  QuadMask any = {0, 0, 0, 0};
  const bool tailHasData = last < n;
  const uint32_t groups = end / 4;
  const bool done =
      groups == 6   ? FactorPairsFrom<6>(a, tails, s, stride, 0, n, diagonal, tailHasData, inverse, scaled, any)
      : groups == 5 ? FactorPairsFrom<5>(a, tails, s, stride, 0, n, diagonal, tailHasData, inverse, scaled, any)
      : groups == 4 ? FactorPairsFrom<4>(a, tails, s, stride, 0, n, diagonal, tailHasData, inverse, scaled, any)
      : groups == 3 ? FactorPairsFrom<3>(a, tails, s, stride, 0, n, diagonal, tailHasData, inverse, scaled, any)
      : groups == 2 ? FactorPairsFrom<2>(a, tails, s, stride, 0, n, diagonal, tailHasData, inverse, scaled, any)
                    : FactorPairsFrom<1>(a, tails, s, stride, 0, n, diagonal, tailHasData, inverse, scaled, any);
  if (!done) return kLinearSolveNotPositive;
  return (any[0] | any[1] | any[2] | any[3]) != 0 ? kLinearSolveNotPositive : kSuccess;
}

}  // namespace

int KrigingSolver::FactorByRows(double* s, uint32_t stride, uint32_t n, double* inverse, double* scaled) {
  return FactorRows(s, stride, n, n, inverse, scaled);
}

int KrigingSolver::Reserve(uint32_t nData, uint32_t nTrend, uint32_t width) {
  try {
    const uint32_t stride = RowStride(width > nData ? width : nData);
    const size_t cells = static_cast<size_t>(nData) * stride;
    if (factor_.size() < cells) factor_.resize(cells);
    if (inversePivots_.size() < nData) inversePivots_.resize(nData);
    if (multipliers_.size() < cells) multipliers_.resize(cells);
    const size_t border = static_cast<size_t>(nData) * nTrend;
    if (border_.size() < border) {
      border_.resize(border);
      scaledBorder_.resize(border);
    }
    if (trend_.size() < static_cast<size_t>(nTrend) * nTrend) trend_.resize(static_cast<size_t>(nTrend) * nTrend);
    if (trendPivots_.size() < nTrend) trendPivots_.resize(nTrend);
  } catch (...) {
    return kNotEnoughMemory;
  }
  return kSuccess;
}

void KrigingSolver::CopyBlock(const double* const* a) {
  // Whole rows, so that the scratch cells left of the diagonal hold finite
  // values; the padding past n is zero.
  for (uint32_t k = 0; k < n_; ++k) {
    const double* from = a[k];
    double* to = factor_.data() + static_cast<size_t>(k) * stride_;
    for (uint32_t r = 0; r < n_; ++r) to[r] = from[r];
    for (uint32_t r = n_; r < stride_; ++r) to[r] = 0.0;
  }
}

int KrigingSolver::FactorCovariance(const double* const* a, uint32_t nData) {
  n_ = 0;
  nTrend_ = 0;
  if (int code = Reserve(nData, 0)) return code;
  const uint32_t n = nData;
  const uint32_t stride = RowStride(n);
  n_ = n;
  stride_ = stride;
  double* s = factor_.data();
  if (n < kLapackFactorFrom) {
    // The row-by-row factorisation reads and writes the upper triangle only.
    const int code = CopyUpperFindingSingularPair(a, s, stride, n, inversePivots_.data())
                         ? kLinearSolveNotPositive
                         : FactorRows(s, stride, n, n, inversePivots_.data(), multipliers_.data());
    if (code != kSuccess) n_ = 0;
    return code;
  }
  CopyBlock(a);
  if (HasSingularPair(s, stride, n, inversePivots_.data())) {
    n_ = 0;
    return kLinearSolveNotPositive;
  }
  {
    // Row-major upper triangle = column-major lower triangle.
    bool done = qe_platform::LapackCholesky(static_cast<int32_t>(n), s, static_cast<int32_t>(stride)) == 0;
    for (uint32_t k = 0; done && k < n; ++k) {
      double* row = s + static_cast<size_t>(k) * stride;
      const double c = row[k];
      const double d = c * c;
      // A pivot at or below the threshold is decided below, as for small
      // blocks.
      if (kLinearSolvePivotThreshold >= d) {
        done = false;
        break;
      }
      // L(r, k) sqrt(d_k) becomes L(r, k) d_k.
      row[k] = d;
      inversePivots_[k] = 1.0 / d;
      for (uint32_t r = k + 1; r < n; ++r) row[r] *= c;
    }
    if (done) return kSuccess;
    CopyBlock(a);
  }
  const int code = FactorInPlace(s, stride, n, inversePivots_.data(), multipliers_.data());
  if (code != kSuccess) n_ = 0;
  return code;
}

namespace {

// FactorTrend's border, built for AVX2 too (the same operations in the same
// order): Y = L^-1 F column by column (the forward steps of Solve), T =
// D^-1 Y, and M = F^T K^-1 F = Y^T T, symmetric (the lower triangle
// mirrored).
QE_AVX2_CLONES void BorderTrend(const double* const* a, const double* s, size_t stride, uint32_t n, uint32_t nTrend,
                                const double* inversePivots, double* border, double* scaledBorder, double* m) {
  for (uint32_t t = 0; t < nTrend; ++t) {
    double* y = border + static_cast<size_t>(t) * n;
    double* scaled = scaledBorder + static_cast<size_t>(t) * n;
    for (uint32_t i = 0; i < n; ++i) y[i] = a[i][n + t];
    for (uint32_t k = 0; k < n; ++k) {
      const double z = y[k] * inversePivots[k];
      scaled[k] = z;
      SubtractScaled(y + k + 1, s + k * stride + k + 1, z, n - k - 1);
    }
  }
  for (uint32_t i = 0; i < nTrend; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      const double v = Dot(border + static_cast<size_t>(i) * n, scaledBorder + static_cast<size_t>(j) * n, n);
      m[i * nTrend + j] = v;
      m[j * nTrend + i] = v;
    }
  }
}

}  // namespace

int KrigingSolver::FactorTrend(const double* const* a, uint32_t nTrend) {
  const uint32_t n = n_;
  nTrend_ = 0;
  if (nTrend > kMaxTrendUnknowns) return kInputValueOutOfRange;
  if (int code = Reserve(n, nTrend, stride_)) return code;
  BorderTrend(a, factor_.data(), stride_, n, nTrend, inversePivots_.data(), border_.data(), scaledBorder_.data(),
              trend_.data());
  return EliminateTrend(nTrend);
}

int KrigingSolver::EliminateTrend(uint32_t nTrend) {
  double* m = trend_.data();
  // Partial pivoting; the multipliers (quotients) stay below the diagonal.
  const double threshold = kLinearSolvePivotThreshold;
  for (uint32_t k = 0; k < nTrend; ++k) {
    uint32_t p = k;
    double largest = 0.0;
    for (uint32_t i = k; i < nTrend; ++i) {
      const double magnitude = std::fabs(m[i * nTrend + k]);
      if (magnitude > largest) {
        largest = magnitude;
        p = i;
      }
    }
    if (threshold >= largest) return kLinearSolveSingular;
    trendPivots_[k] = p;
    if (p != k) {
      for (uint32_t j = 0; j < nTrend; ++j) std::swap(m[k * nTrend + j], m[p * nTrend + j]);
    }
    const double pivot = m[k * nTrend + k];
    for (uint32_t i = k + 1; i < nTrend; ++i) {
      const double f = m[i * nTrend + k] / pivot;
      m[i * nTrend + k] = f;
      for (uint32_t j = k + 1; j < nTrend; ++j) m[i * nTrend + j] -= f * m[k * nTrend + j];
    }
  }
  nTrend_ = nTrend;
  return kSuccess;
}

namespace {

// The arrays of a factored system, as Solve reads them.
struct FactoredSystem {
  const double* factor;
  uint32_t stride;
  uint32_t n;
  uint32_t nTrend;
  const double* inversePivots;
  const double* border;
  const double* scaledBorder;
  const double* trend;
  const uint32_t* trendPivots;
};

QE_AVX2_CLONES void SolveForwarded(const FactoredSystem& f, double* q, double* x);

// Solve's work, built for AVX2 too: the same products, sums and differences
// in the same order on every processor.
QE_AVX2_CLONES void SolveFactored(const FactoredSystem& f, const double* b, double* x) {
  const uint32_t n = f.n;
  const uint32_t nTrend = f.nTrend;
  const double* s = f.factor;
  const size_t stride = f.stride;
  // The trend right-hand side first: x may be b.
  double q[KrigingSolver::kMaxTrendUnknowns];
  for (uint32_t t = 0; t < nTrend; ++t) q[t] = -b[n + t];
  if (x != b) {
    for (uint32_t i = 0; i < n; ++i) x[i] = b[i];
  }
  // y = L^-1 c.
  for (uint32_t k = 0; k < n; ++k) {
    const double z = x[k] * f.inversePivots[k];
    SubtractScaled(x + k + 1, s + k * stride + k + 1, z, n - k - 1);
  }
  SolveForwarded(f, q, x);
}

// The rest of the solve from y = L^-1 c in x and q = -f.
QE_AVX2_CLONES void SolveForwarded(const FactoredSystem& f, double* q, double* x) {
  const uint32_t n = f.n;
  const uint32_t nTrend = f.nTrend;
  const double* s = f.factor;
  const size_t stride = f.stride;
  if (nTrend > 0) {
    // mu = M^-1 (T^T y - f).
    for (uint32_t t = 0; t < nTrend; ++t) q[t] += DotInLanes(f.scaledBorder + static_cast<size_t>(t) * n, x, n);
    const double* m = f.trend;
    // The rows carried their multipliers through later exchanges, so the
    // exchanges go first.
    for (uint32_t k = 0; k < nTrend; ++k) {
      if (f.trendPivots[k] != k) std::swap(q[k], q[f.trendPivots[k]]);
    }
    for (uint32_t k = 0; k < nTrend; ++k) {
      for (uint32_t i = k + 1; i < nTrend; ++i) q[i] -= m[i * nTrend + k] * q[k];
    }
    for (uint32_t i = nTrend; i-- > 0;) {
      double sum = q[i];
      for (uint32_t j = i + 1; j < nTrend; ++j) sum -= m[i * nTrend + j] * q[j];
      q[i] = sum / m[i * nTrend + i];
    }
    // y -= Y mu.
    for (uint32_t t = 0; t < nTrend; ++t) SubtractScaled(x, f.border + static_cast<size_t>(t) * n, q[t], n);
  }
  // lambda = L^-T D^-1 y. The last four values found are also kept in the
  // lanes of a register, which the next row's dot product reads in place of
  // their cells just written (a wide load of values still on their way to
  // memory waits for them to arrive there).
  Near recent = {0.0, 0.0, 0.0, 0.0};
  for (uint32_t k = n; k-- > 0;) {
    const double* row = s + k * stride;
    const double value = (x[k] - DotAfter(row + k + 1, recent, x + k + 1, n - k - 1)) * f.inversePivots[k];
    x[k] = value;
    // The older lanes move up before the new value arrives, which then only
    // takes lane 0 (one blend on its way to the next row, not a shuffle).
    recent = __builtin_shufflevector(recent, recent, 0, 0, 1, 2);
    recent[0] = value;
  }
  for (uint32_t t = 0; t < nTrend; ++t) x[n + t] = q[t];
}

}  // namespace

int KrigingSolver::FactorAndSolve(const double* const* a, uint32_t nData, uint32_t nTrend, const double* b,
                                  double* x) {
  n_ = 0;
  nTrend_ = 0;
  if (nData == 0 || nData >= kLapackFactorFrom || nTrend > kMaxTrendUnknowns) {
    if (int code = FactorCovariance(a, nData)) return code;
    if (int code = FactorTrend(a, nTrend)) return code;
    Solve(b, x);
    return kSuccess;
  }
  const uint32_t n = nData;
  const uint32_t width = n + nTrend + 1;
  if (int code = Reserve(n, nTrend, width)) return code;
  const uint32_t stride = RowStride(width);
  double* s = factor_.data();
  double* scaled = multipliers_.data();
  // The trend columns and b ride along the rows of the factorisation, which
  // leaves L^-1 F and L^-1 c in them.
  const uint32_t end = (width + 3) & ~3u;
  if (end <= 4 * kPairGroups) {
    if (FactorPairsFromMatrix(a, b, s, stride, n, nTrend, inversePivots_.data(), scaled) != kSuccess) {
      return kLinearSolveNotPositive;
    }
  } else if (CopyRowsTesting(a, b, s, stride, n, nTrend, inversePivots_.data()) ||
             FactorRowsInGroups(s, stride, n, end, inversePivots_.data(), scaled) != kSuccess) {
    return kLinearSolveNotPositive;
  }
  n_ = n;
  stride_ = stride;
  // The border and its scaled copy as BorderTrend leaves them, and M.
  double* border = border_.data();
  double* scaledBorder = scaledBorder_.data();
  for (uint32_t t = 0; t < nTrend; ++t) {
    for (uint32_t i = 0; i < n; ++i) {
      border[static_cast<size_t>(t) * n + i] = s[static_cast<size_t>(i) * stride + n + t];
      scaledBorder[static_cast<size_t>(t) * n + i] = scaled[static_cast<size_t>(i) * stride + n + t];
    }
  }
  double* m = trend_.data();
  for (uint32_t i = 0; i < nTrend; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      const double v = Dot(border + static_cast<size_t>(i) * n, scaledBorder + static_cast<size_t>(j) * n, n);
      m[i * nTrend + j] = v;
      m[j * nTrend + i] = v;
    }
  }
  if (int code = EliminateTrend(nTrend)) return code;
  double q[kMaxTrendUnknowns];
  for (uint32_t t = 0; t < nTrend; ++t) q[t] = -b[n + t];
  for (uint32_t i = 0; i < n; ++i) x[i] = s[static_cast<size_t>(i) * stride + n + nTrend];
  const FactoredSystem f{factor_.data(),   stride_,           n_,
                         nTrend_,          inversePivots_.data(), border_.data(),
                         scaledBorder_.data(), trend_.data(), trendPivots_.data()};
  SolveForwarded(f, q, x);
  return kSuccess;
}

void KrigingSolver::Solve(const double* b, double* x) const {
  const FactoredSystem f{factor_.data(),   stride_,           n_,
                         nTrend_,          inversePivots_.data(), border_.data(),
                         scaledBorder_.data(), trend_.data(), trendPivots_.data()};
  SolveFactored(f, b, x);
}

}  // namespace qe_ns
