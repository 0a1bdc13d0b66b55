// A conjugate-gradient solver for small symmetric positive definite systems
// kept as a row list of the lower triangle, and its matrix-vector product.
//
// SparseRowList is a flat little-endian byte stream of the rows 0 .. n-1 in
// order: each row an int32 entry count c, then c entries of an int32 column
// (at most the row's own index) and an 8-byte double, 12 bytes, no padding.
// Entries may come in any order within a row and zeros may be left out; the
// upper triangle is implied by symmetry. The list owns its bytes; the solver
// only reads it and allocates nothing (the caller gives the work area).
// Everything here is safe on different objects from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qe_ns {

class SparseRowList {
 public:
  void Clear() { bytes_.clear(); }
  // Appends one row of count entries. Throws std::bad_alloc when memory is
  // short.
  void AppendRow(const int32_t* columns, const double* values, int32_t count);
  const uint8_t* Data() const { return bytes_.data(); }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// y = A x for the symmetric matrix whose lower triangle a holds (n rows);
// y must not overlap x. Nothing happens for n < 1.
void SparseSymmetricMultiply(double* y, const SparseRowList& a, const double* x, int n);

// Solves A x = b by conjugate gradients on b / max|b|, recomputing the true
// residual every 64th iteration so the recursive one cannot drift. work
// holds 4n doubles. 0 on success (a zero right side gives x = 0); 4 when
// maxIterations is reached, a direction has p.Ap <= 0, or any intermediate
// is not finite (x is then partial). tolerance is relative to ||b||.
int SparseSymmetricSolve(double* x, const SparseRowList& a, const double* b, double* work, int n,
                         int maxIterations, double tolerance);

}  // namespace qe_ns
