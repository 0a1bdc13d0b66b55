// The solve of one kriging or cokriging system
//
//   [ K    F ] [ lambda ]   [ c ]
//   [ F^T  0 ] [ mu     ] = [ f ]
//
// K (nData x nData) is the covariance block, symmetric and, for a usable
// model, positive definite; F (nData x nTrend) holds the weighted trend rows
// of the data. K is factored as L D L^T without pivoting, every pivot of D
// above FLT_MIN (a signed test, so zero and negative pivots fail: the
// covariance block is not positive definite). The trend multipliers then come
// from the small system F^T K^-1 F mu = F^T K^-1 c - f, eliminated with
// partial pivoting (the first of equal largest magnitudes wins; none above
// FLT_MIN: the trend part is singular), and lambda = K^-1 (c - F mu). In
// exact arithmetic these pivots are those of the elimination of LinearSolve
// with pivotFrom = nData, so the same systems are refused; NaN entries pass
// the tests and propagate, as there.
//
// Two data at one location with no nugget between them make two equal rows
// of K, whose pivots rounding would leave at some tiny value of either sign.
// Such blocks are refused before the factorisation: a pair of data whose
// covariance reaches the geometric mean of their variances (a 2 x 2 principal
// minor that is not positive) makes K not positive definite, wherever the
// pair stands.
//
// Blocks of kLapackFactorFrom data or more are factored by LAPACK (?potrf),
// which is faster there, and brought to the same form; a block that LAPACK
// finds not positive definite, or that has a pivot not above FLT_MIN, is
// decided by the plain factorisation, so the refusals are the same at every
// size.
//
// The factorisation of K stays while only F changes (FactorTrend again), and
// any number of right-hand sides may follow one factorisation. Results depend
// only on the system, never on what was solved before. One solver per thread;
// its buffers grow to the largest system seen and are kept.
#pragma once

#include <cstdint>
#include <vector>

namespace qe_ns {

class KrigingSolver {
 public:
  // From this many data on, K is factored by LAPACK.
  static constexpr uint32_t kLapackFactorFrom = 48;
  // The most trend unknowns a system may have (four variables of cubic
  // trend have 40).
  static constexpr uint32_t kMaxTrendUnknowns = 64;

  // Factors the leading nData x nData block of the row-pointer matrix a
  // (symmetric). 0; kLinearSolveNotPositive (4) for a singular pair of data
  // or a pivot not above FLT_MIN; kNotEnoughMemory (2). On failure nothing is
  // factored.
  int FactorCovariance(const double* const* a, uint32_t nData);

  // After FactorCovariance: the trend columns nData .. nData + nTrend - 1 of
  // rows 0 .. nData - 1 of a. 0; kLinearSolveSingular (1) when the trend
  // part is singular; kNotEnoughMemory (2); kInputValueOutOfRange (8) for
  // more than kMaxTrendUnknowns.
  int FactorTrend(const double* const* a, uint32_t nTrend);

  // x (nData + nTrend values: lambda, then mu) for the right-hand side b of
  // the same length, after both factorisations. b and x may be the same.
  void Solve(const double* b, double* x) const;

  // FactorCovariance, FactorTrend and Solve in one, with the same codes, the
  // same factorisations kept and the same x bit for bit; below
  // kLapackFactorFrom data the trend columns and b are carried through the
  // factorisation's rows in place of the separate forward steps. b and x
  // must not overlap.
  int FactorAndSolve(const double* const* a, uint32_t nData, uint32_t nTrend, const double* b, double* x);

  // The plain factorisation of K in place: row k of the row-major array s
  // (n rows of `stride` values, stride a multiple of 8 and at least n, every
  // value finite or NaN) holds row k of K; on return row k holds the pivot
  // d_k on the diagonal and L(r, k) d_k at r > k (the cells left of the
  // diagonal and past n are scratch), and inverse[k] = 1 / d_k. multipliers
  // has room for `stride` values. 0 or kLinearSolveNotPositive (stopped at
  // that pivot).
  static int FactorInPlace(double* s, uint32_t stride, uint32_t n, double* inverse, double* multipliers);

  // The same factorisation row by row: row j takes the updates of rows
  // 0 .. j-1 in that order, each the same rounded product and difference
  // FactorInPlace applies, so the factor and the stopping pivot are the same
  // bit for bit; only the real cells of the upper triangle are touched.
  // scaled has room for n rows of `stride` values (row k: L(r, k) at r > k).
  // Fewer operations than FactorInPlace for small blocks.
  static int FactorByRows(double* s, uint32_t stride, uint32_t n, double* inverse, double* scaled);

 private:
  // True when some pair i < j of the symmetric n x n block (rows of
  // `stride` values, read from the upper triangle) has a_ij^2 >= a_ii a_jj:
  // such a block is not positive definite. diagonal has room for n values.
  static bool HasSingularPair(const double* s, uint32_t stride, uint32_t n, double* diagonal);
  // HasSingularPair over the rows of a, copying the upper triangle of each
  // row (diagonal included) into s as it goes; it stops at the first row
  // with a singular pair.
  static bool CopyUpperFindingSingularPair(const double* const* a, double* s, uint32_t stride, uint32_t n,
                                           double* diagonal);
  // Room for nData rows of RowStride(max(nData, width)) values.
  int Reserve(uint32_t nData, uint32_t nTrend, uint32_t width = 0);
  // FactorTrend's elimination of M (trend_, filled).
  int EliminateTrend(uint32_t nTrend);
  void CopyBlock(const double* const* a);

  uint32_t n_ = 0;
  uint32_t stride_ = 0;
  uint32_t nTrend_ = 0;
  std::vector<double> factor_;         // n rows of stride_: the L D L^T form above
  std::vector<double> inversePivots_;  // 1 / d_k
  std::vector<double> multipliers_;    // L(r, k): one step's (FactorInPlace) or every row's (FactorByRows)
  std::vector<double> border_;         // L^-1 F, one column of n per trend term
  std::vector<double> scaledBorder_;   // D^-1 L^-1 F, likewise
  std::vector<double> trend_;          // F^T K^-1 F, eliminated: nTrend x nTrend
  std::vector<uint32_t> trendPivots_;  // the row exchanged with k at step k
};

}  // namespace qe_ns
