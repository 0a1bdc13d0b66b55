// The radial basis kernels: values at 0, both sides of each branch point,
// the series against closed forms, the distance ranges and search intervals;
// the anisotropic metric; the local solve against a long-double solve.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "models/deterministic/rbf_kernel.h"
#include "models/deterministic/rbf_local_system.h"
#include "support/long_double_solve.h"

namespace {

std::unique_ptr<RbfKernel> Kernel(int type, const RbfAnisotropy* metric, double t) {
  std::unique_ptr<RbfKernel> k(MakeRbfKernel(type, metric));
  if (k != nullptr) k->SetParameter(t);
  return k;
}

TEST(RbfKernels, ValuesAtZeroAndScales) {
  const RbfAnisotropy iso;
  for (double t : {0.7, -0.7, 3.0}) {
    const double expected[5] = {0.0, 0.0, std::fabs(t), 1.0 / std::fabs(t), 0.0};
    for (int type = 0; type < 5; ++type) {
      EXPECT_EQ(Kernel(type, &iso, t)->Evaluate(0.0), expected[type]) << type << " " << t;
    }
  }
  EXPECT_EQ(Kernel(0, &iso, 3.0)->Scale(), 3.0 * 0.25 * 3.0);
  EXPECT_EQ(Kernel(1, &iso, -3.0)->Scale(), 3.0);
  EXPECT_EQ(Kernel(4, &iso, -3.0)->Scale(), 9.0);
  EXPECT_EQ(MakeRbfKernel(5, &iso), nullptr);
  EXPECT_EQ(MakeRbfKernel(-1, &iso), nullptr);
  // Multiquadric, inverse multiquadric and thin-plate spline by their formulas.
  EXPECT_EQ(Kernel(2, &iso, 2.0)->Evaluate(5.0), 3.0);
  EXPECT_EQ(Kernel(3, &iso, 2.0)->Evaluate(5.0), 1.0 / 3.0);
  EXPECT_EQ(Kernel(4, &iso, 2.0)->Evaluate(0.5), 2.0 * std::log(2.0));
  EXPECT_EQ(Kernel(4, &iso, 1.0)->Evaluate(1e-39), 0.0) << "below the smallest normal float";
}

TEST(RbfKernels, RegularizedSplineBranchAt20365) {
  const RbfAnisotropy iso;
  auto k = Kernel(0, &iso, 2.0);  // scale 1: x = s
  EXPECT_EQ(k->Evaluate(20.365), std::log(20.365) + 0.5772156649);
  const double below = std::nextafter(20.365, 0.0);
  EXPECT_EQ(k->Evaluate(below), rbf_kernel::EntireExponentialIntegral(below));
  // Both branches meet to the precision of the constant.
  EXPECT_NEAR(k->Evaluate(below), k->Evaluate(20.365), 1e-8);
  // Ein(x) = x - x^2/4 + x^3/18 - ... ; tiny x returns x itself.
  EXPECT_EQ(rbf_kernel::EntireExponentialIntegral(1e-300), 1e-300);
  // Ein(x) = E1(x) + ln x + Euler's constant, E1(x) = -Ei(-x).
  for (double x : {0.01, 0.5, 3.0, 10.0, 20.0}) {
    const double closed = -std::expint(-x) + std::log(x) + 0.57721566490153286;
    EXPECT_NEAR(rbf_kernel::EntireExponentialIntegral(x), closed, 1e-9 * std::max(1.0, closed)) << x;
  }
  // And ln(x/2) + K0(x) + Euler's constant, to the approximation's 1e-7.
  for (double x : {0.05, 1.0, 2.0, 2.5, 8.0, 30.0}) {
    const double closed = std::log(x / 2) + std::cyl_bessel_k(0.0, x) + 0.57721566490153286;
    EXPECT_NEAR(rbf_kernel::TensionSpline(x), closed, 1e-7 * std::max(1.0, std::fabs(closed))) << x;
  }
}

TEST(RbfKernels, TensionSplineBranchAt2) {
  const RbfAnisotropy iso;
  auto k = Kernel(1, &iso, 1.0);  // x = sqrt(s)
  const double above = std::nextafter(2.0, 3.0);
  EXPECT_EQ(k->Evaluate(4.0), rbf_kernel::TensionSpline(2.0));
  EXPECT_NEAR(rbf_kernel::TensionSpline(2.0), rbf_kernel::TensionSpline(above), 1e-7) << "the two approximations meet";
  EXPECT_EQ(rbf_kernel::TensionSpline(1e-307), 0.0);
  EXPECT_TRUE(std::isnan(rbf_kernel::TensionSpline(std::nan(""))));
}

// The batched evaluation gathers the series values of the regularized
// spline four at a time; every kernel must still give the bits of one value
// at a time, in place too, over branch points, zeros, NaN, tiny, huge and
// non-normal and negative inputs (square roots of negative numbers) and
// batches that leave lanes idle.
TEST(RbfKernels, ManyValuesGiveTheBitsOfOneAtATime) {
  const RbfAnisotropy iso;
  std::vector<double> s = {0.0, -0.0, 1e-300, 4.9e-324, DBL_MIN, 1e-30, 1e-17, 0.5, 1.0, 2.0, 3.999, 4.0,
                           10.0, 20.364, 20.365, 20.366, 81.46, 81.4600001, 1e5, 1e300, DBL_MAX, -1e-9,
                           std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -5.0};
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 30.0);
  for (int i = 0; i < 150; ++i) s.push_back(u(rng));
  for (int type = 0; type < 5; ++type) {
    for (double t : {-2.0, 0.37, 1.0}) {
      const auto k = Kernel(type, &iso, t);
      for (size_t count : {size_t{1}, size_t{3}, size_t{5}, s.size()}) {
        std::vector<double> out(count), inPlace(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(count));
        k->EvaluateMany(s.data(), out.data(), static_cast<int>(count));
        k->EvaluateMany(inPlace.data(), inPlace.data(), static_cast<int>(count));
        for (size_t i = 0; i < count; ++i) {
          const double one = k->Evaluate(s[i]);
          EXPECT_EQ(std::memcmp(&out[i], &one, sizeof one), 0) << type << " " << t << " " << s[i];
          EXPECT_EQ(std::memcmp(&inPlace[i], &one, sizeof one), 0) << type << " " << t << " " << s[i];
        }
      }
    }
  }
}

TEST(RbfKernels, RangesAndSearchIntervals) {
  const RbfAnisotropy iso;
  // Four neighbours: two coincident, squared distances 1, 4, 5 and 0.
  const RbfNeighbour nb[4] = {{0, 1, 0, 0, 0}, {1, 1, 1, 0, 0}, {2, 1, 0, 2, 0}, {3, 1, 0, 0, 0}};
  double lo, hi;
  auto scanned = [&](int type) {
    std::unique_ptr<RbfKernel> k(MakeRbfKernel(type, &iso));
    k->SetData(nullptr);
    k->ScanNeighbourhood(1, nb);  // one point: no pair, the range stays
    EXPECT_EQ(k->MaxSquaredDistance(), 0.0);
    k->ScanNeighbourhood(4, nb);
    return k;
  };
  auto k0 = scanned(0);
  EXPECT_EQ(k0->MinSquaredDistance(), 1.0) << "coincident points do not count for the minimum";
  EXPECT_EQ(k0->MaxSquaredDistance(), 5.0);
  k0->GetParameterRange(lo, hi);
  EXPECT_EQ(lo, -2.0 * std::sqrt(20.365));
  EXPECT_EQ(hi, -2.0 * std::sqrt(0.1 / 5.0));
  auto k1 = scanned(1);
  k1->GetParameterRange(lo, hi);
  EXPECT_EQ(lo, -13.0);
  EXPECT_EQ(hi, -0.001 / std::sqrt(5.0));
  auto k2 = scanned(2);
  k2->GetParameterRange(lo, hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, std::sqrt(5.0));
  auto k3 = scanned(3);
  k3->GetParameterRange(lo, hi);
  EXPECT_EQ(lo, 1.1754943508222875e-38);
  EXPECT_EQ(hi, std::sqrt(5.0));
  auto k4 = scanned(4);
  k4->GetParameterRange(lo, hi);
  EXPECT_EQ(lo, -1e20);
  EXPECT_EQ(hi, -1.0);
  // SetData starts the range again.
  k0->SetData(nullptr);
  EXPECT_EQ(k0->MinSquaredDistance(), DBL_MAX);
  EXPECT_EQ(k0->MaxSquaredDistance(), 0.0);
  // A thin-plate range whose bound falls below -1e20 is raised to it.
  const RbfNeighbour close[2] = {{0, 1, 0, 0, 0}, {1, 1, 1e-21, 0, 0}};
  k4->SetData(nullptr);
  k4->ScanNeighbourhood(2, close);
  k4->GetParameterRange(lo, hi);
  EXPECT_EQ(lo, -1e20);
  EXPECT_EQ(hi, -1e20);
}

TEST(RbfKernels, AnisotropyMetric) {
  RbfAnisotropy m;
  m.Set(4.0f, 0.0f);
  EXPECT_EQ(m.anisotropic, 1);
  EXPECT_EQ(m.a, 0.25);
  EXPECT_EQ(m.b, 0.0);
  EXPECT_EQ(m.c, 4.0);
  // Equal Euclidean distances along and across the direction differ.
  EXPECT_EQ(m.SquaredDistance(1.0, 0.0), 0.25);
  EXPECT_EQ(m.SquaredDistance(0.0, 1.0), 4.0);
  // The quadratic form is the squared length of the transform.
  m.Set(2.5f, 0.6f);
  for (const auto& d : {std::array<double, 2>{1.0, 0.3}, std::array<double, 2>{-2.0, 5.0}}) {
    double tx, ty;
    m.Transform(d[0], d[1], tx, ty);
    EXPECT_NEAR(m.SquaredDistance(d[0], d[1]), tx * tx + ty * ty, 1e-12);
  }
  m.Set(1.0f, 0.0f);
  EXPECT_EQ(m.anisotropic, 0);
  EXPECT_EQ(m.SquaredDistance(3.0, 4.0), 25.0);
  m.Set(std::nanf(""), 0.0f);
  EXPECT_EQ(m.anisotropic, 1);
  // A kernel reads the metric it was given.
  m.Set(4.0f, 0.0f);
  auto k = Kernel(2, &m, 0.0);
  EXPECT_EQ(k->SquaredDistance(1.0, 0.0), 0.25);
}

TEST(RbfLocalSystem, EqualsLongDoubleSolve) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const RbfAnisotropy iso;
  for (int type = 0; type < 5; ++type) {
    for (int n : {1, 3, 9, 16}) {
      // Points on a jittered 4 x 4 lattice of spacing 1 and a kernel about
      // as wide as the spacing: a well-conditioned system.
      std::vector<std::array<double, 2>> p(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)] = {i % 4 + 0.2 * u(rng), i / 4 + 0.2 * u(rng)};
      const double kappa[5] = {-2.0, -1.0, 0.5, 0.5, -1.0};
      auto k = Kernel(type, &iso, kappa[type]);
      const int m = n + 1;
      std::vector<std::vector<double>> a(static_cast<size_t>(m), std::vector<double>(static_cast<size_t>(m), 0.0));
      std::vector<double> b(static_cast<size_t>(m));
      qe_test::LongDoubleMatrix la(static_cast<size_t>(m), std::vector<long double>(static_cast<size_t>(m)));
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          const double dx = p[static_cast<size_t>(i)][0] - p[static_cast<size_t>(j)][0];
          const double dy = p[static_cast<size_t>(i)][1] - p[static_cast<size_t>(j)][1];
          a[static_cast<size_t>(i)][static_cast<size_t>(j)] = k->Evaluate(dx * dx + dy * dy);
        }
        a[static_cast<size_t>(i)][static_cast<size_t>(n)] = a[static_cast<size_t>(n)][static_cast<size_t>(i)] = 1.0;
        b[static_cast<size_t>(i)] = k->Evaluate(u(rng) * 0.5);
      }
      b[static_cast<size_t>(n)] = 1.0;
      std::vector<long double> lb(b.begin(), b.end()), lx;
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < m; ++j) la[static_cast<size_t>(i)][static_cast<size_t>(j)] = a[static_cast<size_t>(i)][static_cast<size_t>(j)];
      }
      ASSERT_TRUE(qe_test::SolveLongDouble(la, lb, &lx));
      std::vector<double*> rows(static_cast<size_t>(m));
      for (int i = 0; i < m; ++i) rows[static_cast<size_t>(i)] = a[static_cast<size_t>(i)].data();
      std::vector<double> x(static_cast<size_t>(m));
      ASSERT_TRUE(qe_ns::SolveRbfSystem(rows.data(), b.data(), x.data(), m));
      long double scale = 0;
      for (long double v : lx) scale = std::max(scale, std::fabs(v));
      for (int i = 0; i < m; ++i) {
        EXPECT_NEAR(x[static_cast<size_t>(i)], static_cast<double>(lx[static_cast<size_t>(i)]),
                    1e-12 * static_cast<double>(std::max(scale, 1.0L)))
            << "type " << type << " n " << n << " unknown " << i;
      }
    }
  }
}

// The elimination one row at a time, in the solver's order: the batched
// solver must give the same bits.
bool PlainSolve(std::vector<std::vector<double>> a, std::vector<double> b, std::vector<double>& x) {
  const int n = static_cast<int>(b.size());
  std::vector<double*> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = a[static_cast<size_t>(i)].data();
  for (int c = n - 1; c >= 0; --c) {
    int p = c;
    for (int r = c - 1; r >= 0; --r) {
      if (std::fabs(rows[static_cast<size_t>(r)][c]) > std::fabs(rows[static_cast<size_t>(p)][c])) p = r;
    }
    if (rows[static_cast<size_t>(p)][c] == 0.0) return false;
    std::swap(rows[static_cast<size_t>(p)], rows[static_cast<size_t>(c)]);
    std::swap(b[static_cast<size_t>(p)], b[static_cast<size_t>(c)]);
    for (int r = 0; r < c; ++r) {
      const double f = rows[static_cast<size_t>(r)][c] / rows[static_cast<size_t>(c)][c];
      if (f == 0.0) continue;
      for (int k = 0; k < c; ++k) rows[static_cast<size_t>(r)][k] -= f * rows[static_cast<size_t>(c)][k];
      b[static_cast<size_t>(r)] -= f * b[static_cast<size_t>(c)];
    }
  }
  x.assign(static_cast<size_t>(n), 0.0);
  for (int c = 0; c < n; ++c) {
    double s = b[static_cast<size_t>(c)];
    for (int k = 0; k < c; ++k) s -= rows[static_cast<size_t>(c)][k] * x[static_cast<size_t>(k)];
    x[static_cast<size_t>(c)] = s / rows[static_cast<size_t>(c)][c];
  }
  return true;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(RbfLocalSystem, BatchedRowsGiveTheBitsOfOneRowAtATime) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> small(-2, 2);
  // Kinds: dominant diagonal; small whole numbers, where columns hold
  // entries of equal magnitude and the pivot rule decides between them;
  // the same with a NaN, which is never the larger.
  for (int kind = 0; kind < 3; ++kind) {
  for (int n : {1, 2, 5, 8, 17, 33, 65, 70}) {
    std::vector<std::vector<double>> a(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n)));
    std::vector<double> b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // Some exact zeros, so that rows with a zero multiplier are skipped.
        a[static_cast<size_t>(i)][static_cast<size_t>(j)] =
            kind > 0 ? small(rng) : (i * 7 + j * 3) % 5 == 0 ? 0.0 : u(rng);
      }
      if (kind == 0) a[static_cast<size_t>(i)][static_cast<size_t>(i)] += 4.0;
      b[static_cast<size_t>(i)] = u(rng);
    }
    if (kind == 2 && n > 2) a[static_cast<size_t>(n / 2)][static_cast<size_t>(n - 2)] = std::nan("");
    std::vector<double> want;
    if (!PlainSolve(a, b, want)) continue;
    // Rows of exactly n doubles, and longer rows whose scratch columns hold
    // garbage, for the elimination that runs on to whole groups of four.
    for (int extra : {0, 3, 8}) {
      std::vector<std::vector<double>> m = a;
      for (auto& row : m) row.resize(static_cast<size_t>(n + extra), std::numeric_limits<double>::quiet_NaN());
      std::vector<double> rhs = b;
      std::vector<double*> rows(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = m[static_cast<size_t>(i)].data();
      std::vector<double> x(static_cast<size_t>(n));
      ASSERT_TRUE(qe_ns::SolveRbfSystem(rows.data(), rhs.data(), x.data(), n, n + extra));
      for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(SameBits(x[static_cast<size_t>(i)], want[static_cast<size_t>(i)]))
            << kind << " " << n << " " << extra << " " << i << ": " << x[static_cast<size_t>(i)] << " "
            << want[static_cast<size_t>(i)];
      }
    }
  }
  }
}

// The model's form: a symmetric system (kernel values of points on a
// lattice, so that many pivot candidates tie, and the constraint row of
// weights with its zero corner) solved in place as its own transpose, with
// NaN in the entries past the last column and a stride wider than needed.
TEST(RbfLocalSystem, SymmetricSystemInPlaceGivesTheBitsOfOneRowAtATime) {
  struct Release {
    void operator()(double* p) const { ::operator delete[](p, std::align_val_t{32}); }
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n : {1, 2, 3, 4, 7, 8, 9, 15, 16, 32, 33, 64}) {
    for (int kind = 0; kind < 2; ++kind) {
      const int m = n + 1;
      std::vector<std::vector<double>> a(static_cast<size_t>(m), std::vector<double>(static_cast<size_t>(m), 0.0));
      std::vector<double> b(static_cast<size_t>(m));
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          const double dx = i % 5 - j % 5, dy = i / 5 - j / 5;
          // Kind 0: multiquadric values; kind 1: whole numbers, with zeros.
          a[static_cast<size_t>(i)][static_cast<size_t>(j)] =
              kind == 0 ? std::sqrt(0.5 + dx * dx + dy * dy) : std::fmod(dx * dx + dy * dy, 3.0);
        }
        a[static_cast<size_t>(i)][static_cast<size_t>(n)] = a[static_cast<size_t>(n)][static_cast<size_t>(i)] = 1.0;
        b[static_cast<size_t>(i)] = std::sqrt(0.3 + i % 3);
      }
      b[static_cast<size_t>(n)] = 1.0;
      std::vector<double> want;
      const bool solvable = PlainSolve(a, b, want);
      const size_t stride = qe_ns::RbfSystemStride(m) + 4;
      const size_t count = stride * (static_cast<size_t>(m) + 3);
      std::unique_ptr<double[], Release> store(
          static_cast<double*>(::operator new[](sizeof(double) * count, std::align_val_t{32})));
      double* t = store.get();
      for (size_t i = 0; i < count; ++i) t[i] = nan;
      double* rhs = t + stride * static_cast<size_t>(m);
      double* multipliers = rhs + stride;
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < m; ++j) t[stride * static_cast<size_t>(i) + static_cast<size_t>(j)] = a[static_cast<size_t>(i)][static_cast<size_t>(j)];
        rhs[i] = b[static_cast<size_t>(i)];
      }
      std::vector<double> x(static_cast<size_t>(m), -7.0);
      ASSERT_EQ(qe_ns::SolveTransposedRbfSystem(t, stride, rhs, multipliers, x.data(), m), solvable) << n << " " << kind;
      for (int i = 0; i < m; ++i) {
        if (solvable) {
          EXPECT_TRUE(SameBits(x[static_cast<size_t>(i)], want[static_cast<size_t>(i)]))
              << kind << " " << n << " " << i << ": " << x[static_cast<size_t>(i)] << " " << want[static_cast<size_t>(i)];
        } else {
          EXPECT_EQ(x[static_cast<size_t>(i)], -7.0);  // a failed solve writes no solution
        }
      }
    }
  }
}

TEST(RbfLocalSystem, ZeroPivotIsSingular) {
  // Two equal rows: the second pivot is exactly zero.
  double r0[3] = {1, 1, 1}, r1[3] = {1, 1, 1}, r2[3] = {1, 1, 0};
  double* rows[3] = {r0, r1, r2};
  double b[3] = {1, 1, 1}, x[3];
  EXPECT_FALSE(qe_ns::SolveRbfSystem(rows, b, x, 3));
  // The one-unknown system of an empty neighbourhood: M = 0.
  double z[1] = {0.0};
  double* zr[1] = {z};
  double one[1] = {1.0};
  EXPECT_FALSE(qe_ns::SolveRbfSystem(zr, one, x, 1));
}

}  // namespace
