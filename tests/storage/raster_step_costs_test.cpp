/*
 * Tests what a step across a raster costs, for float, integer and mask cells. The additive cost
 * sums length times cell value, with values below 1 raised to 1; the cumulative cost sums absolute
 * differences between successive cells; the flow cost counts only rises or only falls. MakeRaster
 * builds small rasters whose costs can be worked out by hand, and the table of cases runs through
 * Price. Cells off the raster take the outside value, and NaN marks missing data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qeengine/raster_storage_2d.h"

namespace {

using qe_ns::RasterMaskStorage2D;
using qe_ns::RasterStorage2D;
using qe_ns::RasterZonalStorage2D;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The geometry is set before InitRaster and the cells are written after it. Values are given row
// by row, so cell (x, y) comes from values[y * nx + x].
template <class R, class T>
void MakeRaster(R& r, double oy, double sy, int32_t nx, int32_t ny, const T* values) {
  r.origin[0] = 0;
  r.origin[1] = oy;
  r.cellSize[0] = 1;
  r.cellSize[1] = sy;
  r.cellBox[0][0] = 0;
  r.cellBox[0][1] = 0;
  r.cellBox[1][0] = nx;
  r.cellBox[1][1] = ny;
  ASSERT_TRUE(r.InitRaster(true));
  for (int32_t y = 0; y < ny; ++y) {
    for (int32_t x = 0; x < nx; ++x) {
      const int32_t cell[2] = {x, y};
      r.SetValue(cell, values[y * nx + x]);
    }
  }
}

bool SameCost(double got, double want) {
  // NaN compares unequal to itself, so an expected NaN needs its own test. An unexpected NaN in
  // got still fails the comparison below.
  if (std::isnan(want)) return std::isnan(got);
  return std::fabs(got - want) <= 1e-12;
}

enum class Cost { kAdditive, kCumulative, kFlowUp, kFlowDown };

struct StepCase {
  const char* what;
  Cost cost;
  // Positions are counted in steps: along the axis the segment runs from position * step to
  // (position + 1) * step. Position 0.5 with step 2.5 thus covers 1.25 to 3.75, and position -1.5
  // with step -1 runs from 1.5 down to 0.5.
  double position[2];
  double step[2];
  int axis;
  float outside;
  double expected;
};

double Price(const RasterStorage2D& r, const StepCase& c) {
  switch (c.cost) {
    case Cost::kAdditive:
      return r.CalculatePenaltyAdditive(c.position, c.step, c.axis, c.outside);
    case Cost::kCumulative:
      return r.CalculatePenaltyCumulative(c.position, c.step, c.axis, c.outside);
    case Cost::kFlowUp:
      return r.CalculatePenaltyFlow(c.position, c.step, c.axis, 1, c.outside);
    case Cost::kFlowDown:
      return r.CalculatePenaltyFlow(c.position, c.step, c.axis, -1, c.outside);
  }
  // Reached only if cost is none of the four enumerators.
  return kNaN;
}

// The row of four cells 2, 0.5, 3, 5 over x 0..4, y 0..1.
TEST(RasterStepCostsTest, FourCellRow) {
  const float values[4] = {2, 0.5f, 3, 5};
  RasterStorage2D r;
  MakeRaster(r, 0, 1, 4, 1, values);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The long step covers 0.75 of cell 1, all of cell 2 and 0.75 of cell 3: 0.75 * 1 + 3 + 0.75 * 5
  // = 7.5. Starting off the raster gives 0.6 * 10 + 0.4 * 2 = 6.8. The differences along the row
  // are -1.5, 2.5 and 2, hence 6 in total, 4.5 for rises and 1.5 for falls. The widened case ends
  // exactly at x = 4 and also counts cell 4, adding |10 - 5|.
  const StepCase cases[] = {
      {"two half cells, 0.5 raised to 1", Cost::kAdditive, {0.5, 0.5}, {1, 1}, 0, 10, 1.5},
      {"a long step over three cells", Cost::kAdditive, {0.5, 0.2}, {2.5, 2.5}, 0, 10, 7.5},
      {"starting off the raster", Cost::kAdditive, {-0.6, 0.5}, {1, 1}, 0, 10, 6.8},
      {"perpendicular off the raster (axis 0)", Cost::kAdditive, {-0.6, 1.5}, {1, 1}, 0, 10, 10},
      {"perpendicular off the raster (axis 1)", Cost::kAdditive, {4.5, -0.6}, {1, 1}, 1, 10, 10},
      {"inside one cell", Cost::kAdditive, {0.2, 0.5}, {0.5, 1}, 0, 10, 1.0},
      {"wholly beyond the end", Cost::kAdditive, {5, 0.5}, {1, 1}, 0, 10, 10},
      {"a reversed step prices the same", Cost::kAdditive, {-1.5, 0.5}, {-1, 1}, 0, 10, 1.5},
      {"NaN outside, step leaves the raster", Cost::kAdditive, {3.5, 0.5}, {1, 1}, 0, nan, kNaN},
      {"total variation over four cells", Cost::kCumulative, {0.125, 0.5}, {3, 1}, 0, 10, 6},
      {"rises only", Cost::kFlowUp, {0.125, 0.5}, {3, 1}, 0, 10, 4.5},
      {"falls only", Cost::kFlowDown, {0.125, 0.5}, {3, 1}, 0, 10, 1.5},
      {"reversed step walks down the axis", Cost::kFlowUp, {-1.125, 0.5}, {-3, 1}, 0, 10, 1.5},
      {"widening takes in the cell beyond", Cost::kCumulative, {0, 0.5}, {4, 1}, 0, 10, 11},
      {"perpendicular off, finite outside", Cost::kCumulative, {0.5, 1.5}, {1, 1}, 0, 10, 0},
      {"perpendicular off, NaN outside", Cost::kCumulative, {0.5, 1.5}, {1, 1}, 0, nan, kNaN},
      {"flow perpendicular off, NaN outside", Cost::kFlowUp, {0.5, 1.5}, {1, 1}, 0, nan, kNaN},
      {"beyond the end, finite outside", Cost::kCumulative, {6, 0.5}, {1, 1}, 0, 10, 0},
  };
  for (const StepCase& c : cases) {
    EXPECT_PRED2(SameCost, Price(r, c), c.expected) << c.what;
  }
}

// A NaN cell met on the way: the cumulative and flow costs are NaN, the
// additive cost not finite.
TEST(RasterStepCostsTest, NoDataCellOnTheWay) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[4] = {2, nan, 3, 5};
  RasterStorage2D r;
  MakeRaster(r, 0, 1, 4, 1, values);
  // The step runs from 0.5 to 1.5 and so enters cell 1, which holds the NaN.
  const double position[2] = {0.5, 0.5};
  const double step[2] = {1, 1};
  EXPECT_FALSE(std::isfinite(r.CalculatePenaltyAdditive(position, step, 0, 10.0f)));
  EXPECT_TRUE(std::isnan(r.CalculatePenaltyCumulative(position, step, 0, 10.0f)));
  EXPECT_TRUE(std::isnan(r.CalculatePenaltyFlow(position, step, 0, 1, 10.0f)));
  const double far[2] = {2.5, 0.5};
  EXPECT_EQ(r.CalculatePenaltyCumulative(far, step, 0, 10.0f), 2.0) << "the step from cell 2 to 3 misses it";
  // A NaN position has no cell, and the result must be NaN, not a price taken from some arbitrary
  // cell.
  const double bad[2] = {kNaN, 0.5};
  EXPECT_TRUE(std::isnan(r.CalculatePenaltyAdditive(bad, step, 0, 10.0f)));
  EXPECT_TRUE(std::isnan(r.CalculatePenaltyCumulative(bad, step, 0, 10.0f)));
}

// Rows numbered downward: origin (0, 2), size (1, -1), rows 0 and 1 hold 1
// and 4, so walking up y from 0.5 to 1.5 meets 4 then 1; the direction is
// negated for the negative size.
TEST(RasterStepCostsTest, FlowOnNegativeCellSize) {
  const float values[2] = {1, 4};
  RasterStorage2D r;
  MakeRaster(r, 2, -1, 1, 2, values);
  const double position[2] = {0.5, 0.5};
  const double step[2] = {1, 1};
  // Direction 1 follows increasing row numbers here: from row 0 to row 1 the value rises from 1 to
  // 4, although the walk along y meets them the other way round.
  EXPECT_EQ(r.CalculatePenaltyFlow(position, step, 1, 1, 10.0f), 3.0);
  EXPECT_EQ(r.CalculatePenaltyFlow(position, step, 1, -1, 10.0f), 0.0);
  EXPECT_EQ(r.CalculatePenaltyCumulative(position, step, 1, 10.0f), 3.0);
  // At y = 0.5 the row is 1, since (0.5 - 2) / -1 = 1.5, so the first half of the step costs 4.
  EXPECT_EQ(r.CalculatePenaltyAdditive(position, step, 1, 10.0f), 0.5 * 4 + 0.5 * 1);
}

TEST(RasterStepCostsTest, RaisedValueInEachType) {
  const float f[2] = {0.25f, std::numeric_limits<float>::quiet_NaN()};
  RasterStorage2D floats;
  MakeRaster(floats, 0, 1, 2, 1, f);
  const double first[2] = {0.5, 0.5};
  const double second[2] = {1.5, 0.5};
  const double off[2] = {7.5, 0.5};
  EXPECT_EQ(floats.GetValue1(first, 10.0f), 1.0f);
  // Raising to 1 must let NaN through; a plain maximum could turn missing data into a cost of 1.
  EXPECT_TRUE(std::isnan(floats.GetValue1(second, 10.0f)));
  EXPECT_EQ(floats.GetValue1(off, 10.0f), 10.0f) << "the outside value, raised";
  EXPECT_EQ(floats.GetValue1(off, 0.5f), 1.0f);

  const int32_t l[2] = {-3, 7};
  RasterZonalStorage2D longs;
  MakeRaster(longs, 0, 1, 2, 1, l);
  EXPECT_EQ(longs.GetValue1(first, 0), 1);
  EXPECT_EQ(longs.GetValue1(second, 0), 7);
  const double step[2] = {1, 1};
  // The additive cost uses the raised value, so -3 counts as 1 and the sum is 4. The cumulative
  // cost below uses the stored values: 7 - (-3) = 10.
  EXPECT_EQ(longs.CalculatePenaltyAdditive(first, step, 0, 0), 0.5 * 1 + 0.5 * 7);
  EXPECT_EQ(longs.CalculatePenaltyCumulative(first, step, 0, 0), 10.0);

  const bool b[2] = {false, true};
  RasterMaskStorage2D masks;
  MakeRaster(masks, 0, 1, 2, 1, b);
  EXPECT_TRUE(masks.GetValue1(first, false));
  EXPECT_TRUE(masks.GetValue1(off, false));
  EXPECT_EQ(masks.CalculatePenaltyAdditive(first, step, 0, false), 1.0) << "every raised mask value is 1";
  // Flow compares the stored values, not the raised ones: false to true is a rise of 1 and no
  // fall.
  EXPECT_EQ(masks.CalculatePenaltyFlow(first, step, 0, 1, false), 1.0);
  EXPECT_EQ(masks.CalculatePenaltyFlow(first, step, 0, -1, false), 0.0);
}

}  // namespace
