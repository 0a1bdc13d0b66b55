// Reductions and the packed symmetric product of the engine: sums, the
// trace, squared norms, dot products of two and three vectors, a weighted
// sum of squares, column sums, the mean, and A x for packed A.
//
// Every scalar reduction keeps one accumulator of the result type, starting
// at 0, and adds its terms in increasing index order, one rounded term at a
// time (factors multiplied in the order written): the results are those of
// the sequential loop bit for bit, never of a pairwise or reassociated sum.
//
// Scalar forms (MatrixOperationCache) store the value in the cache entry,
// keyed by the operand identities in order, and copy it to `result`; their
// callers pass the slot. Vector forms make a node in the slot; their wrappers
// (SharedOps) use the first operand's slot, Direct forms cache nothing.
// Failures: "Wrong sizes" (Dot, TripleDot, WeightedSquareSum) and "Wrong
// size" (MultiplySymmetricVector), std::invalid_argument, checked first:
// nothing is stored and the outputs are not written.
#pragma once

#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {
namespace MatrixOperationCache {

template <class T>
void Sum(T& result, const SharedMatrix& x, ContextSlot& slot);
// Σ A[i][i].
template <class T>
void Trace(T& result, const SharedMatrix& a, ContextSlot& slot);
template <class T>
void SquaredNorm(T& result, const SharedMatrix& x, ContextSlot& slot);
// Σ v² over a matrix's values, row-major.
template <class T>
void SquaredFrobenius(T& result, const SharedMatrix& m, ContextSlot& slot);
// (o + o) + d: o the off-diagonal squares of the lower triangle, d the
// diagonal's, each summed row by row.
template <class T>
void SquaredFrobeniusSymmetric(T& result, const SharedMatrix& a, ContextSlot& slot);
template <class T>
void Dot(T& result, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot);
// Σ (a[i] b[i]) c[i].
template <class T>
void TripleDot(T& result, const SharedMatrix& a, const SharedMatrix& b, const SharedMatrix& c, ContextSlot& slot);
// Σ (a[i] a[i]) w[i].
template <class T>
void WeightedSquareSum(T& result, const SharedMatrix& a, const SharedMatrix& w, ContextSlot& slot);
// y[j] = Σ_i M[i][j], each column from row 0 down.
template <class T>
void ColumnSums(SharedMatrix& out, const SharedMatrix& m, ContextSlot& slot);
// y = A x by rows: y[i] = (A[i][i] x[i] + Σ_{j<i} A[i][j] x[j]) + the later
// rows' x[r] A[r][i] in row order.
template <class T>
void MultiplySymmetricVector(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& x, ContextSlot& slot);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
T Sum(const SharedMatrix& x);
template <class T>
SharedMatrix ColumnSums(const SharedMatrix& m);
template <class T>
SharedMatrix MultiplySymmetricVector(const SharedMatrix& a, const SharedMatrix& x);
template <class T>
SharedMatrix ColumnSumsDirect(const SharedMatrix& m);
// [Σ x / n] in float; an empty x gives NaN.
template <class T>
SharedMatrix MeanDirect(const SharedMatrix& x);
// The packed Gram matrix of the rows of X (dense_kernels.h), uncached.
template <class T>
SharedMatrix RowGramMatrixDirect(const SharedMatrix& x);

}  // namespace SharedOps
}  // namespace qe_ns
