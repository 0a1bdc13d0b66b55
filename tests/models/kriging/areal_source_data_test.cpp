// Areal data sets built from polygon tables: records, masks, value rows,
// the build's refusals, the mean and copies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "qeengine/geostat2_data_from_polygons.h"
#include "qeengine/raster_storage_2d.h"
#include "runtime/result_codes.h"
#include "support/even_odd_rasterizer.h"
#include "support/polygon_tables.h"

namespace {

using qe_ns::Geostat2DataFromPolygons;
using qe_ns::GeostatDataGrid;
using qe_test::ArealPolygon;
using qe_test::MakePolygonTable;
using qe_test::Polygon;
using qe_test::Rectangle;
using DataType = GeostatDataGrid<2>::DataType;

// Build and CalculateMean take this flag by reference. Zero lets them run to the end; MeanRules
// passes 1 and gets kCancelled back.
const volatile int32_t kNoCancel = 0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Uses one cell size for both axes and returns the build's own code, 0 on success. The defaults
// give a continuous data set with index 0 and no weight raster, so a test names only what it
// varies.
int Build(Geostat2DataFromPolygons& data, const share_ns::DataTablePolygons* table, double cell,
          DataType type = GeostatDataGrid<2>::kContinuous, qe_ns::ArealWeightRaster* weights = nullptr,
          int index = 0) {
  const double sizes[2] = {cell, cell};
  return data.Build(index, type, table, weights, sizes, kNoCancel);
}

// Mask m of record r, row by row. The caller must know that r is a raster record; the tests ask
// IsRaster first or use a polygon that covers enough cells.
std::vector<double> Mask(const Geostat2DataFromPolygons& data, unsigned m, int64_t r) {
  int64_t box[2][2];
  data.QueryBox(r, box);
  // box[0] is the first cell and box[1] one past the last, with the axis as second index. A box
  // from (1, 1) to (4, 4) therefore needs 3 * 3 = 9 values, and the vector must have that size
  // before QueryMask writes through the raw pointer.
  std::vector<double> mask(static_cast<size_t>((box[1][0] - box[0][0]) * (box[1][1] - box[0][1])));
  data.QueryMask(m, r, mask.data());
  return mask;
}

// The inside cells of mask 0 as (i, j).
std::vector<qe_test::Cell> MaskCells(const Geostat2DataFromPolygons& data, int64_t r) {
  int64_t box[2][2];
  data.QueryBox(r, box);
  const std::vector<double> mask = Mask(data, 0, r);
  const int64_t width = box[1][0] - box[0][0];
  std::vector<qe_test::Cell> cells;
  for (size_t k = 0; k < mask.size(); ++k) {
    if (mask[k] == 1.0) {
      // The first axis runs fastest. With a box starting at (1, 1) and width 3, k = 5 is cell (1 +
      // 5 % 3, 1 + 5 / 3) = (3, 2).
      cells.push_back({box[0][0] + static_cast<int64_t>(k) % width, box[0][1] + static_cast<int64_t>(k) / width});
    } else {
      // Mask 0 is strictly binary: a fraction would mean that partial coverage had leaked into the
      // inside test.
      EXPECT_EQ(mask[k], 0.0);
    }
  }
  return cells;
}

// A weight raster of unit cells over [0, n)^2 with the given value.
std::unique_ptr<qe_ns::RasterStorage2D> UniformRaster(int32_t n, float value) {
  // Origin, cell size and box are in place before InitRaster, and values are written only after
  // it.
  auto raster = std::make_unique<qe_ns::RasterStorage2D>();
  raster->origin[0] = raster->origin[1] = 0.0;
  raster->cellSize[0] = raster->cellSize[1] = 1.0;
  raster->cellBox[1][0] = raster->cellBox[1][1] = n;
  EXPECT_TRUE(raster->InitRaster(true));
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i) {
      const int32_t cell[2] = {i, j};
      raster->SetValue(cell, value);
    }
  return raster;
}

// The index -1 alone does not mark an unbuilt set, because Build also accepts -1 as an index (see
// KeyCopiesAndNegativeIndex). The record count of -1 and the NaN step and mean belong to the state
// before a build.
TEST(ArealSourceDataTest, FreshDataSetIsEmpty) {
  Geostat2DataFromPolygons data;
  EXPECT_EQ(data.GetDataSetIndex(), -1);
  EXPECT_EQ(data.GetnRecords(), -1);
  double step[2];
  data.QueryStep(step);
  EXPECT_TRUE(std::isnan(step[0]) && std::isnan(step[1]));
  EXPECT_EQ(data.GetnMasks(), 0u);
  EXPECT_EQ(data.GetDataType(), GeostatDataGrid<2>::kGeometryOnly);
  EXPECT_TRUE(std::isnan(data.GetMean()));
  EXPECT_EQ(data.GetnDimensions(), 2);
  EXPECT_EQ(data.GetType(), qe_ns::kGeostatDataGrid);
}

TEST(ArealSourceDataTest, SquareBecomesNineCellsAndSmallPolygonsPoints) {
  // (0.3, 0.3)-(3.3, 3.3): centres 1, 2, 3 on both axes. A sliver between
  // the centres 5 and 6 crosses each scan line twice in column 5: no cell.
  // A rectangle over two centres is a point record at its centroid.
  auto table = MakePolygonTable(std::vector<Polygon>{
      {Rectangle(0.3, 0.3, 3.3, 3.3)},
      {Rectangle(0.6, 0.6, 3.4, 3.4), Rectangle(5.2, 0.6, 5.8, 3.4)},
      {Rectangle(0.6, 0.6, 1.4, 2.4)},
  });
  Geostat2DataFromPolygons data;
  ASSERT_EQ(Build(data, table.get(), 1.0), 0);
  ASSERT_EQ(data.GetnRecords(), 3);
  EXPECT_EQ(data.GetnMasks(), 1u);

  ASSERT_TRUE(data.IsRaster(0));
  int64_t box[2][2];
  data.QueryBox(0, box);
  EXPECT_EQ(box[0][0], 1);
  EXPECT_EQ(box[0][1], 1);
  // The upper corner is exclusive: the last inside centre is 3, so the box ends at 4.
  EXPECT_EQ(box[1][0], 4);
  EXPECT_EQ(box[1][1], 4);
  EXPECT_EQ(Mask(data, 0, 0), std::vector<double>(9, 1.0));
  // Nine cells of 1 x 1, which is also the polygon's own area, (3.3 - 0.3) squared.
  EXPECT_DOUBLE_EQ(data.GetArea(0), 9.0);
  EXPECT_EQ(data.GetData(0), 0.0);

  ASSERT_TRUE(data.IsRaster(1));
  const auto cells = MaskCells(data, 1);
  EXPECT_EQ(cells.size(), 9u);
  // Vector equality compares the order as well as the cells, so the reference rasterizer has to
  // list them row by row just as MaskCells does.
  EXPECT_EQ(cells, qe_test::InsideCells({Rectangle(0.6, 0.6, 3.4, 3.4), Rectangle(5.2, 0.6, 5.8, 3.4)}, 1.0, 1.0));

  // Only the centres (1, 1) and (1, 2) lie inside, too few for a mask. The centroid is ((0.6 +
  // 1.4) / 2, (0.6 + 2.4) / 2) = (1, 1.5).
  ASSERT_FALSE(data.IsRaster(2));
  double point[2];
  data.QueryPoint(2, point);
  EXPECT_DOUBLE_EQ(point[0], 1.0);
  EXPECT_DOUBLE_EQ(point[1], 1.5);
}

TEST(ArealSourceDataTest, RefusedCellSizesVerticesAndBoxes) {
  // A continuous build refuses values without spread (see ValueRowsAndTheirChecks), so these
  // tables need polygons whose values differ, or the wrong check could answer.
  auto square = MakePolygonTable(std::vector<Polygon>{{Rectangle(0.3, 0.3, 3.3, 3.3)}, {Rectangle(5, 5, 9, 9)}});
  // NaN needs a check of its own kind: each ordered comparison with it is false, so a plain "cell
  // <= 0" test would let it through.
  for (double cell : {0.0, -1.0, kNaN, kInf}) {
    Geostat2DataFromPolygons data;
    EXPECT_EQ(Build(data, square.get(), cell), qe_ns::kGridCellTooSmall) << cell;
  }
  // 2000 x 1000 cells pass 2^20; twice the cell size builds.
  auto wide = MakePolygonTable(std::vector<Polygon>{{Rectangle(0.5, 0.5, 2000.5, 1000.5)}, {Rectangle(5, 5, 9, 9)}});
  Geostat2DataFromPolygons data;
  EXPECT_EQ(Build(data, wide.get(), 1.0), qe_ns::kGridCellTooSmall);
  // At size 2 the centres are 2, 4, ..., 2000 by 2, 4, ..., 1000, which makes 1000 * 500 = 500000
  // cells, below 2^20 = 1048576. The same object is used again, so a refused build must not block
  // a later one.
  EXPECT_EQ(Build(data, wide.get(), 2.0), 0);
  // A vertex that is not finite.
  for (double bad : {kNaN, kInf}) {
    // The second polygon is sound, so this shows that one bad vertex refuses the whole table.
    auto table = MakePolygonTable(std::vector<Polygon>{{{{0, 0}, {4, 0}, {bad, 4}, {0, 4}}}, {Rectangle(5, 5, 9, 9)}});
    Geostat2DataFromPolygons broken;
    EXPECT_EQ(Build(broken, table.get(), 1.0), qe_ns::kSourceDatasetsProblem);
  }
  // A zero-area polygon under three cells has no centroid.
  auto flat = MakePolygonTable(std::vector<Polygon>{{{{0, 0}, {1, 1}, {2, 2}}}, {Rectangle(5, 5, 9, 9)}});
  Geostat2DataFromPolygons zero;
  // An area centroid divides by the polygon's area, and that is 0 for three points on one line.
  EXPECT_EQ(Build(zero, flat.get(), 1.0), qe_ns::kSourceDatasetsProblem);
  // A null table and a type above 3.
  EXPECT_EQ(Build(zero, nullptr, 1.0), qe_ns::kUnspecifiedError);
  // The cast makes a value that no named type has; CalculateMean refuses the same value in
  // MeanRules.
  EXPECT_EQ(Build(zero, square.get(), 1.0, static_cast<DataType>(4)), qe_ns::kUnspecifiedError);
}

TEST(ArealSourceDataTest, ValueRowsAndTheirChecks) {
  const Polygon a = {Rectangle(0.3, 0.3, 3.3, 3.3)};  // area 9
  const Polygon b = {Rectangle(5.5, 0.5, 7.5, 2.5)};  // area 4
  // ka and na are the value and the second field of polygon a, kb and nb those of b. When second
  // is false the table has no second field, and na and nb are ignored.
  struct Case {
    DataType type;
    bool second;
    double ka, na, kb, nb;
    int code;
  };
  // A rate needs 0 <= K <= N with N above 0, and an event needs K >= 0 with a time above 0.
  // Continuous values need some spread: a difference of 1e-9 is refused and 1e-6 accepted, so the
  // limit lies between them.
  const Case cases[] = {
      {GeostatDataGrid<2>::kRate, true, 4, 4, 1, 8, 0},        // K = N accepted
      {GeostatDataGrid<2>::kRate, true, 5, 4, 1, 8, qe_ns::kRateDataInvalid},
      {GeostatDataGrid<2>::kRate, true, -1, 4, 1, 8, qe_ns::kRateDataInvalid},
      {GeostatDataGrid<2>::kRate, true, 1, 0, 1, 8, qe_ns::kRateDataInvalid},
      {GeostatDataGrid<2>::kRate, true, kNaN, 4, 1, 8, qe_ns::kRateDataInvalid},
      {GeostatDataGrid<2>::kEvent, true, 0, 2, 3, 1, 0},       // zero count accepted
      {GeostatDataGrid<2>::kEvent, true, 1, 0, 3, 1, qe_ns::kEventDataInvalid},
      {GeostatDataGrid<2>::kEvent, true, -1, 2, 3, 1, qe_ns::kEventDataInvalid},
      {GeostatDataGrid<2>::kEvent, false, 0, 0, 3, 0, 0},      // no time field: time 1
      {GeostatDataGrid<2>::kRate, false, 1, 0, 0.5, 0, 0},     // no population field: 1
      {GeostatDataGrid<2>::kContinuous, false, 2, 0, 2, 0, qe_ns::kVarianceTooSmall},
      {GeostatDataGrid<2>::kContinuous, false, 2, 0, 2 + 1e-9, 0, qe_ns::kVarianceTooSmall},
      {GeostatDataGrid<2>::kContinuous, false, 2, 0, 2 + 1e-6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " k " << c.ka << " n " << c.na);
    auto table = MakePolygonTable({ArealPolygon{a, c.ka, c.na}, ArealPolygon{b, c.kb, c.nb}}, c.second);
    Geostat2DataFromPolygons data;
    ASSERT_EQ(Build(data, table.get(), 1.0, c.type), c.code);
    // After a refusal only the code is checked; the record values are not read.
    if (c.code != 0) continue;
    // Mirrors the build's rule that a missing population or time field counts as 1.
    const double na = c.second ? c.na : 1.0, nb = c.second ? c.nb : 1.0;
    switch (c.type) {
      case GeostatDataGrid<2>::kRate:
        EXPECT_EQ(data.GetData(0), c.ka / na);
        EXPECT_EQ(data.GetK(1), c.kb);
        EXPECT_EQ(data.GetNT(1), nb);
        // The mean rate is pooled, not an average of the two rates: for the first case (4 + 1) /
        // (4 + 8) = 5/12, where averaging 1 and 1/8 would give 9/16.
        EXPECT_DOUBLE_EQ(data.GetMean(), (c.ka + c.kb) / (na + nb));
        break;
      case GeostatDataGrid<2>::kEvent:
        // An event's value is its count per time and area. For b that is 3 / (1 * 4) = 0.75, and
        // NT holds the product of time and area, 2 * 9 = 18 for a. The mean is pooled again: (0 +
        // 3) / (18 + 4) = 3/22.
        EXPECT_DOUBLE_EQ(data.GetData(1), c.kb / (nb * 4.0));
        EXPECT_DOUBLE_EQ(data.GetNT(0), na * 9.0);
        EXPECT_EQ(data.GetTime(0), na);
        EXPECT_DOUBLE_EQ(data.GetMean(), (c.ka + c.kb) / (na * 9.0 + nb * 4.0));
        break;
      default:
        EXPECT_TRUE(std::isnan(data.GetK(0)));
        // Continuous values are weighted by area, here written relative to the larger area: 9/9
        // and 4/9. The common scale cancels in the quotient.
        EXPECT_DOUBLE_EQ(data.GetMean(), (c.ka + c.kb * 4.0 / 9.0) / (1.0 + 4.0 / 9.0));
    }
  }
  // No polygons: 69 with values, 0 for geometry only.
  auto empty = MakePolygonTable(std::vector<ArealPolygon>{});
  Geostat2DataFromPolygons data;
  EXPECT_EQ(Build(data, empty.get(), 1.0), qe_ns::kVarianceTooSmall);
  EXPECT_EQ(Build(data, empty.get(), 1.0, GeostatDataGrid<2>::kGeometryOnly), 0);
  EXPECT_TRUE(std::isnan(data.GetMean()));
}

TEST(ArealSourceDataTest, DasymetricWeightsSumToOneAndZeroWeightsAreRefused) {
  auto raster = UniformRaster(20, 0.0f);
  // Weights grow with x inside [0, 10), zero beyond.
  for (int32_t j = 0; j < 20; ++j)
    for (int32_t i = 0; i < 10; ++i) {
      const int32_t cell[2] = {i, j};
      raster->SetValue(cell, static_cast<float>(i + 1));
    }
  auto table = MakePolygonTable({ArealPolygon{{Rectangle(0.3, 0.3, 5.3, 4.3)}, 1, 0},
                                 ArealPolygon{{Rectangle(12.6, 0.6, 13.4, 2.4)}, 2, 0},  // a point record
                                 ArealPolygon{{Rectangle(2.6, 6.6, 9.4, 9.4)}, 3, 0}});
  Geostat2DataFromPolygons data;
  ASSERT_EQ(Build(data, table.get(), 1.0, GeostatDataGrid<2>::kContinuous, raster.get()), 0);
  // The weight raster adds mask 1, the weights, to mask 0, the inside cells. Without a raster
  // there is one mask, as the first build test checks.
  EXPECT_EQ(data.GetnMasks(), 2u);
  // Record 1 is left out because it is a point record and has no masks to query.
  for (int64_t r : {0, 2}) {
    ASSERT_TRUE(data.IsRaster(r));
    const auto inside = Mask(data, 0, r);
    const auto weights = Mask(data, 1, r);
    double sum = 0.0;
    for (size_t k = 0; k < weights.size(); ++k) {
      EXPECT_GE(weights[k], 0.0);
      if (inside[k] == 0.0) {
        EXPECT_EQ(weights[k], 0.0);
      }
      sum += weights[k];
    }
    // The weights are rounded quotients, so their sum may miss 1 by a few units in the last place.
    EXPECT_NEAR(sum, 1.0, 1e-14);
  }
  // Cell i spans raster cells i - 1 and i by halves: weight i + 0.5; 5 columns.
  const auto w0 = Mask(data, 1, 0);
  // Both entries lie in the first row: index 0 is column 1 and index 4 is column 5. Column 1
  // averages raster values 1 and 2 to 1.5, and column 5 averages 5 and 6 to 5.5. The normalizing
  // factor cancels in the ratio.
  EXPECT_NEAR(w0[0] / w0[4], 1.5 / 5.5, 1e-14);
  // This polygon lies at x = 13, where the raster is 0, and the build still succeeded: a point
  // record needs no positive weight, unlike the raster polygon refused at the end of this test.
  EXPECT_FALSE(data.IsRaster(1));

  // An infinite raster value counts as the largest finite weight: the four
  // areal cells that overlap it share the polygon's weight.
  auto infinite = UniformRaster(20, 0.0f);
  const int32_t hot[2] = {3, 2};
  // Taken literally, infinity would spoil the normalization, since infinity divided by infinity is
  // NaN.
  infinite->SetValue(hot, std::numeric_limits<float>::infinity());
  auto one = MakePolygonTable({ArealPolygon{{Rectangle(0.3, 0.3, 5.3, 4.3)}, 1, 0},
                               ArealPolygon{{Rectangle(12.6, 0.6, 13.4, 2.4)}, 2, 0}});
  Geostat2DataFromPolygons hot_data;
  ASSERT_EQ(Build(hot_data, one.get(), 1.0, GeostatDataGrid<2>::kContinuous, infinite.get()), 0);
  const auto w = Mask(hot_data, 1, 0);  // cells i = 1..5, j = 1..4
  for (size_t k = 0; k < w.size(); ++k) {
    const int64_t i = 1 + static_cast<int64_t>(k) % 5, j = 1 + static_cast<int64_t>(k) / 5;
    // Raster cell (3, 2) covers [3, 4] x [2, 3], while areal cells are centred on whole numbers.
    // Columns 3 and 4 and rows 2 and 3 each take half, so four cells share the weight equally, and
    // 0.25 is exact in binary.
    EXPECT_EQ(w[k], (i == 3 || i == 4) && (j == 2 || j == 3) ? 0.25 : 0.0) << i << " " << j;
  }

  // A raster polygon entirely over zero weights: 64.
  auto zero_table = MakePolygonTable({ArealPolygon{{Rectangle(0.3, 0.3, 5.3, 4.3)}, 1, 0},
                                      ArealPolygon{{Rectangle(12.3, 0.3, 15.3, 4.3)}, 2, 0}});
  Geostat2DataFromPolygons refused;
  // The columns 13 to 15 overlap raster cells from 12 on, all zero. The weights would sum to 0 and
  // could not be scaled to 1.
  EXPECT_EQ(Build(refused, zero_table.get(), 1.0, GeostatDataGrid<2>::kContinuous, raster.get()),
            qe_ns::kPolygonWithoutDasymetricCell);
}

TEST(ArealSourceDataTest, KeyCopiesAndNegativeIndex) {
  // The third polygon covers the single centre (1, 6) and becomes a point record, so the copy
  // checks below meet both kinds of record.
  auto table = MakePolygonTable(std::vector<Polygon>{{Rectangle(0.3, 0.3, 3.3, 3.3)}, {Rectangle(5.5, 0.5, 7.5, 2.5)},
                                                     {Rectangle(0.6, 5.6, 1.4, 6.4)}});
  Geostat2DataFromPolygons data;
  ASSERT_EQ(Build(data, table.get(), 1.0), 0);
  // Key: tag (32), version, index, digest, weight flag, cell sizes.
  EXPECT_EQ(data.GetKey().ItemCount(), 6u);
  qe_ns::StreamSaverKeeper appended;
  // AddState must append the same items that the key holds, which the equal 16-byte digests show.
  // d2 stays the reference for the rest of the test, while d1 is overwritten.
  data.AddState(appended);
  uint8_t d1[16], d2[16];
  ASSERT_EQ(appended.getCurState(d1), 0);
  ASSERT_EQ(data.GetKey().getCurState(d2), 0);
  EXPECT_EQ(std::vector<uint8_t>(d1, d1 + 16), std::vector<uint8_t>(d2, d2 + 16));

  Geostat2DataFromPolygons other;
  // The same table with another cell size must give another key, or results for one grid could be
  // taken for those of the other.
  ASSERT_EQ(Build(other, table.get(), 0.5), 0);
  ASSERT_EQ(other.GetKey().getCurState(d1), 0);
  EXPECT_NE(std::vector<uint8_t>(d1, d1 + 16), std::vector<uint8_t>(d2, d2 + 16));

  Geostat2DataFromPolygons negative;
  EXPECT_EQ(Build(negative, table.get(), 1.0, GeostatDataGrid<2>::kContinuous, nullptr, -1), 0);
  EXPECT_EQ(negative.GetDataSetIndex(), -1);

  const Geostat2DataFromPolygons copy(data);
  Geostat2DataFromPolygons assigned;
  assigned = data;
  // The cast gives both list entries the same type, pointer to const, as the braced list needs one
  // element type.
  for (const Geostat2DataFromPolygons* c : {&copy, static_cast<const Geostat2DataFromPolygons*>(&assigned)}) {
    EXPECT_EQ(c->GetnRecords(), 3);
    EXPECT_EQ(c->GetMean(), data.GetMean());
    for (int64_t r = 0; r < 3; ++r) {
      EXPECT_EQ(c->IsRaster(r), data.IsRaster(r));
      EXPECT_EQ(c->GetData(r), data.GetData(r));
      EXPECT_EQ(c->GetArea(r), data.GetArea(r));
      // Each kind of record has its own query: masks for raster records, a point for the others.
      if (data.IsRaster(r)) {
        EXPECT_EQ(Mask(*c, 0, r), Mask(data, 0, r));
      } else {
        double p[2], q[2];
        c->QueryPoint(r, p);
        data.QueryPoint(r, q);
        EXPECT_EQ(p[0], q[0]);
        EXPECT_EQ(p[1], q[1]);
      }
    }
    uint8_t dc[16];
    ASSERT_EQ(c->GetKey().getCurState(dc), 0);
    EXPECT_EQ(std::vector<uint8_t>(dc, dc + 16), std::vector<uint8_t>(d2, d2 + 16));
  }
}

// A grid data set of fixed rows, for the mean's rules.
class RowsData final : public GeostatDataGrid<2> {
 public:
  // Each row holds value, area, K and NT in that order. The getters index without a bounds check,
  // so a row must have all four entries even where the type uses fewer.
  RowsData(DataType type, std::vector<std::vector<double>> rows) : type_(type), rows_(std::move(rows)) {}
  void AddState(qe_ns::StreamSaverKeeper&) const override {}
  int GetDataSetIndex() const override { return 0; }
  int64_t GetnRecords() const override { return static_cast<int64_t>(rows_.size()); }
  bool IsRaster(int64_t) const override { return false; }
  // The geometry queries leave their output arrays untouched, so nothing under test may read what
  // they would fill.
  void QueryBox(int64_t, int64_t (*const)[2]) const override {}
  void QueryStep(double* const) const override {}
  void QueryPoint(int64_t, double* const) const override {}
  void QueryMask(unsigned, int64_t, double*) const override {}
  DataType GetDataType() const override { return type_; }
  double GetData(int64_t r) const override { return rows_[static_cast<size_t>(r)][0]; }
  double GetArea(int64_t r) const override { return rows_[static_cast<size_t>(r)][1]; }
  double GetK(int64_t r) const override { return rows_[static_cast<size_t>(r)][2]; }
  double GetNT(int64_t r) const override { return rows_[static_cast<size_t>(r)][3]; }

 private:
  DataType type_;
  std::vector<std::vector<double>> rows_;
};

TEST(ArealSourceDataTest, MeanRules) {
  struct Case {
    DataType type;
    std::vector<std::vector<double>> rows;
    int code;
    double mean;
  };
  // Areas weight the continuous mean: (1 * 1 + 4 * 2) / 3 = 3. The rate pools its rows: (2 + 1) /
  // (4 + 8) = 0.25. An empty set or an NT sum of 0 leaves nothing to divide by and is refused,
  // while geometry only succeeds with a NaN mean.
  const Case cases[] = {
      {GeostatDataGrid<2>::kContinuous, {{1, 0, 0, 0}, {4, 0, 0, 0}}, 0, 2.5},  // all areas 0: equal weights
      {GeostatDataGrid<2>::kContinuous, {{1, 1, 0, 0}, {4, 2, 0, 0}}, 0, 3.0},
      {GeostatDataGrid<2>::kContinuous, {}, qe_ns::kInternalResultOutOfRange, kNaN},
      {GeostatDataGrid<2>::kRate, {}, qe_ns::kInternalResultOutOfRange, kNaN},
      {GeostatDataGrid<2>::kEvent, {{0, 1, 2, 0}, {0, 1, 1, 0}}, qe_ns::kInternalResultOutOfRange, kNaN},
      {GeostatDataGrid<2>::kRate, {{0, 1, 2, 4}, {0, 1, 1, 8}}, 0, 0.25},
      {GeostatDataGrid<2>::kGeometryOnly, {{1, 1, 1, 1}}, 0, kNaN},
      {static_cast<DataType>(4), {{1, 1, 1, 1}}, qe_ns::kUnspecifiedError, kNaN},
  };
  for (const Case& c : cases) {
    RowsData data(c.type, c.rows);
    EXPECT_EQ(data.CalculateMean(kNoCancel), c.code);
    // NaN never equals itself, so an expected NaN needs its own branch.
    if (std::isnan(c.mean)) {
      EXPECT_TRUE(std::isnan(data.GetMean()));
    } else {
      EXPECT_DOUBLE_EQ(data.GetMean(), c.mean);
    }
  }
  RowsData data(GeostatDataGrid<2>::kContinuous, {{1, 1, 0, 0}});
  const volatile int32_t raised = 1;
  // With the flag at 0 this row would have the mean 1; a cancelled run must leave NaN and no
  // partial result.
  EXPECT_EQ(data.CalculateMean(raised), qe_ns::kCancelled);
  EXPECT_TRUE(std::isnan(data.GetMean()));
}

}  // namespace
