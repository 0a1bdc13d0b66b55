#include "models/deterministic/rbf_local_system.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "platform/vector_clones.h"

namespace qe_ns {

namespace {

// Four doubles, and the lane masks of their comparisons (all bits set where
// true). Compiled to one AVX2 register in the AVX2 clone, to two SSE2
// registers in the baseline one; the arithmetic is per lane either way.
// Splat and Keep are macros, not functions: clang refuses 32-byte vector
// arguments and results of any function called in the baseline clone,
// which has no AVX, even when the function is always inlined. GCC warns
// about the same calls although they are inlined (the warning comes at the
// end of the file, so it stays off to the end).
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double Lanes __attribute__((vector_size(32), aligned(32)));
typedef int64_t LaneMask __attribute__((vector_size(32), aligned(32)));

#define QE_LANES_INLINE inline __attribute__((always_inline))
QE_LANES_INLINE Lanes& At(double* p) { return *reinterpret_cast<Lanes*>(p); }
QE_LANES_INLINE const Lanes& At(const double* p) { return *reinterpret_cast<const Lanes*>(p); }
// One value in every lane. Written as a shuffle, which compiles to one
// broadcast from memory; the plain initialiser took two instructions.
#define QE_SPLAT(v) __builtin_shufflevector(Lanes{(v), 0.0, 0.0, 0.0}, Lanes{}, 0, 0, 0, 0)
// a where the mask m is set, else +0 (a subtraction of +0 changes no bit,
// not even that of -0 or of a NaN).
#define QE_KEEP(a, m) reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(a) & (m))

// The position of the pivot of column c among positions 0..c (col: row c
// of the working form), as the scan from position c down that takes an
// entry only when strictly larger finds it: the largest magnitude, the
// highest position on a tie, NaNs passed over, and position c itself when
// it is NaN. Its magnitude in largest.
QE_LANES_INLINE int PivotPosition(const double* col, int c, double& largest) {
  if (std::isnan(col[c])) {
    largest = col[c];
    return c;
  }
  const LaneMask magnitude = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  const LaneMask four = {4, 4, 4, 4};
  const LaneMask last = {c, c, c, c};
  Lanes best = QE_SPLAT(-1.0);
  LaneMask bestAt = {-1, -1, -1, -1};
  LaneMask at = {0, 1, 2, 3};
  for (int q = 0; q <= c; q += 4, at += four) {
    const Lanes m = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(At(col + q)) & magnitude);
    // Going up, the last of equal magnitude is kept (NaN compares false).
    const LaneMask take = (m >= best) & (at <= last);
    best = take ? m : best;
    bestAt = take ? at : bestAt;
  }
  double b = best[0];
  int64_t p = bestAt[0];
  for (int l = 1; l < 4; ++l) {
    if (best[l] > b || (best[l] == b && bestAt[l] > p)) b = best[l], p = bestAt[l];
  }
  largest = b;
  return static_cast<int>(p);
}

// Finds the pivot of column c and moves its row to position c: false when
// it is exactly 0.
QE_LANES_INLINE bool TakePivot(double* t, size_t stride, double* rhs, int c) {
  double largest;
  const int p = PivotPosition(t + stride * static_cast<size_t>(c), c, largest);
  if (largest == 0.0) return false;
  if (p != c) {
    // Exchanging two rows: their entries in columns 0..c (those beyond are
    // never read again).
    for (int k = 0; k <= c; ++k) std::swap(t[stride * static_cast<size_t>(k) + p], t[stride * static_cast<size_t>(k) + c]);
    std::swap(rhs[p], rhs[c]);
  }
  return true;
}

// The multipliers of positions 0..c - 1 for the pivot at position c of
// col, into f (0 beyond, so that a partial group of four leaves the used
// positions alone), and their right-hand sides updated.
QE_LANES_INLINE void TakeMultipliers(const double* col, int c, double* f, double* rhs) {
  const LaneMask four = {4, 4, 4, 4};
  const LaneMask below = {c, c, c, c};
  const Lanes divisor = QE_SPLAT(col[c]);
  const Lanes pivotRhs = QE_SPLAT(rhs[c]);
  LaneMask at = {0, 1, 2, 3};
  for (int q = 0; q < c; q += 4, at += four) {
    const Lanes m = QE_KEEP(At(col + q) / divisor, at < below);
    At(f + q) = m;
    At(rhs + q) -= QE_KEEP(m * pivotRhs, m != 0.0);
  }
}

}  // namespace

// An AVX2 clone where the processor has it: the same multiplications,
// divisions and subtractions, four entries to an instruction.
QE_AVX2_CLONES bool SolveTransposedRbfSystem(double* t, size_t stride, double* rhs, double* multipliers, double* solution,
                                             int n) {
  // Position r holds the r-th row of the working order; the rows at
  // positions 0..c are the ones not yet used when column c is eliminated,
  // and its pivot row moves to position c. Entry k of position r is
  // t[k * stride + r]. Columns go two at a time: column c - 1 of the
  // remaining rows takes the first update (its pivot is chosen on it), then
  // both updates of the other columns are applied in one pass, each entry
  // taking the two subtractions in the order of one column at a time.
  double* f = multipliers;
  double* g = multipliers + stride;
  int c = n - 1;
  for (; c >= 1; c -= 2) {
    if (!TakePivot(t, stride, rhs, c)) return false;
    TakeMultipliers(t + stride * static_cast<size_t>(c), c, f, rhs);
    const int d = c - 1;
    double* second = t + stride * static_cast<size_t>(d);
    {
      const Lanes b = QE_SPLAT(second[c]);
      for (int q = 0; q < c; q += 4) {
        const Lanes m = At(f + q);
        At(second + q) -= QE_KEEP(m * b, m != 0.0);
      }
    }
    // The second pivot's exchange moves the first multipliers with their
    // rows; the second pivot row's own one waits in fs.
    double largest;
    const int p = PivotPosition(second, d, largest);
    if (largest == 0.0) return false;
    if (p != d) {
      for (int k = 0; k <= d; ++k) std::swap(t[stride * static_cast<size_t>(k) + p], t[stride * static_cast<size_t>(k) + d]);
      std::swap(rhs[p], rhs[d]);
      std::swap(f[p], f[d]);
    }
    const double fs = f[d];
    f[d] = 0.0;
    if (d == 0) break;
    TakeMultipliers(second, d, g, rhs);
    // The second pivot row's entries take their pending first update.
    if (fs != 0.0) {
      for (int k = 0; k < d; ++k) {
        double* row = t + stride * static_cast<size_t>(k);
        row[d] -= fs * row[c];
      }
    }
    // Then every remaining entry both updates, a group of four positions at
    // a time down all the columns (long loops, the multipliers in
    // registers); a group with a zero multiplier or a used position skips
    // those lanes.
    const double* firstAt = t + static_cast<size_t>(c);
    const double* secondAt = t + static_cast<size_t>(d);
    auto whole = [&](int q) {
      const LaneMask live = (At(f + q) != 0.0) & (At(g + q) != 0.0);
      return q + 4 <= d && (live[0] & live[1] & live[2] & live[3]) != 0;
    };
    int q = 0;
    for (; q + 8 <= d && whole(q) && whole(q + 4); q += 8) {
      // Two groups side by side share the pivot rows' entries.
      const Lanes f0 = At(f + q), g0 = At(g + q), f1 = At(f + q + 4), g1 = At(g + q + 4);
      double* entry = t + static_cast<size_t>(q);
      for (int k = 0; k < d; ++k) {
        const size_t o = stride * static_cast<size_t>(k);
        const Lanes b1 = QE_SPLAT(firstAt[o]), b2 = QE_SPLAT(secondAt[o]);
        const Lanes u0 = At(entry + o) - f0 * b1;
        const Lanes u1 = At(entry + o + 4) - f1 * b1;
        At(entry + o) = u0 - g0 * b2;
        At(entry + o + 4) = u1 - g1 * b2;
      }
    }
    for (; q < d; q += 4) {
      const Lanes m1 = At(f + q), m2 = At(g + q);
      double* entry = t + static_cast<size_t>(q);
      if (whole(q)) {
        for (int k = 0; k < d; ++k) {
          const size_t o = stride * static_cast<size_t>(k);
          const Lanes u = At(entry + o) - m1 * QE_SPLAT(firstAt[o]);
          At(entry + o) = u - m2 * QE_SPLAT(secondAt[o]);
        }
      } else {
        const LaneMask live1 = m1 != 0.0, live2 = m2 != 0.0;
        for (int k = 0; k < d; ++k) {
          const size_t o = stride * static_cast<size_t>(k);
          const Lanes u = At(entry + o) - QE_KEEP(m1 * QE_SPLAT(firstAt[o]), live1);
          At(entry + o) = u - QE_KEEP(m2 * QE_SPLAT(secondAt[o]), live2);
        }
      }
    }
  }
  // One column left: position 0 is its own pivot.
  if (c == 0 && !TakePivot(t, stride, rhs, 0)) return false;
  // Back substitution: the pivot row at position c has columns 0..c; each
  // value is subtracted from the later rows as soon as it is known, so that
  // every row takes its subtractions in column order. Positions already
  // solved take scratch values in the partial group.
  for (int c = 0; c < n; ++c) {
    const double* col = t + stride * static_cast<size_t>(c);
    const double x = rhs[c] / col[c];
    solution[c] = x;
    const Lanes xs = QE_SPLAT(x);
    for (int q = (c + 1) & ~3; q < n; q += 4) At(rhs + q) -= At(col + q) * xs;
  }
  return true;
}

bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n, int rowLength) {
  if (n <= 0) return true;
  // Longer rows give a wider working form (the same bits).
  const size_t stride = RbfSystemStride(rowLength > n ? rowLength : n);
  const size_t count = stride * (static_cast<size_t>(n) + 4);
  struct Release {
    void operator()(double* p) const { ::operator delete[](p, std::align_val_t{32}); }
  };
  std::unique_ptr<double[], Release> store(
      static_cast<double*>(::operator new[](sizeof(double) * count, std::align_val_t{32})));
  double* t = store.get();
  std::memset(t, 0, sizeof(double) * count);
  double* b = t + stride * static_cast<size_t>(n);
  double* multipliers = b + stride;
  double* x = multipliers + stride;
  for (int r = 0; r < n; ++r) {
    for (int k = 0; k < n; ++k) t[stride * static_cast<size_t>(k) + r] = rows[r][k];
    b[r] = rhs[r];
  }
  if (!SolveTransposedRbfSystem(t, stride, b, multipliers, x, n)) return false;
  std::memcpy(solution, x, sizeof(double) * static_cast<size_t>(n));
  return true;
}

#undef QE_SPLAT
#undef QE_KEEP

}  // namespace qe_ns
