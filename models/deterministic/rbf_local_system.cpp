#include "models/deterministic/rbf_local_system.h"

#include <cmath>
#include <utility>

namespace qe_ns {

bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n) {
  // Rows 0..c are the ones not yet used when column c is eliminated; the
  // pivot row moves to position c.
  for (int c = n - 1; c >= 0; --c) {
    int p = c;
    double largest = std::fabs(rows[c][c]);
    for (int r = c - 1; r >= 0; --r) {
      const double m = std::fabs(rows[r][c]);
      if (m > largest) largest = m, p = r;
    }
    if (largest == 0.0) return false;
    std::swap(rows[p], rows[c]);
    std::swap(rhs[p], rhs[c]);
    const double* __restrict pivotRow = rows[c];
    const double pivot = pivotRow[c];
    for (int r = 0; r < c; ++r) {
      // Distinct rows never overlap: the update vectorises.
      double* __restrict row = rows[r];
      const double factor = row[c] / pivot;
      if (factor == 0.0) continue;
      for (int k = 0; k < c; ++k) row[k] -= factor * pivotRow[k];
      rhs[r] -= factor * rhs[c];
    }
  }
  // Row c now holds columns 0..c only.
  for (int c = 0; c < n; ++c) {
    const double* row = rows[c];
    double s = rhs[c];
    for (int k = 0; k < c; ++k) s -= row[k] * solution[k];
    solution[c] = s / row[c];
  }
  return true;
}

}  // namespace qe_ns
