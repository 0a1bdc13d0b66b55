// The least-squares sill fit: the closed form of one free sill, every subset
// of free components against a brute-force oracle, the positive
// semidefinite projection of a cross-sill matrix, and the refusal of sets
// that cannot be fitted.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "models/kriging/empirical_variograms_sill_fitter.h"
#include "runtime/result_codes.h"
#include "support/empirical_variogram_sets.h"
#include "support/reference_covariance_components.h"

namespace {

using qe_test::IsotropicComponent;
using qe_test::NuggetComponent;
using qe_test::VariogramSet;

// As a sill, this value marks the entry as free, to be fitted, while a finite sill is held fixed.
// The refusal test also plants it in values, weights and variances.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A component contributes its sill times this value to the semivariogram, so the result is the
// regressor of the least-squares problem. It reads only the lag of p, so callers may use it before
// p.value is set.
double Basis(const qe_ns::SillModel& component, const qe_ns::EmpiricalVariogramPoint& p) {
  const double lag[2] = {p.lagX, p.lagY};
  return 1.0 - component.model->Correlation(lag, qe_ns::NuggetOptionNone, 0.0);
}

// One variable: a fixed nugget and one free spherical sill. The fit is the
// closed form max(0, sum w f r / sum w f^2), r the value minus the nugget.
TEST(SillFitterTest, OneFreeSillIsTheClampedLeastSquaresValue) {
  struct Case {
    const char* name;
    double slope;  // values = nugget + slope * f + noise
  };
  // The second slope drives the unclamped estimate to about -1.5, so the expected sill there is 0.
  const Case cases[] = {{"positive sill", 2.5}, {"negative least squares", -1.5}};
  for (const Case& c : cases) {
    VariogramSet data(1);
    qe_ns::EmpiricalVariogram& v = data.Add(1, 0, 0);
    v.variance = 3.0;
    qe_ns::CombinedSillModels model = qe_test::UnivariateModel(0.4, kNaN, new IsotropicComponent(qe_ns::Spherical, 50.0));
    // The generator is seeded inside the loop, so both cases draw the same weights and the same
    // noise and differ only in the slope.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::uniform_real_distribution<double> u(0.5, 5.0);
    double swfr = 0.0;
    double swff = 0.0;
    for (const auto& lag : qe_test::PolarLags(12, 3, 70.0)) {
      // The third field is the weight, drawn from 0.5 to 5 so that an unweighted fit would give
      // another sill. The value stays 0 until the basis at this lag is known.
      qe_ns::EmpiricalVariogramPoint p{lag[0], lag[1], u(rng), 0.0};
      const double f = Basis(model.components[1], p);
      p.value = 0.4 + c.slope * f + noise(rng);
      // Taking off the fixed nugget leaves a regression through the origin with one unknown, which
      // is why two running sums are enough.
      const double r = p.value - 0.4;
      swfr += p.weight * f * r;
      swff += p.weight * f * f;
      v.points.push_back(p);
    }
    qe_ns::EmpiricalVariogramsSillFitter fitter(data.set);
    fitter.templateModel = model;
    ASSERT_TRUE(fitter.FitSills()) << c.name;
    ASSERT_EQ(fitter.bestModel.components.size(), 2u) << c.name;
    const double expected = std::max(0.0, swfr / swff);
    // The tolerance is relative to the unclamped ratio. Relative to the expected value it would
    // shrink to zero in the negative case, where that value is 0.
    EXPECT_NEAR(fitter.bestModel.components[1].sill[0][0], expected, 1e-12 * std::fabs(swfr / swff)) << c.name;
    EXPECT_EQ(fitter.bestModel.components[0].sill[0][0], 0.4) << c.name;
    // Bit c stands for component c: the nugget at index 0 is fixed and the spherical component at
    // index 1 is free, giving binary 10. The bit stays set in the negative case, so it records
    // that the sill was free, not that it came out positive.
    EXPECT_EQ(fitter.unionMask, 2u) << c.name;
    double direct = 0.0;
    ASSERT_TRUE(fitter.GetWeightedMisfit(&direct, fitter.bestModel, nullptr));
    // The stored misfit is divided by the variogram's variance, 3.0, whereas GetWeightedMisfit
    // returns the plain weighted sum of squares.
    EXPECT_NEAR(fitter.bestMisfit, direct / 3.0, 1e-10 * direct) << c.name;
  }
}

// Without free sills one subset is scored and the best model is the template.
TEST(SillFitterTest, NoFreeSillKeepsTheTemplate) {
  VariogramSet data(1);
  qe_ns::EmpiricalVariogram& v = data.Add(1, 0, 0);
  qe_ns::CombinedSillModels model = qe_test::UnivariateModel(0.2, 1.0, new IsotropicComponent(qe_ns::Exponential, 30.0));
  qe_test::FillFromModel(v, model, 0, 0, false, qe_test::PolarLags(10, 2, 40.0), qe_test::UnitWeight);
  // Lifting the points off the model leaves a residual of 0.05 at each of the 20 points. With unit
  // weights the misfit is 20 x 0.0025 = 0.05, divided by the variance.
  for (auto& p : v.points) p.value += 0.05;
  qe_ns::EmpiricalVariogramsSillFitter fitter(data.set);
  fitter.templateModel = model;
  ASSERT_TRUE(fitter.FitSills());
  EXPECT_EQ(fitter.unionMask, 0u);
  EXPECT_EQ(fitter.bestModel.components[0].sill[0][0], 0.2);
  EXPECT_EQ(fitter.bestModel.components[1].sill[0][0], 1.0);
  EXPECT_NEAR(fitter.bestMisfit, 20 * 0.05 * 0.05 / v.variance, 1e-12);
}

// Two identical free components: the subset holding both is singular and
// gets zero sills; the single subsets tie, and the earlier one wins.
TEST(SillFitterTest, SingularSubsetGetsZeroSillsAndTiesKeepTheEarlierSubset) {
  VariogramSet data(1);
  qe_ns::EmpiricalVariogram& v = data.Add(1, 0, 0);
  qe_ns::CombinedSillModels truth = qe_test::UnivariateModel(0.0, 2.0, new IsotropicComponent(qe_ns::Spherical, 40.0));
  qe_test::FillFromModel(v, truth, 0, 0, false, qe_test::PolarLags(10, 2, 60.0), qe_test::UnitWeight);
  qe_ns::CombinedSillModels model = truth;
  // The copy is made before the sills are marked free, and both components then have the same
  // basis. The normal matrix of the pair therefore has equal rows and no unique solution.
  model.components.push_back(model.components[0]);
  model.components[0].sill[0][0] = kNaN;
  model.components[1].sill[0][0] = kNaN;
  qe_ns::EmpiricalVariogramsSillFitter fitter(data.set);
  fitter.templateModel = model;
  ASSERT_TRUE(fitter.FitSills());
  // The indices are variogram, subset and free component. Subset 3 is binary 11, the one that
  // holds both components.
  EXPECT_EQ(fitter.solutions[0][3][0], 0.0);
  EXPECT_EQ(fitter.solutions[0][3][1], 0.0);
  // Subset 1 gives the sills (2, 0) and subset 2 gives (0, 2), with equally good fits. Keeping
  // subset 1 puts the whole sill on component 0.
  EXPECT_NEAR(fitter.bestModel.components[0].sill[0][0], 2.0, 1e-12);
  EXPECT_EQ(fitter.bestModel.components[1].sill[0][0], 0.0);
}

// ---- Brute force over subsets ----

struct Oracle {
  // Solves the small dense system a x = b by Gaussian elimination with
  // partial pivoting.
  static std::vector<double> Solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    // Both arguments are copies, so the elimination can overwrite them. The matrix has to be
    // nonsingular, because the pivots are divided by without a check.
    const size_t n = b.size();
    for (size_t col = 0; col < n; ++col) {
      size_t pivot = col;
      for (size_t r = col + 1; r < n; ++r) {
        if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
      }
      // The right-hand side has to move with its row, or the equations would be paired with the
      // wrong values.
      std::swap(a[col], a[pivot]);
      std::swap(b[col], b[pivot]);
      for (size_t r = col + 1; r < n; ++r) {
        // The factor is taken before the inner loop, which starts at col and so overwrites the
        // entry the factor is computed from.
        const double f = a[r][col] / a[col][col];
        for (size_t c = col; c < n; ++c) a[r][c] -= f * a[col][c];
        b[r] -= f * b[col];
      }
    }
    std::vector<double> x(n);
    // The index is unsigned, so the test comes before the decrement: the body runs from n - 1 down
    // to 0 and the loop ends without using a wrapped index.
    for (size_t r = n; r-- > 0;) {
      double s = b[r];
      for (size_t c = r + 1; c < n; ++c) s -= a[r][c] * x[c];
      x[r] = s / a[r][r];
    }
    return x;
  }

  // Nearest positive semidefinite matrix of a symmetric 1 x 1 or 2 x 2.
  static void Project(double m[2][2], int n) {
    if (n == 1) {
      m[0][0] = std::max(0.0, m[0][0]);
      return;
    }
    // The entries are copied first because the result is written back into m.
    const double a = m[0][0];
    const double b = m[0][1];
    const double d = m[1][1];
    const double mean = 0.5 * (a + d);
    // The eigenvalues of a symmetric 2 x 2 matrix are the mean of its diagonal plus and minus this
    // radius, so l1 is the larger one.
    const double radius = std::hypot(0.5 * (a - d), b);
    const double l1 = mean + radius;
    const double l2 = mean - radius;
    // Eigenvector of l1.
    double ex = b;
    // The vector (b, l1 - a) solves the first row of (m - l1 I) v = 0. It vanishes when b is 0 and
    // a is at least d, and the second row then supplies the direction.
    double ey = l1 - a;
    if (std::hypot(ex, ey) < 1e-300) {
      ex = l1 - d;
      ey = b;
    }
    // Both candidates vanish for a multiple of the identity, where any direction is an
    // eigenvector. The oracle does reach this with the zero matrix of an inactive component, and
    // dividing by a zero norm would turn its sills into NaN.
    if (std::hypot(ex, ey) < 1e-300) {
      ex = 1.0;
      ey = 0.0;
    }
    const double norm = std::hypot(ex, ey);
    ex /= norm;
    ey /= norm;
    // Setting negative eigenvalues to zero while keeping the eigenvectors gives the nearest
    // semidefinite matrix in the Frobenius norm.
    const double p1 = std::max(l1, 0.0);
    const double p2 = std::max(l2, 0.0);
    // The second eigenvector is (-ey, ex).
    m[0][0] = p1 * ex * ex + p2 * ey * ey;
    m[0][1] = m[1][0] = p1 * ex * ey - p2 * ex * ey;
    m[1][1] = p1 * ey * ey + p2 * ex * ex;
  }
};

TEST(SillFitterTest, EverySubsetAgreesWithBruteForce) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int trial = 0; trial < 40; ++trial) {
    const int nV = 1 + trial % 2;
    VariogramSet data(nV);
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < nV; ++i) {
      // Only the upper triangle is listed: (0,0), (0,1), (1,1) for two variables. The variograms
      // are added in this order, so index k later addresses both lists.
      for (int j = i; j < nV; ++j) pairs.push_back({i, j});
    }
    // A model of a nugget, a spherical and an exponential component; each
    // component's sills are free with probability 2/3.
    qe_ns::CombinedSillModels model;
    model.nVariables = static_cast<uint32_t>(nV);
    model.nGroups = 1;
    for (int v = 0; v < nV; ++v) model.groupOfVariable[v] = 0;
    model.components.emplace_back(new NuggetComponent());
    model.components.emplace_back(new IsotropicComponent(qe_ns::Spherical, 20.0 + 40.0 * u(rng)));
    model.components.emplace_back(new IsotropicComponent(qe_ns::Exponential, 10.0 + 30.0 * u(rng)));
    for (auto& component : model.components) {
      // One draw decides for the whole sill matrix, so a component is never partly free. The
      // oracle relies on this when it looks only at sill[0][0].
      const bool free = u(rng) < 2.0 / 3.0;
      for (int i = 0; i < nV; ++i) {
        // Fixed diagonal sills are at least 0.3 and off-diagonal ones at most 0.1, so a fixed
        // matrix is positive definite once it is made symmetric.
        for (int j = 0; j < nV; ++j) component.sill[i][j] = free ? kNaN : (i == j ? 0.3 + u(rng) : 0.1 * u(rng));
      }
      if (!free && nV == 2) component.sill[1][0] = component.sill[0][1];
    }
    const double variances[2] = {4.0, 9.0};
    for (auto [i, j] : pairs) {
      qe_ns::EmpiricalVariogram& v = data.Add(1, i, j);
      // The cross variogram (0,1) gets 4.0 here, but the oracle scales that pair by sqrt(4 x 9) =
      // 6, taken from the variances of the two variables.
      v.variance = variances[i];
      // Cross levels run from -1 to 1, so negative cross-sills are tried as well.
      const double level = (i == j ? 1.0 + u(rng) : 2.0 * u(rng) - 1.0);
      for (const auto& lag : qe_test::PolarLags(8, 2, 60.0, u(rng))) {
        const double h = std::hypot(lag[0], lag[1]);
        // The sine term and the noise keep the data from lying exactly on a model, so the best
        // misfit stays well above zero and a relative tolerance on it makes sense.
        const double value = level * (0.5 + h / 60.0 + 0.3 * std::sin(h / 7.0)) + 0.2 * (u(rng) - 0.5);
        v.points.push_back({lag[0], lag[1], 0.5 + u(rng), value});
      }
    }

    qe_ns::EmpiricalVariogramsSillFitter fitter(data.set);
    fitter.templateModel = model;
    ASSERT_TRUE(fitter.FitSills()) << trial;

    // The oracle: every subset of the free components, each variogram solved
    // by its own normal equations, each sill matrix projected in scaled
    // variables, the misfit summed point by point.
    std::vector<int> freeComponents;
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(model.components[c].sill[0][0])) freeComponents.push_back(c);
    }
    const int m = static_cast<int>(freeComponents.size());
    double best = std::numeric_limits<double>::infinity();
    qe_ns::CombinedSillModels bestModel;
    // The bits count positions in freeComponents, not component numbers: with components 0 and 2
    // free, subset 2 activates component 2. With nothing free the loop still runs once and scores
    // the fixed model.
    for (int subset = 0; subset < (1 << m); ++subset) {
      std::vector<int> active;
      for (int t = 0; t < m; ++t) {
        if ((subset >> t) & 1) active.push_back(freeComponents[t]);
      }
      qe_ns::CombinedSillModels candidate = model;
      // Inactive components must hold 0 rather than NaN, or the semivariogram of the candidate
      // would be NaN.
      for (int c : freeComponents) {
        for (int i = 0; i < nV; ++i) {
          for (int j = 0; j < nV; ++j) candidate.components[c].sill[i][j] = 0.0;
        }
      }
      // Least squares per variogram over the active components (the fixed
      // ones are subtracted first).
      for (size_t k = 0; k < pairs.size() && !active.empty(); ++k) {
        const auto [i, j] = pairs[k];
        const size_t q = active.size();
        std::vector<std::vector<double>> a(q, std::vector<double>(q, 0.0));
        std::vector<double> b(q, 0.0);
        for (const auto& p : data.set.variograms[k]->points) {
          double fixedPart = 0.0;
          for (int c = 0; c < 3; ++c) {
            if (std::isfinite(model.components[c].sill[i][j])) fixedPart += model.components[c].sill[i][j] * Basis(model.components[c], p);
          }
          const double r = p.value - fixedPart;
          for (size_t x = 0; x < q; ++x) {
            const double fx = Basis(model.components[active[x]], p);
            b[x] += p.weight * fx * r;
            for (size_t y = 0; y < q; ++y) a[x][y] += p.weight * fx * Basis(model.components[active[y]], p);
          }
        }
        const std::vector<double> beta = Oracle::Solve(a, b);
        for (size_t x = 0; x < q; ++x) {
          candidate.components[active[x]].sill[i][j] = beta[x];
          // The mirrored entry keeps the matrix symmetric, as Project reads only the upper
          // off-diagonal element.
          candidate.components[active[x]].sill[j][i] = beta[x];
        }
      }
      for (int c : freeComponents) {
        double mat[2][2];
        for (int i = 0; i < nV; ++i) {
          // The scaling decides which semidefinite matrix counts as nearest, so projecting the raw
          // sills would give a different answer whenever the variances differ.
          for (int j = 0; j < nV; ++j) mat[i][j] = candidate.components[c].sill[i][j] / std::sqrt(variances[i] * variances[j]);
        }
        Oracle::Project(mat, nV);
        for (int i = 0; i < nV; ++i) {
          for (int j = 0; j < nV; ++j) candidate.components[c].sill[i][j] = mat[i][j] * std::sqrt(variances[i] * variances[j]);
        }
      }
      double misfit = 0.0;
      for (size_t k = 0; k < pairs.size(); ++k) {
        const auto [i, j] = pairs[k];
        for (const auto& p : data.set.variograms[k]->points) {
          const double lag[2] = {p.lagX, p.lagY};
          const double d = p.value - candidate.Semivariogram(i, j, lag, 0.0);
          misfit += p.weight * d * d / std::sqrt(variances[i] * variances[j]);
        }
      }
      // The margin keeps the earlier subset when two misfits differ only by rounding. A single
      // free sill clamped to 0, for example, scores the same as the empty subset.
      if (misfit < best * (1.0 - 1e-9)) {
        best = misfit;
        bestModel = candidate;
      }
    }
    EXPECT_NEAR(fitter.bestMisfit, best, 1e-9 * best) << "trial " << trial;
    for (int c : freeComponents) {
      for (auto [i, j] : pairs) {
        EXPECT_NEAR(fitter.bestModel.components[c].sill[i][j], bestModel.components[c].sill[i][j], 1e-7)
            << "trial " << trial << " component " << c << " pair " << i << j;
      }
    }
  }
}

// Two variables whose least-squares cross-sill exceeds the geometric mean of
// the auto-sills: the projection makes the sill matrix semidefinite in the
// scaled variables, as the closed form of the 2 x 2 projection says.
TEST(SillFitterTest, CrossSillMatrixIsProjectedOntoSemidefiniteMatrices) {
  VariogramSet data(2);
  const double autoSill[2] = {1.0, 4.0};
  const double cross = 3.0;  // above sqrt(1 x 4)
  const double variances[2] = {1.5, 5.0};
  qe_ns::CombinedSillModels model;
  model.nVariables = 2;
  model.nGroups = 1;
  model.groupOfVariable[0] = model.groupOfVariable[1] = 0;
  model.components.emplace_back(new IsotropicComponent(qe_ns::Gaussian, 30.0));
  for (auto& row : model.components[0].sill) {
    for (double& s : row) s = kNaN;
  }
  const int pairs[3][2] = {{0, 0}, {0, 1}, {1, 1}};
  for (const auto& pair : pairs) {
    qe_ns::EmpiricalVariogram& v = data.Add(1, pair[0], pair[1]);
    v.variance = variances[pair[0]];
    const double s = pair[0] == pair[1] ? autoSill[pair[0]] : cross;
    for (const auto& lag : qe_test::PolarLags(10, 2, 50.0)) {
      qe_ns::EmpiricalVariogramPoint p{lag[0], lag[1], 1.0, 0.0};
      // The values are exact multiples of the basis, so least squares returns s itself and the
      // expected matrix can start from the known sills.
      p.value = s * Basis(model.components[0], p);
      v.points.push_back(p);
    }
  }
  qe_ns::EmpiricalVariogramsSillFitter fitter(data.set);
  fitter.templateModel = model;
  ASSERT_TRUE(fitter.FitSills());
  double expected[2][2];
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      expected[i][j] = (i == j ? autoSill[i] : cross) / std::sqrt(variances[i] * variances[j]);
    }
  }
  // The scaled matrix is about (0.667, 1.095; 1.095, 0.8) with eigenvalues 1.831 and -0.364.
  // Dropping the negative one and scaling back gives auto-sills near 1.290 and 4.855 and a
  // cross-sill near 2.502.
  Oracle::Project(expected, 2);
  const auto& sill = fitter.bestModel.components[0].sill;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(sill[i][j], expected[i][j] * std::sqrt(variances[i] * variances[j]), 1e-9) << i << j;
    }
  }
  // One eigenvalue was cut to zero, so the determinant is 0 up to rounding and may come out
  // slightly negative.
  EXPECT_GE(sill[0][0] * sill[1][1] - sill[0][1] * sill[0][1], -1e-9);
  EXPECT_NEAR(sill[0][1], sill[1][0], 0.0);
}

// Sets that cannot be fitted are refused before any fitting.
TEST(SillFitterTest, UnusableSetsAreRefused) {
  struct Case {
    const char* name;
    // Each lambda captures nothing, so it converts to a plain function pointer. Variograms 0, 1
    // and 2 are the pairs (0,0), (0,1) and (1,1).
    void (*spoil)(VariogramSet& data);
    int32_t expected;
  };
  const Case cases[] = {
      {"valid", [](VariogramSet&) {}, qe_ns::kSuccess},
      {"NaN value", [](VariogramSet& d) { d.set.variograms[0]->points[3].value = kNaN; }, qe_ns::kInputValueOutOfRange},
      {"infinite lag", [](VariogramSet& d) { d.set.variograms[1]->points[0].lagX = INFINITY; }, qe_ns::kInputValueOutOfRange},
      {"NaN weight", [](VariogramSet& d) { d.set.variograms[2]->points[1].weight = kNaN; }, qe_ns::kInputValueOutOfRange},
      {"negative weight", [](VariogramSet& d) { d.set.variograms[2]->points[1].weight = -1.0; }, qe_ns::kInputValueOutOfRange},
      {"NaN zero-lag value", [](VariogramSet& d) { d.set.variograms[0]->zeroLag.value = kNaN; }, qe_ns::kInputValueOutOfRange},
      {"zero variance", [](VariogramSet& d) { d.set.variograms[2]->variance = 0.0; }, qe_ns::kInputValueOutOfRange},
      {"NaN variance", [](VariogramSet& d) { d.set.variograms[0]->variance = kNaN; }, qe_ns::kInputValueOutOfRange},
      {"cross pair missing",
       [](VariogramSet& d) {
         // The entry is removed from the three parallel lists together, so their sizes still agree
         // and the refusal comes from the absent pair.
         d.set.modes.erase(d.set.modes.begin() + 1);
         d.set.pairs.erase(d.set.pairs.begin() + 1);
         d.set.variograms.erase(d.set.variograms.begin() + 1);
       },
       qe_ns::kInputValueOutOfRange},
      {"auto pair missing", [](VariogramSet& d) { d.set.pairs[2] = {0, 1}; }, qe_ns::kInputValueOutOfRange},
      {"cross pair given reversed", [](VariogramSet& d) { d.set.pairs[1] = {1, 0}; }, qe_ns::kSuccess},
      {"variable out of range", [](VariogramSet& d) { d.set.pairs[1] = {0, 2}; }, qe_ns::kInputValueOutOfRange},
      {"five variables", [](VariogramSet& d) { d.set.nVariables = 5; }, qe_ns::kInputValueOutOfRange},
      {"no variables", [](VariogramSet& d) { d.set.nVariables = 0; }, qe_ns::kInputValueOutOfRange},
      {"null variogram", [](VariogramSet& d) { d.set.variograms[1] = nullptr; }, qe_ns::kInputValueOutOfRange},
      {"sizes differ", [](VariogramSet& d) { d.set.modes.push_back(1); }, qe_ns::kInputValueOutOfRange},
  };
  for (const Case& c : cases) {
    // The set is rebuilt for each case, so one defect cannot carry over into the next.
    VariogramSet data(2);
    const double sills[4] = {1.0, 0.5, 0.5, 2.0};
    const qe_ns::CombinedSillModels model =
        qe_test::MultivariateModel(2, nullptr, sills, new IsotropicComponent(qe_ns::Spherical, 30.0));
    const int pairs[3][2] = {{0, 0}, {0, 1}, {1, 1}};
    for (const auto& pair : pairs) {
      qe_test::FillFromModel(data.Add(1, pair[0], pair[1]), model, pair[0], pair[1], false,
                             qe_test::PolarLags(6, 2, 40.0), qe_test::UnitWeight);
    }
    c.spoil(data);
    EXPECT_EQ(qe_ns::CheckEmpiricalVariograms(data.set), c.expected) << c.name;
  }
}

}  // namespace
