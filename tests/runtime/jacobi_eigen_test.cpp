/*
 * Tests the eigenvalue decomposition of symmetric matrices, its reusable workspace, and the
 * clipping of negative eigenvalues built around the same idea. The decomposition reads the
 * diagonal and lower triangle, clears the lower triangle as it works, and writes eigenvalues to d
 * and eigenvectors to the rows of v. Small matrices pin exact values, order and signs, random ones
 * are checked by rebuilding the input, and NaN, infinite or overflowing cases must report failure.
 */
#include "runtime/jacobi_eigen.h"

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/dense_matrix.h"

namespace {

using qe_ns::JacobiEigenDecompose;
using qe_ns::JacobiWorkspace;

// Owns a square matrix reached through row pointers. Parentheses give a size, as in v(2), while
// braces give the elements.
struct RowMatrix {
  explicit RowMatrix(uint32_t size) : n(size), a(qe_ns::AllocRowMatrix(size, size)) {}
  // The number of rows sets the order for both directions, so no row may be longer than that
  // count.
  RowMatrix(std::initializer_list<std::initializer_list<double>> rows)
      : RowMatrix(static_cast<uint32_t>(rows.size())) {
    uint32_t i = 0;
    for (const auto& row : rows) {
      uint32_t j = 0;
      for (double v : row) a[i][j++] = v;
      ++i;
    }
  }
  // This one delete[] is the whole release; rows are not freed one by one.
  ~RowMatrix() { delete[] a; }
  double* operator[](uint32_t i) { return a[i]; }
  uint32_t n;
  double** a;
};

TEST(JacobiEigen, TwoByTwoGivesTheKnownRowsAndSigns) {
  RowMatrix a{{2, 1}, {1, 2}};
  RowMatrix v(2);
  double d[2];
  // The null workspace is accepted. The rows of v pair with d: (h, -h) belongs to 1 and (h, h) to
  // 3, and the signs are part of what is pinned.
  ASSERT_TRUE(JacobiEigenDecompose(nullptr, a.a, d, v.a, 2));
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(d[0], 1.0, 1e-15);
  EXPECT_NEAR(d[1], 3.0, 1e-15);
  EXPECT_NEAR(v[0][0], h, 1e-15);
  EXPECT_NEAR(v[0][1], -h, 1e-15);
  EXPECT_NEAR(v[1][0], h, 1e-15);
  EXPECT_NEAR(v[1][1], h, 1e-15);
  // The lower triangle is cleared; the upper triangle and diagonal stay.
  EXPECT_EQ(a[1][0], 0.0);
  EXPECT_EQ(a[0][1], 1.0);
  EXPECT_EQ(a[0][0], 2.0);
}

TEST(JacobiEigen, OneByOneAndDiagonalMatricesNeedNoRotation) {
  RowMatrix one{{-4.5}};
  RowMatrix v1(1);
  double d1[1];
  ASSERT_TRUE(JacobiEigenDecompose(nullptr, one.a, d1, v1.a, 1));
  EXPECT_EQ(d1[0], -4.5);
  EXPECT_EQ(v1[0][0], 1.0);

  RowMatrix diagonal{{3, 9, 9}, {0, -1, 9}, {0, 0, 7}};  // upper part is never read
  RowMatrix v(3);
  double d[3];
  ASSERT_TRUE(JacobiEigenDecompose(nullptr, diagonal.a, d, v.a, 3));
  // The eigenvalues keep their diagonal order; they are not sorted.
  EXPECT_EQ(d[0], 3.0);
  EXPECT_EQ(d[1], -1.0);
  EXPECT_EQ(d[2], 7.0);
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(v[i][j], i == j ? 1.0 : 0.0);
  }
  // Eigenvalues alone, without vectors.
  RowMatrix b{{2, 1}, {1, 2}};
  ASSERT_TRUE(JacobiEigenDecompose(nullptr, b.a, d, nullptr, 2));
  // The sum of the eigenvalues equals the trace, 2 + 2.
  EXPECT_NEAR(d[0] + d[1], 4.0, 1e-15);
}

// Random symmetric matrices up to order 200, through one reused workspace:
// V^T diag(d) V rebuilds A, and V is orthonormal.
TEST(JacobiEigen, RandomSymmetricMatricesAreReconstructed) {
  std::unique_ptr<JacobiWorkspace> workspace(JacobiWorkspace::Create());
  ASSERT_NE(workspace, nullptr);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  // The orders increase, so the shared workspace has to grow between calls and still give correct
  // results.
  for (uint32_t n : {2u, 3u, 7u, 30u, 100u, 200u}) {
    RowMatrix original(n);
    RowMatrix a(n);
    RowMatrix v(n);
    std::vector<double> d(n);
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j <= i; ++j) {
        original[i][j] = original[j][i] = value(rng) * (i == j ? 3.0 : 1.0);
      }
    }
    for (uint32_t i = 0; i < n; ++i) {
      // The decomposition destroys the lower triangle of its argument, so it gets a copy and
      // original stays for the comparison.
      for (uint32_t j = 0; j < n; ++j) a[i][j] = original[i][j];
    }
    ASSERT_TRUE(JacobiEigenDecompose(workspace.get(), a.a, d.data(), v.a, n)) << n;
    double worst = 0.0;
    double worst_orthogonality = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < n; ++j) {
        double rebuilt = 0.0;
        double dot = 0.0;
        for (uint32_t k = 0; k < n; ++k) {
          // Eigenvectors are rows, so the rebuild sums over the first index of v, and the
          // orthogonality test multiplies row i by row j.
          rebuilt += v[k][i] * d[k] * v[k][j];
          dot += v[i][k] * v[j][k];
        }
        worst = std::max(worst, std::fabs(rebuilt - original[i][j]));
        worst_orthogonality = std::max(worst_orthogonality, std::fabs(dot - (i == j ? 1.0 : 0.0)));
      }
    }
    // The bound grows with the order, from 2e-12 at n = 2 to 2e-10 at n = 200, as longer sums
    // gather more rounding.
    EXPECT_LT(worst, 1e-12 * n) << n;
    EXPECT_LT(worst_orthogonality, 1e-12 * n) << n;
  }
}

TEST(JacobiEigen, NonFiniteInputIsAFailedDecomposition) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double x : bad) {
    for (int where = 0; where < 2; ++where) {
      RowMatrix a{{1, 0.5, 0}, {0.5, 2, 0.1}, {0, 0.1, 3}};
      // Places the bad value once off the diagonal and once on it, both in the part that is read.
      // The matrix is built anew each time because a call may have altered it.
      if (where == 0) {
        a[2][1] = x;
      } else {
        a[1][1] = x;
      }
      RowMatrix v(3);
      double d[3];
      EXPECT_FALSE(JacobiEigenDecompose(nullptr, a.a, d, v.a, 3)) << x << " " << where;
    }
  }
  // A NaN in the upper triangle is never read.
  RowMatrix a{{1, std::nan("")}, {0.5, 2}};
  double d[2];
  EXPECT_TRUE(JacobiEigenDecompose(nullptr, a.a, d, nullptr, 2));
}

TEST(JacobiEigen, OverflowingResultIsAFailedDecomposition) {
  // Finite input whose eigenvalues exceed the double range.
  const double big = std::numeric_limits<double>::max();
  // The eigenvalues are 0 and twice the largest double, and the latter becomes infinite.
  RowMatrix a{{big, big}, {big, big}};
  double d[2];
  EXPECT_FALSE(JacobiEigenDecompose(nullptr, a.a, d, nullptr, 2));
}

TEST(JacobiWorkspace, BuffersOnlyGrow) {
  std::unique_ptr<JacobiWorkspace> workspace(JacobiWorkspace::Create());
  ASSERT_NE(workspace, nullptr);
  EXPECT_EQ(workspace->Scratch(), nullptr);
  ASSERT_TRUE(workspace->GrowScratch(10));
  double* scratch = workspace->Scratch();
  // Both scratch arrays share one block, the upper one starting right after the ten elements of
  // the first.
  EXPECT_EQ(workspace->ScratchUpper(), scratch + 10);
  ASSERT_TRUE(workspace->GrowScratch(4));
  EXPECT_EQ(workspace->Scratch(), scratch);
  // Growing past the capacity may move the block, so the earlier scratch pointer is not used from
  // here on.
  ASSERT_TRUE(workspace->GrowScratch(20));
  ASSERT_TRUE(workspace->GrowEigenvalues(5));
  ASSERT_TRUE(workspace->GrowEigenvectors(5));
  workspace->Eigenvectors()[4][4] = 1.0;
  // Deleted through the status base, as its owners do.
  sb_ns::BaseClassStatus* status = workspace.release();
  delete status;
}

TEST(ClipToPositiveSemidefinite, NegativeEigenvaluesAreClipped) {
  RowMatrix a{{1, 2}, {2, 1}};  // eigenvalues -1 and 3
  // Dropping -1 leaves 3 times the outer product of (h, h) with itself, where h * h = 0.5, so each
  // element becomes 1.5.
  ASSERT_TRUE(qe_ns::ClipToPositiveSemidefinite(a.a, 2));
  for (uint32_t i = 0; i < 2; ++i) {
    for (uint32_t j = 0; j < 2; ++j) EXPECT_NEAR(a[i][j], 1.5, 1e-15);
  }
  // Symmetry must be exact here, not just within rounding.
  EXPECT_EQ(a[0][1], a[1][0]);

  RowMatrix one{{-2}};
  ASSERT_TRUE(qe_ns::ClipToPositiveSemidefinite(one.a, 1));
  EXPECT_EQ(one[0][0], 0.0);
  RowMatrix positive{{2}};
  ASSERT_TRUE(qe_ns::ClipToPositiveSemidefinite(positive.a, 1));
  EXPECT_EQ(positive[0][0], 2.0);
  EXPECT_TRUE(qe_ns::ClipToPositiveSemidefinite(nullptr, 0));

  // A semidefinite matrix comes back unchanged up to rounding.
  RowMatrix psd{{2, 1, 0}, {1, 2, 0}, {0, 0, 0}};
  // The eigenvalues are 3, 1 and 0, so there is nothing to clip.
  ASSERT_TRUE(qe_ns::ClipToPositiveSemidefinite(psd.a, 3));
  EXPECT_NEAR(psd[0][0], 2.0, 1e-14);
  EXPECT_NEAR(psd[1][0], 1.0, 1e-14);
  EXPECT_NEAR(psd[2][2], 0.0, 1e-14);

  RowMatrix bad{{1, 0}, {std::nan(""), 1}};
  EXPECT_FALSE(qe_ns::ClipToPositiveSemidefinite(bad.a, 2));
}

}  // namespace
