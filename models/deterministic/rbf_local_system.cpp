#include "models/deterministic/rbf_local_system.h"

#include <cmath>
#include <utility>

#include "platform/vector_clones.h"

namespace qe_ns {

namespace {

// The row of largest magnitude in column c among rows 0..c, the first met
// from row c down; its magnitude in largest.
inline int PivotRow(double* const* rows, int c, double& largest) {
  int p = c;
  largest = std::fabs(rows[c][c]);
  for (int r = c - 1; r >= 0; --r) {
    const double m = std::fabs(rows[r][c]);
    if (m > largest) largest = m, p = r;
  }
  return p;
}

// Both updates of two eliminated columns on one row, each entry first with
// the factor f of the first pivot row, then with g of the second (a zero
// factor skips its update, as one column at a time would).
inline void EliminateRowTwice(double* __restrict row, const double* __restrict first, double f,
                              const double* __restrict second, double g, int width) {
  if (f != 0.0 && g != 0.0) {
    for (int k = 0; k < width; ++k) {
      const double t = row[k] - f * first[k];
      row[k] = t - g * second[k];
    }
  } else if (f != 0.0) {
    for (int k = 0; k < width; ++k) row[k] -= f * first[k];
  } else if (g != 0.0) {
    for (int k = 0; k < width; ++k) row[k] -= g * second[k];
  }
}

// EliminateRowTwice on four rows whose factors are all non-zero, sharing the
// loads of the pivot rows.
inline void EliminateFourRowsTwice(double* __restrict r0, double* __restrict r1, double* __restrict r2,
                                   double* __restrict r3, const double* __restrict first,
                                   const double* __restrict second, const double (&f)[4], const double (&g)[4],
                                   int width) {
  const double f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3];
  const double g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
  for (int k = 0; k < width; ++k) {
    const double a = first[k], b = second[k];
    const double t0 = r0[k] - f0 * a, t1 = r1[k] - f1 * a, t2 = r2[k] - f2 * a, t3 = r3[k] - f3 * a;
    r0[k] = t0 - g0 * b;
    r1[k] = t1 - g1 * b;
    r2[k] = t2 - g2 * b;
    r3[k] = t3 - g3 * b;
  }
}

}  // namespace

// An AVX2 clone where the processor has it: the same multiplications and
// subtractions, four entries to an instruction.
QE_AVX2_CLONES bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n, int rowLength) {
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
  // pivot row moves to position c. Columns go two at a time: column c - 1
  // of the remaining rows is updated first (the next pivot is chosen on
  // it), then both updates of the other columns are applied in one pass,
  // each entry taking the two subtractions in the order of one column at a
  // time. The multiplier of a row for column c waits in its dead entry c.
  int c = n - 1;
  for (; c >= 1; c -= 2) {
    double largest;
    int p = PivotRow(rows, c, largest);
    if (largest == 0.0) return false;
    std::swap(rows[p], rows[c]);
    std::swap(rhs[p], rhs[c]);
    const double* __restrict first = rows[c];
    const double pivot = first[c];
    const double firstRhs = rhs[c];
    const double firstNext = first[c - 1];
    // The next pivot is looked for as column c - 1 is updated: going up,
    // the last row of largest magnitude is the one the downward scan meets
    // first (a NaN is never larger); row c - 1 itself, where that scan
    // starts, wins when it is NaN.
    double best = -1.0;
    int bestRow = -1;
    for (int r = 0; r < c; ++r) {
      double* row = rows[r];
      const double f = row[c] / pivot;
      row[c] = f;
      if (f != 0.0) {
        row[c - 1] -= f * firstNext;
        rhs[r] -= f * firstRhs;
      }
      const double m = std::fabs(row[c - 1]);
      if (m >= best) best = m, bestRow = r;
    }
    const int d = c - 1;
    if (std::isnan(rows[d][d])) {
      p = d;
      largest = rows[d][d];
    } else {
      p = bestRow;
      largest = best;
    }
    if (largest == 0.0) return false;
    std::swap(rows[p], rows[d]);
    std::swap(rhs[p], rhs[d]);
    double* __restrict second = rows[d];
    // The second pivot row takes its pending update of the first column.
    const double fs = second[c];
    if (fs != 0.0) {
      for (int k = 0; k < d; ++k) second[k] -= fs * first[k];
    }
    const double pivot2 = second[d];
    const double secondRhs = rhs[d];
    const int width = pad ? (d + 3) & ~3 : d;
    // Four rows at a time share the loads of the pivot rows.
    int r = 0;
    for (; r + 4 <= d; r += 4) {
      double* r0 = rows[r];
      double* r1 = rows[r + 1];
      double* r2 = rows[r + 2];
      double* r3 = rows[r + 3];
      const double f[4] = {r0[c], r1[c], r2[c], r3[c]};
      const double g[4] = {r0[d] / pivot2, r1[d] / pivot2, r2[d] / pivot2, r3[d] / pivot2};
      if (f[0] != 0.0 && f[1] != 0.0 && f[2] != 0.0 && f[3] != 0.0 && g[0] != 0.0 && g[1] != 0.0 && g[2] != 0.0 &&
          g[3] != 0.0) {
        EliminateFourRowsTwice(r0, r1, r2, r3, first, second, f, g, width);
      } else {
        EliminateRowTwice(r0, first, f[0], second, g[0], width);
        EliminateRowTwice(r1, first, f[1], second, g[1], width);
        EliminateRowTwice(r2, first, f[2], second, g[2], width);
        EliminateRowTwice(r3, first, f[3], second, g[3], width);
      }
      for (int q = 0; q < 4; ++q) {
        if (g[q] != 0.0) rhs[r + q] -= g[q] * secondRhs;
      }
    }
    for (; r < d; ++r) {
      double* row = rows[r];
      const double g = row[d] / pivot2;
      EliminateRowTwice(row, first, row[c], second, g, width);
      if (g != 0.0) rhs[r] -= g * secondRhs;
    }
  }
  if (c == 0) {
    // One column left: row 0 is its own pivot.
    if (std::fabs(rows[0][0]) == 0.0) return false;
  }
  // Row c now holds columns 0..c only. Back substitution four rows at a
  // time: each row still takes its subtractions in column order, the four
  // chains side by side.
  for (c = 0; c + 4 <= n; c += 4) {
    const double* r0 = rows[c];
    const double* r1 = rows[c + 1];
    const double* r2 = rows[c + 2];
    const double* r3 = rows[c + 3];
    double s0 = rhs[c], s1 = rhs[c + 1], s2 = rhs[c + 2], s3 = rhs[c + 3];
    for (int k = 0; k < c; ++k) {
      const double x = solution[k];
      s0 -= r0[k] * x;
      s1 -= r1[k] * x;
      s2 -= r2[k] * x;
      s3 -= r3[k] * x;
    }
    const double x0 = s0 / r0[c];
    s1 -= r1[c] * x0;
    const double x1 = s1 / r1[c + 1];
    s2 -= r2[c] * x0;
    s2 -= r2[c + 1] * x1;
    const double x2 = s2 / r2[c + 2];
    s3 -= r3[c] * x0;
    s3 -= r3[c + 1] * x1;
    s3 -= r3[c + 2] * x2;
    solution[c] = x0;
    solution[c + 1] = x1;
    solution[c + 2] = x2;
    solution[c + 3] = s3 / r3[c + 3];
  }
  for (; c < n; ++c) {
    const double* row = rows[c];
    double s = rhs[c];
    for (int k = 0; k < c; ++k) s -= row[k] * solution[k];
    solution[c] = s / row[c];
  }
  return true;
}

}  // namespace qe_ns
