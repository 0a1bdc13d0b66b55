/*
 * Diagonalises a symmetric matrix by repeated plane rotations and uses the result to remove
 * negative eigenvalues. JacobiEigenDecompose supplies scratch and hands over to JacobiEigenSweeps,
 * which zeroes one lower-triangle element after another until their sum is exactly 0.
 * ClipToPositiveSemidefinite rebuilds the matrix from the clipped eigenvalues and the eigenvector
 * rows.
 */
#include "runtime/jacobi_eigen.h"

#include <cmath>
#include <new>

#include "runtime/dense_matrix.h"

namespace qe_ns {

namespace {

// 100 * 2^52: an element below |d| / this is negligible against d.
constexpr double kNegligibleFactor = 450359962737049600.0;

// One plane rotation of the pair (x, y).
inline void Rotate(double& x, double& y, double s, double tau) {
  // Both old values are needed for both results. With tau = s / (1 + c) this equals x = c*g - s*h,
  // y = s*g + c*h: for c = 0.8, s = 0.6, the pair (1, 0) becomes (0.8, 0.6).
  const double g = x;
  const double h = y;
  x = g - s * (h + g * tau);
  y = h + s * (g - h * tau);
}

bool LowerTriangleIsFinite(double* const* a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      if (!std::isfinite(a[i][j])) return false;
    }
  }
  return true;
}

bool ResultIsFinite(const double* d, double* const* v, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (!std::isfinite(d[i])) return false;
  }
  if (v != nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < n; ++j) {
        if (!std::isfinite(v[i][j])) return false;
      }
    }
  }
  return true;
}

}  // namespace

JacobiWorkspace* JacobiWorkspace::Create() { return new (std::nothrow) JacobiWorkspace(); }

JacobiWorkspace::~JacobiWorkspace() {
  delete[] scratch_;
  delete[] eigenvalues_;
  FreeRowMatrix(eigenvectors_);
}

bool JacobiWorkspace::GrowScratch(uint32_t n) {
  if (n <= scratch_capacity_ && scratch_ != nullptr) return true;
  // The old block goes first, so a failed allocation leaves an empty workspace rather than a stale
  // capacity.
  delete[] scratch_;
  scratch_ = nullptr;
  scratch_upper_ = nullptr;
  scratch_capacity_ = 0;
  const size_t count = 2 * static_cast<size_t>(n == 0 ? 1 : n);
  scratch_ = new (std::nothrow) double[count];
  if (scratch_ == nullptr) return false;
  scratch_capacity_ = n;
  scratch_upper_ = scratch_ + n;
  return true;
}

bool JacobiWorkspace::GrowEigenvalues(uint32_t n) {
  if (n <= eigenvalue_capacity_ && eigenvalues_ != nullptr) return true;
  delete[] eigenvalues_;
  eigenvalue_capacity_ = 0;
  eigenvalues_ = new (std::nothrow) double[n == 0 ? 1 : n];
  if (eigenvalues_ == nullptr) return false;
  eigenvalue_capacity_ = n;
  return true;
}

bool JacobiWorkspace::GrowEigenvectors(uint32_t n) {
  if (n <= eigenvector_capacity_ && eigenvectors_ != nullptr) return true;
  FreeRowMatrix(eigenvectors_);
  eigenvector_capacity_ = 0;
  eigenvectors_ = AllocRowMatrix(n == 0 ? 1 : n, n == 0 ? 1 : n);
  if (eigenvectors_ == nullptr) return false;
  eigenvector_capacity_ = n;
  return true;
}

bool JacobiEigenDecompose(JacobiWorkspace* workspace, double** a, double* d, double** v,
                          uint32_t n) {
  JacobiWorkspace* temporary = nullptr;
  if (workspace == nullptr) {
    temporary = JacobiWorkspace::Create();
    if (temporary == nullptr) return false;
    workspace = temporary;
  }
  bool ok = workspace->GrowScratch(n);
  // The second half starts at n, not at ScratchUpper(), which stays at the offset of the last
  // growth when a smaller n reuses the block.
  if (ok) ok = JacobiEigenSweeps(a, d, v, n, workspace->Scratch(), workspace->Scratch() + n);
  delete temporary;
  return ok;
}

bool JacobiEigenSweeps(double** a, double* d, double** v, uint32_t n, double* b, double* z) {
  // A NaN or an infinity never lets the off-diagonal sum reach 0 and would
  // otherwise come back as a "converged" result.
  if (!LowerTriangleIsFinite(a, n)) return false;

  for (uint32_t i = 0; i < n; ++i) {
    // b keeps the diagonal as of the sweep's start, z sums the sweep's changes and d is the
    // running value; refreshing d from b + z after each sweep limits rounding drift.
    b[i] = d[i] = a[i][i];
    z[i] = 0.0;
  }
  if (v != nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < n; ++j) v[i][j] = i == j ? 1.0 : 0.0;
    }
  }
  if (n < 2) return true;

  const double n_squared = static_cast<double>(n) * static_cast<double>(n);
  for (int sweep = 1; sweep <= kJacobiSweepLimit; ++sweep) {
    // Off-diagonal sum, row by row over the lower triangle.
    double sm = 0.0;
    for (uint32_t i = 1; i < n; ++i) {
      for (uint32_t j = 0; j < i; ++j) sm += std::fabs(a[i][j]);
    }
    if (sm == 0.0) return ResultIsFinite(d, v, n);

    // The first three sweeps rotate only the larger elements: for n = 3 and a sum of 9 the
    // threshold is 0.2. Later sweeps take every non-zero element that is not negligible.
    const double tresh = sweep < 4 ? 0.2 * sm / n_squared : 0.0;
    for (uint32_t p = 0; p + 1 < n; ++p) {
      for (uint32_t q = p + 1; q < n; ++q) {
        const double apq = a[q][p];
        const double g = std::fabs(apq) * kNegligibleFactor;
        if (sweep > 4 && std::fabs(d[p]) >= g && std::fabs(d[q]) >= g) {
          a[q][p] = 0.0;
          continue;
        }
        // Also skips an exact 0, so the division by apq below is never by zero.
        if (!(std::fabs(apq) > tresh)) continue;

        double h = d[q] - d[p];
        double t;
        if (std::fabs(h) > g) {
          t = apq / h;
        } else {
          // Takes the smaller root, so |t| is at most 1. For d[p] = d[q] = 2 and apq = 1, theta is
          // 0, t is 1, and the eigenvalues become 1 and 3.
          const double theta = 0.5 * h / apq;
          t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
          if (theta < 0.0) t = -t;
        }
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        const double tau = s / (1.0 + c);
        h = t * apq;
        z[p] -= h;
        z[q] += h;
        d[p] -= h;
        d[q] += h;
        a[q][p] = 0.0;

        // The rest of rows and columns p and q, lower triangle only.
        for (uint32_t j = 0; j < p; ++j) Rotate(a[p][j], a[q][j], s, tau);
        // The index order changes with j to stay below the diagonal. For p = 1, q = 3, n = 5, j =
        // 2 pairs a[2][1] with a[3][2], and j = 4 pairs a[4][1] with a[4][3].
        for (uint32_t j = p + 1; j < q; ++j) Rotate(a[j][p], a[q][j], s, tau);
        for (uint32_t j = q + 1; j < n; ++j) Rotate(a[j][p], a[j][q], s, tau);
        if (v != nullptr) {
          double* vp = v[p];
          double* vq = v[q];
          for (uint32_t j = 0; j < n; ++j) Rotate(vp[j], vq[j], s, tau);
        }
      }
    }
    for (uint32_t i = 0; i < n; ++i) {
      b[i] += z[i];
      d[i] = b[i];
      z[i] = 0.0;
    }
  }
  return false;
}

bool ClipToPositiveSemidefinite(double** a, uint32_t n) {
  if (n == 0) return true;
  if (n == 1) {
    if (a[0][0] < 0.0) a[0][0] = 0.0;
    return true;
  }
  JacobiWorkspace* workspace = JacobiWorkspace::Create();
  if (workspace == nullptr) return false;
  if (!workspace->GrowEigenvalues(n) || !workspace->GrowEigenvectors(n)) {
    delete workspace;
    return false;
  }
  // Both buffers belong to the workspace, so it must outlive the rebuilding loop.
  double* d = workspace->Eigenvalues();
  double** v = workspace->Eigenvectors();
  if (!JacobiEigenDecompose(nullptr, a, d, v, n)) {
    delete workspace;
    return false;
  }
  for (uint32_t k = 0; k < n; ++k) {
    // For the rows (1, 2) and (2, 1) the eigenvalues are -1 and 3; with -1 set to 0, all four
    // rebuilt elements are 1.5.
    if (d[k] < 0.0) d[k] = 0.0;
  }
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      // Summed over k in order: V[k][i] * d[k] * V[k][j], left to right.
      double sum = 0.0;
      for (uint32_t k = 0; k < n; ++k) sum += v[k][i] * d[k] * v[k][j];
      a[i][j] = sum;
      a[j][i] = sum;
    }
  }
  delete workspace;
  return true;
}

}  // namespace qe_ns
