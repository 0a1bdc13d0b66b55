// The scan-line rasteriser against the even-odd test of every cell centre,
// polygon area and centroid, and the default cell size.
#include "models/kriging/polygon_rasterizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "models/kriging/polygon_geometry.h"
#include "qeengine/find_default_cell_size.h"
#include "runtime/result_codes.h"
#include "support/even_odd_rasterizer.h"
#include "support/polygon_tables.h"

namespace {

using qe_test::Polygon;
using qe_test::Rectangle;

// Describes polygons as rings, packs them into a table, and points a cursor at one record with
// SelectPolygon before each Rasterize or PolygonArea call. The raster's column spans are expanded
// into cells and compared with cells found one by one. Centroids and default cell sizes are asked
// of the tables directly and checked against values worked out by hand. The rasteriser and the
// cell size search also take a cancel flag by reference, and this one stays at zero.
const volatile int32_t kNoCancel = 0;

// Each row lists column bounds in pairs, start included and end excluded, relative to the box's
// lower corner. Bounds 2 and 5 in a box starting at x = -3 give cells -1, 0 and 1. Cells come out
// row by row from left to right, and the caller's vector comparison depends on that order.
std::vector<qe_test::Cell> SpanCells(const qe_ns::PolygonRasterizer& raster) {
  std::vector<qe_test::Cell> cells;
  if (raster.Empty()) return cells;
  for (uint32_t r = 0; r < raster.Height(); ++r) {
    const uint32_t* c = raster.RowColumns(r);
    for (uint32_t k = 0; k + 1 < raster.RowCount(r); k += 2)
      for (uint32_t i = c[k]; i < c[k + 1]; ++i) cells.push_back({raster.Box()[0][0] + i, raster.Box()[0][1] + r});
  }
  return cells;
}

TEST(PolygonRasterizerTest, EqualsTheEvenOddTestOnRandomPolygonsWithHoles) {
  std::mt19937_64 random(31);
  std::uniform_real_distribution<double> centre(-50.0, 50.0), cell(0.2, 1.5), unit(0.0, 1.0);
  std::vector<Polygon> polygons;
  std::vector<double> sizes;
  for (unsigned p = 0; p < 300; ++p) {
    const double cx = centre(random), cy = centre(random);
    const double rmax = 2.0 + 10.0 * unit(random);
    Polygon polygon = {qe_test::RandomStarRing(5 + p % 23, cx, cy, 0.5 * rmax, rmax, 1000 + p)};
    // Two polygons in three get a hole, wound the other way round and with radii of at most 0.4
    // rmax against at least 0.5 rmax outside.
    if (p % 3 != 0) polygon.push_back(qe_test::Reversed(qe_test::RandomStarRing(4 + p % 7, cx, cy, 0.1 * rmax, 0.4 * rmax, 5000 + p)));
    // At 0.3 wide, against cells of 0.2 to 1.5, this part may hold no cell centre at all. It
    // starts 1.0 beyond the largest radius, so it stays apart from the star.
    if (p % 5 == 0) polygon.push_back(Rectangle(cx + rmax + 1.0, cy, cx + rmax + 1.3, cy + 4.0));  // a sliver part
    polygons.push_back(polygon);
    sizes.push_back(cell(random));
  }
  auto table = qe_test::MakePolygonTable(polygons);
  std::unique_ptr<share_ns::PolygonCursor> cursor(table->CreatePolygonCursor());
  size_t total = 0;
  for (size_t p = 0; p < polygons.size(); ++p) {
    table->SelectPolygon(cursor.get(), static_cast<int64_t>(p));
    qe_ns::PolygonRasterizer raster;
    // Cell height is three quarters of the width, so exchanging the two axes would give a
    // different result.
    ASSERT_EQ(raster.Rasterize(*cursor, sizes[p], sizes[p] * 0.75, kNoCancel), 0);
    const auto expected = qe_test::InsideCells(polygons[p], sizes[p], sizes[p] * 0.75);
    ASSERT_EQ(SpanCells(raster), expected) << "polygon " << p;
    EXPECT_EQ(raster.CountCells(), expected.size());
    total += expected.size();
  }
  // Ensures that the comparisons above were not mostly between empty lists.
  EXPECT_GT(total, 10000u);
}

TEST(PolygonRasterizerTest, BoxesBetweenGridLinesAndCancel) {
  auto table = qe_test::MakePolygonTable(std::vector<Polygon>{
      {Rectangle(0.3, 0.3, 3.3, 3.3)}, {Rectangle(0.2, 0.2, 0.8, 5.0)}, {Rectangle(-3.3, -3.3, -0.3, -0.3)}});
  std::unique_ptr<share_ns::PolygonCursor> cursor(table->CreatePolygonCursor());
  qe_ns::PolygonRasterizer raster;
  table->SelectPolygon(cursor.get(), 0);
  ASSERT_EQ(raster.Rasterize(*cursor, 1.0, 1.0, kNoCancel), 0);
  // Centres lie on whole multiples of the cell size: 0.3 to 3.3 holds 1, 2 and 3 on each axis,
  // hence 9 cells.
  EXPECT_EQ(raster.CountCells(), 9u);
  EXPECT_EQ(raster.Width(), 3u);
  // Between two grid lines of x: empty.
  table->SelectPolygon(cursor.get(), 1);
  ASSERT_EQ(raster.Rasterize(*cursor, 1.0, 1.0, kNoCancel), 0);
  EXPECT_TRUE(raster.Empty());
  EXPECT_EQ(raster.CountCells(), 0u);
  // Negative coordinates floor downwards.
  table->SelectPolygon(cursor.get(), 2);
  ASSERT_EQ(raster.Rasterize(*cursor, 1.0, 1.0, kNoCancel), 0);
  // The box runs from -3 up to but not including 0, for columns -3, -2 and -1. Rounding towards
  // zero instead of down would shift both ends by one.
  EXPECT_EQ(raster.Box()[0][0], -3);
  EXPECT_EQ(raster.Box()[1][0], 0);
  EXPECT_EQ(raster.CountCells(), 9u);
  // Beyond 2^51 - 1 cells from the origin.
  table->SelectPolygon(cursor.get(), 0);
  EXPECT_EQ(raster.Rasterize(*cursor, 1e-15, 1e-15, kNoCancel), qe_ns::kGridCellTooSmall);
  // Near the origin, but about 70,000 columns wide; too wide a box returns the same code as too
  // distant a one.
  EXPECT_EQ(raster.Rasterize(*cursor, 3.0 / 70000.0, 1.0, kNoCancel), qe_ns::kGridCellTooSmall);
  const volatile int32_t raised = 1;
  EXPECT_EQ(raster.Rasterize(*cursor, 1.0, 1.0, raised), qe_ns::kCancelled);
}

TEST(PolygonGeometryTest, AreaAndCentroidWithHoles) {
  // A 4 x 4 square with a 1 x 1 hole at its lower left corner.
  const Polygon polygon = {Rectangle(10, 20, 14, 24), qe_test::Reversed(Rectangle(10, 20, 11, 21))};
  auto table = qe_test::MakePolygonTable(std::vector<Polygon>{polygon});
  std::unique_ptr<share_ns::PolygonCursor> cursor(table->CreatePolygonCursor());
  table->SelectPolygon(cursor.get(), 0);
  // 16 for the square less 1 for the hole. Cutting away the lower left corner moves the centroid
  // from (12, 22) to (12.1, 22.1).
  EXPECT_DOUBLE_EQ(qe_ns::PolygonArea(*cursor), 15.0);
  double c[2];
  ASSERT_EQ(qe_ns::PolygonCentroidOfRecord(*table, c, 0), 0);
  // (16 x 12 - 1 x 10.5) / 15 on x, the same shifted on y.
  EXPECT_NEAR(c[0], (16.0 * 12.0 - 10.5) / 15.0, 1e-12);
  EXPECT_NEAR(c[1], (16.0 * 22.0 - 20.5) / 15.0, 1e-12);
}

TEST(DefaultCellSizeTest, FourthRootOfTheMeanSquaredAreaOverSqrt8) {
  struct Case {
    std::vector<double> sides;
    double expected;
  };
  // Sides of sqrt(2) and sqrt(8) have areas 2 and 8, so the mean square is (4 + 64) / 2 = 34, its
  // fourth root 2.4147, and dividing by 2.8284 gives 0.8537.
  const Case cases[] = {
      {{std::sqrt(8.0)}, 1.0},
      {{std::sqrt(800.0)}, 10.0},
      {{std::sqrt(2.0), std::sqrt(8.0)}, 0.8537},
      {{10.0 * std::sqrt(2.0), 10.0 * std::sqrt(8.0)}, 8.537},  // coordinates scaled by 10
  };
  for (const Case& c : cases) {
    std::vector<Polygon> polygons;
    for (double s : c.sides) polygons.push_back({Rectangle(3, 4, 3 + s, 4 + s)});
    auto table = qe_test::MakePolygonTable(polygons);
    double cell = -1.0;
    ASSERT_EQ(qe_ns::FindDefaultCellSize(cell, {table.get()}, kNoCancel), 0);
    EXPECT_NEAR(cell, c.expected, c.expected * 1e-4);
  }
  double two = 0.0;
  auto a = qe_test::MakePolygonTable(std::vector<Polygon>{{Rectangle(0, 0, 1, 2)}});
  auto b = qe_test::MakePolygonTable(std::vector<Polygon>{{Rectangle(0, 0, 2, 4)}});
  ASSERT_EQ(qe_ns::FindDefaultCellSize(two, {a.get(), b.get()}, kNoCancel), 0);
  // Areas 2 and 8 again, now in separate tables and not square: polygons are pooled over the
  // tables and only area counts. Here 34 / 64 = 17 / 32.
  EXPECT_NEAR(two, std::pow(17.0 / 32.0, 0.25), 1e-12);
}

TEST(DefaultCellSizeTest, RefusalsLeaveTheCellSize) {
  // The second polygon's points lie on one line, so its area is zero, and that refuses the whole
  // table despite the good square before it.
  auto flat = qe_test::MakePolygonTable(std::vector<Polygon>{{Rectangle(0, 0, 2, 2)}, {{{0, 0}, {1, 1}, {2, 2}, {0, 0}}}});
  auto empty = qe_test::MakePolygonTable(std::vector<Polygon>{});
  auto good = qe_test::MakePolygonTable(std::vector<Polygon>{{Rectangle(0, 0, 2, 2)}});
  const volatile int32_t raised = 1;
  struct Case {
    std::vector<const share_ns::DataTablePolygons*> tables;
    const volatile int32_t* cancel;
    int code;
  };
  const Case cases[] = {
      {{flat.get()}, &kNoCancel, qe_ns::kSourceDatasetsProblem},
      {{}, &kNoCancel, qe_ns::kSourceDatasetsProblem},
      {{empty.get()}, &kNoCancel, qe_ns::kSourceDatasetsProblem},
      {{good.get()}, &raised, qe_ns::kCancelled},
  };
  for (const Case& c : cases) {
    double cell = 7.0;
    EXPECT_EQ(qe_ns::FindDefaultCellSize(cell, c.tables, *c.cancel), c.code);
    // The 7.0 must survive each refusal, so a caller can keep its earlier cell size.
    EXPECT_EQ(cell, 7.0);
  }
}

}  // namespace
