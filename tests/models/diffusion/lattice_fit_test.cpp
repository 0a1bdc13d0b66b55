/*
 * Checks the local polynomial fits LPI2_DK1 and LPI2_DK2 on small synthetic lattices whose right
 * answers are known in closed form or by brute force. Grid builds a storage from two functions of
 * position; a fit is initialised on it with Init2, given its neighbour search by SetProcessSearch,
 * and then evaluated at a point through Predict. Further blocks check the kernel's normalisation,
 * the smoothed moment floor, the miss penalty and the total weight. No block shares a grid or a
 * fit with another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>

#include "framework/barrier_visibility.h"
#include "models/diffusion/lpi2_dk.h"
#include "runtime/result_codes.h"
#include "storage/data_raster_storage.h"

namespace {

using F = share_ns::FieldStorageBase;
using qe_ns::LPI2_DK1;
using qe_ns::LPI2_DK2;
const volatile int32_t kGo = 0;
constexpr int32_t kStep = 10;  // lattice units per node

// Quintic taper T(s), the kernel of id 5 inside its radius.
double Taper(double s) { return s >= 1.0 ? 0.0 : 1.0 - s * s * s * (10.0 - s * (15.0 - 6.0 * s)); }

// A columns x rows grid of nodes (x, y) * kStep; field 18 = weight(x, y),
// field 17 = value(x, y).
std::unique_ptr<share_ns::DataRasterStorage> Grid(int32_t columns, int32_t rows,
                                                  const std::function<double(double, double)>& weight,
                                                  const std::function<double(double, double)>& value) {
  auto g = std::make_unique<share_ns::DataRasterStorage>(true);
  g->cellSize[0] = g->cellSize[1] = kStep;
  // cellRange counts cells and excludes its upper end, while box is in lattice units and ends on
  // the last node: 12 x 10 nodes give {0, 0, 12, 10} and {0, 0, 110, 90}.
  const int32_t range[4] = {0, 0, columns, rows};
  std::memcpy(g->cellRange, range, sizeof range);
  const int32_t box[4] = {0, 0, (columns - 1) * kStep, (rows - 1) * kStep};
  std::memcpy(g->box, box, sizeof box);
  const F::eFieldID ids[2] = {F::kFirstValue, F::kSecondValue};
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so cannot stand
  // in a function that returns one.
  EXPECT_TRUE(g->Init(2, ids, nullptr));
  EXPECT_TRUE(g->InitIndexStores());
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < columns; ++x) {
      const int64_t r = g->AddRecord(true);
      // The two functions see lattice units, not node numbers: column 3 calls them with x = 30.
      const double px = x * kStep, py = y * kStep;
      const double w = weight(px, py), v = value(px, py);
      EXPECT_TRUE(g->SetField(r, F::kFirstValue, &w, 0));
      EXPECT_TRUE(g->SetField(r, F::kSecondValue, &v, 0));
      const int32_t cell[2] = {x, y};
      // No coordinates are written to the record, so this entry is what ties it to its node.
      g->SetCellRecord(cell, r);
    }
  }
  return g;
}

// A barrier segment from (x0, y0) to (x1, y1) in lattice units.
std::unique_ptr<qe_ns::CellSegments> Segment(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  auto s = std::make_unique<qe_ns::CellSegments>();
  EXPECT_TRUE(s->Init(0, nullptr, nullptr));
  const int64_t r = s->AddRecord(true);
  const int32_t p0[2] = {x0, y0}, p1[2] = {x1, y1};
  EXPECT_TRUE(s->SetCoordinates(r, p0, 0));
  EXPECT_TRUE(s->SetCoordinates(r, p1, 1));
  EXPECT_TRUE(s->BuildNodes(nullptr));
  return s;
}

// The kernel-weighted mean of field 17 over the nodes within R that keep(x,
// y) admits, each node weighted by T(r / R) times its field 18: what order 0
// of the weighted fit gives.
double BruteWeightedMean(const share_ns::DataRasterStorage& g, const double* at, double R,
                         const std::function<bool(double, double)>& keep) {
  // den ends up as the divisor, so at least one admitted node of non-zero weight must lie closer
  // than R.
  double num = 0.0, den = 0.0;
  for (int64_t r = 0; r < g.GetnRecords(); ++r) {
    int32_t node[2];
    EXPECT_TRUE(g.GetCoordinates(r, node));
    const double dx = node[0] - at[0], dy = node[1] - at[1];
    const double d = std::sqrt(dx * dx + dy * dy);
    if (d >= R || !keep(node[0], node[1])) continue;
    double w = 0.0, v = 0.0;
    EXPECT_TRUE(g.GetField(r, F::kFirstValue, &w, 0));
    EXPECT_TRUE(g.GetField(r, F::kSecondValue, &v, 0));
    num += Taper(d / R) * w * v;
    den += Taper(d / R) * w;
  }
  return num / den;
}

// Evaluates the fit once at a point and returns its result code, 0 on success, with the value in
// out. The status object is made by the fit itself and freed on return, so each call starts with a
// fresh one.
template <class Fit>
int Predict(Fit& fit, const double* at, double& out) {
  std::unique_ptr<sb_ns::BaseClassStatus> status(fit.CreateNeighborWeightsStatus());
  EXPECT_NE(status, nullptr);
  return fit.InPointFuncInternal(status.get(), &out, false, false, false, at, -1, -1);
}

TEST(LatticeFits, InstancesOfTheLocalPolynomial) {
  const double R = 2.5 * kStep;
  const auto none = [](double, double) { return true; };
  {
    SCOPED_TRACE("order 1 reproduces a linear field of field 18");
    auto g = Grid(
        12, 10, [](double x, double y) { return 3.0 + 0.25 * x - 0.125 * y; }, [](double, double) { return 0; });
    LPI2_DK1 fit;
    ASSERT_EQ(fit.Init2(g.get(), nullptr, R, 0.0, kGo, nullptr), 0);
    qe_ns::SetProcessSearch(fit, R);
    // All three discs of radius 25 lie inside the 110 x 90 lattice, and the last point falls on a
    // node. At (53, 41) the plane gives 3 + 13.25 - 5.125 = 11.125. Field 17 is zero throughout,
    // so a fit that read it could not pass.
    const double points[][2] = {{53.0, 41.0}, {57.5, 38.25}, {60.0, 50.0}};
    for (const auto& p : points) {
      double out = 0.0;
      ASSERT_EQ(Predict(fit, p, out), 0);
      EXPECT_NEAR(out, 3.0 + 0.25 * p[0] - 0.125 * p[1], 1e-10);
    }
  }
  {
    SCOPED_TRACE("the weighted instance averages field 17 by field 18 and the kernel");
    // The fmod term lies in [0, 2), which keeps the weights in [1, 3) and the brute-force divisor
    // above zero.
    auto g = Grid(
        9, 9, [](double x, double y) { return 1.0 + std::fmod(0.37 * x + 0.11 * y, 2.0); },
        [](double x, double y) { return std::sin(0.05 * x) + 0.02 * y; });
    LPI2_DK2 fit;
    ASSERT_EQ(fit.Init2(g.get(), nullptr, R, 0.0, kGo, nullptr), 0);
    fit.SetCuttingProportion(0.0);
    qe_ns::SetProcessSearch(fit, R);
    fit.SetOrder(0);
    const double at[2] = {41.0, 37.0};
    double out = 0.0;
    ASSERT_EQ(Predict(fit, at, out), 0);
    EXPECT_NEAR(out, BruteWeightedMean(*g, at, R, none), 1e-12);
    // Around a wall at x = 45 only the nodes on the point's side count.
    auto wall = Segment(45, -100, 45, 200);
    // The point is 4 units left of the wall, and its radius of 25 would also reach the columns at
    // 50 and 60. The wall runs more than 100 units past the point both ways, so nothing within R
    // is seen round its ends, and no node lies on x = 45 itself.
    LPI2_DK2 walled;
    ASSERT_EQ(walled.Init2(g.get(), wall.get(), R, 0.0, kGo, nullptr), 0);
    walled.SetCuttingProportion(0.0);
    qe_ns::SetProcessSearch(walled, R);
    walled.SetOrder(0);
    ASSERT_EQ(Predict(walled, at, out), 0);
    EXPECT_NEAR(out, BruteWeightedMean(*g, at, R, [](double x, double) { return x < 45.0; }), 1e-12);
  }
  {
    SCOPED_TRACE("three collinear neighbours: the spread across them is floored, not divided by");
    auto g = Grid(
        3, 1, [](double x, double) { return 2.0 + 0.1 * x; }, [](double, double) { return 0; });
    LPI2_DK1 fit;
    ASSERT_EQ(fit.Init2(g.get(), nullptr, R, 0.0, kGo, nullptr), 0);
    qe_ns::SetProcessSearch(fit, R);
    // All nodes have y = 0, so the neighbours say nothing about a slope in y. The expected 2.7
    // depends on x alone, although the point sits 4 units off the line.
    const double at[2] = {7.0, 4.0};
    double out = 0.0;
    ASSERT_EQ(Predict(fit, at, out), 0);
    EXPECT_NEAR(out, 2.0 + 0.1 * 7.0, 1e-12);
    // The floor of a zero spread is T^2 / 4, and it joins the unfloored
    // spread at T^2.
    const double T = 0.7;
    // With T = 0.7 the floor is 0.1225 and the joining point 0.49.
    EXPECT_DOUBLE_EQ(LPI2_DK1::SmoothMoment(0.0, T, T * T), T * T / 4.0);
    EXPECT_DOUBLE_EQ(LPI2_DK1::SmoothMoment(T * T, T, T * T), T * T);
  }
  {
    SCOPED_TRACE("id 5 normalisation is the kernel's integral over the plane, 2 pi / 7 h^2");
    const double h = 3.5;
    double integral = 0.0;
    // In closed form, s T(s) integrates over [0, 1] to 1/2 - 2 + 5/2 - 6/7 = 1/7, which times 2 pi
    // h^2 gives the expected value.
    const int n = 20000;  // midpoint rule on 2 pi r T(r / h)
    for (int i = 0; i < n; ++i) {
      const double r = (i + 0.5) * h / n;
      integral += 2.0 * std::numbers::pi * r * Taper(r / h) * (h / n);
    }
    EXPECT_NEAR(LPI2_DK1::CalculateNormalization(eWeightFunction5, h, h, h), integral, 1e-9 * integral);
    EXPECT_NEAR(integral, 2.0 * std::numbers::pi / 7.0 * h * h, 1e-8);
  }
  {
    SCOPED_TRACE("a constant field's miss penalty is 10 times the least variance, 2^-511");
    auto g = Grid(
        4, 4, [](double, double) { return 5.0; }, [](double, double) { return 5.0; });
    LPI2_DK1 fit;
    ASSERT_EQ(fit.Init2(g.get(), nullptr, R, 0.0, kGo, nullptr), 0);
    EXPECT_EQ(fit.GetFailurePenalty(), 10.0 * std::ldexp(1.0, -511));
    EXPECT_EQ(fit.GetDataMean(), 5.0);
  }
  {
    SCOPED_TRACE("the weighted instance's total weight is field 18's sum, the plain one counts records");
    auto g = Grid(
        4, 3, [](double x, double) { return 0.5 + x / kStep; }, [](double, double) { return 1.0; });
    LPI2_DK1 plain;
    LPI2_DK2 weighted;
    ASSERT_EQ(plain.Init2(g.get(), nullptr, R, 0.0, kGo, nullptr), 0);
    ASSERT_EQ(weighted.Init2(g.get(), nullptr, R, 0.0, kGo, nullptr), 0);
    EXPECT_EQ(plain.GetTotalWeight(), 12.0);
    EXPECT_EQ(weighted.GetTotalWeight(), 3.0 * (0.5 + 1.5 + 2.5 + 3.5));
    // A grid without spread weight has nothing for the weighted fit.
    auto empty = Grid(
        1, 1, [](double, double) { return 0.0; }, [](double, double) { return 0.0; });
    LPI2_DK2 nothing;
    // The single record has weight 0, so the refusal comes from the missing weight and not from a
    // lack of records.
    EXPECT_EQ(nothing.Init2(empty.get(), nullptr, R, 0.0, kGo, nullptr), qe_ns::kWeightParameterTooSmall);
  }
}

}  // namespace
