// The sparse symmetric solver: its documented edge cases as one table, the
// product against a dense one, and a 200-unknown system that takes far more
// than 64 iterations (so the true-residual refresh runs) against a
// long-double solve.
#include "models/deterministic/sparse_symmetric_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/result_codes.h"
#include "support/long_double_solve.h"

namespace {

using qe_ns::SparseRowList;

// The lower triangle of a dense symmetric matrix, leaving out zeros, each
// row's entries in reverse column order (any order is allowed).
SparseRowList FromDense(const std::vector<std::vector<double>>& a) {
  SparseRowList list;
  for (size_t i = 0; i < a.size(); ++i) {
    std::vector<int32_t> columns;
    std::vector<double> values;
    // Testing j before the decrement lets the unsigned index run i, i-1, ..., 0 and then stop. Row
    // 2 visits columns 2, 1, 0, so the diagonal comes first.
    for (size_t j = i + 1; j-- > 0;) {
      // NaN does not compare equal to zero, so it is stored and reaches the solver in the NaN
      // case.
      if (a[i][j] == 0.0) continue;
      columns.push_back(static_cast<int32_t>(j));
      values.push_back(a[i][j]);
    }
    // A row of zeros is still appended, with count 0; skipping it would shift the index of the
    // rows after it.
    list.AppendRow(columns.data(), values.data(), static_cast<int32_t>(columns.size()));
  }
  return list;
}

TEST(SparseRowList, RowsAreCountsThenTwelveByteEntries) {
  SparseRowList list;
  const int32_t columns[2] = {0, 1};
  const double values[2] = {2.0, -1.5};
  list.AppendRow(columns, values, 1);
  list.AppendRow(columns, values, 2);
  // Row 0 is a 4-byte count plus one 12-byte entry, 16 bytes; row 1 is 4 + 24 = 28, which makes
  // 44.
  ASSERT_EQ(list.Size(), 4u + 12u + 4u + 24u);
  int32_t count;
  std::memcpy(&count, list.Data() + 16, 4);
  EXPECT_EQ(count, 2);
  double v;
  // From the second row at 16, 4 skips its count, 12 its first entry and 4 the column index,
  // landing at 36. That is no multiple of 8, so the double is copied out rather than read in
  // place.
  std::memcpy(&v, list.Data() + 20 + 12 + 4, 8);
  EXPECT_EQ(v, -1.5);
}

TEST(SparseSymmetricMultiply, MatchesTheDenseProduct) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int n = 9;
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      // Cell (0, 0) is zeroed, so row 0 stores no entry and y[0] must come from the mirrored
      // entries of later rows.
      const double v = (i + j) % 3 == 0 ? 0.0 : u(random);
      a[i][j] = a[j][i] = v;
    }
  }
  // With y filled with 123.0, a product that added to the old contents instead of overwriting them
  // would fail.
  std::vector<double> x(n), y(n, 123.0);
  for (double& v : x) v = u(random);
  qe_ns::SparseSymmetricMultiply(y.data(), FromDense(a), x.data(), n);
  for (int i = 0; i < n; ++i) {
    double want = 0.0;
    for (int j = 0; j < n; ++j) want += a[i][j] * x[j];
    EXPECT_NEAR(y[i], want, 1e-14) << i;
  }
}

struct SolveCase {
  const char* name;
  std::vector<std::vector<double>> a;
  std::vector<double> b;
  int maxIterations;
  double tolerance;
  int code;
  std::vector<double> x;  // empty: not compared
};

TEST(SparseSymmetricSolve, EdgeCases) {
  // Exhausted iterations, a negative definite matrix and NaN share one failure code. A zero right
  // side succeeds with no iterations even for the matrix -1. With tolerance 1 the zero vector is
  // accepted, as its residual is b itself. The 2x2 case has determinant 11, so x = ((3*1 -
  // 1*2)/11, (4*2 - 1*1)/11) = (1/11, 7/11).
  const std::vector<SolveCase> cases = {
      {"multiple of identity in one step", {{4, 0, 0}, {0, 4, 0}, {0, 0, 4}}, {1, -2, 8}, 1, 1e-14, 0,
       {0.25, -0.5, 2.0}},
      {"zero right side", {{-1}}, {0}, 0, 1e-14, 0, {0.0}},
      {"no iterations allowed", {{2}}, {1}, 0, 1e-14, qe_ns::kCovarianceNotPositiveDefinite, {}},
      {"negative definite", {{-1}}, {1}, 10, 1e-14, qe_ns::kCovarianceNotPositiveDefinite, {}},
      {"tolerance one gives zero", {{2}}, {1}, 10, 1.0, 0, {0.0}},
      {"NaN in the matrix", {{std::nan("")}}, {1}, 10, 1e-14, qe_ns::kCovarianceNotPositiveDefinite, {}},
      {"2x2 in two steps", {{4, 1}, {1, 3}}, {1, 2}, 2, 1e-14, 0, {1.0 / 11.0, 7.0 / 11.0}},
  };
  for (const SolveCase& c : cases) {
    const int n = static_cast<int>(c.b.size());
    // Starting x at 99 means an expected zero must really be written. The work array holds four
    // vectors of length n.
    std::vector<double> x(n, 99.0), work(4 * n);
    EXPECT_EQ(qe_ns::SparseSymmetricSolve(x.data(), FromDense(c.a), c.b.data(), work.data(), n, c.maxIterations,
                                          c.tolerance),
              c.code)
        << c.name;
    for (size_t i = 0; i < c.x.size(); ++i) EXPECT_NEAR(x[i], c.x[i], 1e-15) << c.name;
  }
  // With n = 0 the call must succeed although the right side and work pointers are null.
  double x = 5.0;
  EXPECT_EQ(qe_ns::SparseSymmetricSolve(&x, SparseRowList(), nullptr, nullptr, 0, 0, 1e-14), 0);
}

TEST(SparseSymmetricSolve, PowerOfTwoScalingScalesTheSolutionExactly) {
  const std::vector<std::vector<double>> a = {{5, 1, 0}, {1, 4, 1}, {0, 1, 3}};
  const std::vector<double> b = {1, -3, 2};
  std::vector<double> x(3), y(3), work(12), b8(3);
  // Multiplying by 8 changes only the binary exponent, so both runs round alike. Exact equality
  // also needs a stopping test relative to b; an absolute one could end the runs at different
  // iterations.
  for (int i = 0; i < 3; ++i) b8[i] = b[i] * 8.0;
  ASSERT_EQ(qe_ns::SparseSymmetricSolve(x.data(), FromDense(a), b.data(), work.data(), 3, 9, 1e-14), 0);
  ASSERT_EQ(qe_ns::SparseSymmetricSolve(y.data(), FromDense(a), b8.data(), work.data(), 3, 9, 1e-14), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(y[i], 8.0 * x[i]);
}

// A banded 200 x 200 system with condition number near 800: conjugate
// gradients need a few hundred iterations for 1e-14.
TEST(SparseSymmetricSolve, LargeSystemPastTheResidualRefreshMatchesLongDouble) {
  const int n = 200;
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) {
    // The off-diagonals of a row sum to at most 2.002 in magnitude against a diagonal of at least
    // 2.005. This strict dominance makes the matrix positive definite; larger couplings or a
    // smaller diagonal can lose it.
    a[i][i] = 2.005 + 0.001 * (i % 7);
    if (i > 0) a[i][i - 1] = a[i - 1][i] = -1.0;
    if (i > 3) a[i][i - 4] = a[i - 4][i] = 0.001;
  }
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(n);
  for (double& v : b) v = u(random);
  const SparseRowList list = FromDense(a);
  std::vector<double> x(n), work(4 * n);
  // 64 iterations are not enough; the refresh keeps the longer run exact.
  EXPECT_EQ(qe_ns::SparseSymmetricSolve(x.data(), list, b.data(), work.data(), n, 64, 1e-14),
            qe_ns::kCovarianceNotPositiveDefinite);
  // x and work still hold what the failed run left, so the solver must not rely on their initial
  // contents.
  ASSERT_EQ(qe_ns::SparseSymmetricSolve(x.data(), list, b.data(), work.data(), n, 3 * n, 1e-14), 0);
  qe_test::LongDoubleMatrix la(n, std::vector<long double>(n));
  std::vector<long double> lb(b.begin(), b.end()), lx;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) la[i][j] = a[i][j];
  }
  ASSERT_TRUE(qe_test::SolveLongDouble(la, lb, &lx));
  // Errors are measured against the largest component, so entries near zero are not held to a
  // relative accuracy of their own.
  long double scale = 0;
  for (long double v : lx) scale = std::max(scale, std::fabs(v));
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], static_cast<double>(lx[i]), 1e-10 * static_cast<double>(scale)) << i;
}

}  // namespace
