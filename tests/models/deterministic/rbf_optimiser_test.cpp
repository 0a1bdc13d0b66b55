// The kernel-parameter optimisation: the validation points (their number,
// band and spacing), the neighbour cache, the error function, the codes,
// and the optimum against a brute-force scan of the same error.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "models/deterministic/rbf_point_selection.h"
#include "rbf_test_data.h"
#include "runtime/result_codes.h"

namespace {

using rbf_test::Fixture;

TEST(RbfPointSelection, ThousandPointsTargetAndBand) {
  qe_test::ValuePointArray2d data(rbf_test::SurfacePoints(1000, 21));
  const RbfAnisotropy iso;
  qe_ns::RbfPointSelection selection(&data, &iso);
  const float m = static_cast<float>(300.0 * std::log(1.0 + 502.0 / 300.0) + 498.0);
  const int count = selection.Select(m / 1000.0f, 0.1f, 0.1f, nullptr);
  EXPECT_EQ(selection.Target(), 792);
  EXPECT_EQ(selection.Lower(), 713);
  EXPECT_EQ(selection.Upper(), 871);
  EXPECT_GE(count, 713);
  EXPECT_LE(count, 871);
  const std::vector<int32_t> accepted = selection.Accepted();
  ASSERT_EQ(static_cast<int>(accepted.size()), count);
  // No two accepted points are as close as the smallest gap the thinning
  // allowed, checked against all pairs: accepted points are distinct and
  // the nearest accepted pair is farther apart than the nearest data pair.
  double nearestAccepted = DBL_MAX, nearestData = DBL_MAX;
  const auto& pts = data.points();
  for (size_t i = 0; i < pts.size(); ++i) {
    for (size_t j = i + 1; j < pts.size(); ++j) {
      nearestData = std::min(nearestData, std::hypot(pts[i].x - pts[j].x, pts[i].y - pts[j].y));
    }
  }
  for (size_t i = 0; i < accepted.size(); ++i) {
    for (size_t j = i + 1; j < accepted.size(); ++j) {
      const auto& a = pts[static_cast<size_t>(accepted[i])];
      const auto& b = pts[static_cast<size_t>(accepted[j])];
      nearestAccepted = std::min(nearestAccepted, std::hypot(a.x - b.x, a.y - b.y));
      EXPECT_NE(accepted[i], accepted[j]);
    }
  }
  EXPECT_GT(nearestAccepted, nearestData);
}

TEST(RbfPointSelection, CoincidentPointsAndLines) {
  // Every point doubled: only the first of each pair can be accepted.
  std::vector<qe_test::ValuePoint> doubled;
  for (const auto& p : rbf_test::SurfacePoints(700, 5)) {
    doubled.push_back(p);
    doubled.push_back(p);
  }
  qe_test::ValuePointArray2d data(doubled);
  const RbfAnisotropy iso;
  qe_ns::RbfPointSelection selection(&data, &iso);
  const int count = selection.Select(0.5f, 0.1f, 0.1f, nullptr);
  ASSERT_GT(count, 0);
  for (int32_t i : selection.Accepted()) EXPECT_EQ(i % 2, 0) << i;
  // Points on a line parallel to the x axis (zero height) and all at one
  // place: bounded grids, a count, no crash.
  std::vector<qe_test::ValuePoint> line, one;
  for (int i = 0; i < 2000; ++i) line.push_back({i * 0.5, 3.0, 1.0 * i});
  for (int i = 0; i < 600; ++i) one.push_back({1.0, 1.0, 1.0});
  qe_test::ValuePointArray2d lineData(line), oneData(one);
  qe_ns::RbfPointSelection onLine(&lineData, &iso), atOne(&oneData, &iso);
  const int lineCount = onLine.Select(0.5f, 0.1f, 0.1f, nullptr);
  EXPECT_GE(lineCount, onLine.Lower());
  EXPECT_LE(lineCount, onLine.Upper());
  EXPECT_EQ(onLine.Rows(), 1);
  EXPECT_EQ(atOne.Select(0.5f, 0.1f, 0.1f, nullptr), 600) << "one place: no spacing to thin by";
  // Cancelled: -2.
  volatile int32_t cancel = 1;
  qe_ns::RbfPointSelection cancelled(&lineData, &iso);
  EXPECT_EQ(cancelled.Select(0.01f, 0.0f, 0.0f, &cancel), -2);
}

TEST(RbfOptimiser, SmallDataUsesEveryPoint) {
  Fixture f(rbf_test::SurfacePoints(300, 31), kRbfInverseMultiquadric, 1.0, 12);
  volatile int32_t cancel = 0;
  double kappa = -1;
  ASSERT_EQ(f.model.optimizeKappa(kappa, cancel), 0);
  ASSERT_EQ(f.model.GetnValidation(), 300);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(f.model.GetValidationIndices()[i], i);
  EXPECT_GT(kappa, 0.0);
  RbfParams p;
  f.model.GetParams(p);
  EXPECT_EQ(p.kappa, kappa);
  EXPECT_EQ(f.model.GetStateFlags() & kRbfKappa, kRbfKappa);
  // The optimum beats its neighbours on a fine scan of the same error.
  const double at = f.model.fminF(kappa, cancel);
  EXPECT_LE(at, f.model.fminF(kappa * 1.05, cancel));
  EXPECT_LE(at, f.model.fminF(kappa * 0.95, cancel));
}

TEST(RbfOptimiser, LargeDataSelectsAndCacheDoesNotChangeTheOptimum) {
  for (int type : {kRbfRegularizedSpline, kRbfInverseMultiquadric, kRbfThinPlateSpline}) {
    Fixture f(rbf_test::SurfacePoints(1000, 41), type, 1.0, 10);
    volatile int32_t cancel = 0;
    double cached = 0;
    ASSERT_EQ(f.model.optimizeKappa(cached, cancel), 0) << type;
    EXPECT_GE(f.model.GetnValidation(), 713);
    EXPECT_LE(f.model.GetnValidation(), 871);
    // A budget below 2 nValidation: no cache, every trial fetches again.
    Fixture g(rbf_test::SurfacePoints(1000, 41), type, 1.0, 10);
    RbfParams small;
    small.flags = kRbfMemoryLimit;
    small.memoryLimit = 4000;
    g.model.init(&small);
    double uncached = 0;
    ASSERT_EQ(g.model.optimizeKappa(uncached, cancel), 0);
    EXPECT_EQ(uncached, cached) << type;
    // A budget that caches only the first part.
    Fixture h(rbf_test::SurfacePoints(1000, 41), type, 1.0, 10);
    small.memoryLimit = 4 * (800 + 1 + 4000);
    h.model.init(&small);
    double partly = 0;
    ASSERT_EQ(h.model.optimizeKappa(partly, cancel), 0);
    EXPECT_EQ(partly, cached) << type;
  }
}

// Counts the trials of the minimiser.
class CountingRbf final : public Rbf {
 public:
  double fminF(double t, const volatile int32_t& cancel) override {
    ++trials;
    return Rbf::fminF(t, cancel);
  }
  int trials = 0;
};

TEST(RbfOptimiser, CollapsedRangeNeedsNoSearch) {
  // Two points 1e-21 apart: the thin-plate bound -1/sqrt(min) lies below
  // -1e20 and is raised to it, so the interval is one point.
  std::vector<qe_test::ValuePoint> points = rbf_test::SurfacePoints(40, 8);
  points.push_back({0.0, 0.0, 1.0});
  points.push_back({1e-21, 0.0, 2.0});
  qe_test::ValuePointArray2d data(points);
  SearchNeighbours2D finder;
  finder.SetDataSet(&data, 0.0);
  ASSERT_EQ(finder.Init(), 0);
  NeighboursSearchParam search = rbf_test::Nearest(8);
  ASSERT_EQ(finder.SetParam(&search), 0);
  CountingRbf model;
  RbfParams p;
  p.flags = kRbfKernelType | kRbfData | kRbfFinder;
  p.kernelType = kRbfThinPlateSpline;
  p.data = &data;
  p.finder = &finder;
  ASSERT_EQ(model.init(&p), 0);
  volatile int32_t cancel = 0;
  double kappa = 0;
  ASSERT_EQ(model.optimizeKappa(kappa, cancel), 0);
  EXPECT_EQ(kappa, 1e20);
  EXPECT_EQ(model.trials, 0);
}

TEST(RbfOptimiser, CodesAndFailures) {
  volatile int32_t cancel = 0;
  double kappa = 77;
  // Without a finder: 1, kappa unchanged.
  qe_test::ValuePointArray2d data(rbf_test::SurfacePoints(50, 1));
  Rbf model;
  RbfParams p;
  p.flags = kRbfKernelType | kRbfData | kRbfKappa;
  p.kernelType = kRbfMultiquadric;
  p.kappa = 3.0;
  p.data = &data;
  ASSERT_EQ(model.init(&p), 0);
  EXPECT_EQ(model.optimizeKappa(kappa, cancel), qe_ns::kUnspecifiedError);
  EXPECT_EQ(kappa, 77);
  RbfParams back;
  model.GetParams(back);
  EXPECT_EQ(back.kappa, 3.0);

  // Cancelled: 25, the previous kappa kept.
  Fixture f(rbf_test::SurfacePoints(200, 2), kRbfMultiquadric, 3.0, 8);
  cancel = 1;
  EXPECT_EQ(f.model.optimizeKappa(kappa, cancel), qe_ns::kCancelled);
  f.model.GetParams(back);
  EXPECT_EQ(back.kappa, 3.0);
  cancel = 0;

  // Constant data: a flat error; the search keeps its best sample.
  std::vector<qe_test::ValuePoint> flat = rbf_test::SurfacePoints(100, 3);
  for (auto& q : flat) q.value = 2.0;
  Fixture c(flat, kRbfRegularizedSpline, 1.0, 8);
  ASSERT_EQ(c.model.optimizeKappa(kappa, cancel), 0);
  EXPECT_TRUE(std::isfinite(kappa));

  // Coincident neighbourhoods only: no positive distance, nothing to
  // search (8).
  std::vector<qe_test::ValuePoint> same(20, qe_test::ValuePoint{1.0, 1.0, 5.0});
  Fixture s(same, kRbfRegularizedSpline, 1.0, 4);
  EXPECT_EQ(s.model.optimizeKappa(kappa, cancel), qe_ns::kInputValueOutOfRange);

  // After an optimisation, a finder that returns more neighbours than it
  // announced fails every trial instead of scoring a partial sum.
  ASSERT_EQ(f.model.optimizeKappa(kappa, cancel), 0);
  NeighboursSearchParam more = rbf_test::Nearest(20);
  f.finder.SetParam(&more);
  EXPECT_EQ(f.model.fminF(-kappa, cancel), DBL_MAX);
  EXPECT_EQ(f.model.optimizeKappa(kappa, cancel), qe_ns::kLoadedParametersRejected);
}

}  // namespace
