// Matrix values for the tests of the matrix engine: a fixture that holds a
// context slot, makers of vectors, matrices and packed symmetric matrices
// from plain numbers, random symmetric matrices with chosen spectra, and the
// numbers of a value read back.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"

namespace qe_test {

// Values in `slot`.
template <class T>
qe_ns::SharedMatrix MakeVector(qe_ns::ContextSlot& slot, const std::vector<T>& values);
// Row-major values.
template <class T>
qe_ns::SharedMatrix MakeMatrix(qe_ns::ContextSlot& slot, uint32_t rows, uint32_t cols, const std::vector<T>& values);
// The lower triangle row by row: (0,0), (1,0), (1,1), (2,0), ...
template <class T>
qe_ns::SharedMatrix MakePacked(qe_ns::ContextSlot& slot, uint32_t n, const std::vector<T>& lower);

template <class T>
std::vector<T> VectorValues(const qe_ns::SharedMatrix& v);
template <class T>
std::vector<T> MatrixValues(const qe_ns::SharedMatrix& m);

// Uniform values in [-1, 1), fixed by the seed.
template <class T>
std::vector<T> UniformMatrixValues(size_t count, uint64_t seed);

// The lower triangle of Q diag(spectrum) Qᵀ for a random orthogonal Q (fixed
// by the seed), computed in long double and rounded once.
template <class T>
std::vector<T> SymmetricWithSpectrum(const std::vector<long double>& spectrum, uint64_t seed);

// Holds a slot for the test's duration.
class MatrixSlotTest : public ::testing::Test {
 protected:
  qe_ns::ContextSlot& Slot() { return holder_.Slot(); }

  template <class T>
  qe_ns::SharedMatrix Vector(const std::vector<T>& values) { return MakeVector(Slot(), values); }
  template <class T>
  qe_ns::SharedMatrix Matrix(uint32_t rows, uint32_t cols, const std::vector<T>& values) {
    return MakeMatrix(Slot(), rows, cols, values);
  }
  template <class T>
  qe_ns::SharedMatrix Packed(uint32_t n, const std::vector<T>& lower) { return MakePacked(Slot(), n, lower); }

 private:
  qe_ns::ContextSlotHolder holder_;
};

}  // namespace qe_test
