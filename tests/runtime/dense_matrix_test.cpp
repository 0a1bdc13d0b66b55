/*
 * Tests the row-pointer matrices, the counted array and the dense products built on them. A matrix
 * is one block holding its row pointers followed by its elements, which is why a single delete[]
 * releases it and why the products take a double**. The product tests recompute each element with
 * a plain loop and compare bit patterns, so the order of summation is part of what is fixed here.
 * The array tests settle when contents survive a resize and what state a failed allocation leaves.
 */
#include "runtime/dense_matrix.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qe_ns::AllocRowMatrix;
using qe_ns::FreeRowMatrix;

// Fills a freshly allocated n x m matrix from a fixed-seed generator.
double** RandomMatrix(uint32_t n, uint32_t m, std::mt19937_64& rng) {
  // The caller owns the returned block and releases it with one delete[].
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  double** a = AllocRowMatrix(n, m);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < m; ++j) a[i][j] = value(rng);
  }
  return a;
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same bits
// match.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(AllocRowMatrix, RowsFollowThePointersInOneAlignedBlock) {
  for (uint32_t n : {1u, 2u, 3u, 7u}) {
    const uint32_t m = 5;
    double** a = AllocRowMatrix(n, m);
    ASSERT_NE(a, nullptr);
    const auto block = reinterpret_cast<uintptr_t>(a);
    // The pointer area is rounded up to a multiple of eight so that the doubles after it are
    // aligned. With 4-byte pointers and n = 3, 12 bytes become 16; with 8-byte pointers the 24
    // bytes stay as they are.
    const uintptr_t pointer_area = (n * sizeof(double*) + 7) / 8 * 8;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a[i]), block + pointer_area + i * m * sizeof(double));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a[i]) % 8, 0u);
      for (uint32_t j = 0; j < m; ++j) a[i][j] = i * 10.0 + j;  // every element writable
    }
    delete[] a;  // one release frees the whole matrix
  }
}

TEST(AllocRowMatrix, EmptyAndUnrepresentableSizesGiveNull) {
  EXPECT_EQ(AllocRowMatrix(3, 0), nullptr);
  EXPECT_EQ(AllocRowMatrix(0, 3), nullptr);
  EXPECT_EQ(AllocRowMatrix(0, 0), nullptr);
  // 2^32 - 1 squared doubles do not fit any address space: null, not a
  // wrapped-around small block.
  EXPECT_EQ(AllocRowMatrix(UINT32_MAX, UINT32_MAX), nullptr);
  // Releasing null must be harmless, since the allocator returns null for an empty matrix.
  FreeRowMatrix(nullptr);
}

TEST(SizedDoubleArray, ResizeKeepsContentsOnlyForTheSameCount) {
  qe_ns::SizedDoubleArray array;
  array.Resize(4);
  ASSERT_EQ(array.Count(), 4);
  for (int i = 0; i < 4; ++i) array[i] = i + 0.5;
  const double* block = array.Data();
  array.Resize(4);
  // An equal count must keep the very same block, so pointers taken before the call stay valid.
  EXPECT_EQ(array.Data(), block);
  EXPECT_EQ(array[3], 3.5);
  array.Resize(2);
  // Only the count is checked after a real change of size, because the old elements are not
  // promised to survive it.
  EXPECT_EQ(array.Count(), 2);
  array.Resize(0);
  EXPECT_EQ(array.Count(), 0);
  EXPECT_EQ(array.Data(), nullptr);
}

TEST(SizedDoubleArray, ResizeThrowsTheIntegerOneWhenMemoryIsShort) {
  qe_ns::SizedDoubleArray array;
  array.Resize(3);
  EXPECT_THROW(
      {
        try {
          array.Resize(UINT32_MAX);
        } catch (int code) {
          EXPECT_EQ(code, 1);
          // The inner catch checks the value and rethrows, as EXPECT_THROW by itself can only
          // check the type.
          throw;
        }
      },
      int);
  // The three earlier elements are gone after the failure: the array ends up empty instead of
  // keeping its former size.
  EXPECT_EQ(array.Count(), 0);
  EXPECT_EQ(array.Data(), nullptr);
}

TEST(SizedDoubleArray, InitZeroAlwaysReallocatesAndZeroes) {
  qe_ns::SizedDoubleArray array;
  EXPECT_TRUE(array.InitZero(0));
  EXPECT_TRUE(array.Empty());
  ASSERT_TRUE(array.InitZero(3));
  // A stray value is planted so that the next call, with an unchanged count, has something to
  // clear. Resize(3) would have kept it.
  array[1] = 7.0;
  ASSERT_TRUE(array.InitZero(3));
  for (double v : array) EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(array.InitZero(UINT32_MAX));
  EXPECT_TRUE(array.Empty());
}

TEST(SizedDoubleArray, CopiesAreDeep) {
  qe_ns::SizedArray<int64_t> original;
  original.Resize(3);
  original[0] = 1;
  original[1] = -2;
  original[2] = INT64_MAX;
  qe_ns::SizedArray<int64_t> copy(original);
  // Writing to the original after the copy shows up in the copy if the two share storage.
  original[1] = 99;
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_NE(copy.Data(), original.Data());
  EXPECT_EQ(copy[1], -2);
  EXPECT_EQ(copy[2], INT64_MAX);
  qe_ns::SizedArray<int64_t> assigned;
  assigned = copy;
  EXPECT_EQ(assigned[0], 1);
  EXPECT_NE(assigned.Data(), copy.Data());
}

TEST(FillDoubles, WritesExactlyNValues) {
  double values[5] = {1, 1, 1, 1, 1};
  qe_ns::FillDoubles(values, 4, -0.25);
  EXPECT_EQ(values[3], -0.25);
  // The fifth element is a guard against writing one value too many.
  EXPECT_EQ(values[4], 1.0);
}

// The products are compared bit for bit with the plain loops of their
// definition, on random rectangular shapes (including lengths that are not
// multiples of four).
TEST(MatrixProducts, EqualPlainLeftToRightLoopsBitForBit) {
  std::mt19937_64 rng(20240611);
  for (uint32_t n : {1u, 3u, 4u, 9u, 17u}) {
    for (uint32_t m : {1u, 2u, 5u, 8u, 13u}) {
      double** a = RandomMatrix(n, m, rng);
      std::vector<double> x(m), xn(n);
      for (double& v : x) v = std::uniform_real_distribution<double>(-3, 3)(rng);
      for (double& v : xn) v = std::uniform_real_distribution<double>(-3, 3)(rng);

      std::vector<double> y(n);
      qe_ns::MatrixTimesVector(y.data(), a, x.data(), n, m);
      for (uint32_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (uint32_t j = 0; j < m; ++j) s += a[i][j] * x[j];
        EXPECT_TRUE(SameBits(y[i], s));
      }

      // The fill value would show in the sums if the routine added to its output instead of
      // overwriting it.
      std::vector<double> yt(m, 123.0);
      // The sizes are passed as output length first, so m comes before n although the matrix is n
      // by m.
      qe_ns::MatrixTransposeTimesVector(yt.data(), a, xn.data(), m, n);
      for (uint32_t j = 0; j < m; ++j) {
        double s = 0.0;
        // Rounding depends on the order of additions, so a routine that regroups the terms of one
        // sum can fail here even when its result is just as accurate.
        for (uint32_t k = 0; k < n; ++k) s += a[k][j] * xn[k];
        EXPECT_TRUE(SameBits(yt[j], s));
      }

      // This gives a third dimension from 1 to 6 that varies with the shape: n = 9 and m = 5 give
      // 14 % 6 + 1 = 3.
      const uint32_t q = (n + m) % 6 + 1;
      double** b = RandomMatrix(n, q, rng);
      double** c = AllocRowMatrix(m, q);
      for (uint32_t i = 0; i < m; ++i) {
        for (uint32_t j = 0; j < q; ++j) c[i][j] = 1e300;  // must be overwritten
      }
      qe_ns::MatrixTransposeMultiply(c, a, b, m, n, q);
      for (uint32_t i = 0; i < m; ++i) {
        for (uint32_t j = 0; j < q; ++j) {
          double s = 0.0;
          for (uint32_t r = 0; r < n; ++r) s += a[r][i] * b[r][j];
          EXPECT_TRUE(SameBits(c[i][j], s));
        }
      }

      // C = A B for A (n x m) and B' (m x q), summed over l in order.
      double** bm = RandomMatrix(m, q, rng);
      double** ab = AllocRowMatrix(n, q);
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < q; ++j) ab[i][j] = 1e300;  // must be overwritten
      }
      qe_ns::MatrixMultiply(ab, a, bm, n, m, q);
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < q; ++j) {
          double s = 0.0;
          for (uint32_t l = 0; l < m; ++l) s += a[i][l] * bm[l][j];
          EXPECT_TRUE(SameBits(ab[i][j], s));
        }
      }
      const double kept = ab[0][0];
      qe_ns::MatrixMultiply(ab, a, bm, 0, m, q);  // no rows: nothing written
      EXPECT_TRUE(SameBits(ab[0][0], kept));
      delete[] bm;
      delete[] ab;
      delete[] a;
      delete[] b;
      delete[] c;
    }
  }
}

}  // namespace
