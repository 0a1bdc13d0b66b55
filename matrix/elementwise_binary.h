// Two-operand and operand-with-scalar element-wise operations of the
// engine: sums, differences, products and quotients of values of one shape,
// scalar shifts and scales (also across precisions), the row and column
// forms on matrices, and two rational transforms of a scaled vector.
//
// Memoised forms (MatrixOperationCache) take (result, a, b, slot) or
// (result, x, slot, c); the key is the operand identities in order, then c's
// bits, except ScalarMinus whose key is (c, x). Wrappers (SharedOps) use the
// first operand's slot. Direct forms make a new node in the first operand's
// slot on every call: their result is private to the caller, who may change
// it in place; memoised results are shared and must not be changed.
//
// Float rules run in single precision, double rules in double, one rounding
// per step as written; the ToFloat forms multiply in double and round once.
// A size mismatch throws std::invalid_argument("Wrong sizes") before the
// result is sized; nothing is stored and the output keeps what it held.
#pragma once

#include "matrix/context_slot_pool.h"
#include "matrix/element_kernels.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {

// R[i][j] = M[i][j] - v[j]; v's length must be M's column count.
template <class T>
void SubtractRowVector(AlignedMatrix<T>& r, const AlignedMatrix<T>& m, const AlignedVector<T>& v);
// R[i][j] = M[i][j] * v[i]; v's length must be M's row count.
template <class T>
void ScaleRows(AlignedMatrix<T>& r, const AlignedVector<T>& v, const AlignedMatrix<T>& m);

namespace MatrixOperationCache {

template <class T>
void Add(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot);
template <class T>
void AddSymmetric(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot);
template <class T>
void AddScalar(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c);
template <class T>
void Subtract(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot);
template <class T>
void SubtractRowVector(SharedMatrix& out, const SharedMatrix& m, const SharedMatrix& v, ContextSlot& slot);
template <class T>
void SubtractScalar(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c);  // x - c
template <class T>
void ScalarMinus(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c);  // c - x
template <class T>
void Scale(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c);
void ScaleToFloat(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, double c);
void ScaleToDouble(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, double c);
void ScaleMatrixToFloat(SharedMatrix& out, const SharedMatrix& m, ContextSlot& slot, double c);
template <class T>
void ScaleSymmetric(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c);
// 0 where x <= 0 (ordered), else x * c: NaN stays NaN.
template <class T>
void ScaledPositivePart(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c);
template <class T>
void MultiplyElements(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot);
// +inf where b compares equal to 0, else a / b.
template <class T>
void DivideElements(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
SharedMatrix Add(const SharedMatrix& a, const SharedMatrix& b);
template <class T>
SharedMatrix AddSymmetric(const SharedMatrix& a, const SharedMatrix& b);
template <class T>
SharedMatrix AddScalar(const SharedMatrix& x, T c);
template <class T>
SharedMatrix Subtract(const SharedMatrix& a, const SharedMatrix& b);
template <class T>
SharedMatrix SubtractRowVector(const SharedMatrix& m, const SharedMatrix& v);
template <class T>
SharedMatrix SubtractScalar(const SharedMatrix& x, T c);
template <class T>
SharedMatrix ScalarMinus(const SharedMatrix& x, T c);
template <class T>
SharedMatrix Scale(const SharedMatrix& x, T c);
SharedMatrix ScaleToFloat(const SharedMatrix& x, double c);
SharedMatrix ScaleToDouble(const SharedMatrix& x, double c);
SharedMatrix ScaleMatrixToFloat(const SharedMatrix& m, double c);
template <class T>
SharedMatrix ScaleSymmetric(const SharedMatrix& x, T c);
template <class T>
SharedMatrix ScaledPositivePart(const SharedMatrix& x, T c);
template <class T>
SharedMatrix MultiplyElements(const SharedMatrix& a, const SharedMatrix& b);
template <class T>
SharedMatrix DivideElements(const SharedMatrix& a, const SharedMatrix& b);

template <class T>
SharedMatrix ScaleDirect(const SharedMatrix& x, T c);
SharedMatrix ScaleToFloatDirect(const SharedMatrix& x, double c);
template <class T>
SharedMatrix MultiplyElementsDirect(const SharedMatrix& a, const SharedMatrix& b);
// R[i][j] = M[i][j] * v[j], in M's slot; v's length must be M's column count.
template <class T>
SharedMatrix ScaleColumnsDirect(const SharedMatrix& m, const SharedMatrix& v);
// 1 / (x * c + 1), each step rounded.
template <class T>
SharedMatrix InverseLinearDirect(const SharedMatrix& x, T c);
// 1 / sqrt(x * c + 1) in float, the root correctly rounded.
template <class T>
SharedMatrix InverseSqrtLinearDirect(const SharedMatrix& x, T c);

}  // namespace SharedOps
}  // namespace qe_ns
