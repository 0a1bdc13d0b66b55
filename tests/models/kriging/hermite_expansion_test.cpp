// The Hermite expansion of disjunctive kriging: the polynomials against
// closed forms and against Boost's physicists' polynomials, every coefficient
// builder against numerical quadrature of f H_m g, the expansion summed back
// to f, and the truncation rule with its variance bound.
#include "models/kriging/hermite_expansion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/special_functions/hermite.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>


namespace {

using qe_ns::HermiteExplainedVarianceBound;
using qe_ns::HermiteTermCount;
using qe_ns::HermiteValue;
using qe_ns::IndicatorHermiteCoefficients;
using qe_ns::LognormalHermiteCoefficients;
using qe_ns::TabulatedHermiteCoefficients;

constexpr double kInf = std::numeric_limits<double>::infinity();

double Density(double y) { return std::exp(-y * y / 2.0) / std::sqrt(2.0 * M_PI); }

// The integral of f over [lo, hi] by adaptive Gauss-Kronrod.
double Integrate(const std::function<double(double)>& f, double lo, double hi) {
  return boost::math::quadrature::gauss_kronrod<double, 61>::integrate(f, lo, hi, 10, 1e-14);
}

// E[f(Y) H_m(Y)] by quadrature, piece by piece between the given points
// (the smooth pieces of f), the outer ends cut at +-16 where g is 1e-56.
double ProjectOnHermite(const std::function<double(double)>& f, int m, const std::vector<double>& cuts) {
  std::vector<double> ends{-16.0};
  for (double s : cuts) ends.push_back(std::max(-16.0, std::min(16.0, s)));
  ends.push_back(16.0);
  double sum = 0.0;
  for (size_t k = 0; k + 1 < ends.size(); ++k) {
    if (ends[k + 1] <= ends[k]) continue;
    sum += Integrate([&](double y) { return f(y) * HermiteValue(m, y) * Density(y); }, ends[k], ends[k + 1]);
  }
  return sum;
}

TEST(HermiteValueTest, ClosedFormsOfTheFirstOrders) {
  for (double y : {-3.0, -1.0, -0.4, 0.0, 0.5, 1.0, 2.5, 7.0}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(HermiteValue(0, y), 1.0);
    EXPECT_EQ(HermiteValue(1, y), -y);
    const double scale = 1.0 + std::pow(std::fabs(y), 4);
    EXPECT_NEAR(HermiteValue(2, y), (y * y - 1.0) / std::sqrt(2.0), 1e-15 * scale);
    EXPECT_NEAR(HermiteValue(3, y), -(y * y * y - 3.0 * y) / std::sqrt(6.0), 1e-15 * scale);
    EXPECT_NEAR(HermiteValue(4, y), (std::pow(y, 4) - 6.0 * y * y + 3.0) / std::sqrt(24.0), 1e-14 * scale);
  }
}

// H_n(y) = (-1)^n He_n(y) / sqrt(n!) with He_n(y) = 2^(-n/2) H^phys_n(y / sqrt 2),
// evaluated by Boost through the physicists' recurrence.
TEST(HermiteValueTest, RecurrenceMatchesThePhysicistsPolynomialsUpToHighOrders) {
  for (double y : {-4.5, -2.0, -0.3, 0.0, 0.7, 1.9, 3.3}) {
    double previous = 1.0;
    for (int n = 0; n <= 150; ++n) {
      const double phys = boost::math::hermite(static_cast<unsigned>(n), y / std::sqrt(2.0));
      const double logScale = -0.5 * n * std::log(2.0) - 0.5 * std::lgamma(n + 1.0);
      const double expected = (n % 2 == 0 ? 1.0 : -1.0) * phys * std::exp(logScale);
      const double value = HermiteValue(n, y);
      // Near a zero of H_n the size of its neighbours sets the rounding.
      const double scale = std::max({1.0, std::fabs(expected), std::fabs(previous)});
      ASSERT_NEAR(value, expected, 1e-11 * scale) << "n " << n << " y " << y;
      previous = expected;
    }
  }
}

TEST(HermiteValueTest, OrdersOutsideTheTablesAreNotANumber) {
  EXPECT_TRUE(std::isnan(HermiteValue(-1, 0.5)));
  EXPECT_TRUE(std::isnan(HermiteValue(qe_ns::kHermiteTableSize, 0.5)));
  EXPECT_TRUE(std::isfinite(HermiteValue(qe_ns::kHermiteTableSize - 1, 0.5)));
}

// Threads that race on the first use of the tables all see them complete
// (each test runs in a process of its own, so the tables start unbuilt).
TEST(HermiteValueTest, ConcurrentFirstUseGivesOneAnswer) {
  constexpr int kThreads = 8;
  std::vector<double> values(kThreads);
  std::vector<double> coefficients(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      values[k] = HermiteValue(1999, 0.37);
      coefficients[k] = IndicatorHermiteCoefficients(qe_ns::kHermiteTableSize, -0.4)[1999];
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < kThreads; ++k) {
    EXPECT_EQ(values[k], HermiteValue(1999, 0.37));
    EXPECT_EQ(coefficients[k], IndicatorHermiteCoefficients(qe_ns::kHermiteTableSize, -0.4)[1999]);
  }
  EXPECT_TRUE(std::isfinite(values[0]));
}

// Orthonormality under the standard normal weight: E[H_m H_n] = delta_mn.
TEST(HermiteValueTest, PolynomialsAreOrthonormal) {
  for (int m = 0; m <= 12; ++m) {
    for (int n = 0; n <= m; ++n) {
      const double e = ProjectOnHermite([&](double y) { return HermiteValue(n, y); }, m, {});
      EXPECT_NEAR(e, m == n ? 1.0 : 0.0, 1e-12) << m << " " << n;
    }
  }
}

TEST(IndicatorHermiteCoefficientsTest, AtTheMedian) {
  const auto c = IndicatorHermiteCoefficients(25, 0.0);
  ASSERT_NE(c, nullptr);
  EXPECT_DOUBLE_EQ(c[0], 0.5);
  EXPECT_NEAR(c[1], 0.3989422804, 1e-10);
  EXPECT_EQ(c[2], 0.0);
  // Odd Hermite polynomials vanish at 0, so every even coefficient beyond 0 does.
  for (int n = 2; n < 25; n += 2) EXPECT_EQ(c[n], 0.0) << n;
  EXPECT_NEAR(c[3], -0.3989422804 / std::sqrt(3.0 * 2.0), 1e-10);
}

TEST(IndicatorHermiteCoefficientsTest, MatchQuadratureOfTheIndicator) {
  for (double y : {-2.3, -0.6, 0.4, 1.7}) {
    const auto c = IndicatorHermiteCoefficients(25, y);
    ASSERT_NE(c, nullptr);
    for (int m = 0; m < 25; ++m) {
      const double expected = ProjectOnHermite([&](double x) { return x < y ? 1.0 : 0.0; }, m, {y});
      EXPECT_NEAR(c[m], expected, 1e-12) << "y " << y << " m " << m;
    }
  }
}

TEST(LognormalHermiteCoefficientsTest, ZeroSpreadIsAConstant) {
  const auto c = LognormalHermiteCoefficients(25, 0.7, 0.0);
  ASSERT_NE(c, nullptr);
  EXPECT_DOUBLE_EQ(c[0], std::exp(0.7));
  for (int n = 1; n < 25; ++n) EXPECT_EQ(c[n], 0.0) << n;
}

// Quadrature of exp(mu + sigma y) H_m g, the sum of squares against E[f^2],
// and the expansion summed back to f.
TEST(LognormalHermiteCoefficientsTest, MatchQuadratureAndRebuildTheFunction) {
  const double mu = 0.2;
  for (double sigma : {0.3, 0.8, -0.5}) {
    SCOPED_TRACE(sigma);
    const int k = 60;
    const auto c = LognormalHermiteCoefficients(k, mu, sigma);
    ASSERT_NE(c, nullptr);
    const auto f = [&](double y) { return std::exp(mu + sigma * y); };
    for (int m = 0; m < 12; ++m) {
      EXPECT_NEAR(c[m], ProjectOnHermite(f, m, {}), 1e-12 * c[0]) << m;
    }
    double squares = 0.0;
    for (int m = 0; m < k; ++m) squares += c[m] * c[m];
    EXPECT_NEAR(squares, std::exp(2.0 * mu + 2.0 * sigma * sigma), 1e-12 * squares);
    for (double y : {-3.0, -1.2, 0.0, 0.9, 2.5}) {
      double sum = 0.0;
      for (int m = 0; m < k; ++m) sum += c[m] * HermiteValue(m, y);
      EXPECT_NEAR(sum, f(y), 1e-11 * f(y)) << "y " << y;
    }
  }
}

TEST(HermiteCoefficientsTest, CountsOutsideTheTablesGiveNull) {
  EXPECT_EQ(IndicatorHermiteCoefficients(0, 0.0), nullptr);
  EXPECT_EQ(IndicatorHermiteCoefficients(qe_ns::kHermiteTableSize + 1, 0.0), nullptr);
  EXPECT_EQ(LognormalHermiteCoefficients(-3, 0.0, 1.0), nullptr);
  const double a = 1.0;
  const double b = 2.0;
  EXPECT_EQ(TabulatedHermiteCoefficients(qe_ns::kHermiteTableSize + 1, &a, &b, nullptr, 1), nullptr);
  EXPECT_EQ(TabulatedHermiteCoefficients(25, &a, &b, nullptr, 0), nullptr);
  EXPECT_NE(TabulatedHermiteCoefficients(qe_ns::kHermiteTableSize, &a, &b, nullptr, 1), nullptr);
  EXPECT_NE(IndicatorHermiteCoefficients(qe_ns::kHermiteTableSize, 0.3), nullptr);
}

TEST(TabulatedHermiteCoefficientsTest, OneLinePieceIsItsMeanAndFirstOrder) {
  for (const auto& [a, b] : std::vector<std::pair<double, double>>{{2.0, 3.0}, {-1.5, 0.25}, {0.0, -4.0}}) {
    const auto c = TabulatedHermiteCoefficients(25, &a, &b, nullptr, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[0], a);
    // H_1 = -y, so a + b y = a H_0 - b H_1.
    EXPECT_EQ(c[1], -b);
    for (int m = 2; m < 25; ++m) EXPECT_EQ(c[m], 0.0) << m;
  }
}

struct PiecewiseCase {
  const char* name;
  std::vector<double> intercepts;
  std::vector<double> slopes;
  std::vector<double> breakpoints;
};

double EvaluatePieces(const PiecewiseCase& p, double y) {
  size_t j = 0;
  while (j < p.breakpoints.size() && y >= p.breakpoints[j]) ++j;
  return p.intercepts[j] + p.slopes[j] * y;
}

TEST(TabulatedHermiteCoefficientsTest, MatchQuadratureOfPiecewiseLinearFunctions) {
  const std::vector<PiecewiseCase> cases = {
      // A continuous anamorphosis: steeper in the upper tail.
      {"continuous", {1.0, 1.0, -0.8}, {0.5, 1.0, 2.2}, {0.0, 1.5}},
      // Jumps and a negative slope.
      {"jumps", {0.0, 2.0, -1.0, 3.0}, {1.0, -0.5, 0.0, 0.3}, {-1.2, 0.1, 0.9}},
      // A step: the indicator of Y above 0.4.
      {"step", {0.0, 1.0}, {0.0, 0.0}, {0.4}},
      // Breakpoints out where the density has vanished, and one at infinity.
      {"far", {1.0, 2.0, 0.5, 4.0}, {0.1, 1.0, 0.2, 0.0}, {-45.0, -0.5, kInf}},
  };
  for (const PiecewiseCase& p : cases) {
    SCOPED_TRACE(p.name);
    const int n = static_cast<int>(p.intercepts.size());
    const auto c = TabulatedHermiteCoefficients(25, p.intercepts.data(), p.slopes.data(), p.breakpoints.data(), n);
    ASSERT_NE(c, nullptr);
    for (int m = 0; m < 25; ++m) {
      const double expected = ProjectOnHermite([&](double y) { return EvaluatePieces(p, y); }, m, p.breakpoints);
      EXPECT_NEAR(c[m], expected, 1e-12) << m;
    }
  }
}

// The indicator of Y below y is the two pieces 1 and 0 with a break at y:
// two builders, one expansion.
TEST(TabulatedHermiteCoefficientsTest, StepBelowAThresholdIsTheIndicatorExpansion) {
  const double intercepts[2] = {1.0, 0.0};
  const double slopes[2] = {0.0, 0.0};
  for (double y : {-1.1, 0.0, 0.8}) {
    const auto tabulated = TabulatedHermiteCoefficients(40, intercepts, slopes, &y, 2);
    const auto indicator = IndicatorHermiteCoefficients(40, y);
    ASSERT_NE(tabulated, nullptr);
    ASSERT_NE(indicator, nullptr);
    for (int m = 0; m < 40; ++m) EXPECT_NEAR(tabulated[m], indicator[m], 1e-15) << "y " << y << " m " << m;
  }
}

// ---- the truncation rule ----

// Row-pointer copies of small square matrices.
struct Square {
  explicit Square(const std::vector<std::vector<double>>& rows) : values(rows) {
    for (auto& row : values) pointers.push_back(row.data());
  }
  std::vector<std::vector<double>> values;
  std::vector<double*> pointers;
  const double* const* get() const { return pointers.data(); }
};

TEST(HermiteExplainedVarianceBoundTest, TwoDataClosedForm) {
  for (const auto& [rho, w0, w1] : std::vector<std::tuple<double, double, double>>{
           {0.3, 0.2, 0.5}, {-0.6, 0.4, 0.1}, {0.95, 0.3, 0.3}, {0.0, 0.5, 0.5}}) {
    const Square m({{1.0, rho}, {rho, 1.0}});
    const double w[2] = {w0, w1};
    const double expected =
        std::min(1.0, (w0 * w0 + w1 * w1 + 2.0 * std::fabs(rho) * w0 * w1) / (1.0 - rho * rho));
    EXPECT_NEAR(HermiteExplainedVarianceBound(m.get(), w, 2), expected, 1e-15) << rho;
  }
  const Square one(std::vector<std::vector<double>>{{1.0}});
  const double w = 0.3;
  EXPECT_NEAR(HermiteExplainedVarianceBound(one.get(), &w, 1), 0.09, 1e-17);
}

// For the correlations of points under an exponential or Gaussian model
// (positive, as the kriged Hermite orders are) the bound is never below the
// variance simple kriging explains, w^T M^-1 w.
TEST(HermiteExplainedVarianceBoundTest, NeverBelowTheExplainedVariance) {
  std::mt19937 rng(20261226);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    const int n = 1 + trial % 9;
    const double range = 0.05 + 0.5 * uniform(rng);
    const bool gaussian = trial % 2 == 1;
    const auto correlation = [&](double dx, double dy) {
      const double h = std::sqrt(dx * dx + dy * dy) / range;
      return gaussian ? std::exp(-h * h) : std::exp(-h);
    };
    std::vector<double> x(n + 1);
    std::vector<double> y(n + 1);
    for (int i = 0; i <= n; ++i) {
      x[i] = uniform(rng);
      y[i] = uniform(rng);
    }
    std::vector<std::vector<double>> rows(n, std::vector<double>(n));
    std::vector<double> w(n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) rows[i][j] = i == j ? 1.0 : correlation(x[i] - x[j], y[i] - y[j]);
      w[i] = correlation(x[i] - x[n], y[i] - y[n]);
    }
    // w^T M^-1 w by Gaussian elimination on a copy.
    std::vector<std::vector<double>> a = rows;
    std::vector<double> z = w;
    for (int k = 0; k < n; ++k) {
      for (int i = k + 1; i < n; ++i) {
        const double f = a[i][k] / a[k][k];
        for (int j = k; j < n; ++j) a[i][j] -= f * a[k][j];
        z[i] -= f * z[k];
      }
    }
    for (int i = n - 1; i >= 0; --i) {
      for (int j = i + 1; j < n; ++j) z[i] -= a[i][j] * z[j];
      z[i] /= a[i][i];
    }
    double explained = 0.0;
    for (int i = 0; i < n; ++i) explained += w[i] * z[i];
    const Square m(rows);
    EXPECT_GE(HermiteExplainedVarianceBound(m.get(), w.data(), n), std::min(1.0, explained) - 1e-9)
        << "trial " << trial;
  }
}

struct TermCountCase {
  const char* name;
  std::vector<std::vector<double>> a;  // the order-1 system (also the correlations r here)
  std::vector<double> b;
  std::vector<double> c;  // coefficients; zero beyond the listed ones
  double residual;
  int expectedCode;
  int expectedCount;
};

TEST(HermiteTermCountTest, Cases) {
  const double almost = std::sqrt(1.0 - 1e-7);
  const std::vector<TermCountCase> cases = {
      {"no data", {}, {}, {}, 0.25, 0, 1},
      // The datum explains next to nothing of order 1: stop after it.
      {"weak datum", {std::vector<double>{1.0}}, {1e-4}, {}, 0.25, 0, 2},
      // w = 0.5^m, so the bound 0.25^m first drops below 1e-6 at m = 10.
      {"geometric", {std::vector<double>{1.0}}, {0.5}, {}, 1.0, 0, 11},
      // Order 1 carries all but 1e-7 of the variance: stop at order 2.
      {"variance used up", {std::vector<double>{1.0}}, {0.9}, {0.0, almost}, 1.0, 0, 3},
      // Strong correlation: the bound stays near 1 through every order.
      {"no cut", {{1.0, 0.99}, {0.99, 1.0}}, {0.995, 0.995}, {}, 1.0, 0, 25},
      {"correlation one", {{1.0, 1.0}, {1.0, 1.0}}, {0.5, 0.5}, {}, 1.0, 1, 25},
      {"correlation below minus one", {{1.0, -1.2}, {-1.2, 1.0}}, {0.5, 0.5}, {}, 1.0, 1, 25},
      {"correlation not a number", {{1.0, NAN}, {NAN, 1.0}}, {0.5, 0.5}, {}, 1.0, 1, 25},
  };
  for (const TermCountCase& t : cases) {
    SCOPED_TRACE(t.name);
    const int n = static_cast<int>(t.b.size());
    std::vector<double> c(25, 0.0);
    for (size_t k = 0; k < t.c.size(); ++k) c[k] = t.c[k];
    const Square a(t.a);
    int32_t count = -7;
    const int code = HermiteTermCount(&count, a.get(), t.b.data(), a.get(), t.b.data(), n, c.data(), 25,
                                      t.residual, 1e-6);
    EXPECT_EQ(code, t.expectedCode);
    EXPECT_EQ(count, t.expectedCount);
  }
}

// The correlations of the pass, not the weighted system, raise each order:
// with r = 0 off the diagonal and a zero correlation vector every order past
// the first is explained by nothing.
TEST(HermiteTermCountTest, HigherOrdersUseTheKeptCorrelations) {
  const Square a({{1.0, 0.8}, {0.8, 1.0}});
  const Square r({{1.0, 0.0}, {0.0, 1.0}});
  const double b[2] = {0.9, 0.9};
  const double rVector[2] = {0.0, 0.0};
  std::vector<double> c(25, 0.0);
  int32_t count = 0;
  ASSERT_EQ(HermiteTermCount(&count, a.get(), b, r.get(), rVector, 2, c.data(), 25, 1.0, 1e-6), 0);
  EXPECT_EQ(count, 3);
}

}  // namespace
