/*
 * Checks the symmetric eigenvalue routine in float and double, one matrix at a time and many at
 * once. MakeMatrix builds a long double matrix from a shape, a scale and a seed. CheckCase rounds
 * it to the tested type, decomposes it in place, and measures eigenvalues, residual and
 * orthogonality against a separate Jacobi solver. CheckManyAtOnce needs no oracle, as it compares
 * the batch call with single calls byte by byte. Matrices are stored by rows, only the lower
 * triangle is handed in, and eigenvector j comes back as column j beside w[j].
 */
#include "matrix/small_symmetric_eigen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using LD = long double;

// Eigenvalues by cyclic Jacobi rotations in long double, ascending: the
// oracle, independent of the routine's reduction and shifts.
std::vector<LD> JacobiEigenvalues(std::vector<LD> a, uint32_t n) {
  auto at = [&](uint32_t i, uint32_t j) -> LD& { return a[size_t{i} * n + j]; };
  for (int sweep = 0; sweep < 100; ++sweep) {
    LD off = 0;
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < i; ++j) off += at(i, j) * at(i, j);
    }
    // Stops only when the squares of all elements below the diagonal sum to exactly zero, by exact
    // zeros or by underflow; otherwise the sweep limit ends the loop.
    if (off == 0) break;
    for (uint32_t p = 0; p < n; ++p) {
      for (uint32_t q = p + 1; q < n; ++q) {
        // A zero element needs no rotation, and it would be the divisor in theta.
        if (at(p, q) == 0) continue;
        const LD theta = (at(q, q) - at(p, p)) / (2 * at(p, q));
        // The smaller root of t² + 2·theta·t - 1 = 0, so the angle stays within 45 degrees. For
        // the matrix 2, 1, 1, 2 theta is 0 and t is 1, which turns the diagonal into 1 and 3.
        const LD t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const LD c = 1 / std::sqrt(t * t + 1);
        const LD s = t * c;
        // Columns first, then rows: together they form JᵀAJ, which keeps the eigenvalues. The
        // second loop has to read what the first one wrote, and each loop saves both old values
        // before overwriting them.
        for (uint32_t k = 0; k < n; ++k) {
          const LD kp = at(k, p);
          const LD kq = at(k, q);
          at(k, p) = c * kp - s * kq;
          at(k, q) = s * kp + c * kq;
        }
        for (uint32_t k = 0; k < n; ++k) {
          const LD pk = at(p, k);
          const LD qk = at(q, k);
          at(p, k) = c * pk - s * qk;
          at(q, k) = s * pk + c * qk;
        }
      }
    }
  }
  std::vector<LD> d(n);
  for (uint32_t i = 0; i < n; ++i) d[i] = at(i, i);
  std::sort(d.begin(), d.end());
  return d;
}

// A random orthogonal matrix (Gram–Schmidt of normal columns, long double).
std::vector<LD> RandomOrthogonal(uint32_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<LD> q(size_t{n} * n);
  for (LD& x : q) x = normal(rng);
  for (uint32_t j = 0; j < n; ++j) {
    // The second pass removes the components that rounding leaves behind after the first, which
    // matter when a column is nearly dependent on earlier ones.
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t k = 0; k < j; ++k) {
        LD dot = 0;
        for (uint32_t i = 0; i < n; ++i) dot += q[i * n + j] * q[i * n + k];
        for (uint32_t i = 0; i < n; ++i) q[i * n + j] -= dot * q[i * n + k];
      }
    }
    LD norm = 0;
    for (uint32_t i = 0; i < n; ++i) norm += q[i * n + j] * q[i * n + j];
    norm = std::sqrt(norm);
    for (uint32_t i = 0; i < n; ++i) q[i * n + j] /= norm;
  }
  return q;
}

// Q diag(values) Qᵀ.
std::vector<LD> WithEigenvalues(const std::vector<LD>& values, std::mt19937_64& rng) {
  const uint32_t n = static_cast<uint32_t>(values.size());
  const std::vector<LD> q = RandomOrthogonal(n, rng);
  std::vector<LD> a(size_t{n} * n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      LD s = 0;
      // Element (i, j) sums the products of rows i and j of Q weighted by the eigenvalues, so the
      // spectrum is known by construction up to long double rounding.
      for (uint32_t k = 0; k < n; ++k) s += q[i * n + k] * values[k] * q[j * n + k];
      a[i * n + j] = s;
    }
  }
  return a;
}

enum class Shape { kRandom, kGraded, kClustered, kRepeated, kDiagonal, kRankDeficient, kZero, kTridiagonal };

// The scale multiplies the finished matrix and leaves its structure alone; the name serves only
// the failure trace.
struct Case {
  Shape shape;
  uint32_t n;
  LD scale;
  const char* name;
};

// The generator is local and seeded here, so the same case and seed give the same long double
// matrix for the float and the double run.
std::vector<LD> MakeMatrix(const Case& c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const uint32_t n = c.n;
  std::vector<LD> a(size_t{n} * n, 0);
  switch (c.shape) {
    case Shape::kRandom:
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = normal(rng);
      }
      break;
    case Shape::kGraded:  // elements falling by 10 per index in each direction
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j <= i; ++j) {
          // The factor at (i, j) is 10 to the power -(i + j)/2: the diagonal falls by 10 per row,
          // and one step along a row divides by about 3.16.
          a[i * n + j] = a[j * n + i] = normal(rng) * std::pow(10.0L, -static_cast<LD>(i + j) / 2);
        }
      }
      break;
    case Shape::kClustered: {  // eigenvalues 1 + k·1e-9 and a few far ones
      std::vector<LD> values(n);
      // Every fourth value is far away: with n = 16 these are 8, 12, 16 and 20. The rest lie
      // within 1.5e-8 of 1, closer together than float can tell apart near 1.
      for (uint32_t k = 0; k < n; ++k) values[k] = k % 4 == 3 ? 5.0L + k : 1.0L + 1e-9L * k;
      a = WithEigenvalues(values, rng);
      break;
    }
    case Shape::kRepeated: {  // three eigenvalues, each many times
      std::vector<LD> values(n);
      // The values cycle through -1, 0 and 1, so n = 15 has each of them five times and the matrix
      // is singular as well.
      for (uint32_t k = 0; k < n; ++k) values[k] = static_cast<LD>(k % 3) - 1.0L;
      a = WithEigenvalues(values, rng);
      break;
    }
    case Shape::kDiagonal:
      for (uint32_t i = 0; i < n; ++i) a[i * n + i] = normal(rng);
      break;
    case Shape::kRankDeficient: {  // X Xᵀ with X of n × n/3 columns
      // At least one column, so orders 1 and 2 do not end up with none. For n = 14 the rank is 4,
      // and ten eigenvalues are zero up to rounding.
      const uint32_t r = std::max(1u, n / 3);
      std::vector<LD> x(size_t{n} * r);
      for (LD& v : x) v = normal(rng);
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
          LD s = 0;
          for (uint32_t k = 0; k < r; ++k) s += x[i * r + k] * x[j * r + k];
          a[i * n + j] = s;
        }
      }
      break;
    }
    case Shape::kZero:
      break;
    case Shape::kTridiagonal:  // 2 on the diagonal, -1 beside it
      for (uint32_t i = 0; i < n; ++i) {
        a[i * n + i] = 2;
        if (i > 0) a[i * n + i - 1] = a[(i - 1) * n + i] = -1;
      }
      break;
  }
  // Scaling comes last and applies to every shape. A scale of 1e-310 lies below the smallest
  // normal double, about 2.2e-308.
  for (LD& v : a) v *= c.scale;
  return a;
}

template <class T>
void CheckCase(const Case& c, uint64_t seed) {
  SCOPED_TRACE(std::string(c.name) + " n " + std::to_string(c.n) + (sizeof(T) == 4 ? " float" : " double"));
  const uint32_t n = c.n;
  // Rounded to T first: the oracle decomposes exactly the matrix the routine gets.
  std::vector<LD> exact = MakeMatrix(c, seed);
  for (LD& v : exact) v = static_cast<LD>(static_cast<T>(v));
  const uint32_t lda = n + 3;  // a leading dimension beyond n
  // NaN fills the padding and, after the copy below, still stands above the diagonal. A routine
  // that used the upper triangle as input would carry NaN into its results.
  std::vector<T> a(size_t{n} * lda, std::numeric_limits<T>::quiet_NaN());
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j <= i; ++j) a[i * lda + j] = static_cast<T>(exact[i * n + j]);
  }
  std::vector<T> w(n);
  ASSERT_EQ(qe_ns::SmallSymmetricEigen<T>(n, a.data(), lda, w.data()), 0);
  const std::vector<LD> oracle = JacobiEigenvalues(exact, n);
  // The largest absolute eigenvalue is the matrix's 2-norm, and errors are measured against it, so
  // a tiny eigenvalue beside a large one is not held to its own relative precision. For the zero
  // matrix the bound is 0, and the results must be exact.
  LD norm = 0;
  for (LD v : oracle) norm = std::max(norm, std::fabs(v));
  const LD eps = std::numeric_limits<T>::epsilon();
  // For n = 16 in double this is 64 times 2.2e-16, about 1.4e-14.
  const LD tolerance = 4 * n * eps;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0) {
      EXPECT_LE(w[i - 1], w[i]) << "ascending at " << i;
    }
    EXPECT_LE(std::fabs(static_cast<LD>(w[i]) - oracle[i]), tolerance * norm) << "eigenvalue " << i;
  }
  // ‖AV − VΛ‖ and ‖VᵀV − I‖, in long double, elementwise.
  LD residual = 0;
  LD orthogonality = 0;
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = 0; i < n; ++i) {
      LD av = 0;
      for (uint32_t k = 0; k < n; ++k) av += exact[i * n + k] * static_cast<LD>(a[k * lda + j]);
      // An eigenvector's sign is free; neither the residual nor the dot products below depend on
      // it, so no signs are aligned first.
      residual = std::max(residual, std::fabs(av - static_cast<LD>(a[i * lda + j]) * static_cast<LD>(w[j])));
    }
    // Dot products are symmetric, so pairs with k up to j cover them all; k = j checks unit
    // length.
    for (uint32_t k = 0; k <= j; ++k) {
      LD dot = 0;
      for (uint32_t i = 0; i < n; ++i) dot += static_cast<LD>(a[i * lda + j]) * static_cast<LD>(a[i * lda + k]);
      orthogonality = std::max(orthogonality, std::fabs(dot - (j == k ? 1 : 0)));
    }
  }
  EXPECT_LE(residual, tolerance * norm);
  EXPECT_LE(orthogonality, tolerance);
  // The padding beyond n is never written.
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = n; j < lda; ++j) EXPECT_TRUE(std::isnan(a[i * lda + j]));
  }
}

// Order matters: the first test seeds each matrix by its position, and the batch check picks
// entries by index, so an entry inserted in the middle changes the matrices that come after it.
const Case kCases[] = {
    {Shape::kRandom, 1, 1, "random"},
    {Shape::kRandom, 2, 1, "random"},
    {Shape::kRandom, 3, 1, "random"},
    {Shape::kRandom, 14, 1, "random"},
    {Shape::kRandom, 16, 1, "random"},
    {Shape::kRandom, 37, 1, "random"},
    {Shape::kRandom, 99, 1, "random"},
    {Shape::kRandom, 128, 1, "random"},
    {Shape::kGraded, 14, 1, "graded"},
    {Shape::kGraded, 40, 1, "graded"},
    {Shape::kClustered, 16, 1, "clustered"},
    {Shape::kClustered, 64, 1, "clustered"},
    {Shape::kRepeated, 15, 1, "repeated"},
    {Shape::kRepeated, 60, 1, "repeated"},
    {Shape::kDiagonal, 1, 1, "diagonal"},
    {Shape::kDiagonal, 20, 1, "diagonal"},
    {Shape::kRankDeficient, 14, 1, "rank-deficient"},
    {Shape::kRankDeficient, 99, 1, "rank-deficient"},
    {Shape::kZero, 7, 1, "zero"},
    {Shape::kTridiagonal, 50, 1, "tridiagonal"},
    {Shape::kRandom, 14, 1e-300L, "tiny"},
    {Shape::kRandom, 14, 1e300L, "huge"},
    {Shape::kRankDeficient, 16, 1e-30L, "tiny"},
    {Shape::kRankDeficient, 16, 1e30L, "huge"},
    {Shape::kRandom, 20, 1e-310L, "subnormal"},
};

TEST(SmallSymmetricEigen, MatchesALongDoubleOracleWithOrthonormalVectors) {
  uint64_t seed = 1;
  for (const Case& c : kCases) {
    CheckCase<double>(c, seed);
    // Float covers the cases within its range.
    if (c.scale >= 1e-30L && c.scale <= 1e30L) CheckCase<float>(c, seed);
    ++seed;
  }
}

TEST(SmallSymmetricEigen, EveryOrderUpToTheLargest) {
  // Each order up to 20, then steps of 27: 47, 74, 101 and so on while the limit allows.
  for (uint32_t n = 1; n <= qe_ns::kSmallSymmetricEigenMaxOrder; n += n < 20 ? 1 : 27) {
    CheckCase<double>({Shape::kRandom, n, 1, "random"}, 1000 + n);
    CheckCase<float>({Shape::kRankDeficient, n, 1, "rank-deficient"}, 2000 + n);
  }
}

// Every case of the table at once, in groups of several sizes (fewer
// matrices than a group, one group, several and a part): each matrix's
// eigenvalues, vectors and code are the single decomposition's, bit for bit,
// and the padding beyond n is not written.
template <class T>
void CheckManyAtOnce(uint32_t count) {
  SCOPED_TRACE("count " + std::to_string(count) + (sizeof(T) == 4 ? " float" : " double"));
  std::vector<std::vector<T>> single(count);
  std::vector<std::vector<T>> many(count);
  std::vector<std::vector<T>> singleW(count);
  std::vector<std::vector<T>> manyW(count);
  std::vector<qe_ns::SmallSymmetricEigenJob<T>> jobs(count);
  // Starts at -1, so a code that the batch call leaves unset differs from a successful single
  // call's 0.
  std::vector<int32_t> codes(count, -1);
  std::vector<int32_t> singleCodes(count);
  for (uint32_t m = 0; m < count; ++m) {
    // The table has 25 entries and 7 shares no factor with 25, so any 25 consecutive matrices
    // visit each entry once, with neighbours of different orders.
    const Case& c = kCases[(m * 7) % std::size(kCases)];
    const uint32_t n = c.n;
    // The padding cycles through 0, 1 and 2 elements, so one batch mixes leading dimensions.
    const uint32_t lda = n + m % 3;
    std::vector<LD> exact = MakeMatrix(c, 500 + m);
    single[m].assign(size_t{n} * lda, std::numeric_limits<T>::quiet_NaN());
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j <= i; ++j) single[m][i * lda + j] = static_cast<T>(exact[i * n + j]);
    }
    // Copied before the single call below, which overwrites its input with the eigenvectors.
    many[m] = single[m];
    singleW[m].assign(n, T{-7});
    manyW[m].assign(n, T{-7});
    // The jobs point into many and manyW, so those vectors must not be resized until the batch
    // call has returned.
    jobs[m] = {n, many[m].data(), lda, manyW[m].data()};
    singleCodes[m] = qe_ns::SmallSymmetricEigen<T>(n, single[m].data(), lda, singleW[m].data());
  }
  qe_ns::SmallSymmetricEigenMany<T>(count, jobs.data(), codes.data());
  for (uint32_t m = 0; m < count; ++m) {
    // Codes are compared with each other and not with 0, because the entries are not filtered by
    // range here and the huge one does not fit in a float.
    EXPECT_EQ(codes[m], singleCodes[m]) << "matrix " << m;
    // Bytes are compared because the NaN padding would be unequal to itself under ==; this also
    // tells 0 from -0.
    EXPECT_EQ(std::memcmp(many[m].data(), single[m].data(), many[m].size() * sizeof(T)), 0) << "vectors of " << m;
    EXPECT_EQ(std::memcmp(manyW[m].data(), singleW[m].data(), manyW[m].size() * sizeof(T)), 0) << "values of " << m;
  }
}

TEST(SmallSymmetricEigen, ManyAtOnceAreEachDecompositionBitForBit) {
  for (uint32_t count : {0u, 1u, 3u, 8u, 21u, 43u}) {
    CheckManyAtOnce<double>(count);
    CheckManyAtOnce<float>(count);
  }
}

TEST(SmallSymmetricEigen, ExactCasesComeOutExactly) {
  // A diagonal matrix: its diagonal, sorted, and unit vectors.
  double a[9] = {3, 0, 0, 0, -1, 0, 0, 0, 2};
  double w[3];
  ASSERT_EQ(qe_ns::SmallSymmetricEigen<double>(3, a, 3, w), 0);
  EXPECT_EQ(std::vector<double>(w, w + 3), (std::vector<double>{-1, 2, 3}));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Column j belongs to the j-th sorted value: -1 was at index 1, 2 at index 2 and 3 at index
      // 0. The absolute value below allows either sign.
      const bool one = (i == 0 && j == 2) || (i == 1 && j == 0) || (i == 2 && j == 1);
      EXPECT_EQ(std::fabs(a[i * 3 + j]), one ? 1.0 : 0.0);
    }
  }
  // The zero matrix: zeros and the identity.
  float z[4] = {0, 0, 0, 0};
  // Starts at 1, so the zeros expected below must have been written.
  float wz[2] = {1, 1};
  ASSERT_EQ(qe_ns::SmallSymmetricEigen<float>(2, z, 2, wz), 0);
  EXPECT_EQ(std::vector<float>(z, z + 4), (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(std::vector<float>(wz, wz + 2), (std::vector<float>{0, 0}));
}

}  // namespace
