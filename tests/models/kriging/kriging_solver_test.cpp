// The solve of kriging and cokriging systems (the covariance block factored,
// the trend part bordered on, LAPACK for large blocks) against the textbook
// system solved in long double, over variables, trend orders, point and
// block requests and neighbour counts on both sides of the LAPACK threshold;
// the refusals of singular and non-positive systems at every size; four
// threads bit for bit equal to one.
#include "models/kriging/kriging_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "models/kriging/kriging_system.h"
#include "models/kriging/trend_basis.h"
#include "runtime/dense_matrix.h"
#include "runtime/linear_solve.h"
#include "runtime/result_codes.h"
#include "support/same_bits_on_threads.h"
#include "support/kriging_oracle.h"
#include "support/reference_covariance_components.h"

namespace {

using qe_ns::CoKrigingPredictionParameters;
using qe_ns::CombinedSillModels;
using qe_ns::KrigingDatum;
using qe_ns::KrigingSolver;
using qe_ns::KrigingWorkspace;
using qe_test::OracleDatum;
using qe_test::OracleRequest;

// A model of up to four variables (one group each): a nugget and an
// exponential structure with positive definite sill matrices.
CombinedSillModels CoregionalModel(uint32_t variables, double nuggetScale, double measurementErrorPercent) {
  const double nugget[16] = {0.30, 0.05, 0.02, 0.01,  //
                             0.05, 0.40, 0.03, 0.02,  //
                             0.02, 0.03, 0.20, 0.04,  //
                             0.01, 0.02, 0.04, 0.25};
  const double sills[16] = {2.0, 0.6, 0.4, 0.3,  //
                            0.6, 3.0, 0.5, 0.2,  //
                            0.4, 0.5, 1.5, 0.3,  //
                            0.3, 0.2, 0.3, 1.0};
  double n[16];
  double s[16];
  for (uint32_t i = 0; i < variables; ++i) {
    for (uint32_t j = 0; j < variables; ++j) {
      n[i * variables + j] = nuggetScale * nugget[i * 4 + j];
      s[i * variables + j] = sills[i * 4 + j];
    }
  }
  return qe_test::MultivariateModel(variables, nuggetScale > 0.0 ? n : nullptr, s,
                                    new qe_test::IsotropicComponent(qe_ns::Exponential, 40.0),
                                    measurementErrorPercent);
}

// The predictor's side of a kernel call: every variable with the same trend
// order.
struct SystemSetup {
  CombinedSillModels sills;
  int32_t order[4] = {0, 0, 0, 0};
  int32_t terms[4] = {0, 0, 0, 0};
  int32_t offset[5] = {0, 0, 0, 0, 0};
  double stdDev[4] = {1, 1, 1, 1};
  qe_ns::KrigingSystemModel model;

  SystemSetup(CombinedSillModels s, uint32_t variables, int32_t trendOrder) : sills(std::move(s)) {
    for (uint32_t v = 0; v < variables; ++v) {
      order[v] = trendOrder;
      terms[v] = qe_ns::TrendTermCount(trendOrder);
      offset[v + 1] = offset[v] + terms[v];
      stdDev[v] = std::sqrt(sills.Variance(v, v, qe_ns::NuggetOptionFull));
    }
    model.sills = &sills;
    model.nVariables = variables;
    model.trendOrder = order;
    model.trendTermCount = terms;
    model.trendOffset = offset;
    model.variableStdDev = stdDev;
    model.minimumVariance = (stdDev[0] * 1e-7) * (stdDev[0] * 1e-7);
  }
  SystemSetup(const SystemSetup&) = delete;

  OracleRequest Request(double x, double y, bool block) const {
    OracleRequest r = qe_test::PointRequest(x, y, order[0]);
    r.nVariables = model.nVariables;
    for (uint32_t v = 0; v < model.nVariables; ++v) r.trendOrder[v] = order[v];
    if (block) {
      r.step[0] = 2.5;
      r.step[1] = 1.5;
      r.count[0] = 3;
      r.count[1] = 2;
      r.origin[0] = x - r.step[0];
      r.origin[1] = y - r.step[1] / 2;
    }
    return r;
  }
};

struct KernelRun {
  KrigingWorkspace work;
  CoKrigingPredictionParameters p;
  int code = -1;

  KernelRun(const SystemSetup& s, const std::vector<OracleDatum>& data, const OracleRequest& r) {
    p.x = r.x;
    p.y = r.y;
    p.blockOrigin = r.origin;
    p.blockStep = r.step;
    p.blockCount = r.count;
    for (size_t i = 0; i < data.size(); ++i) {
      KrigingDatum d;
      d.record = static_cast<int64_t>(i);
      d.x = data[i].x;
      d.y = data[i].y;
      d.rx = data[i].x - r.x;
      d.ry = data[i].y - r.y;
      d.value = data[i].value;
      d.variable = data[i].variable;
      work.data.push_back(d);
    }
    code = qe_ns::CalculateCoKriging(work, s.model, p);
  }
};

// n data in all, spread over the variables (variable 0 first), at random
// locations in [0, 100]^2.
std::vector<OracleDatum> RandomData(std::mt19937_64& rng, size_t n, uint32_t variables) {
  std::uniform_real_distribution<double> coordinate(0.0, 100.0);
  std::normal_distribution<double> value(10.0, 3.0);
  std::vector<OracleDatum> data;
  for (uint32_t v = 0; v < variables; ++v) {
    const size_t count = n / variables + (v < n % variables ? 1 : 0);
    for (size_t i = 0; i < count; ++i) data.push_back({coordinate(rng), coordinate(rng), value(rng) + 4.0 * v,
                                                       static_cast<int32_t>(v)});
  }
  return data;
}

double Relative(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

TEST(KrigingSolverTest, AgreesWithTheLongDoubleOracle) {
  std::mt19937_64 rng(20250611);
  std::uniform_real_distribution<double> where(20.0, 80.0);
  size_t cases = 0;
  for (uint32_t variables = 1; variables <= 4; ++variables) {
    for (int32_t order = 0; order <= 3; ++order) {
      const size_t terms = static_cast<size_t>(qe_ns::TrendTermCount(order));
      for (bool block : {false, true}) {
        for (size_t n : {4u, 16u, 47u, 48u, 64u, 256u}) {
          if (n / variables < terms + 1) continue;  // too few data per variable for the trend
          const SystemSetup s(CoregionalModel(variables, 1.0, 40.0), variables, order);
          const auto data = RandomData(rng, n, variables);
          const OracleRequest r = s.Request(where(rng), where(rng), block);
          const std::string name = std::to_string(variables) + " variables, order " + std::to_string(order) +
                                   (block ? ", block, " : ", point, ") + std::to_string(n) + " data";
          const KernelRun run(s, data, r);
          ASSERT_EQ(run.code, 0) << name;
          const auto oracle = qe_test::TextbookKriging(s.sills, data, r);
          ASSERT_TRUE(oracle.solved) << name;
          double worst = 0.0;
          for (size_t i = 0; i < data.size(); ++i) {
            worst = std::max(worst, std::fabs(run.work.weights[i] - oracle.weights[i]));
          }
          EXPECT_LT(worst, 1e-12) << name;
          EXPECT_LT(Relative(run.p.prediction, oracle.prediction), 1e-12) << name;
          const double v = run.p.standardError * run.p.standardError;
          EXPECT_LT(Relative(v, oracle.variance), 1e-12) << name;
          for (size_t t = 0; t < oracle.multipliers.size(); ++t) {
            EXPECT_LT(Relative(run.work.weights[data.size() + t], oracle.multipliers[t]), 1e-11) << name << " mu " << t;
          }
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(cases, 100u);
}

// The elimination the solver replaces, on the same matrix: its code mapped
// as the kernel maps it (4 stays 4, a singular trend part is 6).
int EliminationCode(const KrigingWorkspace& work) {
  int error = 0;
  double* x = qe_ns::LinearSolveCopy(work.matrix, work.rhs, static_cast<uint32_t>(work.nData),
                                     static_cast<uint32_t>(work.nTotal), &error, qe_ns::kLinearSolvePivotThreshold);
  delete[] x;
  return error == qe_ns::kLinearSolveSingular ? qe_ns::kNotEnoughNeighbours : error;
}

// Systems that cannot be solved are refused with the codes of the
// elimination, below and above the LAPACK threshold: two data at one
// location without a nugget (none at all, or one that is all micro-scale),
// wherever the pair stands; a negative sill; data on a line under a linear
// trend. With a measurement-error nugget the repeat is fine.
TEST(KrigingSolverTest, RefusesSingularAndNonPositiveSystems) {
  struct Case {
    const char* name;
    uint32_t variables;
    int32_t order;
    double nuggetScale;
    double measurementErrorPercent;
    size_t first;   // the datum repeated ...
    size_t second;  // ... at this position (equal: no repeat)
    bool negativeSill;
    bool onALine;
    int expected;
  };
  const Case cases[] = {
      {"repeat, no nugget, first two", 1, 1, 0.0, 0.0, 0, 1, false, false, 4},
      {"repeat, no nugget, apart", 1, 1, 0.0, 0.0, 3, 9, false, false, 4},
      {"repeat, no nugget, last two", 1, 2, 0.0, 0.0, 10, 11, false, false, 4},
      {"repeat, micro-scale nugget", 1, 1, 1.0, 0.0, 2, 7, false, false, 4},
      {"repeat, simple kriging", 1, 0, 0.0, 0.0, 5, 6, false, false, 4},
      {"repeat, cokriging", 3, 1, 1.0, 0.0, 1, 4, false, false, 4},
      {"repeat with measurement error", 1, 1, 1.0, 50.0, 3, 9, false, false, 0},
      {"negative sill", 1, 0, 0.0, 0.0, 0, 0, true, false, 4},
      {"data on a line, linear trend", 1, 2, 1.0, 0.0, 0, 0, false, true, 6},
      {"data on a line, quadratic cokriging", 2, 3, 1.0, 0.0, 0, 0, false, true, 6},
  };
  std::mt19937_64 rng(4242);
  for (const Case& c : cases) {
    for (size_t n : {12u, 40u, 64u, 256u}) {
      CombinedSillModels sills = CoregionalModel(c.variables, c.nuggetScale, c.measurementErrorPercent);
      if (c.negativeSill) sills.components.back().sill[0][0] = -2.0;
      const SystemSetup s(std::move(sills), c.variables, c.order);
      auto data = RandomData(rng, n, c.variables);
      if (c.onALine) {
        for (size_t i = 0; i < data.size(); ++i) data[i].y = data[i].x;
      }
      if (c.second != c.first) {
        // The pair's second member takes the first's place and variable.
        const size_t second = c.second + (n - 12);
        data[second].x = data[c.first].x;
        data[second].y = data[c.first].y;
        data[second].variable = data[c.first].variable;
        std::stable_sort(data.begin(), data.end(),
                         [](const OracleDatum& a, const OracleDatum& b) { return a.variable < b.variable; });
      }
      const std::string name = std::string(c.name) + ", " + std::to_string(n) + " data";
      const KernelRun run(s, data, s.Request(50.0, 50.0, false));
      EXPECT_EQ(run.code, c.expected) << name;
      // The elimination, on the same matrix, gives the same code where its
      // rounding leaves the repeated pivot at or below the threshold (and
      // weights of rounding noise where it does not).
      const int old = EliminationCode(run.work);
      if (old != 0) {
        EXPECT_EQ(old, run.code) << name;
      }
    }
  }
}

// The plain factorisation and LAPACK's give the same weights to rounding on
// the same system.
TEST(KrigingSolverTest, BothFactorisationsAgree) {
  std::mt19937_64 rng(77);
  for (size_t n : {48u, 100u, 256u}) {
    const SystemSetup s(CoregionalModel(1, 1.0, 40.0), 1, 2);
    const auto data = RandomData(rng, n, 1);
    const KernelRun run(s, data, s.Request(50.0, 50.0, false));
    ASSERT_EQ(run.code, 0);
    const uint32_t nData = static_cast<uint32_t>(run.work.nData);
    const uint32_t stride = (nData + 7u) & ~7u;
    std::vector<double> plain(static_cast<size_t>(nData) * stride, 0.0);
    for (uint32_t i = 0; i < nData; ++i) {
      for (uint32_t j = 0; j < nData; ++j) plain[static_cast<size_t>(i) * stride + j] = run.work.matrix[i][j];
    }
    std::vector<double> inverse(nData);
    std::vector<double> multipliers(stride);
    ASSERT_EQ(KrigingSolver::FactorInPlace(plain.data(), stride, nData, inverse.data(), multipliers.data()), 0);
    // Solve K x = c with the plain factor and compare with LAPACK's solve of
    // the same block (no trend).
    std::vector<double> x(run.work.rhs, run.work.rhs + nData);
    for (uint32_t k = 0; k < nData; ++k) {
      const double z = x[k] * inverse[k];
      for (uint32_t r = k + 1; r < nData; ++r) x[r] -= plain[static_cast<size_t>(k) * stride + r] * z;
    }
    for (uint32_t k = nData; k-- > 0;) {
      double sum = x[k];
      for (uint32_t r = k + 1; r < nData; ++r) sum -= plain[static_cast<size_t>(k) * stride + r] * x[r];
      x[k] = sum * inverse[k];
    }
    KrigingSolver solver;
    ASSERT_EQ(solver.FactorCovariance(run.work.matrix, nData), 0);
    ASSERT_EQ(solver.FactorTrend(run.work.matrix, 0), 0);
    std::vector<double> y(nData);
    solver.Solve(run.work.rhs, y.data());
    for (uint32_t i = 0; i < nData; ++i) EXPECT_NEAR(x[i], y[i], 1e-12) << n << " " << i;
  }
}

// Workspaces of four threads give the bits of one thread, on both sides of
// the LAPACK threshold and with cokriging.
// The row-by-row factorisation of small blocks gives the step-by-step one's
// factor bit for bit (every cell of the upper triangle and every pivot), and
// stops at the same pivot of a block that is not positive definite.
TEST(KrigingSolverTest, FactorByRowsIsFactorInPlaceBitForBit) {
  std::mt19937_64 rng(91);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (uint32_t n = 1; n < KrigingSolver::kLapackFactorFrom; n += (n < 20 ? 1 : 5)) {
    const uint32_t stride = (n + 7u) & ~7u;
    for (int positive = 0; positive < 2; ++positive) {
      // B B^T plus a diagonal: positive definite with a diagonal of 0.5;
      // without it (and n > 1 random rows of rank < n), a pivot fails.
      const uint32_t rank = positive ? n : (n + 1) / 2;
      std::vector<double> b(static_cast<size_t>(n) * rank);
      for (double& v : b) v = u(rng);
      std::vector<double> a(static_cast<size_t>(n) * stride, 0.0);
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
          double sum = i == j && positive ? 0.5 : 0.0;
          for (uint32_t k = 0; k < rank; ++k) sum += b[i * rank + k] * b[j * rank + k];
          a[static_cast<size_t>(i) * stride + j] = sum;
        }
      }
      std::vector<double> stepwise = a;
      std::vector<double> byRows = a;
      std::vector<double> inverse1(n, 0.0), inverse2(n, 0.0);
      std::vector<double> multipliers(stride), scaled(static_cast<size_t>(n) * stride);
      const int code1 = KrigingSolver::FactorInPlace(stepwise.data(), stride, n, inverse1.data(), multipliers.data());
      const int code2 = KrigingSolver::FactorByRows(byRows.data(), stride, n, inverse2.data(), scaled.data());
      ASSERT_EQ(code1, code2) << "n " << n << " positive " << positive;
      if (positive) {
        ASSERT_EQ(code1, 0);
      }
      if (code1 != 0) continue;
      for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::memcmp(&inverse1[i], &inverse2[i], 8), 0) << "n " << n << " pivot " << i;
        for (uint32_t j = i; j < n; ++j) {
          const size_t at = static_cast<size_t>(i) * stride + j;
          ASSERT_EQ(std::memcmp(&stepwise[at], &byRows[at], 8), 0) << "n " << n << " cell " << i << ", " << j;
        }
      }
    }
  }
}

// Without trend terms the solve is the plain forward and back substitution
// over the row-by-row factor: forward, each later entry loses z_k L(r, k)
// d_k (z_k = y_k / d_k) in turn; back, x_k = (y_k - the dot product of row
// k past the diagonal with x) / d_k, the dot product in four partial sums
// (index i into lane i mod 4, the tail into lane 0, then (s0 + s1) + (s2 +
// s3)). Bit for bit at every length, so every length of the dot products'
// lanes and tails is met.
TEST(KrigingSolverTest, SolveIsThePlainSubstitutionsBitForBit) {
  std::mt19937_64 rng(97);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (uint32_t n = 1; n < KrigingSolver::kLapackFactorFrom; n += (n < 20 ? 1 : 3)) {
    const uint32_t stride = (n + 7u) & ~7u;
    std::vector<double> b(static_cast<size_t>(n) * n);
    for (double& v : b) v = u(rng);
    std::vector<double> cells(static_cast<size_t>(n) * stride, 0.0);
    std::vector<double*> rows(n);
    for (uint32_t i = 0; i < n; ++i) {
      rows[i] = cells.data() + static_cast<size_t>(i) * stride;
      for (uint32_t j = 0; j < n; ++j) {
        double sum = i == j ? 0.5 : 0.0;
        for (uint32_t k = 0; k < n; ++k) sum += b[i * n + k] * b[j * n + k];
        rows[i][j] = sum;
      }
    }
    std::vector<double> rhs(n);
    for (double& v : rhs) v = u(rng);
    KrigingSolver solver;
    ASSERT_EQ(solver.FactorCovariance(rows.data(), n), 0) << n;
    ASSERT_EQ(solver.FactorTrend(rows.data(), 0), 0) << n;
    std::vector<double> x(n);
    solver.Solve(rhs.data(), x.data());

    std::vector<double> factor = cells;
    std::vector<double> inverse(n), scaled(static_cast<size_t>(n) * stride);
    ASSERT_EQ(KrigingSolver::FactorByRows(factor.data(), stride, n, inverse.data(), scaled.data()), 0);
    auto f = [&](uint32_t i, uint32_t j) { return factor[static_cast<size_t>(i) * stride + j]; };
    std::vector<double> y = rhs;
    for (uint32_t k = 0; k < n; ++k) {
      const double z = y[k] * inverse[k];
      for (uint32_t r = k + 1; r < n; ++r) y[r] -= z * f(k, r);
    }
    for (uint32_t k = n; k-- > 0;) {
      double lanes[4] = {0.0, 0.0, 0.0, 0.0};
      const uint32_t length = n - k - 1;
      const uint32_t whole = length / 4 * 4;
      for (uint32_t i = 0; i < whole; ++i) lanes[i % 4] += f(k, k + 1 + i) * y[k + 1 + i];
      for (uint32_t i = whole; i < length; ++i) lanes[0] += f(k, k + 1 + i) * y[k + 1 + i];
      const double dot = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
      y[k] = (y[k] - dot) * inverse[k];
    }
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(std::memcmp(&x[i], &y[i], 8), 0) << "n " << n << " entry " << i;
  }
}

// The solve in one (the trend columns and the right-hand side carried
// through the factorisation) gives the three steps' codes and bits: the
// solution, a second right-hand side through the kept factorisations, and a
// new trend part on the kept covariance factor; for positive definite
// blocks, blocks with a repeated datum (a singular pair), blocks that are
// not positive definite and singular trend parts, below and above the
// LAPACK threshold.
TEST(KrigingSolverTest, FactorAndSolveIsTheThreeStepsBitForBit) {
  std::mt19937_64 rng(113);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  enum Case { kPositive, kRepeated, kNotPositive, kSingularTrend };
  int singularTrends = 0;
  int notPositive = 0;
  for (uint32_t n = 1; n < 60; n += (n < 24 ? 1 : 7)) {
    for (uint32_t nTrend : {0u, 1u, 3u, 10u}) {
      for (int kind = kPositive; kind <= kSingularTrend; ++kind) {
        if ((kind == kRepeated || kind == kNotPositive) && n < 2) continue;
        if (kind == kSingularTrend && nTrend < 2) continue;
        const uint32_t total = n + nTrend;
        const uint32_t rank = kind == kNotPositive ? (n + 1) / 2 : n;
        std::vector<double> f(static_cast<size_t>(n) * rank);
        for (double& v : f) v = u(rng);
        double** a = qe_ns::AllocRowMatrix(total, total);
        ASSERT_NE(a, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
          for (uint32_t j = 0; j < n; ++j) {
            double sum = i == j && kind != kNotPositive ? 0.5 : 0.0;
            for (uint32_t k = 0; k < rank; ++k) sum += f[i * rank + k] * f[j * rank + k];
            a[i][j] = sum;
          }
        }
        if (kind == kRepeated) {
          // Datum n - 1 repeats datum 0 (row, column and diagonal).
          for (uint32_t j = 0; j < n; ++j) a[n - 1][j] = a[j][n - 1] = a[0][j];
          a[n - 1][n - 1] = a[0][0];
          a[n - 1][0] = a[0][n - 1] = a[0][0];
        }
        for (uint32_t i = 0; i < n; ++i) {
          for (uint32_t t = 0; t < nTrend; ++t) {
            // A singular trend part: the last trend column repeats the first.
            const double v = kind == kSingularTrend && t == nTrend - 1 ? a[i][n] : u(rng);
            a[i][n + t] = v;
            a[n + t][i] = v;
          }
        }
        for (uint32_t t = n; t < total; ++t) {
          for (uint32_t r = n; r < total; ++r) a[t][r] = 0.0;
        }
        std::vector<double> b(total), b2(total);
        for (uint32_t i = 0; i < total; ++i) {
          b[i] = u(rng);
          b2[i] = u(rng);
        }
        const std::string where = "n " + std::to_string(n) + " trend " + std::to_string(nTrend) + " case " +
                                  std::to_string(kind);
        KrigingSolver steps;
        KrigingSolver inOne;
        std::vector<double> x1(total, 0.0), x2(total, 0.0);
        int code1 = steps.FactorCovariance(a, n);
        const bool covarianceFactored = code1 == 0;
        if (code1 == 0) code1 = steps.FactorTrend(a, nTrend);
        if (code1 == 0) steps.Solve(b.data(), x1.data());
        const int code2 = inOne.FactorAndSolve(a, n, nTrend, b.data(), x2.data());
        ASSERT_EQ(code1, code2) << where;
        // Rounding may leave a pivot of a rank-deficient part above the
        // threshold, so beyond the agreement only a repeated datum and a
        // positive system with enough data for its trend have a fixed code.
        if (kind == kRepeated) {
          ASSERT_EQ(code1, qe_ns::kLinearSolveNotPositive) << where;
        } else if (kind == kPositive && n >= nTrend) {
          ASSERT_EQ(code1, 0) << where;
        }
        notPositive += kind == kNotPositive && code1 == qe_ns::kLinearSolveNotPositive;
        singularTrends += kind == kSingularTrend && code1 == qe_ns::kLinearSolveSingular;
        if (code1 == 0) {
          ASSERT_EQ(std::memcmp(x1.data(), x2.data(), total * sizeof(double)), 0) << where;
          steps.Solve(b2.data(), x1.data());
          inOne.Solve(b2.data(), x2.data());
          ASSERT_EQ(std::memcmp(x1.data(), x2.data(), total * sizeof(double)), 0) << where << " second";
        }
        if (covarianceFactored && nTrend > 0) {
          // New trend rows on the kept covariance factor.
          for (uint32_t i = 0; i < n; ++i) a[i][n] = a[n][i] = u(rng);
          ASSERT_EQ(steps.FactorTrend(a, nTrend), inOne.FactorTrend(a, nTrend)) << where;
          if (kind == kPositive && n >= nTrend) {
            steps.Solve(b.data(), x1.data());
            inOne.Solve(b.data(), x2.data());
            ASSERT_EQ(std::memcmp(x1.data(), x2.data(), total * sizeof(double)), 0) << where << " new trend";
          }
        }
        qe_ns::FreeRowMatrix(a);
      }
    }
  }
  EXPECT_GT(singularTrends, 10);
  EXPECT_GT(notPositive, 10);
}

TEST(KrigingSolverTest, FourThreadsAgreeBitForBitWithOne) {
  std::mt19937_64 rng(99);
  struct Site {
    std::vector<OracleDatum> data;
    double x, y;
  };
  std::vector<Site> sites;
  for (size_t n : {16u, 64u, 256u}) {
    for (int k = 0; k < 4; ++k) sites.push_back({RandomData(rng, n, 2), 30.0 + 9.0 * k, 60.0 - 7.0 * k});
  }
  const SystemSetup s(CoregionalModel(2, 1.0, 40.0), 2, 2);
  auto predict = [&](std::vector<double>* out) {
    for (const Site& site : sites) {
      const KernelRun run(s, site.data, s.Request(site.x, site.y, false));
      out->push_back(run.code);
      out->push_back(run.p.prediction);
      out->push_back(run.p.standardError);
      out->push_back(run.p.auxStandardError);
    }
  };
  qe_test::ExpectThreadsRepeatSerialBits(predict);
}

}  // namespace
