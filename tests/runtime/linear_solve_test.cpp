#include "runtime/linear_solve.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/dense_matrix.h"

namespace {

using qe_ns::kLinearSolvePivotThreshold;

// An owned row matrix filled from nested initialiser rows.
struct Matrix {
  explicit Matrix(std::vector<std::vector<double>> rows)
      : n(static_cast<uint32_t>(rows.size())), a(qe_ns::AllocRowMatrix(n, n)) {
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < n; ++j) a[i][j] = rows[i][j];
    }
  }
  ~Matrix() { delete[] a; }
  uint32_t n;
  double** a;
};

TEST(LinearSolve, SolvesTheUnpivotedSymmetricSystem) {
  Matrix m({{2, 1}, {1, 3}});
  std::vector<double> b = {3, 5};
  int error = -1;
  double* x = qe_ns::LinearSolveCopy(m.a, b.data(), 2, 2, &error, kLinearSolvePivotThreshold);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_NEAR(x[0], 0.8, 1e-15);
  EXPECT_NEAR(x[1], 1.4, 1e-15);
  delete[] x;
  // The copying form leaves its inputs alone.
  EXPECT_EQ(m.a[0][0], 2.0);
  EXPECT_EQ(m.a[0][1], 1.0);
  EXPECT_EQ(b[0], 3.0);

  x = qe_ns::LinearSolve(m.a, b.data(), 2, 2, &error, kLinearSolvePivotThreshold);
  ASSERT_NE(x, nullptr);
  EXPECT_NEAR(x[0], 0.8, 1e-15);
  EXPECT_NEAR(x[1], 1.4, 1e-15);
  delete[] x;
}

TEST(LinearSolve, NonPositivePivotOfTheUnpivotedBlockIsError4) {
  for (double pivot : {-1.0, 0.0, 1e-39}) {
    Matrix m({{pivot, 1}, {1, 3}});
    const double b[2] = {1, 2};
    int error = -1;
    EXPECT_EQ(qe_ns::LinearSolveCopy(m.a, b, 2, 2, &error, kLinearSolvePivotThreshold), nullptr);
    EXPECT_EQ(error, qe_ns::kLinearSolveNotPositive) << pivot;
  }
  // The same regular system with pivoting throughout is solved.
  Matrix m({{-1, 1}, {1, 3}});
  const double b[2] = {1, 2};
  int error = -1;
  double* x = qe_ns::LinearSolveCopy(m.a, b, 0, 2, &error, kLinearSolvePivotThreshold);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_NEAR(-x[0] + x[1], 1.0, 1e-15);
  EXPECT_NEAR(x[0] + 3 * x[1], 2.0, 1e-15);
  delete[] x;
}

TEST(LinearSolve, SingularPivotedColumnIsError1) {
  Matrix m({{1, 2}, {2, 4}});
  double b[2] = {1, 2};
  int error = -1;
  EXPECT_EQ(qe_ns::LinearSolve(m.a, b, 0, 2, &error, kLinearSolvePivotThreshold), nullptr);
  EXPECT_EQ(error, qe_ns::kLinearSolveSingular);
  // Column 0 chose row 1 (magnitude 2), so the rows were swapped before the
  // failure at column 1.
  EXPECT_EQ(m.a[0][0], 2.0);
}

TEST(LinearSolve, FirstOfEqualMaximaWinsThePivot) {
  // Rows 1 and 2 tie on |A[i][0]| = 4: row 1 must move to the top.
  Matrix m({{1, 0, 0}, {-4, 1, 0}, {4, 0, 1}});
  double* rows[3] = {m.a[0], m.a[1], m.a[2]};
  double b[3] = {1, 2, 3};
  int error = -1;
  double* x = qe_ns::LinearSolve(m.a, b, 0, 3, &error, kLinearSolvePivotThreshold);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(m.a[0], rows[1]);
  EXPECT_NE(m.a[0], rows[2]);
  EXPECT_NEAR(x[0], 1.0, 1e-15);
  EXPECT_NEAR(x[1], 6.0, 1e-15);
  EXPECT_NEAR(x[2], -1.0, 1e-15);
  delete[] x;
}

TEST(LinearSolve, EmptySystemAndNaNs) {
  int error = -1;
  EXPECT_EQ(qe_ns::LinearSolveCopy(nullptr, nullptr, 0, 0, &error, kLinearSolvePivotThreshold),
            nullptr);
  EXPECT_EQ(error, 0);
  // A NaN passes the unpivoted test and comes out in the result.
  Matrix m({{std::nan(""), 1}, {1, 3}});
  const double b[2] = {1, 2};
  double* x = qe_ns::LinearSolveCopy(m.a, b, 2, 2, &error, kLinearSolvePivotThreshold);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(std::isnan(x[0]));
  delete[] x;
}

// Random regular systems: the residual of the solution is at rounding level,
// with a positive definite leading block of varying size left unpivoted.
TEST(LinearSolve, RandomSystemsHaveSmallResiduals) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (uint32_t n : {1u, 2u, 5u, 12u, 40u}) {
    for (uint32_t pivot_from : {0u, n / 2, n}) {
      double** a = qe_ns::AllocRowMatrix(n, n);
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) a[i][j] = value(rng);
      }
      // Make the leading block symmetric and diagonally dominant.
      for (uint32_t i = 0; i < pivot_from; ++i) {
        for (uint32_t j = 0; j < i; ++j) a[j][i] = a[i][j];
        a[i][i] = n + 1.0;
      }
      std::vector<double> b(n);
      for (double& v : b) v = value(rng);
      int error = -1;
      double* x = qe_ns::LinearSolveCopy(a, b.data(), pivot_from, n, &error,
                                         kLinearSolvePivotThreshold);
      ASSERT_NE(x, nullptr) << n << " " << pivot_from;
      for (uint32_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (uint32_t j = 0; j < n; ++j) s += a[i][j] * x[j];
        EXPECT_NEAR(s, b[i], 1e-9) << n << " " << pivot_from;
      }
      delete[] x;
      delete[] a;
    }
  }
}

}  // namespace
