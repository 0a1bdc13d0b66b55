#include "models/deterministic/rbf_local_system.h"

#include <cmath>
#include <utility>

namespace qe_ns {

namespace {

// Row -= factor pivot row over columns 0..c-1, skipped when the factor is
// exactly 0.
inline void EliminateRow(double* __restrict row, double& rhs, const double* __restrict pivotRow, double pivot,
                         double pivotRhs, int c, int width) {
  const double factor = row[c] / pivot;
  if (factor == 0.0) return;
  for (int k = 0; k < width; ++k) row[k] -= factor * pivotRow[k];
  rhs -= factor * pivotRhs;
}

}  // namespace

// An AVX2 clone where the processor has it: the same multiplications and
// subtractions, four entries to an instruction (no fused multiply-add, so
// every bit stays as in the baseline clone).
__attribute__((target_clones("avx2", "default"))) bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n, int rowLength) {
  // Once column c is eliminated, columns c and beyond of the rows not yet
  // used are never read again. When the rows are long enough, each update
  // runs on to a multiple of four columns so that the loops have no
  // remainder; the padding columns start at 0 so that they stay finite.
  const int padded = (n + 3) & ~3;
  const bool pad = rowLength >= padded;
  if (pad) {
    for (int r = 0; r < n; ++r) {
      for (int k = n; k < padded; ++k) rows[r][k] = 0.0;
    }
  }
  // Rows 0..c are the ones not yet used when column c is eliminated; the
  // pivot row moves to position c.
  for (int c = n - 1; c >= 0; --c) {
    const int width = pad ? (c + 3) & ~3 : c;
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
    const double pivotRhs = rhs[c];
    // Four rows at a time share the loads of the pivot row; each entry still
    // takes the same multiplication and subtraction as one row at a time.
    int r = 0;
    for (; r + 4 <= c; r += 4) {
      double* __restrict r0 = rows[r];
      double* __restrict r1 = rows[r + 1];
      double* __restrict r2 = rows[r + 2];
      double* __restrict r3 = rows[r + 3];
      const double f0 = r0[c] / pivot, f1 = r1[c] / pivot, f2 = r2[c] / pivot, f3 = r3[c] / pivot;
      if (f0 != 0.0 && f1 != 0.0 && f2 != 0.0 && f3 != 0.0) {
        for (int k = 0; k < width; ++k) {
          const double pk = pivotRow[k];
          r0[k] -= f0 * pk;
          r1[k] -= f1 * pk;
          r2[k] -= f2 * pk;
          r3[k] -= f3 * pk;
        }
        rhs[r] -= f0 * pivotRhs;
        rhs[r + 1] -= f1 * pivotRhs;
        rhs[r + 2] -= f2 * pivotRhs;
        rhs[r + 3] -= f3 * pivotRhs;
      } else {
        for (int q = r; q < r + 4; ++q) EliminateRow(rows[q], rhs[q], pivotRow, pivot, pivotRhs, c, width);
      }
    }
    for (; r < c; ++r) EliminateRow(rows[r], rhs[r], pivotRow, pivot, pivotRhs, c, width);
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
