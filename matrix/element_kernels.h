// Element kernels that other operations run directly, without a cache: the
// first-smallest and first-largest searches and the element-wise quotient.
//
// Comparisons are strict and ordered: among equal extremes the earliest
// wins, a NaN element is never taken (a NaN at position 0 stays the answer).
// Pure functions of their arguments; the result container must not be an
// operand.
#pragma once

#include <cstdint>

#include "matrix/aligned_containers.h"

namespace qe_ns {

template <class T>
struct IndexedValue {
  uint32_t index;
  T value;
};

// Throw std::invalid_argument("Empty") for a vector of length 0.
template <class T>
IndexedValue<T> ArgMin(const AlignedVector<T>& x);
template <class T>
IndexedValue<T> ArgMax(const AlignedVector<T>& x);

// The smallest and the largest element by pairs: hi is the first largest,
// lo the first smallest except that a tie inside one pair (x[k], x[k+1]) goes
// to the pair's later element ([2, 2] gives lo 1, hi 0). "Empty" for length 0.
template <class T>
void MinMax(IndexedValue<T>& lo, IndexedValue<T>& hi, const AlignedVector<T>& x);

// One accumulator from 0 in index order, never reassociated: reductions are
// compared bit for bit across runs.
template <class T>
T Sum(const AlignedVector<T>& x);
template <class T>
T SquaredNorm(const AlignedVector<T>& x);

// r[i] = a[i] / b[i] with no test for zero; lengths that differ throw
// std::invalid_argument("Wrong sizes") before r is touched.
template <class T>
void DivideElements(AlignedVector<T>& r, const AlignedVector<T>& a, const AlignedVector<T>& b);

}  // namespace qe_ns
