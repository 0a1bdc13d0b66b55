#include "runtime/dense_matrix.h"

#include <cstddef>
#include <limits>

namespace qe_ns {

double** AllocRowMatrix(uint32_t n, uint32_t m) {
  if (n == 0 || m == 0) return nullptr;
  // The block is counted in 8-byte words: the pointer area rounded up to whole
  // words, then n * m doubles. Both sizes are checked so that a huge request
  // fails as "no memory" instead of wrapping around.
  static_assert(sizeof(double) == 8);
  const size_t pointer_words = (static_cast<size_t>(n) * sizeof(double*) + 7) / 8;
  size_t element_words = 0;
  size_t total_words = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(n), static_cast<size_t>(m), &element_words) ||
      __builtin_add_overflow(pointer_words, element_words, &total_words) ||
      total_words > std::numeric_limits<size_t>::max() / 8 / sizeof(double*)) {
    return nullptr;
  }
  // Allocated as pointer-sized slots (8 bytes, like a double) so that the
  // owner's `delete[] rows` matches this allocation exactly.
  static_assert(sizeof(double*) == sizeof(double));
  double** rows = new (std::nothrow) double*[total_words];
  if (rows == nullptr) return nullptr;
  double* elements = reinterpret_cast<double*>(rows + pointer_words);
  for (uint32_t i = 0; i < n; ++i) rows[i] = elements + static_cast<size_t>(i) * m;
  return rows;
}

void FreeRowMatrix(double** rows) { delete[] rows; }

void FillDoubles(double* p, uint32_t n, const double& v) {
  const double value = v;
  for (uint32_t i = 0; i < n; ++i) p[i] = value;
}

void MatrixTimesVector(double* y, const double* const* a, const double* x, uint32_t n, uint32_t m) {
  for (uint32_t i = 0; i < n; ++i) {
    const double* row = a[i];
    // One accumulator, left to right: the result is that of the plain loop.
    double sum = 0.0;
    for (uint32_t j = 0; j < m; ++j) sum += row[j] * x[j];
    y[i] = sum;
  }
}

void MatrixTransposeTimesVector(double* y, const double* const* a, const double* x, uint32_t m,
                                uint32_t n) {
  for (uint32_t j = 0; j < m; ++j) y[j] = 0.0;
  // Row by row, so every y[j] accumulates its terms in row order.
  for (uint32_t k = 0; k < n; ++k) {
    const double* row = a[k];
    const double xk = x[k];
    for (uint32_t j = 0; j < m; ++j) y[j] += row[j] * xk;
  }
}

void MatrixTransposeMultiply(double* const* c, const double* const* a, const double* const* b,
                             uint32_t p, uint32_t k, uint32_t q) {
  for (uint32_t i = 0; i < p; ++i) {
    for (uint32_t j = 0; j < q; ++j) c[i][j] = 0.0;
  }
  // Outer loop over the shared rows: each C[i][j] sums its k terms in row
  // order, whatever the inner loops are vectorised to.
  for (uint32_t r = 0; r < k; ++r) {
    const double* a_row = a[r];
    const double* b_row = b[r];
    for (uint32_t i = 0; i < p; ++i) {
      const double air = a_row[i];
      double* c_row = c[i];
      for (uint32_t j = 0; j < q; ++j) c_row[j] += air * b_row[j];
    }
  }
}

void MatrixMultiply(double* const* c, const double* const* a, const double* const* b, uint32_t m, uint32_t k,
                    uint32_t n) {
  for (uint32_t i = 0; i < m; ++i) {
    double* c_row = c[i];
    for (uint32_t j = 0; j < n; ++j) c_row[j] = 0.0;
    const double* a_row = a[i];
    for (uint32_t l = 0; l < k; ++l) {
      const double ail = a_row[l];
      const double* b_row = b[l];
      for (uint32_t j = 0; j < n; ++j) c_row[j] += ail * b_row[j];
    }
  }
}

}  // namespace qe_ns
