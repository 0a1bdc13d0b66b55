/*
 * Checks the float tridiagonal iteration and the full symmetric decomposition built around it
 * against LAPACK, bit for bit. Each comparison gives both sides identical copies of the input,
 * because the routines overwrite their arguments. The iteration returns 0 when it has done the
 * work and 1 when it leaves the block to the library. Two smaller tests cover that refusal and the
 * column rotations. Random inputs come from one seeded generator per test, so the order of cases
 * and sizes determines each matrix.
 */
#include "matrix/tridiagonal_eigen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "matrix/aligned_containers.h"
#include "matrix/dense_kernels.h"
#include "platform/blas.h"

namespace {

// Compares bytes, not values: 0 and -0 differ, and a NaN equals a NaN with the same bits. The size
// test comes first so that memcmp stays within both vectors.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A random orthogonal float matrix (Gram–Schmidt of normal columns in
// double), column-major.
std::vector<float> RandomOrthogonal(uint32_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> q(size_t{n} * n);
  for (double& x : q) x = normal(rng);
  for (uint32_t j = 0; j < n; ++j) {
    double* c = &q[size_t{j} * n];
    for (uint32_t k = 0; k < j; ++k) {
      const double* p = &q[size_t{k} * n];
      // The dot product uses the column as already reduced by the earlier k, which loses less to
      // rounding than projecting the original column.
      double dot = 0.0;
      for (uint32_t i = 0; i < n; ++i) dot += p[i] * c[i];
      for (uint32_t i = 0; i < n; ++i) c[i] -= dot * p[i];
    }
    double norm = 0.0;
    for (uint32_t i = 0; i < n; ++i) norm += c[i] * c[i];
    for (uint32_t i = 0; i < n; ++i) c[i] /= std::sqrt(norm);
  }
  return std::vector<float>(q.begin(), q.end());
}

// The generators are plain function pointers, so the lambdas in the table cannot capture anything;
// the random state is passed in and advances with each draw.
struct TridiagonalCase {
  std::string name;
  uint32_t n;
  // The diagonal and off-diagonal of element i (e only below n - 1).
  float (*d)(uint32_t i, std::mt19937_64& rng);
  float (*e)(uint32_t i, std::mt19937_64& rng);
};

float Uniform(std::mt19937_64& rng) { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng); }

// The iteration gives the library's eigenvalues and eigenvectors bit for
// bit: both branches (QL when the block's top is the smaller end, QR
// otherwise), 2 x 2 blocks, splits at zero and at negligible elements,
// graded, repeated and clustered spectra, one to many steps per eigenvalue.
TEST(TridiagonalEigen, IterationIsTheLibrarysBitForBit) {
  // Off-diagonal i joins elements i and i + 1, so its zeros set the block sizes. Zeros at 2, 6, 10
  // give a block of three and then blocks of four, and zeros at odd places give 2 x 2 blocks. The
  // diagonal |i - 10| with ones beside it is the classic Wilkinson matrix at n = 21, whose larger
  // eigenvalues come in very close pairs.
  const std::vector<TridiagonalCase> cases = {
      {"random", 0, [](uint32_t, std::mt19937_64& r) { return Uniform(r); },
       [](uint32_t, std::mt19937_64& r) { return Uniform(r); }},
      {"growing diagonal (QL)", 0, [](uint32_t i, std::mt19937_64& r) { return float(i) + Uniform(r); },
       [](uint32_t, std::mt19937_64& r) { return Uniform(r); }},
      {"falling diagonal (QR)", 0, [](uint32_t i, std::mt19937_64& r) { return -float(i) * 3.0f + Uniform(r); },
       [](uint32_t, std::mt19937_64& r) { return Uniform(r); }},
      {"graded", 0, [](uint32_t i, std::mt19937_64& r) { return std::ldexp(1.0f + Uniform(r), -int(i % 13)); },
       [](uint32_t i, std::mt19937_64& r) { return std::ldexp(Uniform(r), -int(i % 11)); }},
      {"zeros split", 0, [](uint32_t, std::mt19937_64& r) { return Uniform(r); },
       [](uint32_t i, std::mt19937_64& r) { return i % 4 == 2 ? 0.0f : Uniform(r); }},
      {"negligible split", 0, [](uint32_t, std::mt19937_64& r) { return 1.0f + Uniform(r); },
       [](uint32_t i, std::mt19937_64& r) { return i % 5 == 1 ? 1e-9f * Uniform(r) : Uniform(r); }},
      {"pairs", 0, [](uint32_t, std::mt19937_64& r) { return Uniform(r); },
       [](uint32_t i, std::mt19937_64& r) { return i % 2 == 0 ? Uniform(r) : 0.0f; }},
      {"repeated", 0, [](uint32_t, std::mt19937_64&) { return 2.0f; },
       [](uint32_t i, std::mt19937_64& r) { return i % 3 == 0 ? 0.0f : 1e-3f * Uniform(r); }},
      {"Wilkinson", 0, [](uint32_t i, std::mt19937_64&) { return std::fabs(float(i) - 10.0f); },
       [](uint32_t, std::mt19937_64&) { return 1.0f; }},
      {"large", 0, [](uint32_t, std::mt19937_64& r) { return 1e15f * Uniform(r); },
       [](uint32_t, std::mt19937_64& r) { return 1e15f * Uniform(r); }},
  };
  std::mt19937_64 rng(38);
  int compared = 0;
  for (const TridiagonalCase& c : cases) {
    for (uint32_t n : {1u, 2u, 3u, 5u, 8u, 21u, 64u, 99u, 130u}) {
      for (bool identity : {false, true}) {
        SCOPED_TRACE(c.name + ", n = " + std::to_string(n) + (identity ? ", Q = I" : ""));
        std::vector<float> d(n);
        std::vector<float> e(n);
        for (uint32_t i = 0; i < n; ++i) d[i] = c.d(i, rng);
        // There are only n - 1 off-diagonals; the last element of e stays 0.
        for (uint32_t i = 0; i + 1 < n; ++i) e[i] = c.e(i, rng);
        std::vector<float> z = RandomOrthogonal(n, rng);
        // Starting from the identity yields the eigenvectors of the tridiagonal matrix itself;
        // starting from a general orthogonal matrix yields them multiplied by it, as after a
        // reduction.
        if (identity) {
          std::fill(z.begin(), z.end(), 0.0f);
          for (uint32_t i = 0; i < n; ++i) z[size_t{i} * n + i] = 1.0f;
        }
        // Copies are taken first because both routines work in place. The eigenvalues replace the
        // diagonal, the vectors replace z, and e is only workspace, so it is not compared.
        std::vector<float> d2 = d;
        std::vector<float> e2 = e;
        std::vector<float> z2 = z;
        ASSERT_EQ(qe_platform::LapackTridiagonalEigen(int32_t(n), d2.data(), e2.data(), z2.data(), int32_t(n)), 0);
        ASSERT_EQ(qe_ns::TridiagonalEigenWithVectors(n, d.data(), e.data(), z.data(), n), 0);
        EXPECT_TRUE(SameBits(d, d2));
        EXPECT_TRUE(SameBits(z, z2));
        ++compared;
      }
    }
  }
  // Ten cases, nine sizes and two starting matrices.
  EXPECT_EQ(compared, 180);
}

// Blocks the library would rescale first are left to it.
TEST(TridiagonalEigen, BlocksBeyondTheUnscaledRangeAreRefused) {
  // The largest elements are 2e19 and 2e-6, one on each side of the accepted range; the cases
  // around 1e15 in the test above are still handled.
  for (float scale : {1e19f, 1e-6f}) {
    SCOPED_TRACE(scale);
    std::vector<float> d = {1.0f * scale, 2.0f * scale, -1.0f * scale};
    std::vector<float> e = {0.5f * scale, 0.25f * scale, 0.0f};
    std::vector<float> z = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(qe_ns::TridiagonalEigenWithVectors(3, d.data(), e.data(), z.data(), 3), 1);
  }
}

// The rotations of a step skip the identity rotation and run forward or
// backward over their column pairs.
TEST(TridiagonalEigen, ColumnRotationsInBothDirections) {
  const float c[2] = {0.6f, 1.0f};
  const float s[2] = {0.8f, 0.0f};
  for (bool forward : {true, false}) {
    std::vector<float> z = {1, 2, 3, 4, 5, 6};  // 2 rows, 3 columns
    // The columns are (1, 2), (3, 4) and (5, 6). The new left column is s times the right plus c
    // times the left, and the new right is c times the right minus s times the left, so the first
    // row becomes about 3 and 1. With one effective rotation, both directions must give the same
    // result.
    qe_ns::ApplyColumnRotations(forward, 2, 3, c, s, z.data(), 2);
    // Columns 0, 1 rotated by (0.6, 0.8); the second rotation is skipped.
    EXPECT_EQ(z[0], 0.8f * 3.0f + 0.6f * 1.0f);
    EXPECT_EQ(z[2], 0.6f * 3.0f - 0.8f * 1.0f);
    EXPECT_EQ(z[1], 0.8f * 4.0f + 0.6f * 2.0f);
    EXPECT_EQ(z[4], 5.0f);
    EXPECT_EQ(z[5], 6.0f);
  }
}

// The float decomposition (the library's reduction and the engine's
// iteration) equals the library's whole decomposition bit for bit, on random
// and on covariance matrices of random points, and where it leaves the work
// to the library (tiny or huge elements, NaN).
TEST(TridiagonalEigen, FloatDecompositionIsTheLibrarysBitForBit) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int compared = 0;
  for (int kind = 0; kind < 5; ++kind) {
    for (uint32_t n : {2u, 3u, 7u, 33u, 99u, 140u}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", n = " + std::to_string(n));
      std::vector<float> x(n);
      std::vector<float> y(n);
      for (uint32_t i = 0; i < n; ++i) {
        x[i] = unit(rng);
        y[i] = unit(rng);
      }
      qe_ns::PackedSymmetricMatrix<float> s;
      s.Resize(n);
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j <= i; ++j) {
          // The distance between random points i and j in the unit square. Kind 1 turns it into an
          // exponential covariance with 0.1 added on the diagonal, and kind 2 into a negative
          // power of the distance.
          const float h = std::sqrt((x[i] - x[j]) * (x[i] - x[j]) + (y[i] - y[j]) * (y[i] - y[j]));
          float v = 0.0f;
          switch (kind) {
            case 0: v = 2.0f * unit(rng) - 1.0f; break;
            case 1: v = std::exp(-3.0f * h / 0.3f) + (i == j ? 0.1f : 0.0f); break;
            case 2: v = -std::pow(h, 1.3f); break;
            case 3: v = 1e-30f * (2.0f * unit(rng) - 1.0f); break;
            // Since n is at least 2, n / 2 is at least 1, and the single NaN always lies below the
            // diagonal.
            default: v = i == n / 2 && j == 0 ? std::nanf("") : unit(rng); break;
          }
          s[i][j] = v;
        }
      }
      // The library gets a full square with the lower triangle stored by rows; the other half
      // stays zero, so it must use only the filled half.
      std::vector<float> a(size_t{n} * n, 0.0f);
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j <= i; ++j) a[size_t{i} * n + j] = s[i][j];
      }
      std::vector<float> w2(n);
      const int32_t info = qe_platform::LapackSymmetricEigen(true, int32_t(n), a.data(), int32_t(n), w2.data());
      qe_ns::AlignedMatrix<float> v;
      qe_ns::AlignedVector<float> w;
      // Where the library reports a failure, the engine must throw; there is then no result to
      // compare, and the case is not counted.
      if (info != 0) {
        EXPECT_THROW(qe_ns::SymmetricEigen(v, w, s), std::invalid_argument);
        continue;
      }
      qe_ns::SymmetricEigen(v, w, s);
      std::vector<float> ours(size_t{n} * n);
      // Row i of v is matched with the i-th run of n elements that the library left in a.
      for (uint32_t i = 0; i < n; ++i) std::memcpy(&ours[size_t{i} * n], v[i], n * sizeof(float));
      EXPECT_TRUE(SameBits(std::vector<float>(w.Data(), w.Data() + n), w2));
      EXPECT_TRUE(SameBits(ours, a));
      ++compared;
    }
  }
  // Four kinds without NaN times six sizes make 24, so each of those has to reach the comparison.
  // The NaN kind may end in the exception instead.
  EXPECT_GE(compared, 24);
}

}  // namespace
