/*
 * Checks two helpers for the symmetric matrix [[a, b], [b, d]]. One yields a rotation (c, s), the
 * other the diagonal of the matrix after such a rotation. Fixed cases pin down signs and
 * degenerate input, and the remaining tests recompute the expected numbers from the matrix itself.
 */
#include "runtime/symmetric_2x2.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

TEST(Symmetric2x2EigenRotation, KnownRotationsWithTheirSignedZeros) {
  struct Case {
    double a, b, d;
    double c, s;
  };
  const double h = std::sqrt(0.5);
  // For a = d = 1 and b = 0.5 the eigenvalues are 0.5 and 1.5; (-h, h) belongs to 0.5, since 1 *
  // -h + 0.5 * h = 0.5 * -h.
  const Case cases[] = {
      {1, 0.5, 1, -h, h},
      {2, 0, 1, -0.0, 1},
      {1, 0, 2, 1, -0.0},
      {0, 0, 0, 1, 0},
      {1, 3, -1, 1, 0},  // trace 0
      {1, 1e-40, 1, 1, 0},  // spread below FLT_MIN
  };
  for (const Case& k : cases) {
    // 7 is no possible cosine or sine, so an output left unwritten fails the comparisons.
    double c = 7, s = 7;
    qe_ns::Symmetric2x2EigenRotation(&c, &s, k.a, k.b, k.d);
    EXPECT_NEAR(c, k.c, 1e-15) << k.a << " " << k.b << " " << k.d;
    EXPECT_NEAR(s, k.s, 1e-15) << k.a << " " << k.b << " " << k.d;
    // EXPECT_NEAR takes -0.0 and 0.0 as equal, so the sign bit needs a check of its own.
    EXPECT_EQ(std::signbit(c), std::signbit(k.c)) << k.a << " " << k.b << " " << k.d;
    EXPECT_EQ(std::signbit(s), std::signbit(k.s)) << k.a << " " << k.b << " " << k.d;
  }
}

TEST(Symmetric2x2EigenRotation, GivesTheEigenvectorOfTheSmallerEigenvalue) {
  // For a positive trace and no clamping: M (c, s) = lambda_min (c, s).
  const double matrices[][3] = {{3, 1, 2}, {1, -0.2, 5}, {4, 1.5, 4}, {0.1, 0.01, 0.3}};
  for (const auto& m : matrices) {
    double c, s;
    qe_ns::Symmetric2x2EigenRotation(&c, &s, m[0], m[1], m[2]);
    const double mean = 0.5 * (m[0] + m[2]);
    // Mean minus radius: for {3, 1, 2} that is 2.5 - hypot(0.5, 1), about 1.382.
    const double smaller = mean - std::hypot(0.5 * (m[0] - m[2]), m[1]);
    EXPECT_NEAR(c * c + s * s, 1.0, 1e-15);
    EXPECT_NEAR(m[0] * c + m[1] * s, smaller * c, 1e-14);
    EXPECT_NEAR(m[1] * c + m[2] * s, smaller * s, 1e-14);
  }
}

TEST(RotateSymmetric2x2Diagonal, IsTheDiagonalOfTheRotatedMatrix) {
  // diag(R^T M R) with R = [[c, s], [-s, c]], formed explicitly.
  const double cases[][5] = {{3, 1, 2, 0.6, 0.8}, {1, -0.2, 5, -0.28, 0.96}, {2, 0, 1, 1, 0}};
  for (const auto& k : cases) {
    const double a = k[0], b = k[1], d = k[2], c = k[3], s = k[4];
    const double r[2][2] = {{c, s}, {-s, c}};
    const double m[2][2] = {{a, b}, {b, d}};
    double diagonal[2];
    for (int i = 0; i < 2; ++i) {
      double sum = 0.0;
      for (int p = 0; p < 2; ++p) {
        // For the first case this gives 1.08 - 0.96 + 1.28 = 1.4 and then 3.6; their sum is the
        // trace, 5.
        for (int q = 0; q < 2; ++q) sum += r[p][i] * m[p][q] * r[q][i];
      }
      diagonal[i] = sum;
    }
    double out1, out2;
    qe_ns::RotateSymmetric2x2Diagonal(&out1, &out2, a, b, d, c, s);
    EXPECT_NEAR(out1, diagonal[0], 1e-14);
    EXPECT_NEAR(out2, diagonal[1], 1e-14);
  }
}

TEST(RotateSymmetric2x2Diagonal, KnownValues) {
  double out1, out2;
  qe_ns::RotateSymmetric2x2Diagonal(&out1, &out2, 1, 0.5, 1, -0.707107, 0.707107);
  // The rotation is given to six digits only, hence the wider tolerance.
  EXPECT_NEAR(out1, 1.5, 1e-5);
  EXPECT_NEAR(out2, 0.5, 1e-5);
}

}  // namespace
