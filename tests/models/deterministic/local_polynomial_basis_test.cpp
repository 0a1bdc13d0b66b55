// The local polynomial bases: monomial order, the orthonormal basis against
// brute-force polar quadrature of the basis functions themselves, the
// degenerate builds, and deep copies.
#include "models/deterministic/local_polynomial_basis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "support/gwr_reference.h"

namespace {

using qe_ns::MonomialBasis2D;
using qe_ns::OrthonormalBasis2D;

TEST(MonomialBasis2D, OrderByDegreeThenPowerOfY) {
  const MonomialBasis2D basis(3);
  ASSERT_EQ(basis.GetnBasisFunctions(), 10);
  EXPECT_EQ(basis.IsMonomial(), 1);
  double out[10];
  basis.Evaluate(out, 2.0, 3.0);
  const double want[10] = {1, 2, 3, 4, 6, 9, 8, 12, 18, 27};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

// The smooth taper of the disc moments between r0 and r1.
long double Taper(long double r, long double r0, long double r1) {
  if (r - r0 <= 0) return 1;
  if (r - r0 >= r1 - r0) return 0;
  const long double s = (r - r0) / (r1 - r0);
  return std::clamp<long double>(1 - s * s * s * (10 - s * (15 - 6 * s)), 0, 1);
}

struct BasisCase {
  int kernel;
  double r0, r1, h;
};

// <f, g> = mean over the disc of K tau f g, by the radial midpoint rule and
// 64 equally spaced angles (exact for these trigonometric degrees).
TEST(OrthonormalBasis2D, DegreeTwoIsOrthonormalUnderPolarQuadrature) {
  const BasisCase cases[] = {{8, 1.0, 1.0, 1.0}, {3, 1.0, 1.0, 1.0}, {9, 0.8, 1.2, 0.7}, {2, 0.9, 1.1, 0.5}};
  for (const BasisCase& c : cases) {
    OrthonormalBasis2D basis(c.r0, c.r1, static_cast<eWeightFunctionID>(c.kernel), c.h);
    ASSERT_TRUE(basis.Build(2));
    ASSERT_EQ(basis.GetnBasisFunctions(), 6);
    const int nr = 16384, nt = 64;
    std::vector<long double> gram(36, 0.0L);
    double phi[6];
    const long double dr = static_cast<long double>(c.r1) / nr;
    for (int i = 0; i < nr; ++i) {
      const long double r = (i + 0.5L) * dr;
      const long double w = qe_test::GwrReferenceKernel(c.kernel, 0, r, c.h) * Taper(r, c.r0, c.r1) * r;
      if (w == 0) continue;
      for (int k = 0; k < nt; ++k) {
        const long double t = 2 * std::numbers::pi_v<long double> * k / nt;
        basis.Evaluate(phi, static_cast<double>(r * std::cos(t)), static_cast<double>(r * std::sin(t)));
        for (int a = 0; a < 6; ++a) {
          for (int b = 0; b <= a; ++b) gram[a * 6 + b] += w * phi[a] * phi[b];
        }
      }
    }
    const long double area = std::numbers::pi_v<long double> * c.r1 * c.r1;
    for (int a = 0; a < 6; ++a) {
      for (int b = 0; b <= a; ++b) {
        const long double g = gram[a * 6 + b] * dr * (2 * std::numbers::pi_v<long double> / nt) / area;
        EXPECT_NEAR(static_cast<double>(g), a == b ? 1.0 : 0.0, 1e-10) << c.kernel << " " << a << "," << b;
      }
    }
    // Each function's own monomial comes with a positive coefficient.
    for (int r = 0; r < 6; ++r) EXPECT_GT(basis.Row(r)[r], 0.0);
  }
}

TEST(OrthonormalBasis2D, DegreeZeroOfTheUniformDiscIsOne) {
  OrthonormalBasis2D basis(1.0, 1.0, static_cast<eWeightFunctionID>(8), 1.0);
  ASSERT_TRUE(basis.Build(0));
  ASSERT_EQ(basis.GetnBasisFunctions(), 1);
  EXPECT_NEAR(basis.Row(0)[0], 1.0, 1e-15);
  double out = 0.0;
  basis.Evaluate(&out, 0.3, -0.7);
  EXPECT_NEAR(out, 1.0, 1e-15);
}

TEST(OrthonormalBasis2D, KernelWithoutWeightOnTheDiscFailsTheBuild) {
  // Kernel 7 with A = 0 weighs every point 0: every Gram matrix is zero.
  OrthonormalBasis2D basis(1.0, 1.0, static_cast<eWeightFunctionID>(7), 1.0);
  EXPECT_FALSE(basis.Build(1));
}

TEST(OrthonormalBasis2D, CloneIsDeepAndEvaluatesAlike) {
  auto built = std::make_unique<OrthonormalBasis2D>(0.9, 1.1, static_cast<eWeightFunctionID>(3), 1.0);
  ASSERT_TRUE(built->Build(3));
  const auto copy = built->Clone();
  ASSERT_NE(copy, nullptr);
  double a[10], b[10];
  built->Evaluate(a, 0.2, 0.4);
  built.reset();
  copy->Evaluate(b, 0.2, 0.4);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i], a[i]) << i;
  EXPECT_EQ(copy->GetDegree(), 3);
}

}  // namespace
