/*
 * Stores a symmetric matrix as packed lower-triangle rows and solves systems with it iteratively.
 * AppendRow writes the byte stream that SparseSymmetricMultiply walks once from start to end, so
 * rows must be appended in index order, one for each unknown. SparseSymmetricSolve calls that
 * product in each iteration and works on a scaled right side, which it undoes at the end.
 */
#include "models/deterministic/sparse_symmetric_solver.h"

#include <cmath>
#include <cstring>

#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr size_t kEntryBytes = 12;

// Dot products in index order, so results do not depend on vector width.
double Dot(const double* a, const double* b, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

// A row of two entries takes 4 + 2 * 12 = 28 bytes. The fields are copied with memcpy because the
// doubles do not fall on 8-byte boundaries.
void SparseRowList::AppendRow(const int32_t* columns, const double* values, int32_t count) {
  const size_t at = bytes_.size();
  bytes_.resize(at + 4 + kEntryBytes * static_cast<size_t>(count));
  uint8_t* p = bytes_.data() + at;
  std::memcpy(p, &count, 4);
  p += 4;
  for (int32_t k = 0; k < count; ++k) {
    std::memcpy(p, &columns[k], 4);
    std::memcpy(p + 4, &values[k], 8);
    p += kEntryBytes;
  }
}

void SparseSymmetricMultiply(double* y, const SparseRowList& a, const double* x, int n) {
  if (n < 1) return;
  const uint8_t* p = a.Data();
  for (int i = 0; i < n; ++i) {
    int32_t count;
    std::memcpy(&count, p, 4);
    p += 4;
    // y needs no clearing: y[i] is assigned when row i ends, and later rows add to it. This relies
    // on j <= i. For rows (2) and (1, 3) with x = (1, 1), y[0] is first 2, then 3, and y[1] is 4.
    double sum = 0.0;
    for (int32_t k = 0; k < count; ++k) {
      int32_t j;
      double v;
      std::memcpy(&j, p, 4);
      std::memcpy(&v, p + 4, 8);
      p += kEntryBytes;
      sum += x[j] * v;
      // Rows below add their mirrored entries to the finished y[j].
      if (j != i) y[j] += v * x[i];
    }
    y[i] = sum;
  }
}

int SparseSymmetricSolve(double* x, const SparseRowList& a, const double* b, double* work, int n,
                         int maxIterations, double tolerance) {
  if (n < 1) return kSuccess;
  for (int i = 0; i < n; ++i) x[i] = 0.0;
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    if (std::fabs(b[i]) > s) s = std::fabs(b[i]);
  }
  if (s == 0.0) return kSuccess;
  // The work area is cut into four vectors of n: residual, direction, matrix times direction, and
  // scaled right side.
  double* const r = work;
  double* const p = work + n;
  double* const q = work + 2 * n;
  double* const bs = work + 3 * n;
  for (int i = 0; i < n; ++i) {
    bs[i] = b[i] / s;
    r[i] = bs[i];
    p[i] = bs[i];
  }
  double rr = Dot(r, r, n);
  // Squared norms are compared, which avoids a root: a tolerance of 0.001 asks for a squared
  // residual one millionth of the first.
  const double threshold = tolerance * tolerance * rr;
  int k = 0;
  while (rr > threshold) {
    // Tested after the convergence check, so reaching the tolerance in the last allowed iteration
    // still succeeds.
    if (k == maxIterations) return kCovarianceNotPositiveDefinite;
    SparseSymmetricMultiply(q, a, p, n);
    const double pq = Dot(p, q, n);
    // A positive definite matrix gives a positive value for any nonzero direction, so this also
    // detects an unsuitable matrix.
    if (!std::isfinite(pq) || pq <= 0.0) return kCovarianceNotPositiveDefinite;
    const double alpha = rr / pq;
    if (!std::isfinite(alpha)) return kCovarianceNotPositiveDefinite;
    for (int i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      if (!std::isfinite(x[i])) return kCovarianceNotPositiveDefinite;
    }
    ++k;
    if (k % 64 != 0) {
      for (int i = 0; i < n; ++i) {
        r[i] -= alpha * q[i];
        if (!std::isfinite(r[i])) return kCovarianceNotPositiveDefinite;
      }
    } else {
      // The true residual: the recursive update drifts over many steps.
      SparseSymmetricMultiply(r, a, x, n);
      for (int i = 0; i < n; ++i) {
        r[i] = bs[i] - r[i];
        if (!std::isfinite(r[i])) return kCovarianceNotPositiveDefinite;
      }
    }
    const double rrNew = Dot(r, r, n);
    if (!std::isfinite(rrNew)) return kCovarianceNotPositiveDefinite;
    const double beta = rrNew / rr;
    if (!std::isfinite(beta)) return kCovarianceNotPositiveDefinite;
    for (int i = 0; i < n; ++i) {
      p[i] = r[i] + beta * p[i];
      if (!std::isfinite(p[i])) return kCovarianceNotPositiveDefinite;
    }
    rr = rrNew;
  }
  for (int i = 0; i < n; ++i) {
    x[i] = s * x[i];
    if (!std::isfinite(x[i])) return kCovarianceNotPositiveDefinite;
  }
  return kSuccess;
}

}  // namespace qe_ns
