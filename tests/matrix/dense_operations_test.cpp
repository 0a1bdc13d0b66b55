/*
 * Checks products, Gram matrices, symmetric eigendecompositions and positive definite solves,
 * along with the element searches and quotients beside them. Small cases have exact results worked
 * out by hand, and larger ones are compared with long double sums or solves within error bounds
 * that scale with size and machine epsilon. Several tests also look at the slot's memo tables and
 * at the operands' dependants, since a repeated request must reuse its nodes and a refused one
 * must store nothing.
 */
#include "matrix/dense_operations.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/dense_kernels.h"
#include "matrix/element_kernels.h"
#include "support/child_process.h"
#include "support/long_double_solve.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;

using DenseOperationsTest = qe_test::MatrixSlotTest;

// Held as long double so that the error bounds built from it are not themselves rounded to T.
template <class T>
constexpr long double kEps = std::numeric_limits<T>::epsilon();

// Returns the text of the exception so that it can be compared in one expression. The fallback
// matches no expected text, so a call that does not throw fails the comparison. Only exceptions
// derived from std::exception are caught.
template <class F>
std::string ThrownText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST_F(DenseOperationsTest, ProductSizeChecksComeFirst) {
  SharedMatrix a = Matrix<float>(2, 3, {1, 2, 3, 4, 5, 6});
  SharedMatrix b = Matrix<float>(2, 2, {1, 0, 0, 1});
  SharedMatrix x3 = Vector<float>({1, 1, 1});
  SharedMatrix x2 = Vector<float>({1, 1});
  // Taken before the refused calls, so that an entry stored by one of them would show as a higher
  // count at the end.
  const uint32_t before = qe_ns::MultiplyMatricesMemo<float>::TableOf(Slot()).Count();
  EXPECT_EQ(ThrownText([&] { ops::MultiplyMatrixVector<float>(a, 0, x2, 1.0f); }), "IntelMKLMult wrong sizes");
  // Transposed, a is 3 x 2 and needs 2 elements, so the vector of 3 that fits the plain product is
  // refused here.
  EXPECT_EQ(ThrownText([&] { ops::MultiplyMatrixVector<float>(a, 1, x3, 1.0f); }), "IntelMKLMult wrong sizes");
  EXPECT_EQ(ThrownText([&] { ops::MultiplyMatrixVectorDirect<float>(a, 0, x2, 1.0f); }), "IntelMKLMult wrong sizes");
  EXPECT_EQ(ThrownText([&] { ops::MultiplyMatrices<float>(a, 0, b, 0, 1.0f); }), "IntelMKLMult wrong sizes");
  // The second operand becomes 3 x 2 when transposed, so its 3 rows do not meet the 2 columns of
  // b.
  EXPECT_EQ(ThrownText([&] { ops::MultiplyMatrices<float>(b, 0, a, 1, 1.0f); }), "IntelMKLMult wrong sizes");
  EXPECT_EQ(qe_ns::MultiplyMatricesMemo<float>::TableOf(Slot()).Count(), before);
  // The kernel leaves a refused result untouched.
  qe_ns::AlignedVector<float> y;
  // The product would have 2 elements, so a size of 7 reveals a resize made before the check.
  y.Resize(7);
  EXPECT_THROW(qe_ns::IntelMKLMult(y, a.Matrix<float>(), 0, x2.Vector<float>(), 1.0f), std::invalid_argument);
  EXPECT_EQ(y.Size(), 7u);
}

TEST_F(DenseOperationsTest, DoubleProductOfTheTransposedSecondOperand) {
  SharedMatrix a = Matrix<double>(3, 2, {1, 2, 3, 4, 5, 6});
  SharedMatrix b = Matrix<double>(4, 2, {1, 0, 0, 1, 1, 1, 2, -1});
  // Element (0, 3) is 2 * (1 * 2 + 2 * -1) = 0, the row (1, 2) of a against the row (2, -1) of b.
  SharedMatrix c = ops::MultiplyMatrices<double>(a, 0, b, 1, 2.0);
  ASSERT_EQ(c.Matrix<double>().Rows(), 3u);
  ASSERT_EQ(c.Matrix<double>().Cols(), 4u);
  EXPECT_EQ(qe_test::MatrixValues<double>(c), (std::vector<double>{2, 4, 6, 0, 6, 8, 14, 4, 10, 12, 22, 8}));
  // Float products take both flags: op(A)ᵀ · op(B).
  SharedMatrix af = Matrix<float>(2, 3, {1, 2, 3, 4, 5, 6});
  // Element (0, 0) is 1 * 1 + 4 * 2 = 9, the first column of the first operand against the first
  // row of the second.
  SharedMatrix bf = Matrix<float>(2, 2, {1, 2, 3, 4});
  EXPECT_EQ(qe_test::MatrixValues<float>(ops::MultiplyMatrices<float>(af, 1, bf, 1, 1.0f)),
            (std::vector<float>{9, 19, 12, 26, 15, 33}));
}

// Operands without elements never reach the library.
TEST_F(DenseOperationsTest, EmptyInnerSizesGiveZerosAndEmptyOuterSizesEmptyResults) {
  // The digits in these names give rows and columns. When the inner size is 0, elements of the
  // result are sums over nothing and must be written as 0; when the outer size is 0, there is
  // nothing to write.
  SharedMatrix a30 = Matrix<double>(3, 0, {});
  SharedMatrix a03 = Matrix<double>(0, 3, {});
  SharedMatrix x0 = Vector<double>({});
  SharedMatrix x3 = Vector<double>({1, 2, 3});
  EXPECT_EQ(qe_test::VectorValues<double>(ops::MultiplyMatrixVector<double>(a30, 0, x0, 1.0)),
            (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(ops::MultiplyMatrixVector<double>(a03, 0, x3, 1.0).Vector<double>().Size(), 0u);
  EXPECT_EQ(qe_test::VectorValues<double>(ops::MultiplyMatrixVector<double>(a03, 1, x0, 1.0)),
            (std::vector<double>{0, 0, 0}));
  SharedMatrix c = ops::MultiplyMatrices<double>(a30, 0, a30, 1, 1.0);
  EXPECT_EQ(qe_test::MatrixValues<double>(c), std::vector<double>(9, 0.0));
  SharedMatrix e = ops::MultiplyMatrices<double>(a03, 0, a03, 1, 1.0);
  EXPECT_EQ(e.Matrix<double>().Rows(), 0u);
  EXPECT_EQ(e.Matrix<double>().Cols(), 0u);
  // Here a 3 x 0 matrix meets a 0 x 3 one, so the result is a full 3 x 3 of zeros, unlike the
  // product in the other order above, which is 0 x 0.
  SharedMatrix f = ops::MultiplyMatrices<double>(a03, 1, a03, 0, 1.0);
  EXPECT_EQ(f.Matrix<double>().Rows(), 3u);
  EXPECT_EQ(qe_test::MatrixValues<double>(f), std::vector<double>(9, 0.0));

  SharedMatrix s0 = Packed<double>(0, {});
  SharedMatrix v;
  SharedMatrix w;
  cache::SymmetricEigen<double>(v, w, s0, Slot());
  EXPECT_EQ(v.Matrix<double>().Rows(), 0u);
  EXPECT_EQ(w.Vector<double>().Size(), 0u);

  qe_ns::PackedSymmetricMatrix<double> g;
  // The Gram matrix has the order of the column count, not the row count. The 3 x 0 operand gives
  // order 0, and the 0 x 3 one below gives order 3 with 6 packed zeros.
  qe_ns::GramMatrix(g, a30.Matrix<double>());
  EXPECT_EQ(g.Order(), 0u);
  qe_ns::GramMatrix(g, a03.Matrix<double>());
  EXPECT_EQ(std::vector<double>(g.Values(), g.Values() + 6), std::vector<double>(6, 0.0));
}

TEST_F(DenseOperationsTest, EigenDecompositionOfADiagonalMatrix) {
  // This is diag(3, 1). Eigenvalues come in ascending order, so column 0 of V belongs to 1 and
  // points along the second axis. The sign of an eigenvector is free, hence the absolute values.
  SharedMatrix s = Packed<float>(2, {3, 0, 1});
  SharedMatrix v;
  SharedMatrix w;
  cache::SymmetricEigen<float>(v, w, s, Slot());
  EXPECT_EQ(qe_test::VectorValues<float>(w), (std::vector<float>{1, 3}));
  const auto& m = v.Matrix<float>();
  EXPECT_EQ(m[0][0], 0.0f);
  EXPECT_EQ(std::fabs(m[1][0]), 1.0f);
  EXPECT_EQ(std::fabs(m[0][1]), 1.0f);
  EXPECT_EQ(m[1][1], 0.0f);

  // Memoised: a second request gives both nodes again.
  SharedMatrix v2;
  SharedMatrix w2;
  cache::SymmetricEigen<float>(v2, w2, s, Slot());
  EXPECT_EQ(v2.Node(), v.Node());
  EXPECT_EQ(w2.Node(), w.Node());
  // V and w come from one memo entry, so the operand counts one dependant and not two.
  EXPECT_EQ(s.Node()->DependantCount(), 1u);
}

TEST_F(DenseOperationsTest, EraseCachedEigenForgetsOneDecomposition) {
  SharedMatrix s = Packed<float>(2, {2, 1, 2});
  // Nothing has been decomposed yet, so there is no entry to erase and the answer is false.
  EXPECT_FALSE(ops::EraseCachedEigen<float>(s));
  SharedMatrix v;
  SharedMatrix w;
  cache::SymmetricEigen<float>(v, w, s, Slot());
  const uint32_t entries = qe_ns::SymmetricEigenMemo<float>::TableOf(Slot()).Count();
  EXPECT_TRUE(ops::EraseCachedEigen<float>(s));
  EXPECT_EQ(qe_ns::SymmetricEigenMemo<float>::TableOf(Slot()).Count(), entries - 1);
  // Erasing must also detach the entry from its operand, not just take it out of the table.
  EXPECT_EQ(s.Node()->DependantCount(), 0u);
  EXPECT_FALSE(ops::EraseCachedEigen<float>(s));
  SharedMatrix v2;
  SharedMatrix w2;
  cache::SymmetricEigen<float>(v2, w2, s, Slot());
  // The old handles v and w stay usable after the erase. Comparing their node and values with the
  // new ones shows a fresh computation that gives the same eigenvalues.
  EXPECT_NE(v2.Node(), v.Node()) << "computed again";
  EXPECT_EQ(qe_test::VectorValues<float>(w2), qe_test::VectorValues<float>(w));
}

TEST_F(DenseOperationsTest, RefusedDecompositionThrowsSvdFailedAndStoresNothing) {
  // The NaN sits off the diagonal, at (1, 0).
  SharedMatrix s = Packed<double>(2, {1, std::numeric_limits<double>::quiet_NaN(), 1});
  SharedMatrix v;
  SharedMatrix w;
  const uint32_t before = qe_ns::SymmetricEigenMemo<double>::TableOf(Slot()).Count();
  EXPECT_EQ(ThrownText([&] { cache::SymmetricEigen<double>(v, w, s, Slot()); }), "SVD failed");
  // The output handles must stay untouched when the decomposition is refused, so no half-filled
  // result can reach the caller.
  EXPECT_TRUE(v.Empty());
  EXPECT_EQ(qe_ns::SymmetricEigenMemo<double>::TableOf(Slot()).Count(), before);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The library's memory failures are allocation failures, not refusals. In a
// child process whose address space leaves room for V but not for the
// library's transposed copy of it (64 MiB, more than any block freed earlier
// in the process), the decomposition throws "bad allocation".
TEST(DenseKernels, LibraryMemoryFailureIsBadAllocation) {
  // A limit on the address space holds for a whole process, so it is set in a child. The exit code
  // tells which step went wrong, and 0 means that the expected exception arrived.
  const int code = qe_test::RunInChildProcess([] {
    const uint32_t n = 4096;
    qe_ns::PackedSymmetricMatrix<float> s;
    s.Resize(n);
    std::memset(s.Values(), 0, s.ElementCount() * sizeof(float));
    // Diagonal entries run from 1 to 4096 over a zeroed triangle, so the input is an ordinary
    // finite matrix and a failure cannot be put down to its values.
    for (uint32_t i = 0; i < n; ++i) s[i][i] = 1.0f + static_cast<float>(i);
    qe_ns::AlignedMatrix<float> v;
    qe_ns::AlignedVector<float> w;
    // A first small decomposition lets the library set up its own buffers
    // while memory is plentiful.
    qe_ns::PackedSymmetricMatrix<float> small;
    small.Resize(2);
    for (float* p = small.Values(); p != small.Values() + 3; ++p) *p = 1.0f;
    qe_ns::SymmetricEigen(v, w, small);
    // Large blocks come from fresh mappings, which the limit below counts.
    if (mallopt(M_MMAP_THRESHOLD, 1 << 20) != 1) return 8;
    v.Resize(n, n);  // V's room: freed and taken again by the decomposition
    w.Resize(n);
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) return 2;
    std::fclose(statm);
    // The first number in statm is the total size of the process in pages. The limit adds 8 MiB to
    // it, enough for small requests but far below the 4096 * 4096 * 4 bytes, or 64 MiB, of the
    // copy.
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{8} << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    try {
      qe_ns::SymmetricEigen(v, w, s);
    } catch (const std::bad_alloc& e) {
      // V and w were sized: the failure was the library's.
      if (v.Rows() != n || w.Size() != n) return 7;
      return std::string(e.what()) == "bad allocation" ? 0 : 4;
    } catch (...) {
      return 5;
    }
    return 6;
  });
  EXPECT_EQ(code, 0);
}
#endif

TEST_F(DenseOperationsTest, SolveCases) {
  // The condition number must be strictly below the limit. For diag(1, 1000) it is 1000, so a
  // limit of 1000 refuses the solve and the next float above accepts it.
  const float just_above_1000 = std::nextafter(1000.0f, 2000.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    uint32_t n;
    std::vector<float> lower;
    std::vector<float> b;
    float limit;
    uint8_t ok;
    std::vector<float> x;  // exact expectations; NaN compares by isnan
  };
  // The packed values are the lower triangle by rows, so {1, 1, 1} is the 2 x 2 matrix of ones,
  // with eigenvalues 0 and 2. A NaN pivot is not refused: ok is 1 and the NaN passes on to the
  // solution.
  const std::vector<Case> cases = {
      {"1 x 1", 1, {4}, {2}, 10, 1, {0.5f}},
      {"zero pivot", 1, {0}, {2}, 10, 0, {}},
      {"negative pivot", 1, {-1}, {2}, 10, 0, {}},
      {"NaN pivot passes", 1, {nan}, {2}, 10, 1, {nan}},
      {"condition at the limit", 2, {1, 0, 1000}, {1, 1000}, 1000, 0, {}},
      {"condition just below the limit", 2, {1, 0, 1000}, {1, 1000}, just_above_1000, 1, {1, 1}},
      {"indefinite", 2, {1, 0, -1}, {1, 1}, 1e6f, 0, {}},
      {"singular", 2, {1, 1, 1}, {1, 1}, 1e6f, 0, {}},
  };
  for (const Case& c : cases) {
    SharedMatrix s = Packed<float>(c.n, c.lower);
    SharedMatrix b = Vector<float>(c.b);
    SharedMatrix x;
    // Neither 0 nor 1, so the check below fails if the call leaves ok unwritten.
    uint8_t ok = 7;
    ops::SolveSymmetricPositive<float>(x, ok, s, b, c.limit);
    EXPECT_EQ(ok, c.ok) << c.what;
    // A refused solve still gives x a node, holding a vector of size 0. Callers therefore have to
    // look at ok, not at whether x is empty.
    ASSERT_FALSE(x.Empty()) << c.what;
    EXPECT_EQ(&x.Slot(), &Slot());
    const std::vector<float> got = qe_test::VectorValues<float>(x);
    ASSERT_EQ(got.size(), c.x.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.x[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << c.what;
      } else {
        EXPECT_NEAR(got[i], c.x[i], 4 * kEps<float> * std::fabs(c.x[i])) << c.what << " " << i;
      }
    }
  }
  SharedMatrix s2 = Packed<float>(2, {1, 0, 1});
  SharedMatrix b1 = Vector<float>({1});
  SharedMatrix b0 = Vector<float>({});
  SharedMatrix x;
  uint8_t ok = 0;
  EXPECT_EQ(ThrownText([&] { ops::SolveSymmetricPositive<float>(x, ok, s2, b1, 10.0f); }), "wrong size");
  // The sizes agree at 0 here, yet a system of order 0 counts as a wrong size, unlike in products
  // and decompositions, which accept it.
  EXPECT_EQ(ThrownText([&] { ops::SolveSymmetricPositive<float>(x, ok, Packed<float>(0, {}), b0, 10.0f); }),
            "wrong size");
}

TEST_F(DenseOperationsTest, SolveMatchesALongDoubleSolve) {
  const uint32_t n = 60;
  std::vector<long double> spectrum(n);
  // Eigenvalues spread evenly on a logarithmic scale from 1 at i = 0 to 100 at i = 59. That keeps
  // the condition number well under the limit of 1000 given to the solve.
  for (uint32_t i = 0; i < n; ++i) spectrum[i] = std::pow(10.0L, 2.0L * i / (n - 1));  // condition 100
  const std::vector<float> lower = qe_test::SymmetricWithSpectrum<float>(spectrum, 11);
  const std::vector<float> rhs = qe_test::UniformMatrixValues<float>(n, 12);
  SharedMatrix s = Packed<float>(n, lower);
  SharedMatrix b = Vector<float>(rhs);
  SharedMatrix x;
  uint8_t ok = 0;
  ops::SolveSymmetricPositive<float>(x, ok, s, b, 1000.0f);
  ASSERT_EQ(ok, 1);
  qe_test::LongDoubleMatrix full(n, std::vector<long double>(n));
  for (uint32_t i = 0; i < n; ++i) {
    // The reference system is read back from the stored float matrix, so rounding made while
    // building it does not count as an error of the solver.
    for (uint32_t j = 0; j < n; ++j) full[i][j] = s.Packed<float>().At(i, j);
  }
  std::vector<long double> exact;
  ASSERT_TRUE(qe_test::SolveLongDouble(full, std::vector<long double>(rhs.begin(), rhs.end()), &exact));
  // Both sums hold squares until the final check takes their roots. The bound there is 100 * 10 *
  // 60 = 60000 epsilon, about 0.7 percent of the norm of the solution.
  long double norm = 0;
  long double error = 0;
  for (uint32_t i = 0; i < n; ++i) {
    norm += exact[i] * exact[i];
    error += (x.Vector<float>()[i] - exact[i]) * (x.Vector<float>()[i] - exact[i]);
  }
  // Condition 100 times a backward error of a few n ε.
  EXPECT_LE(std::sqrt(error), 100 * 10 * n * kEps<float> * std::sqrt(norm));
}

// Each product element within 4 k ε Σ|a||b| of the long double dot product.
template <class T>
void CheckProducts(qe_ns::ContextSlot& slot) {
  struct Shape {
    uint32_t m, k, n;
  };
  // Apart from the single element, the sizes m, k and n differ within a shape, so a mixed-up
  // dimension or flag cannot go unnoticed.
  const Shape shapes[] = {{1, 1, 1}, {3, 5, 2}, {17, 64, 9}, {40, 300, 33}};
  uint64_t seed = 100;
  for (const Shape& sh : shapes) {
    for (int trans_a = 0; trans_a < 2; ++trans_a) {
      for (int trans_b = 0; trans_b < 2; ++trans_b) {
        // These are the stored sizes, chosen so that the operands after transposition are always m
        // x k and k x n. For {3, 5, 2} with trans_a set, a is stored as 5 x 3.
        const uint32_t ar = trans_a ? sh.k : sh.m, ac = trans_a ? sh.m : sh.k;
        const uint32_t br = trans_b ? sh.n : sh.k, bc = trans_b ? sh.k : sh.n;
        SharedMatrix a = qe_test::MakeMatrix<T>(slot, ar, ac, qe_test::UniformMatrixValues<T>(size_t{ar} * ac, ++seed));
        SharedMatrix b = qe_test::MakeMatrix<T>(slot, br, bc, qe_test::UniformMatrixValues<T>(size_t{br} * bc, ++seed));
        const T alpha = static_cast<T>(1.5);
        SharedMatrix c = ops::MultiplyMatrices<T>(a, trans_a, b, trans_b, alpha);
        ASSERT_EQ(c.Matrix<T>().Rows(), sh.m);
        ASSERT_EQ(c.Matrix<T>().Cols(), sh.n);
        // Reads element (i, j) of the operand after its optional transposition, widened so that
        // the reference products are formed in long double.
        auto at = [](const SharedMatrix& x, bool t, uint32_t i, uint32_t j) {
          return static_cast<long double>(t ? x.Matrix<T>()[j][i] : x.Matrix<T>()[i][j]);
        };
        for (uint32_t i = 0; i < sh.m; ++i) {
          for (uint32_t j = 0; j < sh.n; ++j) {
            // The bound adds up magnitudes, so it stays large when terms cancel. A tolerance
            // relative to exact alone would be too strict for sums close to 0.
            long double exact = 0, bound = 0;
            for (uint32_t p = 0; p < sh.k; ++p) {
              exact += at(a, trans_a, i, p) * at(b, trans_b, p, j);
              bound += std::fabs(at(a, trans_a, i, p) * at(b, trans_b, p, j));
            }
            exact *= alpha;
            bound *= alpha;
            ASSERT_LE(std::fabs(c.Matrix<T>()[i][j] - exact), 4 * sh.k * kEps<T> * bound)
                << sh.m << "x" << sh.k << "x" << sh.n << " trans " << trans_a << trans_b << " at " << i << "," << j;
          }
        }
        // Matrix-vector products against the same oracle.
        SharedMatrix x = qe_test::MakeVector<T>(slot, qe_test::UniformMatrixValues<T>(trans_a ? ar : ac, ++seed));
        SharedMatrix y = ops::MultiplyMatrixVector<T>(a, trans_a, x, alpha);
        SharedMatrix yd = ops::MultiplyMatrixVectorDirect<T>(a, trans_a, x, alpha);
        ASSERT_EQ(y.Vector<T>().Size(), sh.m);
        for (uint32_t i = 0; i < sh.m; ++i) {
          long double exact = 0, bound = 0;
          for (uint32_t p = 0; p < sh.k; ++p) {
            exact += at(a, trans_a, i, p) * x.Vector<T>()[p];
            bound += std::fabs(at(a, trans_a, i, p) * x.Vector<T>()[p]);
          }
          ASSERT_LE(std::fabs(y.Vector<T>()[i] - alpha * exact), 4 * sh.k * kEps<T> * alpha * bound);
          // Compared as bytes, because both routes must give identical results and not merely
          // close ones.
          ASSERT_EQ(std::memcmp(&yd.Vector<T>()[i], &y.Vector<T>()[i], sizeof(T)), 0)
              << "the direct form computes the same";
        }
      }
    }
  }
}

TEST_F(DenseOperationsTest, ProductsAgreeWithLongDouble) {
  CheckProducts<float>(Slot());
  CheckProducts<double>(Slot());
}

template <class T>
void CheckGram(qe_ns::ContextSlot& slot) {
  // Different row and column counts let the order of the result show which of the two Gram
  // products was formed.
  const uint32_t rows = 37, cols = 11;
  SharedMatrix x = qe_test::MakeMatrix<T>(slot, rows, cols, qe_test::UniformMatrixValues<T>(rows * cols, 3));
  const auto& m = x.Matrix<T>();
  qe_ns::PackedSymmetricMatrix<T> g;
  qe_ns::GramMatrix(g, m);
  ASSERT_EQ(g.Order(), cols);
  for (uint32_t j = 0; j < cols; ++j) {
    for (uint32_t k = 0; k <= j; ++k) {
      // Element (j, k) is the dot product of columns j and k over the rows, with its error bound
      // gathered in the same loop.
      long double exact = 0, bound = 0;
      for (uint32_t r = 0; r < rows; ++r) {
        exact += static_cast<long double>(m[r][k]) * m[r][j];
        bound += std::fabs(static_cast<long double>(m[r][k]) * m[r][j]);
      }
      ASSERT_LE(std::fabs(g[j][k] - exact), 4 * rows * kEps<T> * bound) << j << "," << k;
    }
  }
  // The product of rows with rows is checked for float alone. Its elements are compared exactly,
  // so summing in another order or in a wider type would be a visible change.
  if constexpr (std::is_same_v<T, float>) {
    qe_ns::PackedSymmetricMatrix<float> rg;
    qe_ns::RowGramMatrix(rg, m);
    ASSERT_EQ(rg.Order(), rows);
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j <= i; ++j) {
        // The stated order: one float accumulator from 0, ascending k.
        float sum = 0;
        for (uint32_t k = 0; k < cols; ++k) sum += m[i][k] * m[j][k];
        ASSERT_EQ(rg[i][j], sum) << i << "," << j;
      }
    }
  }
}

TEST_F(DenseOperationsTest, GramMatricesAgreeWithLongDouble) {
  CheckGram<float>(Slot());
  CheckGram<double>(Slot());
  // The columns are (1, 3) and (2, 4), which gives 1 + 9 = 10, 2 + 12 = 14 and 4 + 16 = 20.
  // Products of the rows would give 5, 11 and 25 instead.
  SharedMatrix x = Matrix<float>(2, 2, {1, 2, 3, 4});
  qe_ns::PackedSymmetricMatrix<float> g;
  qe_ns::GramMatrix(g, x.Matrix<float>());
  EXPECT_EQ(std::vector<float>(g.Values(), g.Values() + 3), (std::vector<float>{10, 14, 20}));
}

// ‖SV − V diag(w)‖ ≤ 10 n ε ‖S‖, ‖VᵀV − I‖ ≤ 10 n ε (Frobenius norms, in long
// double), eigenvalues ascending and within 10 n ε ‖S‖ of the spectrum.
template <class T>
void CheckEigen(qe_ns::ContextSlot& slot, std::vector<long double> spectrum, uint64_t seed, const char* what) {
  // The spectrum is taken by value because it is sorted further down to line up with the ascending
  // eigenvalues.
  const uint32_t n = static_cast<uint32_t>(spectrum.size());
  SharedMatrix s = qe_test::MakePacked<T>(slot, n, qe_test::SymmetricWithSpectrum<T>(spectrum, seed));
  SharedMatrix v;
  SharedMatrix w;
  cache::SymmetricEigen<T>(v, w, s, slot);
  const auto& vm = v.Matrix<T>();
  const auto& wv = w.Vector<T>();
  const auto& sp = s.Packed<T>();
  long double s_norm = 0, residual = 0, orthogonality = 0;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      s_norm += static_cast<long double>(sp.At(i, j)) * sp.At(i, j);
      // For position (i, j), sv gathers the element of S times V and vtv that of V transposed
      // times V. The first is compared with column j of V scaled by its eigenvalue, the second
      // with the identity.
      long double sv = 0, vtv = 0;
      for (uint32_t k = 0; k < n; ++k) {
        sv += static_cast<long double>(sp.At(i, k)) * vm[k][j];
        vtv += static_cast<long double>(vm[k][i]) * vm[k][j];
      }
      const long double r = sv - static_cast<long double>(vm[i][j]) * wv[j];
      residual += r * r;
      const long double o = vtv - (i == j ? 1.0L : 0.0L);
      orthogonality += o * o;
    }
  }
  s_norm = std::sqrt(s_norm);
  // For n = 300 in float this is 3000 epsilon, about 3.6e-4. The orthogonality check uses it as it
  // stands, while the residual and the eigenvalues are scaled by the norm of S.
  const long double tol = 10.0L * n * kEps<T>;
  EXPECT_LE(std::sqrt(residual), tol * s_norm) << what << " n " << n;
  EXPECT_LE(std::sqrt(orthogonality), tol) << what << " n " << n;
  std::sort(spectrum.begin(), spectrum.end());
  for (uint32_t j = 0; j < n; ++j) {
    if (j > 0) {
      EXPECT_LE(wv[j - 1], wv[j]) << what;
    }
    EXPECT_LE(std::fabs(wv[j] - spectrum[j]), tol * s_norm) << what << " eigenvalue " << j;
  }
}

template <class T>
void CheckEigenFamilies(qe_ns::ContextSlot& slot) {
  uint64_t seed = 40;
  for (uint32_t n : {1u, 2u, 7u, 60u, 300u}) {
    std::vector<long double> spd(n), indefinite(n), clustered(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Runs from 1 to 10000. The maximum with 1 keeps the division defined for n = 1, where the
      // single eigenvalue is 1.
      spd[i] = std::pow(10.0L, 4.0L * i / std::max(1u, n - 1));
      // Gives -1, 2, -3, 4 and so on, so sorting really reorders the values.
      indefinite[i] = (i % 2 == 0 ? -1.0L : 1.0L) * (1.0L + i);
      // Only 1, 1.001 and 1.002 occur, repeated throughout. Eigenvectors of repeated eigenvalues
      // are not unique, which is why the checks use the residual and orthogonality and not
      // particular vectors.
      clustered[i] = 1.0L + (i % 3) * 1e-3L;
    }
    CheckEigen<T>(slot, spd, ++seed, "positive definite");
    CheckEigen<T>(slot, indefinite, ++seed, "indefinite");
    CheckEigen<T>(slot, clustered, ++seed, "clustered");
  }
}

TEST_F(DenseOperationsTest, EigenDecompositionsOfRandomSymmetricMatrices) {
  CheckEigenFamilies<float>(Slot());
  CheckEigenFamilies<double>(Slot());
}

TEST(ElementKernels, SearchesAndQuotients) {
  auto vec = [](std::vector<float> values) {
    qe_ns::AlignedVector<float> v;
    v.Assign(static_cast<uint32_t>(values.size()), values.data());
    return v;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> x;
    uint32_t min_index, max_index;
  };
  // On ties the first index wins, as with {2, 1, 1}. A NaN in front stays the answer for both
  // searches, while a later one is passed over, as in {5, NaN, 1}, where the minimum is found at
  // index 2.
  const Case cases[] = {{{2, 1, 1}, 1, 0}, {{1, 3, 3}, 0, 1}, {{nan, 5}, 0, 0}, {{5, nan, 1}, 2, 0}, {{4}, 0, 0}};
  for (const Case& c : cases) {
    const auto v = vec(c.x);
    EXPECT_EQ(qe_ns::ArgMin(v).index, c.min_index);
    EXPECT_EQ(qe_ns::ArgMax(v).index, c.max_index);
  }
  // An empty vector has no index to return, so both searches throw.
  EXPECT_EQ(ThrownText([&] { qe_ns::ArgMin(vec({})); }), "Empty");
  EXPECT_EQ(ThrownText([&] { qe_ns::ArgMax(vec({})); }), "Empty");
  qe_ns::AlignedVector<float> r;
  // Division by zero follows IEEE rules and is not refused: 1 / 0 gives infinity and -1 / 0
  // negative infinity.
  qe_ns::DivideElements(r, vec({1, -1, 6}), vec({0, 0, 2}));
  EXPECT_EQ(r[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(r[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(r[2], 3.0f);
  // Size 5 matches neither operand below, so it shows that a refused division leaves its result as
  // it was.
  r.Resize(5);
  EXPECT_EQ(ThrownText([&] { qe_ns::DivideElements(r, vec({1}), vec({1, 2})); }), "Wrong sizes");
  EXPECT_EQ(r.Size(), 5u);
}

}  // namespace
