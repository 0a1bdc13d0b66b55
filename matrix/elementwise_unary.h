// Constants, conversions and one-operand element-wise operations of the
// engine, memoised per context slot.
//
// Memoised forms (MatrixOperationCache) take the output, the operand or the
// plain parameters, and the slot whose tables and counter they use. Keys: an
// operand's identity, then a parameter's bits (so +0 and -0, or two NaNs of
// different bits, are two entries). Results of unary operations, tests and
// extremes are erased when their operand dies; constants have no operand and
// stay in their slot's table, holding their value, until process exit.
//
// Wrappers (SharedOps) start from an empty handle and use the operand's slot
// (constants: the slot the caller passes); SquareDirect makes a new node on
// every call. Float square roots and logarithms are the double functions of
// the widened element, rounded once to float. Packed symmetric operands are
// mapped over their n(n+1)/2 stored values as one run.
//
// Failures: "Empty" (std::invalid_argument) from the searches of an empty
// vector, before the table is touched; BadAllocation when a result cannot be
// stored. Nothing is stored then and the output keeps what it held.
#pragma once

#include <cstdint>

#include "matrix/context_slot_pool.h"
#include "matrix/element_kernels.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {
namespace MatrixOperationCache {

// A zero value (+0 or -0) is written as one fill of +0 bytes; any other
// value, NaN included, is stored in every element.
template <class T>
void ScalarVector(SharedMatrix& out, T value, ContextSlot& slot);  // length 1
template <class T>
void ConstantVector(SharedMatrix& out, uint32_t n, T value, ContextSlot& slot);
template <class T>
void ConstantColumn(SharedMatrix& out, uint32_t rows, T value, ContextSlot& slot);  // rows × 1

void ToDoubleVector(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);
void ToDoubleMatrix(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);
template <class T>
void VectorAsRowMatrix(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);  // 1 × n

template <class T>
void Reciprocal(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);  // 1 / x
// +inf where x compares equal to 0 (either sign), else 1 / x.
template <class T>
void ReciprocalOrInf(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);
template <class T>
void Abs(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);  // sign bit cleared
template <class T>
void Square(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);
template <class T>
void Sqrt(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);
template <class T>
void SqrtSymmetric(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);
template <class T>
void Log(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);

// True when no element is unordered with v or differs from it (an empty
// vector included).
template <class T>
void AllEqual(bool& out, const SharedMatrix& x, T v, ContextSlot& slot);
// False as soon as v >= x[i] in an ordered comparison: a NaN never fails.
template <class T>
void AllGreater(bool& out, const SharedMatrix& x, T v, ContextSlot& slot);
// The first largest element (element_kernels.h).
template <class T>
void ArgMax(IndexedValue<T>& out, const SharedMatrix& x, ContextSlot& slot);
// The pairwise search of element_kernels.h.
template <class T>
void MinMax(IndexedValue<T>& lo, IndexedValue<T>& hi, const SharedMatrix& x, ContextSlot& slot);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
SharedMatrix ScalarVector(T value, ContextSlot& slot);
template <class T>
SharedMatrix ConstantVector(uint32_t n, T value, ContextSlot& slot);
template <class T>
SharedMatrix ConstantColumn(uint32_t rows, T value, ContextSlot& slot);
SharedMatrix ToDoubleVector(const SharedMatrix& x);
SharedMatrix ToDoubleMatrix(const SharedMatrix& x);
template <class T>
SharedMatrix VectorAsRowMatrix(const SharedMatrix& x);
template <class T>
SharedMatrix Reciprocal(const SharedMatrix& x);
template <class T>
SharedMatrix ReciprocalOrInf(const SharedMatrix& x);
template <class T>
SharedMatrix Abs(const SharedMatrix& x);
template <class T>
SharedMatrix Square(const SharedMatrix& x);
template <class T>
SharedMatrix Sqrt(const SharedMatrix& x);
template <class T>
SharedMatrix SqrtSymmetric(const SharedMatrix& x);
template <class T>
SharedMatrix Log(const SharedMatrix& x);
// x * x into a new node of x's slot on every call; the caller may change it.
template <class T>
SharedMatrix SquareDirect(const SharedMatrix& x);

}  // namespace SharedOps
}  // namespace qe_ns
