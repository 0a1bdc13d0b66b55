// The closed-form tapered kernel integrals against long-double quadrature
// of the same integrands, and the documented limits.
#include "models/deterministic/kernel_plane_integrals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

namespace {

using qe_ns::ComposeTaperPolynomial;
using qe_ns::TaperedExponentialIntegral;
using qe_ns::TaperedGaussianIntegral;
using qe_ns::TruncatedGaussianMomentSum;

constexpr long double kPi = std::numbers::pi_v<long double>;

// Composite Simpson rule in long double; the integrands are smooth on each
// piece the callers split at, so 2 x 40000 panels are far below 1e-12.
long double Simpson(const std::function<long double(long double)>& f, long double a, long double b) {
  if (!(b > a)) return 0.0L;
  const int n = 80000;
  const long double step = (b - a) / n;
  long double sum = f(a) + f(b);
  for (int i = 1; i < n; ++i) sum += f(a + i * step) * ((i & 1) != 0 ? 4.0L : 2.0L);
  return sum * step / 3.0L;
}

long double Taper(long double s) { return 1.0L - s * s * s * (10.0L - s * (15.0L - 6.0L * s)); }

// 2 pi times the integral of r K(r) tau(r) from 0 to hi, split at lo.
long double ReferencePlaneIntegral(const std::function<long double(long double)>& kernel, long double lo,
                                   long double hi) {
  const auto core = [&](long double r) { return r * kernel(r); };
  const auto band = [&](long double r) { return r * kernel(r) * Taper((r - lo) / (hi - lo)); };
  return 2.0L * kPi * (Simpson(core, 0.0L, lo) + Simpson(band, lo, hi));
}

struct TaperCase {
  double h, lo, hi;
  double tolerance;  // relative
};
// The taper composed in units of h has coefficients of the size of
// (lo / (hi - lo))^5 that cancel, and the upward moment recursion loses bits
// when the band is short against h: a band narrow against its inner radius
// keeps fewer digits, and a whole taper well inside h (B = hi / h small:
// the moments are differences of nearly equal terms) fewer still (the last
// three cases), which the closed forms accept as
// the price of needing no quadrature.
constexpr TaperCase kTaperCases[] = {
    {1.0, 0.5, 3.0, 1e-12}, {2.0, 1.0, 10.0, 1e-12}, {0.3, 0.0, 1.0, 1e-12}, {0.5, 1.0, 1.0, 1e-12},
    {0.2, 0.3, 1.5, 1e-12}, {1.0, 2.0, 2.5, 1e-11}, {5.0, 4.0, 6.0, 1e-9},  {1.0, 0.0, 0.2, 1e-7},
};

TEST(TaperedIntegrals, ExponentialAgreesWithQuadrature) {
  for (const TaperCase& c : kTaperCases) {
    const long double h = c.h;
    const long double want =
        ReferencePlaneIntegral([&](long double r) { return std::exp(-r / h); }, c.lo, c.hi);
    EXPECT_NEAR(TaperedExponentialIntegral(c.h, c.lo, c.hi), static_cast<double>(want),
                c.tolerance * static_cast<double>(want))
        << c.h << " " << c.lo << " " << c.hi;
  }
}

TEST(TaperedIntegrals, GaussianAgreesWithQuadrature) {
  for (const TaperCase& c : kTaperCases) {
    const long double h = c.h;
    const long double want =
        ReferencePlaneIntegral([&](long double r) { return std::exp(-(r / h) * (r / h)); }, c.lo, c.hi);
    EXPECT_NEAR(TaperedGaussianIntegral(c.h, c.lo, c.hi), static_cast<double>(want),
                c.tolerance * static_cast<double>(want))
        << c.h << " " << c.lo << " " << c.hi;
  }
}

TEST(TaperedIntegrals, WithoutABandTheyTendToTheWholePlane) {
  EXPECT_NEAR(TaperedExponentialIntegral(1.5, 200.0, 200.0), 2.0 * std::numbers::pi * 2.25, 1e-12);
  EXPECT_NEAR(TaperedGaussianIntegral(1.5, 200.0, 200.0), std::numbers::pi * 2.25, 1e-12);
  // A wide band far out adds nothing either.
  EXPECT_NEAR(TaperedExponentialIntegral(1.0, 100.0, 200.0), 2.0 * std::numbers::pi, 1e-12);
}

TEST(TruncatedGaussianMomentSum, AgreesWithQuadratureAndTheLimits) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double one[1] = {1.0};
  EXPECT_NEAR(TruncatedGaussianMomentSum(0, one, -kInf, kInf), std::sqrt(2.0 * std::numbers::pi), 1e-15);
  const double first[2] = {0.0, 1.0};
  EXPECT_NEAR(TruncatedGaussianMomentSum(1, first, 0.0, kInf), 1.0, 1e-15);
  // n < 1 reads only c[0].
  const double two[1] = {2.0};
  EXPECT_NEAR(TruncatedGaussianMomentSum(-3, two, 0.0, kInf), std::sqrt(2.0 * std::numbers::pi), 1e-15);

  const double c[7] = {0.5, -1.0, 2.0, 0.25, -0.75, 0.125, 0.0625};
  struct Range {
    double a, b;
  } const ranges[] = {{0.0, 1.0}, {-1.5, 2.0}, {0.5, 3.5}, {1.0, 1.25}};
  for (const Range& r : ranges) {
    for (int n = 0; n <= 6; ++n) {
      const long double want = Simpson(
          [&](long double u) {
            long double p = 0.0L;
            for (int k = n; k >= 0; --k) p = p * u + c[k];
            return p * std::exp(-u * u / 2.0L);
          },
          r.a, r.b);
      EXPECT_NEAR(TruncatedGaussianMomentSum(n, c, r.a, r.b), static_cast<double>(want), 1e-12)
          << "n " << n << " on [" << r.a << ", " << r.b << "]";
    }
  }
}

TEST(ComposeTaperPolynomial, IdentityAndASubstitution) {
  const double taper[6] = {1.0, 0.0, 0.0, -10.0, 15.0, -6.0};
  double out[6];
  ComposeTaperPolynomial(out, taper, 1.0, 0.0);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], taper[k]) << k;
  // p(alpha u + beta) evaluated both ways at a few u.
  const double alpha = 0.4, beta = -1.3;
  ComposeTaperPolynomial(out, taper, alpha, beta);
  for (double u : {-2.0, 0.0, 0.7, 3.1}) {
    long double direct = 0.0L, composed = 0.0L;
    const long double s = alpha * static_cast<long double>(u) + beta;
    for (int k = 5; k >= 0; --k) {
      direct = direct * s + taper[k];
      composed = composed * u + out[k];
    }
    EXPECT_NEAR(static_cast<double>(composed), static_cast<double>(direct), 1e-12 * (1.0 + std::fabs(direct)))
        << u;
  }
}

}  // namespace
