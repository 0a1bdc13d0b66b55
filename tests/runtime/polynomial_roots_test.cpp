/*
 * Checks find_polynomial_roots, which reads degree + 1 coefficients, constant term first, and
 * writes one root per degree. Small polynomials pin exact roots and the order of the output slots,
 * while larger ones are judged by residual, by distance between roots, or by matching roots chosen
 * beforehand. A return of 0 means success and 1 means the input was refused. Real builds inputs
 * with zero imaginary parts, and Evaluate gives an independent value of the polynomial at a found
 * root.
 */
#include "qeengine/polynomial_roots.h"

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Complex = std::complex<double>;

// Horner's rule from the highest power down, where a[k] belongs to x^k. For {-1, 0, 1} at x = 2, p
// goes 1, 2, 3.
Complex Evaluate(const std::vector<ZComplex>& a, Complex x) {
  Complex p = 0;
  // k is unsigned, so it is tested before it is decremented: the body sees size - 1 down to 0, and
  // an empty vector gives 0.
  for (size_t k = a.size(); k-- > 0;) p = p * x + Complex(a[k].re, a[k].im);
  return p;
}

std::vector<ZComplex> Real(std::initializer_list<double> coefficients) {
  std::vector<ZComplex> a;
  for (double c : coefficients) a.push_back({c, 0.0});
  return a;
}

TEST(FindPolynomialRoots, QuadraticsInTheOrderFound) {
  const auto minus_one = Real({-1, 0, 1});
  ZComplex roots[2];
  ASSERT_EQ(find_polynomial_roots(minus_one.data(), 2, roots, false), 0);
  // The first step from 0 lands on -1 exactly.
  EXPECT_EQ(roots[1].re, -1.0);
  EXPECT_EQ(roots[1].im, 0.0);
  // Slots fill from the last to the first, so the root found second is in slot 0.
  EXPECT_EQ(roots[0].re, 1.0);
  EXPECT_EQ(roots[0].im, 0.0);
  // Polishing leaves exact roots alone.
  ZComplex polished[2];
  ASSERT_EQ(find_polynomial_roots(minus_one.data(), 2, polished, true), 0);
  EXPECT_EQ(polished[0].re, 1.0);
  EXPECT_EQ(polished[1].re, -1.0);

  // x^2 + 1 has no real root, so the search must leave the real axis although it starts at 0 with
  // real coefficients.
  const auto plus_one = Real({1, 0, 1});
  ASSERT_EQ(find_polynomial_roots(plus_one.data(), 2, roots, false), 0);
  EXPECT_EQ(roots[1].re, 0.0);
  EXPECT_EQ(roots[1].im, 1.0);
  EXPECT_EQ(roots[0].re, 0.0);
  EXPECT_EQ(roots[0].im, -1.0);
}

TEST(FindPolynomialRoots, LinearPolynomial) {
  // 3 + 2x, whose root is -3 / 2.
  const auto linear = Real({3, 2});
  ZComplex root[1];
  ASSERT_EQ(find_polynomial_roots(linear.data(), 1, root, true), 0);
  EXPECT_EQ(root[0].re, -1.5);
  EXPECT_EQ(root[0].im, 0.0);
}

// From the start at 0 both have P' = P'' = 0 (a 0 / 0 Laguerre step).
TEST(FindPolynomialRoots, FlatStartStillFindsEveryRoot) {
  struct Case {
    std::vector<ZComplex> a;
    // All roots of x^m = c lie at |c|^(1/m): 1 for x^3 = 1, about 1.189 for x^4 = -2.
    double modulus;
  };
  const Case cases[] = {{Real({-1, 0, 0, 1}), 1.0}, {Real({2, 0, 0, 0, 1}), std::pow(2.0, 0.25)}};
  for (const Case& c : cases) {
    const unsigned m = static_cast<unsigned>(c.a.size() - 1);
    for (bool polish : {false, true}) {
      std::vector<ZComplex> roots(m);
      ASSERT_EQ(find_polynomial_roots(c.a.data(), m, roots.data(), polish), 0) << m;
      for (unsigned i = 0; i < m; ++i) {
        const Complex r(roots[i].re, roots[i].im);
        EXPECT_NEAR(std::abs(r), c.modulus, 1e-6) << m << " " << i;
        EXPECT_LT(std::abs(Evaluate(c.a, r)), 1e-5) << m << " " << i;
        for (unsigned j = 0; j < i; ++j) {
          // True roots are at least 1.68 apart here, so 0.5 separates a root returned twice from
          // two different ones.
          EXPECT_GT(std::abs(r - Complex(roots[j].re, roots[j].im)), 0.5) << "repeated root";
        }
      }
    }
  }
}

// Random polynomials from known distinct roots: the polished roots match the
// known ones one to one.
TEST(FindPolynomialRoots, RecoversKnownRoots) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  for (unsigned m = 1; m <= 10; ++m) {
    std::vector<Complex> known;
    while (known.size() < m) {
      // Even degrees draw complex roots and odd degrees real ones. The 0.3 spacing keeps the later
      // matching unambiguous.
      const Complex candidate(value(rng), m % 2 == 0 ? value(rng) : 0.0);
      bool distinct = true;
      for (const Complex& k : known) distinct = distinct && std::abs(k - candidate) > 0.3;
      if (distinct) known.push_back(candidate);
    }
    // Multiplies by (x - r) once per root: poly shifted up one power, minus r times poly. Roots 2
    // and 3 give {1}, {-2, 1}, {6, -5, 1}.
    std::vector<Complex> poly = {1.0};
    for (const Complex& r : known) {
      std::vector<Complex> next(poly.size() + 1, 0.0);
      for (size_t k = 0; k < poly.size(); ++k) {
        next[k + 1] += poly[k];
        next[k] -= r * poly[k];
      }
      poly.swap(next);
    }
    std::vector<ZComplex> a;
    for (const Complex& c : poly) a.push_back({c.real(), c.imag()});
    const std::vector<ZComplex> saved = a;
    std::vector<ZComplex> roots(m);
    ASSERT_EQ(find_polynomial_roots(a.data(), m, roots.data(), true), 0) << m;
    for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k].re, saved[k].re);  // input untouched
    // Each known root claims its nearest unclaimed result, so one computed root cannot stand in
    // for two known ones.
    std::vector<bool> used(m, false);
    for (const Complex& k : known) {
      size_t best = 0;
      double distance = 1e300;
      for (size_t i = 0; i < m; ++i) {
        const double d = std::abs(Complex(roots[i].re, roots[i].im) - k);
        if (!used[i] && d < distance) {
          distance = d;
          best = i;
        }
      }
      used[best] = true;
      // The iteration stops when |P(x)| is within 6e-8 of its rounding bound.
      EXPECT_LT(distance, 5e-6) << m;
    }
  }
}

TEST(FindPolynomialRoots, UnusableInputIsRefusedWithoutWriting) {
  // The sevens are markers: a refused call must leave them in place.
  ZComplex roots[3] = {{7, 7}, {7, 7}, {7, 7}};
  const auto zero_leading = Real({1, 2, 0});
  EXPECT_EQ(find_polynomial_roots(zero_leading.data(), 2, roots, false), 1);
  const auto nan_leading = Real({1, std::nan("")});
  EXPECT_EQ(find_polynomial_roots(nan_leading.data(), 1, roots, false), 1);
  // 101 coefficients make degree 100, one above the largest degree accepted.
  std::vector<ZComplex> too_long(101, ZComplex{1, 0});
  EXPECT_EQ(find_polynomial_roots(too_long.data(), 100, roots, false), 1);
  EXPECT_EQ(find_polynomial_roots(nullptr, 2, roots, false), 1);
  EXPECT_EQ(roots[0].re, 7.0);
  EXPECT_EQ(roots[2].im, 7.0);
  // Degree 0 has no roots to find.
  const auto constant = Real({5});
  EXPECT_EQ(find_polynomial_roots(constant.data(), 0, roots, true), 0);
  // The largest accepted degree works: x^99 - x^98 = x^98 (x - 1), whose
  // zero roots are each found at once from the start at 0.
  std::vector<ZComplex> big(100, ZComplex{0, 0});
  big[98] = {-1, 0};
  big[99] = {1, 0};
  std::vector<ZComplex> many(99);
  ASSERT_EQ(find_polynomial_roots(big.data(), 99, many.data(), false), 0);
  // The 98 zero roots come first and fill slots 98 down to 1, which leaves slot 0 for the root 1.
  EXPECT_EQ(many[0].re, 1.0);
  for (unsigned i = 1; i < 99; ++i) EXPECT_EQ(std::hypot(many[i].re, many[i].im), 0.0) << i;
}

}  // namespace
