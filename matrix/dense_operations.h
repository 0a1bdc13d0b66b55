// The memoised products and eigen-decompositions, their handle wrappers, and
// the direct forms that cache nothing.
//
// Memoised forms (namespace MatrixOperationCache) take the output handle(s),
// the operands, the parameters and the context slot whose tables and counter
// they use; their keys are the operands' identities and the parameters' bits
// in the order given below, so a second call with the same nodes and bitwise
// equal parameters in the same slot returns the same result node, and the
// death of any operand erases the entry. On a refusal or a failure nothing is
// stored and the outputs keep what they held.
//
// Wrappers (namespace SharedOps) start from an empty handle, use the first
// operand's slot, and return the handle. Direct forms make a new node in the
// first operand's slot on every call; their result is private to the caller.
//
// Memoised results are shared with the cache and earlier callers: nobody
// changes their elements. Everything runs on the thread that holds the slot.
#pragma once

#include <cstdint>

#include "matrix/context_slot_pool.h"
#include "matrix/key_hash.h"
#include "matrix/memoised_operation.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {

// The memo tables of the operations below (one static array of 40 per
// operation and precision).
template <class T>
struct MultiplyMatrixVectorMemo
    : MemoisedOperation<MultiplyMatrixVectorMemo<T>, MemoKey<ScalarField<T>, OperandField, Int32Field, OperandField>,
                        HandleResult, 2> {};
template <class T>
struct MultiplyMatricesMemo
    : MemoisedOperation<MultiplyMatricesMemo<T>,
                        MemoKey<ScalarField<T>, OperandField, Int32Field, OperandField, Int32Field>, HandleResult, 2> {
};
template <class T>
struct SymmetricEigenMemo
    : MemoisedOperation<SymmetricEigenMemo<T>, MemoKey<OperandField>, HandlePairResult, 1> {};

namespace MatrixOperationCache {

// y = alpha · op(A) · x (dense_kernels.h, IntelMKLMult); key (alpha, A, trans, x).
template <class T>
void MultiplyMatrixVector(SharedMatrix& y, const SharedMatrix& a, int32_t trans, const SharedMatrix& x, T alpha,
                          ContextSlot& slot);

// C = alpha · op(A) · op(B) (IntelMKLMultMatrix); key (alpha, A, transA, B,
// transB). The prediction's double product A · Bᵀ passes 0 and 1.
template <class T>
void MultiplyMatrices(SharedMatrix& c, const SharedMatrix& a, int32_t trans_a, const SharedMatrix& b,
                      int32_t trans_b, T alpha, ContextSlot& slot);

// The eigenvectors (matrix, by columns) and ascending eigenvalues (vector) of
// the packed symmetric S; key (S).
template <class T>
void SymmetricEigen(SharedMatrix& vectors, SharedMatrix& values, const SharedMatrix& s, ContextSlot& slot);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
SharedMatrix MultiplyMatrixVector(const SharedMatrix& a, int32_t trans, const SharedMatrix& x, T alpha);
template <class T>
SharedMatrix MultiplyMatrices(const SharedMatrix& a, int32_t trans_a, const SharedMatrix& b, int32_t trans_b,
                              T alpha);

// Erases S's entry from the single-precision eigen-decomposition table of S's
// own slot: true when there was one.
template <class T>
bool EraseCachedEigen(const SharedMatrix& s);

// y = alpha · op(A) · x into a new vector node of A's slot, on every call.
template <class T>
SharedMatrix MultiplyMatrixVectorDirect(const SharedMatrix& a, int32_t trans, const SharedMatrix& x, T alpha);

// SymmetricEigen of s[i] into new nodes vectors[i], values[i] of s[i]'s
// slot for every i < count, not cached: the same bits as the memoised form,
// the decompositions side by side (dense_kernels.h, SymmetricEigenMany).
void SymmetricEigenManyDirect(uint32_t count, SharedMatrix* vectors, SharedMatrix* values,
                              const SharedMatrix* const* s);

// x = S⁻¹ b (dense_kernels.h) into a new vector node of S's slot, not cached;
// when ok is 0 the node's vector stays empty.
template <class T>
void SolveSymmetricPositive(SharedMatrix& x, uint8_t& ok, const SharedMatrix& s, const SharedMatrix& b, T limit);

}  // namespace SharedOps

}  // namespace qe_ns
