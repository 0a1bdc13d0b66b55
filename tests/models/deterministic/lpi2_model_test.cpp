// The local polynomial model (qe_ns::LI) against independent computations:
// the weighted mean against inverse distance weighting on the same
// neighbours, the local plane against a long-double weighted least-squares
// plane, the error terms against a brute-force smoother matrix, densities
// against a numerical integral; the refusals before Init2, the state
// stream, the ordered sums on any number of workers, the table rows and
// the barrier search.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "framework/neighbors_shortest_path.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/idw2_2d.h"
#include "qeengine/li.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "support/barrier_fixtures.h"
#include "support/idw_reference.h"

namespace {

using F = share_ns::FieldStorageBase;
using qe_test::IdwPoint;
// Starting value for outputs that a call must fill: a NaN left behind fails the finite and
// equality checks, so an unwritten result can't pass as a prediction.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The cancel flag for calls that must run to the end. Tests of cancellation use their own flag set
// to 1, and the call then returns 25.
const volatile int32_t kGo = 0;

// Widens got before subtracting, so the difference is not rounded to double first. With want equal
// to 0 the quotient is infinite or NaN, and either one fails the EXPECT_LE around it, so a zero
// reference can't slip through.
double Relative(double got, long double want) {
  return static_cast<double>(std::fabs((static_cast<long double>(got) - want) / want));
}

// A planar data set with its tree and its points in tree order.
struct Data {
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor doesn't
  // allow. The points are read back only after BuildNodes: the tests use an index into points as
  // the record number of the storage, and the order of source need not match that.
  explicit Data(const std::vector<IdwPoint>& source, bool weights = false) : storage(true) {
    EXPECT_TRUE(qe_test::LoadPoints<2>(storage, source, weights));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    points = qe_test::ReadPoints<2>(storage);
  }
  // Models get the address of this member in Init2. The tests declare Data ahead of the models
  // that use it, so it is destroyed after them.
  qe_ns::DataStorage2D storage;
  std::vector<IdwPoint> points;
};

// The caller owns the status. The cast is unchecked and gives the tests the fields a query leaves
// behind, such as slope2, bias2, varianceFactor and ownWeight.
std::unique_ptr<qe_ns::LPI2Status> NewStatus(qe_ns::LI& model) {
  return std::unique_ptr<qe_ns::LPI2Status>(static_cast<qe_ns::LPI2Status*>(model.CreateNeighborWeightsStatus()));
}

// The two early returns matter, because the polynomial is no taper outside 0 to 1: at s = 2 it
// would give 1 - 8 * (10 - 2 * 3) = -31. Inside, s = 0.5 gives 1 - 0.125 * (10 - 6) = 0.5.
long double Taper(long double s) {
  if (s <= 0) return 1;
  if (s >= 1) return 0;
  return 1 - s * s * s * (10 - s * (15 - 6 * s));
}

// The weighted least-squares plane through the points within hi of at, with
// Gaussian kernel weights exp(-(d/h)^2), the taper from lo to hi and the
// record weights: value, gradient, and the final weight of every neighbour
// (the smoother row).
struct PlaneFit {
  // The gradient is in value per unit of x and y. Each row entry pairs an index into the points
  // with that point's share of the prediction, so the sum of share times value over the row gives
  // value again.
  long double value = 0, gx = 0, gy = 0;
  std::vector<std::pair<size_t, long double>> row;
};

// Solves the normal equations in coordinates shifted to the query location, so the intercept is
// the prediction itself and the other two coefficients are the gradient. The location needs at
// least three neighbours with weight that are not on one line; otherwise a pivot vanishes and the
// result is meaningless.
PlaneFit ReferencePlane(const std::vector<IdwPoint>& points, const double* at, double h, double lo, double hi,
                        bool weights) {
  std::vector<size_t> ids;
  std::vector<long double> om;
  for (size_t j = 0; j < points.size(); ++j) {
    const long double dx = points[j].xyz[0] - at[0], dy = points[j].xyz[1] - at[1];
    const long double d = std::sqrt(dx * dx + dy * dy);
    // A point exactly at hi stays in the row even where the taper gives it weight 0, which matters
    // when the size of the row is compared with the model's neighbour count.
    if (d > hi) continue;
    const long double t = d / h;
    // Testing d > lo first also covers lo == hi: each point kept then has d <= lo, so the division
    // by hi - lo = 0 is never reached and the cut is sharp.
    long double w = std::exp(-(t * t)) * (d > lo ? Taper((d - lo) / (hi - lo)) : 1.0L);
    if (weights) w *= points[j].weight;
    ids.push_back(j);
    om.push_back(w);
  }
  // The first three columns gather the weighted products of 1, dx and dy; the fourth gathers the
  // right-hand side with the values.
  long double m[3][4] = {};
  for (size_t a = 0; a < ids.size(); ++a) {
    const long double x[3] = {1, points[ids[a]].xyz[0] - at[0], points[ids[a]].xyz[1] - at[1]};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += om[a] * x[r] * x[c];
      m[r][3] += om[a] * x[r] * points[ids[a]].value;
    }
  }
  // The inverse by Gauss-Jordan on [M | I], then the solution.
  long double inv[3][6];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 6; ++c) inv[r][c] = c < 3 ? m[r][c] : (c - 3 == r ? 1 : 0);
  for (int p = 0; p < 3; ++p) {
    // Takes the largest remaining entry of the column as pivot, which keeps the elimination
    // accurate when the sums of squared offsets are far larger than the sum of weights. Whole rows
    // of six are swapped, so the identity half follows.
    int best = p;
    for (int r = p + 1; r < 3; ++r)
      if (std::fabs(inv[r][p]) > std::fabs(inv[best][p])) best = r;
    for (int c = 0; c < 6; ++c) std::swap(inv[p][c], inv[best][c]);
    const long double pivot = inv[p][p];
    for (int c = 0; c < 6; ++c) inv[p][c] /= pivot;
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      // The factor is copied before the loop because the loop overwrites inv[r][p] itself when c
      // reaches p.
      const long double f = inv[r][p];
      for (int c = 0; c < 6; ++c) inv[r][c] -= f * inv[p][c];
    }
  }
  PlaneFit fit;
  long double beta[3] = {};
  // The right half of inv now holds the inverse; multiplying it by the fourth column of m gives
  // intercept, x slope and y slope.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) beta[r] += inv[r][3 + c] * m[c][3];
  fit.value = beta[0];
  fit.gx = beta[1];
  fit.gy = beta[2];
  for (size_t a = 0; a < ids.size(); ++a) {
    const long double dx = points[ids[a]].xyz[0] - at[0], dy = points[ids[a]].xyz[1] - at[1];
    // The prediction is linear in the values, and this is the coefficient of one of them: the
    // first row of the inverse times (1, dx, dy), times the point's weight. If the weighted
    // offsets and their cross product sum to 0, it reduces to the weight over the sum of weights.
    fit.row.emplace_back(ids[a], om[a] * (inv[0][3] + inv[0][4] * dx + inv[0][5] * dy));
  }
  return fit;
}

// Kernel 7 weighs a point by a constant over the distance, raised to the bandwidth argument, so
// passing the power there gives inverse distance weights. The constant cancels when the weights
// are normalised.
TEST(Lpi2Model, OrderZeroWithKernelSevenIsInverseDistanceWeighting) {
  Data data(qe_test::SmoothFieldPoints(400, 1000.0, 1.0, 3), true);
  const double d = 120.0;
  qe_ns::IDW2_2D idw;
  idw.SetData(&data.storage);
  NeighboursSearchParam p;
  // A circle of radius d with no effective limit on the count, to match the model, which is
  // initialised below with the same d and a taper proportion of 0.
  p.a = p.b = d;
  p.minNeighbours = 0;
  p.maxNeighbours = 0x7FFFFFFF;
  ASSERT_EQ(static_cast<ConfigurableNeighbourFinder*>(idw.GetNeighborFinder(0))->SetParam(&p), 0);
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> at(0.0, 1000.0);
  for (double power : {1.0, 2.0, 3.5}) {
    idw.power = power;
    qe_ns::LI model;
    model.SetWeightFunction(eWeightFunction7, power);
    // The cutting proportion here and minWeightSum below are both 0, so that the comparison does
    // not hinge on two different cut-offs for low weight.
    model.SetCuttingProportion(0.0);
    idw.minWeightSum = 0.0;
    ASSERT_EQ(model.Init2(&data.storage, nullptr, d, 0.0, kGo, nullptr), 0);
    auto status = NewStatus(model);
    std::unique_ptr<sb_ns::BaseClassStatus> idwStatus(idw.CreateNeighborWeightsStatus());
    for (int trial = 0; trial < 60; ++trial) {
      const double xy[2] = {at(rng), at(rng)};
      int e1 = -1, e2 = -1;
      const double got = model.InPointFunc(status.get(), xy, e1, false);
      const double want = idw.InPointFunc(idwStatus.get(), xy, e2, false);
      ASSERT_EQ(e1, 0);
      ASSERT_EQ(e2, 0);
      // A NaN comes with code 0, so it is an answer and not a failure, and the model has to give
      // it at the same locations. The relative comparison is skipped because it would fail on NaN.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
        continue;
      }
      EXPECT_LE(Relative(got, want), 1e-13) << "power " << power;
      // The same neighbours with the same normalised weights.
      ASSERT_EQ(model.SetNeighboursAtStart(status.get(), 0), idw.SetNeighboursAtStart(idwStatus.get(), 0));
    }
  }
}

TEST(Lpi2Model, WellSpreadLocalPlaneIsTheWeightedLeastSquaresPlane) {
  Data data(qe_test::SmoothFieldPoints(600, 1000.0, 1.0, 5), true);
  const double d = 150.0, t = 0.3, h = 90.0;
  qe_ns::LI model;
  model.SetWeightFunction(eWeightFunction2, h);
  model.SetOrder(1);
  // A small proportion, so that with neighbours spread all round no second moment is low enough to
  // be raised and the model's plane is the plain least-squares one. The check that bias2 is nearly
  // 0 confirms this.
  model.SetStabilityProportion(0.01);
  ASSERT_EQ(model.Init2(&data.storage, nullptr, d, t, kGo, nullptr), 0);
  auto status = NewStatus(model);
  std::mt19937_64 rng(9);
  // The search reaches (1 + 0.3) * 150 = 195, so from 200 to 800 the whole circle stays within 0
  // to 1000 and the neighbours lie on all sides of the location.
  std::uniform_real_distribution<double> at(200.0, 800.0);
  double result = 0.0;
  for (int trial = 0; trial < 50; ++trial) {
    const double xy[2] = {at(rng), at(rng)};
    ASSERT_EQ(model.InPointFuncInternal(status.get(), &result, true, true, false, xy, -1, -1), 0);
    // The taper runs from 0.7 * 150 = 105 to 1.3 * 150 = 195. The reference gets the same limits,
    // and the record weights as well, since the data were loaded with them.
    const PlaneFit want = ReferencePlane(data.points, xy, h, (1 - t) * d, (1 + t) * d, true);
    EXPECT_LE(Relative(result, want.value), 1e-12);
    EXPECT_LE(status->bias2, 1e-20);  // no moment raised: 0 but for the rounding of inv * moment
    EXPECT_LE(Relative(status->slope2, want.gx * want.gx + want.gy * want.gy), 1e-10);
    // The count belongs to the query just made with this status, so equality shows that both sides
    // picked as many neighbours, including those the taper makes almost weightless.
    ASSERT_EQ(static_cast<size_t>(model.SetNeighboursAtStart(status.get(), 0)), want.row.size());
  }
}

TEST(Lpi2Model, PointsOnALineKeepTheLocalPlaneFinite) {
  // On the line y = 3 the moment across the line is exactly 0.
  std::vector<IdwPoint> points;
  for (int i = 0; i < 12; ++i) {
    IdwPoint p;
    p.xyz = {10.0 * i, 3.0, 0.0};
    // The added terms keep the values off an exact line: the first three are 2.25, 2.375 and
    // 2.875. A least-squares line then differs from one drawn through two of the points, and the
    // comparison below can tell them apart.
    p.value = 2.0 + 0.5 * i + (i % 3 == 0 ? 0.25 : -0.125);
    points.push_back(p);
  }
  Data data(points);
  // 17 units off the line of points, so a made-up slope across the line would change the
  // prediction.
  const double at[2] = {47.0, 20.0};
  // With 0.5 the zero moment across the line is raised to a floor; with 0.0 it stays 0 and the
  // model must avoid dividing by it.
  for (double stability : {0.5, 0.0}) {
    qe_ns::LI model;
    model.SetWeightFunction(eWeightFunction8, 0.0);
    model.SetOrder(1);
    model.SetStabilityProportion(stability);
    ASSERT_EQ(model.Init2(&data.storage, nullptr, 500.0, 0.0, kGo, nullptr), 0);
    auto status = NewStatus(model);
    double v = kNaN;
    ASSERT_EQ(model.InPointFuncInternal(status.get(), &v, true, true, false, at, -1, -1), 0) << stability;
    EXPECT_TRUE(std::isfinite(v)) << stability;
    EXPECT_TRUE(std::isfinite(status->slope2)) << stability;
    EXPECT_TRUE(std::isfinite(status->bias2)) << stability;
    if (stability == 0.0) {
      // No floor: the slope along the line is the least-squares one, the
      // axis across it carries none.
      long double sx = 0, sz = 0, sxx = 0, sxz = 0;
      // Plain unweighted sums are enough here: kernel 8 weighs each neighbour alike, and the
      // radius of 500 takes in all twelve points.
      for (const IdwPoint& p : data.points) {
        sx += p.xyz[0], sz += p.value, sxx += p.xyz[0] * p.xyz[0], sxz += p.xyz[0] * p.value;
      }
      const long double n = static_cast<long double>(data.points.size());
      // The ordinary regression slope along x. The next line evaluates the fitted line at x = 47
      // and leaves out y, because no slope is expected across the line.
      const long double b = (sxz - sx * sz / n) / (sxx - sx * sx / n);
      const long double want = sz / n + b * (at[0] - sx / n);
      EXPECT_LE(Relative(v, want), 1e-12);
    }
  }
  // A single neighbour: no slope, its own value.
  qe_ns::LI single;
  single.SetWeightFunction(eWeightFunction8, 0.0);
  single.SetOrder(1);
  // Radius 4 around x = 30.5 reaches the point at x = 30, which is 0.5 away, but not the one at x
  // = 40, which is 9.5 away.
  ASSERT_EQ(single.Init2(&data.storage, nullptr, 4.0, 0.0, kGo, nullptr), 0);
  const double near[2] = {30.5, 3.0};
  double v = kNaN;
  auto status = NewStatus(single);
  ASSERT_EQ(single.InPointFuncInternal(status.get(), &v, true, false, false, near, -1, -1), 0);
  bool isValue = false;
  // Compares exactly: with one neighbour the normalised weight is 1 and no slope applies, so the
  // value must come through without rounding.
  for (const IdwPoint& p : data.points) isValue = isValue || p.value == v;
  EXPECT_TRUE(isValue);
  EXPECT_EQ(status->slope2, 0.0);
}

TEST(Lpi2Model, ErrorTermsMatchTheSmootherMatrix) {
  for (bool weights : {false, true}) {
    SCOPED_TRACE(weights ? "record weights" : "no weights");
    Data data(qe_test::SmoothFieldPoints(150, 1000.0, 1.5, 21), weights);
    const double d = 300.0, h = 160.0;
    qe_ns::LI model;
    model.SetWeightFunction(eWeightFunction2, h);
    model.SetOrder(1);
    model.SetStabilityProportion(0.0);  // never floors: exact least squares
    // The taper proportion is 0, so both taper limits equal d, and the reference below is called
    // with d twice.
    ASSERT_EQ(model.Init2(&data.storage, nullptr, d, 0.0, kGo, nullptr), 0);
    ASSERT_EQ(model.CalculateError(nullptr), 0);

    long double slope = 0, weightSum = 0, residual = 0, dofSum = 0;
    for (size_t i = 0; i < data.points.size(); ++i) {
      const IdwPoint& p = data.points[i];
      const PlaneFit fit = ReferencePlane(data.points, p.xyz.data(), h, d, d, weights);
      const long double rw = weights ? p.weight : 1.0;
      // own is the share record i has in its own prediction, and vf is the prediction's variance
      // for unit error variance, where a record of weight w has variance 1 / w.
      long double own = 0, vf = 0;
      for (const auto& [j, l] : fit.row) {
        if (j == i) own = l;
        vf += l * l / (weights ? data.points[j].weight : 1.0);
      }
      slope += (fit.gx * fit.gx + fit.gy * fit.gy) * rw;
      weightSum += rw;
      residual += (fit.value - p.value) * (fit.value - p.value) * rw;
      // One record's part of the degrees of freedom the fit uses up, capped at 1. With unit
      // weights, a record that alone sets its prediction has own = 1 and vf = 1 and gives 2 - 1 =
      // 1; with own = 0.1 and vf = 0.1 it gives 0.1.
      dofSum += std::min(1.0L, 2 * own - vf * rw);
    }
    // Half the weighted mean of the squared gradient, taken over the planes fitted at the records
    // themselves.
    const long double wantSlope = slope / (2 * weightSum);
    // Divides by the record count less the degrees of freedom used, as the plane has already bent
    // towards each record it is compared with.
    const long double wantResidual = residual / (static_cast<long double>(data.points.size()) - dofSum);
    EXPECT_LE(Relative(model.GetSlopeErrorTerm(), wantSlope), 1e-10);
    EXPECT_LE(Relative(model.GetResidualErrorTerm(), wantResidual), 1e-10);

    // The standard error of a location combines them with its own bias and
    // variance factor.
    model.SetResultType(3);
    auto status = NewStatus(model);
    const double at[2] = {400.0, 600.0};
    int err = -1;
    // This query also fills bias2 and varianceFactor in status, so the expression below uses the
    // factors of this very location. The two error terms come from CalculateError, which has to
    // run first.
    const double se = model.InPointFunc(status.get(), at, err, false);
    ASSERT_EQ(err, 0);
    EXPECT_DOUBLE_EQ(se, std::sqrt(model.GetSlopeErrorTerm() * status->bias2 +
                                   status->varianceFactor * model.GetResidualErrorTerm()));
  }
}

TEST(Lpi2Model, RequestsOrderZeroCannotAnswerAreRefusedBeforeAnyQuery) {
  Data data(qe_test::SmoothFieldPoints(50, 100.0, 1.0, 2));
  qe_ns::LI model;
  // SetOrder is not called, so the model keeps its default order of 0, a weighted mean.
  model.SetWeightFunction(eWeightFunction8, 0.0);
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 30.0, 0.0, kGo, nullptr), 0);
  auto status = NewStatus(model);
  double v = 0.0;
  const double at[2] = {50.0, 50.0};
  ASSERT_EQ(model.InPointFuncInternal(status.get(), &v, false, false, false, at, -1, -1), 0);
  const int32_t n = model.SetNeighboursAtStart(status.get(), 0);
  ASSERT_GT(n, 0);
  // No point lies within 30 of this location. A refused request that searched all the same would
  // replace the neighbours kept in status, and the count check below would notice.
  const double far[2] = {5000.0, 5000.0};
  double untouched = 123.0;
  EXPECT_EQ(model.InPointFuncInternal(status.get(), &untouched, false, false, true, far, -1, -1), 8);
  EXPECT_EQ(model.InPointFuncInternal(status.get(), &untouched, false, true, false, far, -1, -1), 8);
  EXPECT_EQ(untouched, 123.0);
  EXPECT_EQ(model.SetNeighboursAtStart(status.get(), 0), n);  // the last query's neighbours are still there
  EXPECT_EQ(model.CalculateError(nullptr), 8);
  double cv = 0.0;
  // Cross-validation needs only the predictions and therefore works at order 0, unlike the error
  // terms refused just above.
  EXPECT_EQ(model.CalculateCV(cv, nullptr), 0);
  EXPECT_GT(cv, 0.0);
}

TEST(Lpi2Model, EverySearchBeforeInit2IsRefused) {
  Data data(qe_test::SmoothFieldPoints(30, 100.0, 1.0, 4));
  qe_ns::LI model;
  model.SetWeightFunction(eWeightFunction8, 0.0);
  model.SetOrder(1);
  const double at[2] = {50.0, 50.0};
  // Starts at -1 so that the 10 must have been written by the call.
  int err = -1;
  EXPECT_TRUE(std::isnan(model.InPointFunc(nullptr, at, err, false)));
  EXPECT_EQ(err, 10);
  double v = 0.0;
  EXPECT_EQ(model.InPointFuncInternal(nullptr, &v, false, false, false, at, -1, -1), 10);
  double cv = 0.0;
  EXPECT_EQ(model.CalculateCV(cv, nullptr), 10);
  EXPECT_EQ(model.CalculateError(nullptr), 10);
  unsigned char digest[16];
  EXPECT_EQ(model.getCurState(digest), 10);
  // Item 10 is refused only in density mode; with a ready model outside that mode the same request
  // returns 0 and a NaN.
  model.SetFindDensity(true);
  EXPECT_EQ(model.GetValue(10, v), 10);

  // A failed Init2 (total weight at the cutting proportion) leaves the
  // model refusing too.
  std::vector<IdwPoint> light(5);
  // Five records of 0.01 make a total of 0.05, equal to the default cutting proportion, and a
  // total at that limit is already too little.
  for (size_t i = 0; i < light.size(); ++i) {
    light[i].xyz = {double(i), 0.0, 0.0};
    light[i].weight = 0.01;
  }
  Data lightData(light, true);
  qe_ns::LI weak;
  EXPECT_EQ(weak.Init2(&lightData.storage, nullptr, 10.0, 0.0, kGo, nullptr), 7);
  EXPECT_EQ(weak.InPointFuncInternal(nullptr, &v, false, false, false, at, -1, -1), 10);

  // A cancelled Init2 has the state of a good one; its refusal is not
  // cached for the good one to find.
  qe_ns::LI cancelled;
  cancelled.SetOrder(1);
  int32_t stop = 1;
  EXPECT_EQ(cancelled.Init2(&data.storage, nullptr, 1000.0, 0.0, stop, nullptr), 25);
  // If this refusal were stored under the model's state, the call after the good Init2 below, made
  // with the same arguments, would return 10 again.
  EXPECT_EQ(cancelled.CalculateCVCache(cv, nullptr), 10);
  EXPECT_EQ(cancelled.CalculateErrorCache(nullptr), 10);
  std::vector<double> samples;
  cancelled.SetFindDensity(true);
  EXPECT_EQ(cancelled.FillSamples(samples, 10, kGo), 10);
  cancelled.SetFindDensity(false);
  ASSERT_EQ(cancelled.Init2(&data.storage, nullptr, 1000.0, 0.0, kGo, nullptr), 0);
  EXPECT_EQ(cancelled.CalculateCVCache(cv, nullptr), 0);
  EXPECT_EQ(cancelled.CalculateErrorCache(nullptr), 0);

  // Past the last neighbour: NaN and -1.
  qe_ns::LI ready;
  ASSERT_EQ(ready.Init2(&data.storage, nullptr, 1000.0, 0.0, kGo, nullptr), 0);
  auto status = NewStatus(ready);
  ASSERT_EQ(ready.InPointFuncInternal(status.get(), &v, false, false, false, at, -1, -1), 0);
  // The radius of 1000 takes in all 30 points, so the loop below can count on exactly n steps.
  const int32_t n = ready.SetNeighboursAtStart(status.get(), 0);
  ASSERT_EQ(n, 30);
  double sum = 0.0, w = 0.0;
  // Both start at -5, a value the call doesn't produce, so the final -1 shows that they are
  // written even past the end.
  int64_t record = -5;
  int32_t source = -5;
  // Each call hands out one normalised weight and moves on, so n calls sum to 1 and use up the
  // list; the next call is the one past the end.
  for (int32_t i = 0; i < n; ++i) sum += ready.NextNeighbourWeight(status.get(), &w, &record, &source);
  EXPECT_NEAR(sum, 1.0, 1e-14);
  EXPECT_TRUE(std::isnan(ready.NextNeighbourWeight(status.get(), &w, &record, &source)));
  EXPECT_TRUE(std::isnan(w));
  EXPECT_EQ(record, -1);
  EXPECT_EQ(source, -1);
}

TEST(Lpi2Model, Init2Summaries) {
  std::vector<IdwPoint> flat(20);
  for (size_t i = 0; i < flat.size(); ++i) {
    flat[i].xyz = {double(i % 5), double(i / 5), 0.0};
    flat[i].value = 4.0;
  }
  Data data(flat);
  qe_ns::LI model;
  // Every value is 4, so the data have no spread. The expected failure penalty is tiny but still
  // above 0.
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 3.0, 0.0, kGo, nullptr), 0);
  EXPECT_EQ(model.GetFailurePenalty(), 10.0 * 1.4916681462400413e-154);
  EXPECT_EQ(model.GetDataMean(), 4.0);
  // Data was built without weights, so each of the 20 records counts as 1.
  EXPECT_EQ(model.GetTotalWeight(), 20.0);
  double lo = 0, hi = 0;
  ASSERT_EQ(model.GetMinMax(&lo, &hi), 0);
  EXPECT_EQ(lo, 4.0);
  EXPECT_EQ(hi, 4.0);
  model.SetResultType(3);
  // For this result type the range no longer follows the data: it runs from 0 to the largest
  // double.
  ASSERT_EQ(model.GetMinMax(&lo, &hi), 0);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 1.7976931348623157e308);
  model.SetResultType(5);
  EXPECT_EQ(model.GetMinMax(&lo, &hi), 1);
  // Answers 0 although result type 5, refused one line earlier, is still set: with no outputs
  // asked for there is nothing to refuse.
  EXPECT_EQ(model.GetMinMax(nullptr, nullptr), 0);
  double v = 1.0;
  EXPECT_EQ(model.GetValue(3, v), 0);
  // The code alone does not tell whether a value exists: it is 0 here while the value is NaN, so a
  // caller has to test both.
  EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(model.GetValue(10, v), 0);  // not in density mode
  EXPECT_TRUE(std::isnan(v));
  int32_t stop = 1;
  EXPECT_EQ(model.Init2(&data.storage, nullptr, 3.0, 0.0, stop, nullptr), 25);
}

// The midpoint rule over a lattice of cells of side `cell` covering the
// data's box widened by `margin`.
double IntegrateDensity(qe_ns::LI& model, double x0, double y0, double x1, double y1, double cell, double power) {
  auto status = NewStatus(model);
  double sum = 0.0;
  // Starts half a cell in, so each sample is the centre of its cell.
  for (double x = x0 + cell / 2; x < x1; x += cell) {
    for (double y = y0 + cell / 2; y < y1; y += cell) {
      const double at[2] = {x, y};
      double density = kNaN;
      // EXPECT because the function returns a value, which the ASSERT macros don't allow.
      EXPECT_EQ(model.InPointFuncInternal(status.get(), &density, false, false, false, at, -1, -1), 0);
      // With power 1 the sum gives the total mass, with power 2 the integral of the squared
      // density. The cell area is applied once at the end.
      sum += std::pow(density, power);
    }
  }
  return sum * cell * cell;
}

TEST(Lpi2Model, DensityIntegratesToTheTotalWeight) {
  Data data(qe_test::SmoothFieldPoints(12, 100.0, 1.0, 6), true);
  double total = 0.0;
  for (const IdwPoint& p : data.points) total += p.weight;
  struct Case {
    eWeightFunctionID kernel;
    double h, d, t;
  };
  for (const Case& c : {Case{eWeightFunction4, 20.0, 20.0, 0.0}, Case{eWeightFunction2, 10.0, 25.0, 0.25},
                        Case{eWeightFunction9, 12.0, 30.0, 0.4}, Case{eWeightFunction5, 15.0, 15.0, 0.0}}) {
    SCOPED_TRACE(testing::Message() << "kernel " << c.kernel);
    qe_ns::LI model;
    model.SetWeightFunction(c.kernel, c.h);
    model.SetFindDensity(true);
    ASSERT_EQ(model.Init2(&data.storage, nullptr, c.d, c.t, kGo, nullptr), 0);
    EXPECT_EQ(model.GetResultType(), 2);
    // No point contributes beyond (1 + t) * d, so a lattice wider than that loses no mass. For
    // kernel 9 this is 1.4 * 30 + 1 = 43, and the lattice runs from -43 to 143.
    const double reach = (1 + c.t) * c.d + 1.0;
    const double integral = IntegrateDensity(model, -reach, -reach, 100.0 + reach, 100.0 + reach, 0.25, 1.0);
    EXPECT_NEAR(integral / total, 1.0, 2e-3);
    // Far from every point the density is 0, not a failure.
    const double far[2] = {1e4, 1e4};
    double density = kNaN;
    auto status = NewStatus(model);
    EXPECT_EQ(model.InPointFuncInternal(status.get(), &density, false, false, false, far, -1, -1), 0);
    EXPECT_EQ(density, 0.0);
  }
}

TEST(Lpi2Model, IntegralOfTheSquaredDensityByMonteCarlo) {
  Data data(qe_test::SmoothFieldPoints(400, 100.0, 1.0, 13), true);
  qe_ns::LI model;
  model.SetWeightFunction(eWeightFunction4, 8.0);
  model.SetFindDensity(true);
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 8.0, 0.0, kGo, nullptr), 0);
  double first = 0.0, second = 0.0;
  ASSERT_EQ(model.GetValue(10, first), 0);
  ASSERT_EQ(model.GetValue(10, second), 0);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);  // a fixed seed
  // Reach 8 plus a margin of 1 on every side, or 236 by 236 cells of 0.5. The 5 percent allowed
  // below is for the random sampling in the model's own value.
  const double want = IntegrateDensity(model, -9.0, -9.0, 109.0, 109.0, 0.5, 2.0);
  EXPECT_NEAR(first / want, 1.0, 0.05);
}

TEST(Lpi2Model, SumsDoNotDependOnTheWorkers) {
  Data data(qe_test::SmoothFieldPoints(1500, 1000.0, 1.0, 17), true);
  qe_ns::LI model;
  model.SetWeightFunction(eWeightFunction3, 90.0);
  model.SetOrder(1);
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 80.0, 0.2, kGo, nullptr), 0);
  qe_ns::WorkerPool one, fifteen;
  ASSERT_EQ(one.Start(1), 1u);
  ASSERT_EQ(fifteen.Start(15), 15u);
  double cv1 = 0, cv15 = 0, cvp = 0;
  ASSERT_EQ(model.CalculateCV(cv1, nullptr, one), 0);
  ASSERT_EQ(model.CalculateCV(cv15, nullptr, fifteen), 0);
  ASSERT_EQ(model.CalculateCV(cvp, nullptr), 0);
  // Compares bits and not nearness. Floating-point addition depends on its order, so equal bits
  // show that the partial results are added in the same order however many workers compute them.
  EXPECT_EQ(std::memcmp(&cv1, &cv15, sizeof cv1), 0);
  EXPECT_EQ(std::memcmp(&cv1, &cvp, sizeof cv1), 0);
  EXPECT_GT(cv1, 0.0);
  ASSERT_EQ(model.CalculateError(nullptr, one), 0);
  const double s1 = model.GetSlopeErrorTerm(), r1 = model.GetResidualErrorTerm();
  ASSERT_EQ(model.CalculateError(nullptr, fifteen), 0);
  const double s15 = model.GetSlopeErrorTerm(), r15 = model.GetResidualErrorTerm();
  EXPECT_EQ(std::memcmp(&s1, &s15, sizeof s1), 0);
  EXPECT_EQ(std::memcmp(&r1, &r15, sizeof r1), 0);
  // The data hold 1500 records, so the sums above run over a subset; a set of 999 records is used
  // whole.
  EXPECT_EQ(model.GetnProcessRecords(), 1000u);
  one.Stop(1000);
  fifteen.Stop(1000);

  // Cancelled before the first record.
  int32_t stop = 1;
  double cv = 0;
  EXPECT_EQ(model.CalculateCV(cv, &stop), 25);
}

TEST(Lpi2Model, MemoisedSumsAnswerCopiesFromTheCache) {
  Data data(qe_test::SmoothFieldPoints(300, 1000.0, 1.0, 19));
  qe_ns::LI model;
  model.SetWeightFunction(eWeightFunction2, 100.0);
  model.SetOrder(1);
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 200.0, 0.1, kGo, nullptr), 0);
  double cv = 0, cached = 0, again = 0;
  ASSERT_EQ(model.CalculateCV(cv, nullptr), 0);
  // Must give exactly what the direct computation gave, as a remembered sum stands in for it from
  // here on.
  ASSERT_EQ(model.CalculateCVCache(cached, nullptr), 0);
  EXPECT_EQ(cached, cv);
  ASSERT_EQ(model.CalculateErrorCache(nullptr), 0);
  qe_ns::LI copy(model);
  ASSERT_EQ(copy.CalculateCVCache(again, nullptr), 0);
  EXPECT_EQ(again, cv);
  // No error calculation has run on the copy itself, so the term must have come over with the
  // copy.
  EXPECT_EQ(copy.GetSlopeErrorTerm(), model.GetSlopeErrorTerm());
  // A search retuned through the finder is another state.
  unsigned char before[16], after[16];
  ASSERT_EQ(model.getCurState(before), 0);
  NeighboursSearchParam p;
  auto* finder = static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0));
  // Reads the current settings first, so that the neighbour limit is the only thing that changes
  // the state.
  finder->GetParam(&p);
  p.maxNeighbours = 12;
  ASSERT_EQ(finder->SetParam(&p), 0);
  ASSERT_EQ(model.getCurState(after), 0);
  EXPECT_NE(std::memcmp(before, after, 16), 0);
  double retuned = 0;
  ASSERT_EQ(model.CalculateCVCache(retuned, nullptr), 0);
  double direct = 0;
  ASSERT_EQ(model.CalculateCV(direct, nullptr), 0);
  // The remembered sum for the old state would fail here. The next check shows that the limit of
  // 12 really changes the sum, without which this equality would prove little.
  EXPECT_EQ(retuned, direct);
  EXPECT_NE(retuned, cv);
}

// Writes in two passes: a null cursor only measures the size, then a buffer of exactly that size
// is filled. If measuring fails, the bytes returned were never written, so the code has to be
// checked first.
std::vector<uint8_t> StateBytes(qe_ns::LI& model, int* code = nullptr) {
  uint32_t size = 0;
  int c = model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite);
  std::vector<uint8_t> bytes(size);
  if (c == 0) {
    qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
    c = model.StreamSaverCheckVersionFunction(&cursor, nullptr, qe_ns::kStreamWrite);
  }
  if (code != nullptr) *code = c;
  return bytes;
}

TEST(Lpi2Model, StateStream) {
  Data data(qe_test::SmoothFieldPoints(40, 100.0, 1.0, 23));
  qe_ns::LI model;
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 30.0, 0.0, kGo, nullptr), 0);
  int code = -1;
  std::vector<uint8_t> bytes = StateBytes(model, &code);
  ASSERT_EQ(code, 0);
  // "LPI2", 15, the digest, then the finder base's stream.
  ASSERT_GT(bytes.size(), 25u);
  // The tag takes five bytes with its closing zero, which puts the version at 5, the digest at 9
  // and the finder base's stream at 5 + 4 + 16 = 25.
  EXPECT_EQ(std::memcmp(bytes.data(), "LPI2\0", 5), 0);
  int32_t version;
  std::memcpy(&version, bytes.data() + 5, 4);
  EXPECT_EQ(version, 15);
  uint8_t digest[16];
  ASSERT_EQ(data.storage.QueryMD5(digest, true), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 9, digest, 16), 0);
  uint32_t finderSize = 0, innerSize = 0;
  ASSERT_EQ(model.CheckChange(nullptr, &finderSize, qe_ns::kStreamWrite), 0);
  ASSERT_EQ(model.GetNeighborFinder(0)->CheckChange(nullptr, &innerSize, qe_ns::kStreamWrite), 0);
  // byte 0, 0.05, order 0, result type 0.
  EXPECT_EQ(bytes.size(), 25u + finderSize + 1 + 8 + 4 + 4 + innerSize);
  const size_t at = 25 + finderSize;
  EXPECT_EQ(bytes[at], 0);
  double cutting;
  std::memcpy(&cutting, bytes.data() + at + 1, 8);
  EXPECT_EQ(cutting, 0.05);

  // Density mode: the byte 1, the order, and nothing of the value model.
  model.SetFindDensity(true);
  model.SetOrder(1);
  std::vector<uint8_t> density = StateBytes(model);
  // The model's own part takes 13 bytes here against 17 in value mode, so a reader has to look at
  // the leading byte before it knows the length.
  EXPECT_EQ(density.size(), 25u + finderSize + 1 + 4 + 8 + innerSize);
  EXPECT_EQ(density[at], 1);

  // Read back: the same bytes; a changed tag or version is refused.
  qe_ns::StreamCursor reader = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  // The model is still in density mode with order 1 at this point, so the equal bytes below show
  // that reading puts back both the mode and the order.
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(&reader, nullptr, qe_ns::kStreamRead), 0);
  EXPECT_EQ(StateBytes(model), bytes);
  // Flips one bit in the first byte of the tag, of the version and of the finder base's stream.
  // All three give the same code.
  for (size_t offset : {size_t{0}, size_t{5}, size_t{25}}) {
    std::vector<uint8_t> bad = bytes;
    bad[offset] ^= 0x40;
    qe_ns::StreamCursor c = qe_ns::StreamCursor::ForReading(bad.data(), bad.size());
    EXPECT_EQ(model.StreamSaverCheckVersionFunction(&c, nullptr, qe_ns::kStreamRead), 29) << offset;
  }
  // Cuts into the last field, so the end of the data is met only after everything before it has
  // been accepted.
  std::vector<uint8_t> shortStream(bytes.begin(), bytes.end() - 3);
  qe_ns::StreamCursor c = qe_ns::StreamCursor::ForReading(shortStream.data(), shortStream.size());
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(&c, nullptr, qe_ns::kStreamRead), 29);
}

TEST(Lpi2Model, CrossValidationRows) {
  Data data(qe_test::SmoothFieldPoints(200, 1000.0, 1.0, 29), true);
  qe_ns::LI model;
  model.SetWeightFunction(eWeightFunction2, 120.0);
  model.SetOrder(1);
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 200.0, 0.1, kGo, nullptr), 0);
  // Has to come before the table is built, because the standard errors in its rows use the
  // residual error term.
  ASSERT_EQ(model.CalculateErrorCache(nullptr), 0);
  for (auto type : {CrossValidation::eLeaveOneOut, CrossValidation::ePredictAllRecords}) {
    SCOPED_TRACE(type);
    std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
    ASSERT_TRUE(table->Init(type));
    ASSERT_EQ(table->Build2(&model, kGo, nullptr), 0);
    ASSERT_EQ(table->GetRowCount(), 200u);
    auto status = NewStatus(model);
    for (unsigned row = 0; row < 200; row += 7) {
      const IdwPoint& p = data.points[row];
      double predicted = kNaN, se = kNaN, weight = kNaN;
      ASSERT_TRUE(table->GetCell(row, {F::kPredicted, 0}, predicted));
      ASSERT_TRUE(table->GetCell(row, {F::kStandardError, 0}, se));
      ASSERT_TRUE(table->GetCell(row, {F::kWeight, 0}, weight));
      EXPECT_EQ(weight, p.weight);
      EXPECT_TRUE(std::isfinite(se)) << row;
      const bool out = type == CrossValidation::eLeaveOneOut;
      double v = kNaN;
      // Leave-one-out passes the row as the first index, so the record is kept out of its own
      // prediction. The other mode keeps it in and passes the row as the second index, from which
      // ownWeight is filled.
      ASSERT_EQ(model.InPointFuncInternal(status.get(), &v, false, true, true, p.xyz.data(), out ? row : -1,
                                          out ? -1 : row),
                0);
      EXPECT_EQ(predicted, v);
      // The variance of record minus prediction, in units of the residual term. A record left out
      // is independent of its prediction; one kept in shares its error with it, which takes away 2
      // * ownWeight / weight. With weight 2 and ownWeight 0.1 the factor is 0.5 when left out and
      // 0.4 when kept.
      const double factor = out ? 1.0 / p.weight : (1.0 - 2.0 * status->ownWeight) / p.weight;
      EXPECT_DOUBLE_EQ(se, std::sqrt((factor + status->varianceFactor) * model.GetResidualErrorTerm()));
    }
  }
  // Density mode asks for the density column and no value columns.
  model.SetFindDensity(true);
  int count = 0;
  EXPECT_TRUE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kDensity, count));
  EXPECT_FALSE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kPredicted, count));
  EXPECT_FALSE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kStandardError, count));
  EXPECT_FALSE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kIncluded, count));
  // Reset so that the 1 checked below must come from the next call, which sets count even though
  // it answers false.
  count = 0;
  EXPECT_FALSE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kErrorUncertainty, count));
  EXPECT_EQ(count, 1);
}

TEST(Lpi2Model, NeighboursStayOnTheirSideOfABarrier) {
  // Points, wall and query locations all carry this offset, so distances between them stay as if
  // it were 0. A coordinate added without it would lie far from the rest.
  const double salt = qe_test::ProcessSalt() + 300.0;
  // Two groups of points either side of a wall at x = salt + 5.
  std::vector<qe_test::PlanarPoint> grid;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 5; ++j) grid.push_back({salt + i + 0.5, j + 0.5});
  qe_ns::DataStorage2D points;
  qe_test::FillPoints(points, grid, true);
  // Values: 1 on the left, 9 on the right.
  for (int64_t r = 0; r < points.GetnRecords(); ++r) {
    double xy[2];
    ASSERT_TRUE(points.GetCoordinates(r, xy, 0));
    const double v = xy[0] < salt + 5 ? 1.0 : 9.0;
    ASSERT_TRUE(points.SetField(r, F::kValue, &v, 0));
  }
  qe_ns::FeatureStorage2D barriers;
  // The wall runs from -10 to 15, far past the points at 0.5 to 4.5. From y = 2.5 the nearer end
  // is 12.5 away, well beyond the search radius of 3, so no path round it brings in a neighbour.
  qe_test::FillSegments(barriers, {{salt + 5, -10, salt + 5, 15}});
  qe_ns::LI model;
  model.SetWeightFunction(eWeightFunction8, 0.0);
  ASSERT_EQ(model.Init2(&points, &barriers, 3.0, 0.0, kGo, nullptr), 0);
  // Passing barriers makes Init2 choose this finder, and the static_cast below depends on it.
  ASSERT_EQ(model.GetNeighborFinder(0)->GetNeighbourFinderType(), kShortestPathFinder);
  std::wstring name;
  ASSERT_EQ(static_cast<qe_ns::NeighborsShortestPath*>(model.GetNeighborFinder(0))->Embedded().CacheName(name), 0);
  // Removes the saved graph in a destructor, so this also happens when a failed ASSERT leaves the
  // test early.
  struct Remove {
    std::wstring name;
    ~Remove() { qe_test::RemoveGraphSaveSets({name}); }
  } remove{name};
  auto status = NewStatus(model);
  for (double x : {4.4, 5.6}) {
    const double at[2] = {salt + x, 2.5};
    int err = -1;
    const double v = model.InPointFunc(status.get(), at, err, false);
    ASSERT_EQ(err, 0);
    // Exact, because one record from the far side among the equal values would shift the mean.
    EXPECT_EQ(v, x < 5 ? 1.0 : 9.0);
  }
  // The same search without the wall: from 4.4 it reaches to 7.4 and mixes both sides, which shows
  // that the wall and not the layout kept them apart.
  qe_ns::LI open;
  open.SetWeightFunction(eWeightFunction8, 0.0);
  ASSERT_EQ(open.Init2(&points, nullptr, 3.0, 0.0, kGo, nullptr), 0);
  const double at[2] = {salt + 4.4, 2.5};
  int err = -1;
  const double mixed = open.InPointFunc(nullptr, at, err, false);
  EXPECT_GT(mixed, 1.0);
  EXPECT_LT(mixed, 9.0);
}

TEST(Lpi2Model, CopiesPredictAloneAfterTheSourceIsGone) {
  Data data(qe_test::SmoothFieldPoints(100, 100.0, 1.0, 31));
  const double at[2] = {40.0, 60.0};
  double want = kNaN;
  std::unique_ptr<qe_ns::LI> copy;
  {
    qe_ns::LI model;
    model.SetWeightFunction(eWeightFunction4, 30.0);
    model.SetOrder(1);
    ASSERT_EQ(model.Init2(&data.storage, nullptr, 30.0, 0.0, kGo, nullptr), 0);
    int err = -1;
    // A null status makes the model keep the query's results itself, so the copy below is made
    // from a model that has already been used.
    want = model.InPointFunc(nullptr, at, err, false);
    ASSERT_EQ(err, 0);
    copy = std::make_unique<qe_ns::LI>(model);
    // Goes out of scope together with model. If assignment or copying shared anything owned, it
    // would be released twice here or be missing when copy predicts.
    qe_ns::LI assigned;
    assigned = model;
  }
  int err = -1;
  EXPECT_EQ(copy->InPointFunc(nullptr, at, err, false), want);
  EXPECT_EQ(err, 0);
  // Starting again rewinds the list and does not use it up, so both calls give the same count.
  EXPECT_EQ(copy->SetNeighboursAtStart(nullptr, 0), copy->SetNeighboursAtStart(nullptr, 0));
}

TEST(Lpi2Model, SamplesAndProcessRecords) {
  Data data(qe_test::SmoothFieldPoints(999, 100.0, 1.0, 37));
  qe_ns::LI model;
  model.SetWeightFunction(eWeightFunction4, 10.0);
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 10.0, 0.0, kGo, nullptr), 0);
  // Just below the 1000 that a larger data set is reduced to, so each record takes part and the
  // list is simply 0 to 998.
  ASSERT_EQ(model.GetnProcessRecords(), 999u);
  const int64_t* records = model.GetProcessRecords();
  for (int64_t i = 0; i < 999; ++i) ASSERT_EQ(records[i], i);
  EXPECT_EQ(model.GetProcessRecords(), records);  // kept for the same record count
  std::vector<double> samples;
  // Asking for a single sample still gives two, the ends of the range.
  ASSERT_EQ(model.FillSamples(samples, 1, kGo), 0);
  double lo = 0, hi = 0;
  ASSERT_EQ(model.GetMinMax(&lo, &hi), 0);
  EXPECT_EQ(samples, (std::vector<double>{lo, hi}));
  // In density mode the samples come from the density surface.
  model.SetFindDensity(true);
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 10.0, 0.0, kGo, nullptr), 0);
  ASSERT_EQ(model.FillSamples(samples, 100, kGo), 0);
  ASSERT_GT(samples.size(), 1000u);
  ASSERT_EQ(model.GetMinMax(&lo, &hi), 0);
  EXPECT_EQ(lo, 0.0);
  // An upper bound, not a value that is reached: each of the 999 records has weight 1 and a kernel
  // value of at most 1, so no density can exceed 999 over the normalisation.
  EXPECT_EQ(hi, 999.0 / model.GetDensityNormalization());
  for (double v : samples) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, hi);
  }
}

TEST(Lpi2Model, KernelHelpers) {
  using L = qe_ns::LPI2<qe_ns::DataStorage2D, 1, 2, qe_ns::FeatureStorage2D, 0, 0>;
  const double h = 3.0;
  // With h = 3 the limit is 9: a moment of 0 is raised to 2.25, while 9 and anything above it stay
  // as they are.
  EXPECT_EQ(L::SmoothMoment(0.0, h, h * h), h * h / 4);
  EXPECT_EQ(L::SmoothMoment(h * h, h, h * h), h * h);
  EXPECT_EQ(L::SmoothMoment(20.0, h, h * h), 20.0);
  // Kernel 8 weighs 1 throughout, and the result is the area of a circle of radius h = 2, not of
  // the search radius 1.
  EXPECT_DOUBLE_EQ(L::CalculateNormalization(eWeightFunction8, 1, 1, 2.0), 4.0 * M_PI);
  // Kernel 3 is (1 - (r/h)^2)^2, whose integral over the disc is a third of pi * h^2, here 4 * pi
  // / 3.
  EXPECT_DOUBLE_EQ(L::CalculateNormalization(eWeightFunction3, 1, 1, 2.0), 4.0 * M_PI / 3.0);
  // Kernel 6 falls off as the inverse square of the distance and has no finite integral over the
  // plane, so the factor is 1. An id that names no kernel gives the same.
  EXPECT_EQ(L::CalculateNormalization(eWeightFunction6, 1, 1, 2.0), 1.0);
  EXPECT_EQ(L::CalculateNormalization(static_cast<eWeightFunctionID>(0), 1, 1, 2.0), 1.0);
  // Far beyond the taper the tapered integrals are the plane's.
  EXPECT_NEAR(L::CalculateNormalization(eWeightFunction1, 1e3, 1e3, 2.0), 2 * M_PI * 4.0, 1e-9);
  EXPECT_NEAR(L::CalculateNormalization(eWeightFunction10, 1e3, 1e3, 2.0), M_PI * 4.0 / 3.0, 1e-9);

  Data data(qe_test::SmoothFieldPoints(10, 10.0, 1.0, 1));
  qe_ns::LI model;
  model.SetWeightFunction(eWeightFunction2, 4.0);
  ASSERT_EQ(model.Init2(&data.storage, nullptr, 5.0, 0.2, kGo, nullptr), 0);  // lo 4, hi 6
  // 3 is inside the inner limit of 4, so this is the bare kernel with 3 / 4 = 0.75.
  EXPECT_EQ(model.CalculateModifiedWeightFunction(3.0), std::exp(-(0.75 * 0.75)));
  // The weight is 0 at the outer limit itself and not only beyond it.
  EXPECT_EQ(model.CalculateModifiedWeightFunction(6.0), 0.0);
  EXPECT_EQ(model.CalculateModifiedWeightFunction(7.0), 0.0);
  // 5 is halfway between 4 and 6, where the taper is 0.5; the kernel's own part uses 5 / 4 = 1.25.
  EXPECT_DOUBLE_EQ(model.CalculateModifiedWeightFunction(5.0), 0.5 * std::exp(-(1.25 * 1.25)));
}

}  // namespace
