#include "runtime/linear_solve.h"

#include <cmath>
#include <new>

#include "runtime/dense_matrix.h"
#include "runtime/result_codes.h"

namespace qe_ns {

double* LinearSolve(double** a, double* b, uint32_t pivotFrom, uint32_t n, int* error,
                    double threshold) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = kSuccess;
  if (n == 0) return nullptr;

  for (uint32_t k = 0; k < n; ++k) {
    if (k >= pivotFrom) {
      // Partial pivoting: scan downward and move only on a strictly larger
      // magnitude, so the first of equal maxima wins.
      uint32_t p = k;
      double largest = 0.0;
      for (uint32_t i = k; i < n; ++i) {
        const double magnitude = std::fabs(a[i][k]);
        if (magnitude > largest) {
          largest = magnitude;
          p = i;
        }
      }
      if (threshold >= largest) {
        *error = kLinearSolveSingular;
        return nullptr;
      }
      if (p != k) {
        double* row = a[k];
        a[k] = a[p];
        a[p] = row;
        const double value = b[k];
        b[k] = b[p];
        b[p] = value;
      }
    } else if (threshold >= a[k][k]) {
      // Signed test: the covariance block must stay positive.
      *error = kLinearSolveNotPositive;
      return nullptr;
    }

    // Normalise row k; A[k][k] is treated as 1 from here on.
    double* row_k = a[k];
    const double r = 1.0 / row_k[k];
    for (uint32_t j = k + 1; j < n; ++j) row_k[j] *= r;
    b[k] *= r;

    // Eliminate below; rows whose multiplier is negligible are skipped.
    for (uint32_t i = k + 1; i < n; ++i) {
      double* row_i = a[i];
      const double f = row_i[k];
      if (std::fabs(f) <= DBL_MIN) continue;
      for (uint32_t j = k + 1; j < n; ++j) row_i[j] -= f * row_k[j];
      b[i] -= f * b[k];
    }
  }

  double* x = new (std::nothrow) double[n];
  if (x == nullptr) {
    *error = kNotEnoughMemory;
    return nullptr;
  }
  // Back substitution; each sum runs over j = i + 1, i + 2, ... in order.
  for (uint32_t i = n; i-- > 0;) {
    const double* row = a[i];
    double sum = 0.0;
    for (uint32_t j = i + 1; j < n; ++j) sum += row[j] * x[j];
    x[i] = b[i] - sum;
  }
  *error = kSuccess;
  return x;
}

double* LinearSolveCopy(const double* const* a, const double* b, uint32_t pivotFrom, uint32_t n,
                        int* error, double threshold) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = kSuccess;
  if (n == 0) return nullptr;
  if (n == UINT32_MAX) {
    *error = kNotEnoughMemory;
    return nullptr;
  }
  double** copy = AllocRowMatrix(n + 1, n);
  if (copy == nullptr) {
    *error = kNotEnoughMemory;
    return nullptr;
  }
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) copy[i][j] = a[i][j];
  }
  double* rhs = copy[n];
  for (uint32_t j = 0; j < n; ++j) rhs[j] = b[j];
  double* x = LinearSolve(copy, rhs, pivotFrom, n, error, threshold);
  FreeRowMatrix(copy);
  return x;
}

}  // namespace qe_ns
