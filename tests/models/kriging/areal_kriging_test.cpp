// Areal kriging against the long-double oracle (every place kind, simple,
// ordinary, cokriging, rates, events, a weight raster, the taper), its
// exactness at source polygons, the condition limit, the saved search
// points, threads, copies, the state stream and the cross-validation rows.
#include "qeengine/areal_kriging.h"
#include "qeengine/cross_validation_class.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "models/kriging/polygon_geometry.h"
#include "qeengine/raster_storage_2d.h"
#include "qeengine/state_digest.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"
#include "support/area_covariance_oracle.h"
#include "support/areal_kriging_oracle.h"
#include "support/child_process.h"
#include "support/polygon_tables.h"
#include "support/reference_covariance_components.h"
#include "support/same_bits_on_threads.h"
#include "support/save_set_files.h"

namespace {

using qe_ns::ArealDataManager;
using qe_ns::ArealKriging;
using qe_ns::GeostatDataGrid;
using qe_test::ArealPolygon;
using qe_test::Rectangle;
using DataType = GeostatDataGrid<2>::DataType;
using share_ns::FieldStorageBase;

const volatile int32_t kNoCancel = 0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto kContinuous = GeostatDataGrid<2>::kContinuous;
constexpr auto kRate = GeostatDataGrid<2>::kRate;
constexpr auto kEvent = GeostatDataGrid<2>::kEvent;

// A 4 x 3 block of squares of side 3 (nine cells of size 1 each), two star
// polygons with a hole and a small square that becomes a point record;
// values from the seed, `second` the population or time.
std::vector<ArealPolygon> Districts(unsigned seed, double dx = 0.0, double second = 0.0) {
  // Fifteen records: 0 to 11 are the squares, 12 the plain star, 13 the star with a hole and 14
  // the small square. The tests rely on this order when they pick records by index. A square from
  // 0.1 to 3.1 contains the cell centres 1, 2 and 3 on each axis, hence its nine cells.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> value(1.0, 9.0), people(50.0, 400.0);
  std::vector<ArealPolygon> polygons;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 4; ++i)
      polygons.push_back({{Rectangle(dx + 3.0 * i + 0.1, 3.0 * j + 0.1, dx + 3.0 * i + 3.1, 3.0 * j + 3.1)}, 0.0, 0.0});
  polygons.push_back({{qe_test::RandomStarRing(9, dx + 16.0, 4.0, 1.5, 3.0, seed)}, 0.0, 0.0});
  // The hole is a second ring that runs the opposite way to the outer one.
  polygons.push_back({{qe_test::RandomStarRing(9, dx + 5.0, 12.5, 1.6, 3.2, seed + 1),
                       qe_test::Reversed(qe_test::RandomStarRing(5, dx + 5.0, 12.5, 0.4, 0.9, seed + 2))},
                      0.0,
                      0.0});
  // A square of side 0.8 about (14, 11) for dx = 0, so a single cell centre lies inside.
  polygons.push_back({{Rectangle(dx + 13.6, 10.6, dx + 14.4, 11.4)}, 0.0, 0.0});
  for (ArealPolygon& p : polygons) {
    p.value = value(random);
    // Zero asks for a random population between 50 and 400; a positive `second` is given to all
    // polygons alike.
    p.second = second > 0.0 ? second : people(random);
  }
  return polygons;
}

// Integer counts under their populations (rates) or times (events).
std::vector<ArealPolygon> Counts(unsigned seed, DataType type, double dx = 0.0) {
  std::vector<ArealPolygon> polygons = Districts(seed, dx);
  std::mt19937_64 random(seed + 7);
  for (ArealPolygon& p : polygons) {
    if (type == kRate) {
      // Rounding down keeps the count a whole number and below the population: 200 people give
      // between 10 and 59 or 60 cases, a rate of at most 0.3.
      p.value = std::floor(p.second * std::uniform_real_distribution<double>(0.05, 0.3)(random));
    } else {
      // Populations from 50 up to 400 become whole times from 1 to 9, so no record has a time of
      // zero to divide by.
      p.second = std::floor(p.second / 40.0);
      p.value = std::floor(std::uniform_real_distribution<double>(0.0, 25.0)(random));
    }
  }
  return polygons;
}

// A search that leaves nothing out: the radius of 1000 dwarfs the layout, which is some twenty
// units wide, and the maximum of 1000 is far above the fifteen polygons of a table. The oracle can
// then simply use every polygon.
NeighboursSearchParam AllPolygons() {
  NeighboursSearchParam p;
  p.a = p.b = 1000.0;
  p.angle = 90.0;
  p.minNeighbours = 0;
  p.maxNeighbours = 1000;
  return p;
}

// What one test needs, kept alive together. Members are destroyed in reverse order, so the model
// goes before the manager it points to, and the manager's handle before the raster and the tables
// the manager was built from. Keep that order when adding fields.
struct ArealSetup {
  std::vector<std::vector<ArealPolygon>> polygons;
  std::vector<std::unique_ptr<share_ns::DataTablePolygonsImpl>> tables;
  std::unique_ptr<qe_ns::RasterStorage2D> raster;
  ArealDataManager::Handle manager;
  std::unique_ptr<ArealKriging> model;
};

std::unique_ptr<qe_ns::RasterStorage2D> WeightRaster() {
  auto raster = std::make_unique<qe_ns::RasterStorage2D>();
  raster->cellSize[0] = raster->cellSize[1] = 1.0;
  // The box starts at -2 and ends before 30, wide enough to cover the polygons with a margin on
  // every side.
  raster->cellBox[0][0] = raster->cellBox[0][1] = -2;
  raster->cellBox[1][0] = raster->cellBox[1][1] = 30;
  EXPECT_TRUE(raster->InitRaster(true));
  for (int32_t j = -2; j < 30; ++j)
    for (int32_t i = -2; i < 30; ++i) {
      const int32_t cell[2] = {i, j};
      // Over the polygons, where the indices are positive, the weights run from 1 to 5: cell (1,
      // 1) gives 10 % 5 = 0 and weight 1, cell (2, 1) gives 17 % 5 = 2 and weight 3. Neighbouring
      // cells differ, so a mix-up of cells changes the result.
      raster->SetValue(cell, 1.0f + static_cast<float>((i * 7 + j * 3) % 5));
    }
  return raster;
}

// The manager of the tables and a built model over it.
void Make(ArealSetup& s, const std::vector<DataType>& types, qe_ns::CombinedSillModels model,
          std::vector<bool> constrained, bool weights = false, double cell = 1.0,
          const NeighboursSearchParam& search = AllPolygons()) {
  // Returns void because the ASSERT macros need it. The setup is filled from its polygons in a
  // fixed order: tables, raster, manager, then the model.
  std::vector<const share_ns::DataTablePolygons*> list;
  for (size_t t = 0; t < s.polygons.size(); ++t) {
    s.tables.push_back(qe_test::MakePolygonTable(s.polygons[t], types[t] != kContinuous));
    list.push_back(s.tables.back().get());
  }
  if (weights) s.raster = WeightRaster();
  ASSERT_EQ(ArealDataManager::SharedInstance(s.manager, types, list, s.raster.get(), cell, kNoCancel), 0);
  // A request can return 0 and still give a manager with an error from its group checks. Build
  // would refuse such a manager, so it is caught here first.
  ASSERT_EQ(s.manager->GetError(), 0);
  s.model = std::make_unique<ArealKriging>();
  // The model gets a plain pointer; the handle in the setup is what keeps the manager alive.
  s.model->dataManager = s.manager.Get();
  s.model->sillModels = std::move(model);
  for (size_t t = 0; t < types.size(); ++t) {
    // True asks for ordinary kriging of that table, with the mean estimated from the neighbours.
    // False means simple kriging, which relies on the mean set below.
    s.model->constrained[t] = constrained[t];
    // The pooled rate for counts, the data set's mean otherwise.
    s.model->mean[t] = s.manager->GetDataSet(t).GetMean();
  }
  // Manager, sill models, constraints and means have to be in place before this call. The search
  // parameters come after it, because the finders they belong to are made by Build; a refused
  // build leaves none.
  ASSERT_EQ(s.model->Build(kNoCancel), 0);
  for (unsigned t = 0; t < types.size(); ++t) ASSERT_EQ(s.model->SetNeighborFinderParam(t, &search), 0);
}

// The oracle's view of the model's tables: cells from the independent
// rasteriser (the data set's weighted cells with a weight raster).
std::vector<qe_test::OracleTable> OracleTables(const ArealSetup& s, bool recordCells) {
  std::vector<qe_test::OracleTable> out;
  for (size_t t = 0; t < s.polygons.size(); ++t) {
    const GeostatDataGrid<2>& data = s.manager->GetDataSet(t);
    qe_test::OracleTable table;
    table.type = data.GetDataType();
    table.constrained = s.model->constrained[t];
    table.mean = s.model->mean[t];
    // Overdispersions sit two to a row from row 4 on: table 0 reads [4][0], table 1 [4][1] and
    // table 2 [5][0]. The event tests write table 0's value to the same place.
    table.overdispersion = s.model->sillModels.shift[4 + t / 2][t % 2];
    for (int64_t r = 0; r < data.GetnRecords(); ++r) {
      qe_test::OraclePolygon p;
      // With recordCells the cells come from the data set itself, so only the kriging is compared
      // independently, not the rasterising. The other branch assumes a cell size of 1, which is
      // the default of Make.
      p.cells = recordCells ? qe_test::RecordCells(data, r)
                            : qe_test::PolygonCells(s.polygons[t][static_cast<size_t>(r)].rings, 1.0, 1.0);
      p.value = data.GetData(r);
      p.nt = data.GetNT(r);
      p.area = data.GetArea(r);
      table.polygons.push_back(p);
    }
    out.push_back(table);
  }
  return out;
}

// Every polygon of every table except the excluded record.
std::vector<qe_test::OracleNeighbour> Everyone(const std::vector<qe_test::OracleTable>& tables, int64_t excluded) {
  // The excluded index is left out of every table, not just of the first: leaving out record 5 in
  // cokriging drops polygon 5 of both tables. Pass -1 to keep everything. The 1.0 is a full taper
  // weight.
  std::vector<qe_test::OracleNeighbour> out;
  for (size_t t = 0; t < tables.size(); ++t)
    for (int64_t r = 0; r < static_cast<int64_t>(tables[t].polygons.size()); ++r)
      if (r != excluded) out.push_back({static_cast<int>(t), r, 1.0});
  return out;
}

// The result table of cross-validation rows at points, or of source polygons.
std::unique_ptr<share_ns::DataTable<double, 0, 2>> RowTable(int64_t rows) {
  auto table = std::make_unique<share_ns::DataTable<double, 0, 2>>(true);
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kSourceId,  FieldStorageBase::kIncluded,
                                            FieldStorageBase::kX,         FieldStorageBase::kY,
                                            FieldStorageBase::kMeasured,  FieldStorageBase::kCount,
                                            FieldStorageBase::kPopulation, FieldStorageBase::kTime,
                                            FieldStorageBase::kPredicted, FieldStorageBase::kStandardError};
  // The count has to match the list of ids above, ten of them.
  EXPECT_TRUE(table->Init(10, ids, nullptr));
  EXPECT_TRUE(table->SetnRecords(rows, true));
  // Untouched predictions stay NaN.
  for (int64_t r = 0; r < rows; ++r) table->SetField(r, FieldStorageBase::kPredicted, &kNaN, 0);
  return table;
}

// A polygon table of target polygons with the cross-validation outputs.
std::unique_ptr<share_ns::DataTablePolygonsImpl> TargetTable(const std::vector<ArealPolygon>& polygons) {
  auto table = qe_test::MakePolygonTable(polygons);
  // One field for the result code of a row, and two for the prediction and its standard error.
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kIncluded, FieldStorageBase::kPredicted,
                                            FieldStorageBase::kStandardError};
  EXPECT_TRUE(table->AddFields(3, ids, nullptr));
  return table;
}

double Cell(const share_ns::DataTable<double, 0, 2>& table, int64_t row, FieldStorageBase::eFieldID id) {
  // Starts as NaN, so a failed read cannot pass as a plausible number.
  double v = kNaN;
  EXPECT_TRUE(table.GetField(row, id, &v, 0));
  return v;
}

uint8_t Included(const share_ns::DataTable<double, 0, 2>& table, int64_t row) {
  // The field holds 0 for a predicted row and otherwise a result code such as
  // kNotEnoughNeighbours. 255 as the start value keeps a failed read from looking like success.
  uint8_t v = 255;
  EXPECT_TRUE(table.GetField(row, FieldStorageBase::kIncluded, &v, 0));
  return v;
}

std::vector<ArealPolygon> Targets() {
  // An area over several squares, a star, and a square of side 0.8 about (5, 5) that contains one
  // cell centre. Between them they cover both the block and the point treatment of a target.
  return {{{Rectangle(1.2, 1.4, 7.9, 5.3)}, 0.0, 0.0},
          {{qe_test::RandomStarRing(7, 11.0, 8.0, 1.0, 2.5, 5)}, 0.0, 0.0},
          {{Rectangle(4.6, 4.6, 5.4, 5.4)}, 0.0, 0.0}};  // one cell: a point target
}

void ExpectNear(double actual, long double expected, double scale, const char* what) {
  // Relative to the expected value, but never tighter than 1e-6 of `scale`. An expected 5 with
  // scale 1 allows 5e-6; an expected 0.01 still allows 1e-6, so values near zero do not demand
  // impossible precision.
  EXPECT_NEAR(actual, static_cast<double>(expected), 1e-6 * std::max(scale, std::fabs(static_cast<double>(expected))))
      << what;
}

// Points, source polygons (left out) and target polygons against the oracle.
void ExpectOracle(ArealSetup& s, bool recordCells, const char* what) {
  // Runs three kinds of place through one model and compares prediction and standard error with
  // the oracle each time: free points, source polygons predicted from the others, and new target
  // polygons. The oracle gets the same sill models and neighbours, but sets up and solves its own
  // system.
  const auto tables = OracleTables(s, recordCells);
  // The square root of this sill is the natural size of a standard error and serves as the scale
  // for those comparisons. With the rates' sill of 0.002 it is about 0.045, where a scale of 1
  // would hide real differences.
  const double sill = s.model->sillModels.Variance(0, 0, qe_ns::NuggetOptionNone);
  ArealKriging& m = *s.model;
  // The one status is used for all three kinds of place, so state left over from one kind would
  // spoil the next comparison.
  auto status = std::unique_ptr<sb_ns::BaseClassStatus>(m.CreateNeighborWeightsStatus());
  const double points[][2] = {{2.0, 2.0}, {7.3, 4.6}, {15.5, 4.0}, {4.0, 12.0}, {11.0, 9.5}};
  for (const auto& p : points) {
    qe_test::OraclePlace place;
    place.point[0] = p[0];
    place.point[1] = p[1];
    const qe_test::OracleResult expected = qe_test::ArealKrigingOracle(m.sillModels, tables, Everyone(tables, -1), place);
    ASSERT_TRUE(expected.solved) << what;
    int err = -1;
    // InPointFunc returns a single number chosen by outputFlags: 16 gives the prediction and 512
    // the standard error. Both therefore take a call of their own.
    m.outputFlags = 16;
    const double prediction = m.InPointFunc(status.get(), p, err, false);
    ASSERT_EQ(err, 0) << what;
    m.outputFlags = 512;
    const double error = m.InPointFunc(status.get(), p, err, false);
    ASSERT_EQ(err, 0) << what;
    ExpectNear(prediction, expected.prediction, 1.0, what);
    ExpectNear(error, expected.stdError, std::sqrt(sill), what);
  }
  // Goes back to predictions after the loop. The rows below carry prediction and standard error
  // side by side, without a second call.
  m.outputFlags = 16;

  const int64_t n = m.GetnCrossValidationPoints();
  auto rows = RowTable(n);
  // With the fifteen polygons of Districts these are two squares (0 and 5), the star without a
  // hole (12) and the small square that is a point record (14).
  for (int64_t r : {int64_t{0}, int64_t{5}, n - 3, n - 1}) {
    ASSERT_EQ(m.DoCrossValidationPrediction(status.get(), CrossValidation::eLeaveOneOut, r, rows.get()), 0) << what;
    ASSERT_EQ(Included(*rows, r), 0) << what;
    qe_test::OraclePlace place;
    // A source polygon, named by its record; the neighbours passed with it leave that record out.
    // The default kind is a point, and kind 2 further down is a polygon given by its cells and
    // area.
    place.kind = 1;
    place.record = r;
    const auto expected = qe_test::ArealKrigingOracle(m.sillModels, tables, Everyone(tables, r), place);
    ASSERT_TRUE(expected.solved) << what;
    ExpectNear(Cell(*rows, r, FieldStorageBase::kPredicted), expected.prediction, 1.0, what);
    ExpectNear(Cell(*rows, r, FieldStorageBase::kStandardError), expected.stdError, std::sqrt(sill), what);
  }

  const std::vector<ArealPolygon> targets = Targets();
  auto target = TargetTable(targets);
  for (int64_t r = 0; r < static_cast<int64_t>(targets.size()); ++r) {
    ASSERT_EQ(m.DoCrossValidationPrediction(status.get(), CrossValidation::eHostPolygonRows, r, target.get()), 0)
        << what;
    ASSERT_EQ(Included(*target, r), 0) << what;
    qe_test::OraclePlace place;
    place.kind = 2;
    place.cells = qe_test::PolygonCells(targets[static_cast<size_t>(r)].rings, 1.0, 1.0);
    // The area is the polygon's geometric one, read through a cursor, and not the number of its
    // cells.
    auto cursor = std::unique_ptr<share_ns::PolygonCursor>(target->CreatePolygonCursor());
    target->SelectPolygon(cursor.get(), r);
    place.area = qe_ns::PolygonArea(*cursor);
    if (recordCells) {
      // Under a weight raster the target's cells need weights as well. They are taken from a data
      // set built for the targets with the manager's own raster and cell size.
      qe_ns::Geostat2DataFromPolygons own;
      ASSERT_EQ(own.Build(-1, GeostatDataGrid<2>::kGeometryOnly, target.get(), s.manager->GetWeights(),
                          s.manager->GetCellSizes(), kNoCancel),
                0);
      place.cells = qe_test::RecordCells(own, r);
    }
    const auto expected = qe_test::ArealKrigingOracle(m.sillModels, tables, Everyone(tables, -1), place);
    ASSERT_TRUE(expected.solved) << what;
    ExpectNear(Cell(*target, r, FieldStorageBase::kPredicted), expected.prediction, 1.0, what);
    ExpectNear(Cell(*target, r, FieldStorageBase::kStandardError), expected.stdError, std::sqrt(sill), what);
  }
}

qe_ns::CombinedSillModels Spherical(double nugget = 0.3, double psill = 2.0, double range = 8.0) {
  return qe_test::UnivariateModel(nugget, psill, new qe_test::IsotropicComponent(qe_ns::Spherical, range));
}

qe_ns::CombinedSillModels Exponential(double nugget, double psill, double range) {
  return qe_test::UnivariateModel(nugget, psill, new qe_test::IsotropicComponent(qe_ns::Exponential, range));
}

qe_ns::CombinedSillModels TwoVariables(double cross) {
  // Row by row, a symmetric 2 x 2 matrix. The sills are valid while |cross| stays at or below
  // sqrt(2.0 * 1.5) = 1.73; the callers go up to 1.1.
  const double nuggets[] = {0.2, 0.05, 0.05, 0.1};
  const double sills[] = {2.0, cross, cross, 1.5};
  return qe_test::MultivariateModel(2, nuggets, sills, new qe_test::IsotropicComponent(qe_ns::Spherical, 9.0));
}

TEST(ArealKrigingTest, ContinuousSimpleAndOrdinaryMatchTheOracle) {
  for (bool ordinary : {false, true}) {
    ArealSetup s;
    s.polygons = {Districts(ordinary ? 11 : 12)};
    Make(s, {kContinuous}, Spherical(), {ordinary});
    ExpectOracle(s, false, ordinary ? "ordinary" : "simple");
  }
}

TEST(ArealKrigingTest, CokrigingMatchesTheOracle) {
  struct Case {
    const char* what;
    std::vector<bool> constrained;
  };
  const Case cases[] = {{"both constrained", {true, true}}, {"table 0 constrained", {true, false}},
                        {"simple cokriging", {false, false}}};
  unsigned seed = 20;
  for (const Case& c : cases) {
    ArealSetup s;
    // The second table has other values and is shifted by half a square, so its polygons overlap
    // those of the first without coinciding with them.
    s.polygons = {Districts(seed), Districts(seed + 1, 1.5)};
    seed += 2;
    Make(s, {kContinuous, kContinuous}, TwoVariables(1.1), c.constrained);
    ExpectOracle(s, false, c.what);
  }
}

TEST(ArealKrigingTest, RatesEventsAndWeightsMatchTheOracle) {
  {
    ArealSetup s;
    s.polygons = {Counts(31, kRate)};
    // A sill of 0.002 is a standard deviation of about 0.045, which suits rates between 0 and 0.3.
    Make(s, {kRate}, Exponential(0.0, 0.002, 5.0), {true});
    ExpectOracle(s, false, "rates");
  }
  {
    ArealSetup s;
    s.polygons = {Counts(32, kEvent)};
    auto model = Exponential(0.0, 0.5, 6.0);
    // Has to be set before the model is moved into Make; OracleTables reads it back from the built
    // model.
    model.shift[4][0] = 0.4;  // overdispersion of table 0
    Make(s, {kEvent}, std::move(model), {true});
    ExpectOracle(s, false, "events");
  }
  {
    ArealSetup s;
    s.polygons = {Districts(33)};
    Make(s, {kContinuous}, Spherical(), {true}, true);
    // Record cells are needed here because the independent rasteriser knows nothing of the weight
    // raster.
    ExpectOracle(s, true, "weight raster");
  }
}

TEST(ArealKrigingTest, TaperedNeighboursMatchTheOracle) {
  ArealSetup s;
  s.polygons = {Districts(41)};
  NeighboursSearchParam search = AllPolygons();
  // With radius 6 and t = 0.3 the taper runs from 0.7 to 1.3 radii, that is from distance 4.2 to
  // 7.8.
  search.a = search.b = 6.0;
  search.minNeighbours = 3;
  search.flags = kNeighbourTaperFlag;
  search.t = 0.3;
  Make(s, {kContinuous}, Spherical(), {true}, false, 1.0, search);
  const auto tables = OracleTables(s, false);
  auto status = std::unique_ptr<sb_ns::BaseClassStatus>(s.model->CreateNeighborWeightsStatus());
  const double places[][2] = {{6.1, 4.4}, {15.0, 9.0}};
  for (const auto& p : places) {
    // The neighbours by the nearest inside cell of every polygon, nearest first.
    std::vector<std::pair<double, int64_t>> nearest;
    for (int64_t r = 0; r < static_cast<int64_t>(tables[0].polygons.size()); ++r) {
      double best = INFINITY;
      for (const auto& c : tables[0].polygons[static_cast<size_t>(r)].cells)
        best = std::min(best, std::hypot(c.x - p[0], c.y - p[1]) / search.a);
      nearest.push_back({best, r});
    }
    std::sort(nearest.begin(), nearest.end());
    std::vector<qe_test::OracleNeighbour> neighbours;
    for (const auto& [d, r] : nearest) {
      // The three nearest stay whatever their distance; after them the first polygon past the
      // outer edge ends the search. Stopping there is right only because the list is sorted.
      if (static_cast<int>(neighbours.size()) >= search.minNeighbours && d >= 1.0 + search.t) break;
      const double x = d - (1.0 - search.t);
      // x counts from the inner edge of the band, whose width is 2t = 0.6. At exactly one radius x
      // = 0.3, and the taper is taken at its middle, 0.5. A neighbour kept by the minimum but
      // lying beyond the band gets weight 0.
      const double w = x <= 0.0 ? 1.0 : (x < 2.0 * search.t ? qe_ns::SmoothTaper(x / (2.0 * search.t)) : 0.0);
      neighbours.push_back({0, r, w});
    }
    // More than the minimum of three, so the band and not the minimum decides who takes part.
    ASSERT_GT(neighbours.size(), 3u);
    qe_test::OraclePlace place;
    place.point[0] = p[0];
    place.point[1] = p[1];
    const auto expected = qe_test::ArealKrigingOracle(s.model->sillModels, tables, neighbours, place);
    ASSERT_TRUE(expected.solved);
    int err = -1;
    s.model->outputFlags = 16;
    const double prediction = s.model->InPointFunc(status.get(), p, err, false);
    ASSERT_EQ(err, 0);
    ExpectNear(prediction, expected.prediction, 1.0, "taper prediction");
    // The status remembers the neighbours of its latest prediction. Their number must equal that
    // of the list above, so the same cut-off was applied.
    ASSERT_EQ(s.model->SetNeighboursAtStart(status.get(), 0), static_cast<int32_t>(neighbours.size()));
    s.model->outputFlags = 512;
    const double error = s.model->InPointFunc(status.get(), p, err, false);
    ASSERT_EQ(err, 0);
    ExpectNear(error, expected.stdError, 1.0, "taper error");
  }
}

TEST(ArealKrigingTest, SourcePolygonsAreReproduced) {
  // Continuous, no nugget, every polygon a neighbour: a source polygon as a
  // target returns its value with no variance, and the mean of the point
  // predictions at its cells, weighted by its mask, is its value.
  ArealSetup s;
  s.polygons = {Districts(51)};
  // The nugget must be zero. With the default of 0.3 the kriging would smooth, and the source
  // values would not be returned.
  Make(s, {kContinuous}, Spherical(0.0, 2.0, 8.0), {true});
  ArealKriging& m = *s.model;
  auto status = std::unique_ptr<sb_ns::BaseClassStatus>(m.CreateNeighborWeightsStatus());
  auto target = TargetTable(s.polygons[0]);
  const GeostatDataGrid<2>& data = s.manager->GetDataSet(0);
  for (int64_t r = 0; r < data.GetnRecords(); ++r) {
    ASSERT_EQ(m.DoCrossValidationPrediction(status.get(), CrossValidation::eHostPolygonRows, r, target.get()), 0);
    ASSERT_EQ(Included(*target, r), 0);
    EXPECT_NEAR(Cell(*target, r, FieldStorageBase::kPredicted), data.GetData(r), 1e-6 * data.GetData(r)) << r;
    const double se = Cell(*target, r, FieldStorageBase::kStandardError);
    // Compares the variance, not the standard error, with a millionth of the sill of 2: rounding
    // of about 1e-6 in the variance already is an error of 1e-3 after the root.
    EXPECT_LT(se * se, 1e-6 * 2.0) << r;

    const auto cells = qe_test::RecordCells(data, r);
    double sum = 0.0, weights = 0.0;
    // With the same neighbours throughout, the prediction is linear in the place. Averaging over
    // the cells thus has to give the polygon's prediction, which is its own value.
    for (const auto& c : cells) {
      const double xy[2] = {c.x, c.y};
      int err = -1;
      // outputFlags has not been set in this test; a new model starts with 16, the prediction.
      const double v = m.InPointFunc(status.get(), xy, err, false);
      ASSERT_EQ(err, 0);
      sum += c.w * v;
      weights += c.w;
    }
    EXPECT_NEAR(sum / weights, data.GetData(r), 1e-6 * data.GetData(r)) << r;
  }
}

TEST(ArealKrigingTest, HugePopulationsActAsContinuousRates) {
  // The sampling variance of a rate falls with the population: at most 0.25 / 1e12 here, which is
  // nothing beside the sill of 0.01. The count model then has to agree with the continuous one.
  std::vector<ArealPolygon> counts = Districts(61, 0.0, 1e12);
  std::vector<ArealPolygon> rates = counts;
  std::mt19937_64 random(3);
  for (size_t k = 0; k < counts.size(); ++k) {
    const double rate = std::uniform_real_distribution<double>(0.1, 0.4)(random);
    counts[k].value = std::round(rate * 1e12);
    // Divides the rounded count and not the drawn rate, so both models see the same ratio. Counts
    // up to 4e11 are exact in a double.
    rates[k].value = counts[k].value / 1e12;
  }
  ArealSetup a, b;
  a.polygons = {counts};
  b.polygons = {rates};
  Make(a, {kRate}, Exponential(0.0, 0.01, 6.0), {true});
  Make(b, {kContinuous}, Exponential(0.0, 0.01, 6.0), {true});
  const double places[][2] = {{3.0, 4.0}, {12.2, 1.0}};
  for (const auto& p : places) {
    for (int32_t flags : {16, 512}) {
      a.model->outputFlags = b.model->outputFlags = flags;
      int e1 = -1, e2 = -1;
      const double va = a.model->InPointFunc(nullptr, p, e1, false);
      const double vb = b.model->InPointFunc(nullptr, p, e2, false);
      ASSERT_EQ(e1, 0);
      ASSERT_EQ(e2, 0);
      EXPECT_NEAR(va, vb, 1e-6 * std::fabs(vb)) << flags;
    }
  }
}

TEST(ArealKrigingTest, AppliedWeightsOfConstrainedTables) {
  ArealSetup s;
  s.polygons = {Districts(71), Districts(72, 1.5)};
  Make(s, {kContinuous, kContinuous}, TwoVariables(0.9), {true, true});
  ArealKriging& m = *s.model;
  auto status = std::unique_ptr<sb_ns::BaseClassStatus>(m.CreateNeighborWeightsStatus());
  EXPECT_EQ(m.SetNeighboursAtStart(status.get(), 0), 0);  // no prediction yet
  double w = 0.0;
  int64_t record = 0;
  int32_t id = 0;
  // Asking for a weight without neighbours is allowed: the result is NaN and the record is set to
  // -1, no matter what it held before.
  EXPECT_TRUE(std::isnan(m.NextNeighbourWeight(status.get(), &w, &record, &id)));
  EXPECT_EQ(record, -1);
  const double p[2] = {6.5, 5.0};
  int err = -1;
  ASSERT_FALSE(std::isnan(m.InPointFunc(status.get(), p, err, false)));
  for (int t = 0; t < 2; ++t) {
    // Goes back to the first neighbour of table t and returns how many there are. The loop then
    // has to take exactly that many with NextNeighbourWeight.
    const int32_t count = m.SetNeighboursAtStart(status.get(), t);
    ASSERT_EQ(count, static_cast<int32_t>(s.polygons[static_cast<size_t>(t)].size()));
    double sum = 0.0, shares = 0.0;
    for (int32_t k = 0; k < count; ++k) {
      // Two different numbers come back: the share as the return value and the kriging weight
      // through the pointer.
      shares += m.NextNeighbourWeight(status.get(), &w, &record, &id);
      sum += w;
      EXPECT_GE(record, 0);
      EXPECT_EQ(id, -1);  // the tables have no source identifiers
    }
    // The conditions for an unbiased ordinary cokriging: weights on the predicted variable sum to
    // 1, those on the second variable to 0.
    EXPECT_NEAR(sum, t == 0 ? 1.0 : 0.0, 1e-12) << t;
    EXPECT_GT(shares, 0.0);
  }
}

TEST(ArealKrigingTest, IllConditionedSystemsGive46) {
  // Two tables of the same polygons with nearly perfectly correlated
  // variables: the scaled matrix has an eigenvalue ratio far above 10^6.
  ArealSetup s;
  s.polygons = {Districts(81), Districts(82)};
  // A pair of variables with correlation 1 - 1e-9 has the eigenvalues 2 - 1e-9 and 1e-9, a ratio
  // of about 2e9. No nugget is given, as it would pull the two variables apart.
  const double sills[] = {1.0, 1.0 - 1e-9, 1.0 - 1e-9, 1.0};
  Make(s, {kContinuous, kContinuous},
       qe_test::MultivariateModel(2, nullptr, sills, new qe_test::IsotropicComponent(qe_ns::Spherical, 9.0)), {true, false});
  const double p[2] = {6.5, 5.0};
  int err = -1;
  EXPECT_TRUE(std::isnan(s.model->InPointFunc(nullptr, p, err, false)));
  // At a point an unsolvable system shows as NaN with err still 0, so callers have to test the
  // value too. Cross-validation rows store the reason in kIncluded.
  EXPECT_EQ(err, 0);
  auto rows = RowTable(s.model->GetnCrossValidationPoints());
  ASSERT_EQ(s.model->DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 2, rows.get()), 0);
  EXPECT_EQ(Included(*rows, 2), qe_ns::kLargeConditionNumber);
  EXPECT_TRUE(std::isnan(Cell(*rows, 2, FieldStorageBase::kPredicted)));

  // A model without variance gives diagonal entries of 0: not a NaN
  // prediction with code 0 and a zero error, but 46.
  ArealSetup z;
  z.polygons = {Districts(83)};
  Make(z, {kContinuous}, qe_test::UnivariateModel(0.0, 0.0, new qe_test::IsotropicComponent(qe_ns::Spherical, 5.0)), {true});
  auto zrows = RowTable(z.model->GetnCrossValidationPoints());
  ASSERT_EQ(z.model->DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 0, zrows.get()), 0);
  EXPECT_EQ(Included(*zrows, 0), qe_ns::kLargeConditionNumber);
}

TEST(ArealKrigingTest, MissingNeighboursAndUnsupportedTypes) {
  ArealSetup s;
  s.polygons = {Districts(91)};
  NeighboursSearchParam tiny = AllPolygons();
  // No cell centre of another polygon is this near, and AllPolygons sets the minimum to 0, so no
  // distant neighbour is drawn in to make up the number.
  tiny.a = tiny.b = 0.01;
  Make(s, {kContinuous}, Spherical(), {true}, false, 1.0, tiny);
  auto rows = RowTable(s.model->GetnCrossValidationPoints());
  // The call succeeds although the row has no prediction: the code for the missing neighbours goes
  // into the row, and a nonzero return is kept for requests that cannot be served, as with
  // ePredictAllRecords below.
  ASSERT_EQ(s.model->DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 1, rows.get()), 0);
  EXPECT_EQ(Included(*rows, 1), qe_ns::kNotEnoughNeighbours);
  EXPECT_TRUE(std::isnan(Cell(*rows, 1, FieldStorageBase::kPredicted)));
  // The measured value is written even where the prediction fails.
  EXPECT_EQ(Cell(*rows, 1, FieldStorageBase::kMeasured), s.manager->GetDataSet(0).GetData(1));
  EXPECT_EQ(s.model->DoCrossValidationPrediction(nullptr, CrossValidation::ePredictAllRecords, 1, rows.get()), 1);
  const double far[2] = {500.0, 500.0};
  int err = -1;
  EXPECT_TRUE(std::isnan(s.model->InPointFunc(nullptr, far, err, false)));
  EXPECT_EQ(err, 0);

  // One neighbour deep in the taper band (weight about 0.044): too little
  // weight for a local mean.
  NeighboursSearchParam band = AllPolygons();
  band.a = band.b = 10.0;
  band.minNeighbours = 1;
  band.flags = kNeighbourTaperFlag;
  band.t = 0.2;
  // Replaces the search of a model that is already built; no second Build is needed.
  ASSERT_EQ(s.model->SetNeighborFinderParam(0, &band), 0);
  auto status = std::unique_ptr<sb_ns::BaseClassStatus>(s.model->CreateNeighborWeightsStatus());
  // Off the corner cell (1, 1) at 11.28 (x = 0.82 of the band); every other
  // polygon lies beyond the outer radius.
  const double off = 11.28 / std::sqrt(2.0);
  const double edge[2] = {1.0 - off, 1.0 - off};
  EXPECT_TRUE(std::isnan(s.model->InPointFunc(status.get(), edge, err, false)));
  EXPECT_EQ(err, 0);
  // A prediction that failed leaves no neighbours to walk through, although one polygon was found.
  EXPECT_EQ(s.model->SetNeighboursAtStart(status.get(), 0), 0);  // no valid prediction
  // One radius away is the middle of the band, (1.0 - 0.8) / 0.4 = 0.5. The cell (4, 1) is about
  // 12.3 away and still outside, so this single neighbour has to be enough.
  const double nearer[2] = {1.0 - 10.0 / std::sqrt(2.0), 1.0 - 10.0 / std::sqrt(2.0)};  // weight 0.5
  EXPECT_FALSE(std::isnan(s.model->InPointFunc(status.get(), nearer, err, false)));
  EXPECT_EQ(s.model->SetNeighboursAtStart(status.get(), 0), 1);
}

TEST(ArealKrigingTest, InterfaceAnswers) {
  ArealSetup s;
  s.polygons = {Counts(101, kRate)};
  Make(s, {kRate}, Exponential(0.0, 0.002, 5.0), {true});
  ArealKriging& m = *s.model;
  // The result type belongs to the output flag: predictions are 0, standard errors 3, and -1 is
  // the answer to a flag the model does not serve.
  const std::pair<int32_t, int> kinds[] = {{16, 0}, {512, 3}, {32, -1}};
  for (const auto& [flags, kind] : kinds) {
    m.outputFlags = flags;
    EXPECT_EQ(m.GetResultType(), kind) << flags;
  }
  m.outputFlags = 16;
  int count = 0;
  // For rates the population and count columns exist, while time belongs to events. `count`
  // receives the number of columns, one here.
  EXPECT_TRUE(m.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, FieldStorageBase::kPopulation, count));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(m.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, FieldStorageBase::kCount, count));
  EXPECT_FALSE(m.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, FieldStorageBase::kTime, count));
  EXPECT_FALSE(m.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, FieldStorageBase::kWeight, count));
  double lo = 0.0, hi = 0.0;
  ASSERT_EQ(m.GetMinMax(&lo, &hi), 0);
  const GeostatDataGrid<2>& data = s.manager->GetDataSet(0);
  double elo = INFINITY, ehi = -INFINITY;
  // The limits are those of the rates, count over population, as GetData gives them, and not of
  // the raw counts.
  for (int64_t r = 0; r < data.GetnRecords(); ++r) elo = std::min(elo, data.GetData(r)), ehi = std::max(ehi, data.GetData(r));
  EXPECT_EQ(lo, elo);
  EXPECT_EQ(hi, ehi);
  double box[2][2];
  ASSERT_EQ(m.QueryOriginalDataBox(box), 0);
  // The western edge of the first square, so the box follows the polygons' outlines and not their
  // cell centres, which start at 1.
  EXPECT_EQ(box[0][0], 0.1);
  EXPECT_GT(box[1][0], 16.0);  // the star polygon reaches furthest east
  EXPECT_EQ(m.GetnNeighborFinders(), 1u);
  EXPECT_EQ(m.GetNeighborFinder(0)->GetNeighbourFinderType(), 7);
  EXPECT_EQ(m.GetNeighborFinder(1), nullptr);
  // All bits set, that is, the model puts no limit of its own on the number of threads.
  EXPECT_EQ(m.GetMaxThreads(), 0xFFFFFFFFu);
  // Rates stay in [0, 1] also far outside the data.
  for (double x : {-30.0, 6.0, 40.0}) {
    const double p[2] = {x, 5.0};
    int err = -1;
    const double v = m.InPointFunc(nullptr, p, err, false);
    ASSERT_EQ(err, 0);
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
}

TEST(ArealKrigingTest, FillSamplesStridesTheValues) {
  // 10,000 one-cell squares: point records with distinct values.
  std::vector<ArealPolygon> squares;
  // Each square of side 0.8 contains just its own centre. The values run from 0.5 to 0.5 + 99 +
  // 9900 = 9999.5 in record order.
  for (int j = 0; j < 100; ++j)
    for (int i = 0; i < 100; ++i)
      squares.push_back({{Rectangle(i - 0.4, j - 0.4, i + 0.4, j + 0.4)}, 0.5 + i + 100.0 * j, 0.0});
  std::vector<const share_ns::DataTablePolygons*> list;
  auto table = qe_test::MakePolygonTable(squares);
  ArealDataManager::Handle manager;
  ASSERT_EQ(ArealDataManager::SharedInstance(manager, {kContinuous}, {table.get()}, nullptr, 1.0, kNoCancel), 0);
  // FillSamples needs the manager only, so this model is not built.
  ArealKriging model;
  model.dataManager = manager.Get();
  std::vector<double> samples;
  ASSERT_EQ(model.FillSamples(samples, 2, kNoCancel), 0);
  // The smallest and largest value come first, followed by every fourth of the 10,000 values: 2 +
  // 2500. The checks below confirm the stride, with record 0 at index 2 and record 4 at index 3.
  ASSERT_EQ(samples.size(), 2502u);
  const GeostatDataGrid<2>& data = manager->GetDataSet(0);
  EXPECT_EQ(samples[0], 0.5);
  EXPECT_EQ(samples[1], 9999.5);
  EXPECT_EQ(samples[2], data.GetData(0));
  EXPECT_EQ(samples[3], data.GetData(4));
  // With 1 asked for, the two extremes are all that is returned. The vector is replaced, not
  // appended to: the 2502 earlier samples are gone.
  ASSERT_EQ(model.FillSamples(samples, 1, kNoCancel), 0);
  EXPECT_EQ(samples, (std::vector<double>{0.5, 9999.5}));
  const volatile int32_t raised = 1;
  EXPECT_EQ(model.FillSamples(samples, 2, raised), qe_ns::kCancelled);
}

// The save-set names of the build: "qe" + digest + "-a" + table.
std::vector<std::wstring> BuildNames(const ArealDataManager& manager) {
  // Repeats step by step how Build forms its key: tag, byte 2, then the manager's state. If that
  // recipe changes in the model, it has to change here too, or the test looks for files that are
  // not there.
  qe_ns::StreamSaverKeeper keeper;
  keeper.AddTag("ArealKriging::Build");
  keeper.AddByte(2);
  manager.AddState(&keeper);
  uint8_t digest[16];
  EXPECT_EQ(qe_ns::MakeMD5(digest, keeper), 0);
  std::vector<std::wstring> names;
  for (size_t t = 0; t < manager.GetnDataSets(); ++t)
    names.push_back(L"qe" + qe_ns::DigestToHexString(digest) + L"-a" + std::to_wstring(t));
  return names;
}

// Tells a restored file from one made again: the number stays while the file is left alone. A
// missing file gives 0, which the tests treat as not saved.
ino_t Inode(const std::wstring& name) {
  struct stat st {};
  if (stat(qe_test::SaveSetFile(name, "ds00").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

TEST(ArealKrigingTest, SecondBuildRestoresTheSearchPoints) {
  std::vector<std::vector<ArealPolygon>> polygons = {Districts(111), Districts(112, 0.7), Districts(113, 1.4)};
  std::vector<const share_ns::DataTablePolygons*> list;
  std::vector<std::unique_ptr<share_ns::DataTablePolygonsImpl>> tables;
  for (const auto& p : polygons) {
    tables.push_back(qe_test::MakePolygonTable(p));
    list.push_back(tables.back().get());
  }
  ArealDataManager::Handle manager;
  ASSERT_EQ(ArealDataManager::SharedInstance(manager, {kContinuous, kContinuous, kContinuous}, list, nullptr, 1.0,
                                             kNoCancel),
            0);
  const std::vector<std::wstring> names = BuildNames(*manager.Get());
  // Files of an earlier run would be restored by the first build, and the test would then not see
  // any being written.
  for (const auto& n : names) qe_test::RemoveSaveSet(n);
  // A symmetric 3 x 3 sill matrix, row by row, with the sills 2, 1.5 and 1 on its diagonal.
  const double sills[] = {2.0, 0.5, 0.3, 0.5, 1.5, 0.2, 0.3, 0.2, 1.0};
  auto predict = [&](ArealKriging& m) {
    int err = -1;
    const double p[2] = {5.5, 5.0};
    const double v = m.InPointFunc(nullptr, p, err, false);
    EXPECT_EQ(err, 0);
    return v;
  };
  // Makes and builds a new model over the shared manager on each call, so whatever two of them
  // have in common comes from the manager or from the saved files.
  auto make = [&]() {
    auto m = std::make_unique<ArealKriging>();
    m->dataManager = manager.Get();
    m->sillModels = qe_test::MultivariateModel(3, nullptr, sills, new qe_test::IsotropicComponent(qe_ns::Spherical, 9.0));
    m->constrained[0] = true;
    EXPECT_EQ(m->Build(kNoCancel), 0);
    const NeighboursSearchParam all = AllPolygons();
    for (unsigned t = 0; t < 3; ++t) m->SetNeighborFinderParam(t, &all);
    return m;
  };
  double first;
  std::vector<ino_t> inodes;
  {
    auto m = make();
    first = predict(*m);
    for (const auto& n : names) {
      inodes.push_back(Inode(n));
      EXPECT_NE(inodes.back(), 0u);
    }
  }
  {
    auto m = make();
    for (size_t t = 0; t < names.size(); ++t) EXPECT_EQ(Inode(names[t]), inodes[t]) << t;
    // Compared exactly: restored search points must lead to the very same prediction as freshly
    // made ones.
    EXPECT_EQ(predict(*m), first);
  }
  // Another process restores them as well.
  EXPECT_EQ(qe_test::RunInChildProcess([&] {
              auto m = make();
              for (size_t t = 0; t < names.size(); ++t)
                if (Inode(names[t]) != inodes[t]) return 1;
              return predict(*m) == first ? 0 : 2;
            }),
            0);
  // Without table 1's files, tables 1 and 2 are made again. A second link
  // keeps table 2's old file alive, so that its inode number cannot be handed
  // to the file made again (the file system reuses freed numbers).
  qe_test::RemoveSaveSet(names[1]);
  const std::string held = qe_test::SaveSetFile(names[2], "ds00") + ".held";
  ASSERT_EQ(link(qe_test::SaveSetFile(names[2], "ds00").c_str(), held.c_str()), 0);
  {
    auto m = make();
    EXPECT_EQ(Inode(names[0]), inodes[0]);
    // Table 1's old inode number was freed with its file and may be given out again, so the check
    // is just that a file exists. For table 2 the extra link makes a comparison meaningful.
    EXPECT_NE(Inode(names[1]), 0u);
    EXPECT_NE(Inode(names[2]), inodes[2]);
    EXPECT_EQ(predict(*m), first);
  }
  unlink(held.c_str());
  // What a child process saved, this process restores.
  for (const auto& n : names) qe_test::RemoveSaveSet(n);
  ASSERT_EQ(qe_test::RunInChildProcess([&] {
              auto m = make();
              return predict(*m) == first ? 0 : 1;
            }),
            0);
  // The child wrote new files, so the numbers have to be read again before this process builds and
  // is checked for leaving them alone.
  std::vector<ino_t> saved;
  for (const auto& n : names) saved.push_back(Inode(n));
  {
    auto m = make();
    for (size_t t = 0; t < names.size(); ++t) {
      EXPECT_NE(saved[t], 0u) << t;
      EXPECT_EQ(Inode(names[t]), saved[t]) << t;
    }
    EXPECT_EQ(predict(*m), first);
  }
}

TEST(ArealKrigingTest, ThreadsRepeatTheSerialBits) {
  ArealSetup s;
  s.polygons = {Districts(121), Districts(122, 1.0)};
  Make(s, {kContinuous, kContinuous}, TwoVariables(0.8), {true, false});
  ArealKriging& m = *s.model;
  auto run = [&m](std::vector<double>* out) {
    // Each run makes its own status. The model is shared between the threads and is only read,
    // while the working state of a prediction lives in the status.
    auto status = std::unique_ptr<sb_ns::BaseClassStatus>(m.CreateNeighborWeightsStatus());
    for (int j = 0; j < 6; ++j)
      for (int i = 0; i < 8; ++i) {
        const double p[2] = {0.5 + 2.1 * i, 0.3 + 2.4 * j};
        int err = -1;
        out->push_back(m.InPointFunc(status.get(), p, err, false));
        // The code is recorded along with the value, so a run that fails differently is noticed
        // too. The 48 points span the block and part of the stars.
        out->push_back(err);
      }
  };
  qe_test::ExpectThreadsRepeatSerialBits(run, 15);
}

TEST(ArealKrigingTest, CopiesPredictAloneAndStatusesSwitchTables) {
  ArealSetup s;
  s.polygons = {Districts(131)};
  Make(s, {kContinuous}, Spherical(), {true});
  ArealKriging copy(*s.model);
  ASSERT_EQ(copy.finders.size(), 1u);
  // The finders are pointers, so a copy needs its own; shared ones would be gone with the original
  // below.
  EXPECT_NE(copy.finders[0], s.model->finders[0]);
  const double p[2] = {4.0, 7.0};
  int e1 = -1, e2 = -1;
  const double v = s.model->InPointFunc(nullptr, p, e1, false);
  // Only the model is dropped. The setup still holds the manager with the data sets that the copy
  // reads.
  s.model.reset();  // the copy owns its storages and finders
  EXPECT_EQ(copy.InPointFunc(nullptr, p, e2, false), v);
  EXPECT_EQ(e2, 0);

  // A status prepared for one table of target polygons predicts another
  // table's polygons from that table, as a fresh status does.
  std::vector<ArealPolygon> targetsA = Targets();
  std::vector<ArealPolygon> targetsB = {{{Rectangle(8.0, 0.5, 11.5, 6.5)}, 0.0, 0.0},
                                        {{Rectangle(0.5, 7.0, 3.0, 8.5)}, 0.0, 0.0},
                                        {{Rectangle(9.0, 8.0, 9.7, 8.7)}, 0.0, 0.0}};  // as many as A
  auto a = TargetTable(targetsA), b = TargetTable(targetsB), fresh = TargetTable(targetsB);
  auto used = std::unique_ptr<sb_ns::BaseClassStatus>(copy.CreateNeighborWeightsStatus());
  auto clean = std::unique_ptr<sb_ns::BaseClassStatus>(copy.CreateNeighborWeightsStatus());
  // Prepares `used` for table a. The loop then hands it table b, whose equal row count gives no
  // hint of the change; cells kept from a would show as a difference from `clean`.
  ASSERT_EQ(copy.DoCrossValidationPrediction(used.get(), CrossValidation::eHostPolygonRows, 0, a.get()), 0);
  for (int64_t r = 0; r < 3; ++r) {
    ASSERT_EQ(copy.DoCrossValidationPrediction(used.get(), CrossValidation::eHostPolygonRows, r, b.get()), 0);
    ASSERT_EQ(copy.DoCrossValidationPrediction(clean.get(), CrossValidation::eHostPolygonRows, r, fresh.get()), 0);
    EXPECT_EQ(Cell(*b, r, FieldStorageBase::kPredicted), Cell(*fresh, r, FieldStorageBase::kPredicted)) << r;
    EXPECT_EQ(Cell(*b, r, FieldStorageBase::kStandardError), Cell(*fresh, r, FieldStorageBase::kStandardError)) << r;
  }
  // A copied status keeps its prepared table.
  ArealKriging::Status copied(*static_cast<ArealKriging::Status*>(used.get()));
  EXPECT_TRUE(copied.IsPrepared());
  auto again = TargetTable(targetsB);
  ASSERT_EQ(copy.DoCrossValidationPrediction(&copied, CrossValidation::eHostPolygonRows, 1, again.get()), 0);
  EXPECT_EQ(Cell(*again, 1, FieldStorageBase::kPredicted), Cell(*fresh, 1, FieldStorageBase::kPredicted));
}

TEST(ArealKrigingTest, StateStreamAndBuildRefusals) {
  ArealSetup s;
  s.polygons = {Districts(141)};
  Make(s, {kContinuous}, Spherical(), {true});
  ArealKriging& m = *s.model;
  uint8_t d1[16], d2[16];
  ASSERT_EQ(m.getCurState(d1), 0);
  NeighboursSearchParam other = AllPolygons();
  // The search belongs to the model's state, so changing nothing but the maximum number of
  // neighbours has to change the digest.
  other.maxNeighbours = 5;
  ASSERT_EQ(m.SetNeighborFinderParam(0, &other), 0);
  ASSERT_EQ(m.getCurState(d2), 0);
  EXPECT_NE(std::vector<uint8_t>(d1, d1 + 16), std::vector<uint8_t>(d2, d2 + 16));
  // The model has a single table, so index 1 has no finder to set.
  EXPECT_EQ(m.SetNeighborFinderParam(1, &other), qe_ns::kInputValueOutOfRange);

  uint32_t size = 0;
  // Without a cursor the call only reports the size. The buffer has to be allocated from that
  // before the same call writes into it.
  ASSERT_EQ(m.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), 0);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor out(bytes.data(), size);
  ASSERT_EQ(m.StreamSaverCheckVersionFunction(&out, nullptr, qe_ns::kStreamWrite), 0);
  {
    // Read back into a model of other settings: they are taken over.
    ArealKriging loaded(m);
    loaded.constrained[0] = false;
    loaded.outputFlags = 512;
    auto in = qe_ns::StreamCursor::ForReading(bytes.data(), size);
    ASSERT_EQ(loaded.StreamSaverCheckVersionFunction(&in, nullptr, qe_ns::kStreamRead), 0);
    EXPECT_TRUE(loaded.constrained[0]);
    EXPECT_EQ(loaded.outputFlags, 16);
  }
  std::vector<uint8_t> wrong = bytes;
  // The name has 12 characters and its closing zero is byte 12, so byte 13 is the first of the
  // version. Flipping its lowest bit is enough to be refused.
  wrong[13] ^= 1;  // the version after "ArealKriging" and its zero
  auto in = qe_ns::StreamCursor::ForReading(wrong.data(), size);
  EXPECT_EQ(m.StreamSaverCheckVersionFunction(&in, nullptr, qe_ns::kStreamRead), qe_ns::kStreamMismatch);
  // Without a data manager the model can neither be sized, digested nor built; all three answer
  // with the same code.
  ArealKriging empty;
  EXPECT_EQ(empty.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), qe_ns::kUnusableInput);
  EXPECT_EQ(empty.getCurState(d1), qe_ns::kUnusableInput);
  EXPECT_EQ(empty.Build(kNoCancel), qe_ns::kUnusableInput);

  // Five tables overrun the per-table arrays.
  std::vector<std::unique_ptr<share_ns::DataTablePolygonsImpl>> tables;
  std::vector<const share_ns::DataTablePolygons*> list;
  // The manager itself accepts five tables; it is the model's Build that has to turn them down
  // before it indexes its arrays.
  for (unsigned t = 0; t < 5; ++t) {
    tables.push_back(qe_test::MakePolygonTable(Districts(150 + t, 0.3 * t)));
    list.push_back(tables.back().get());
  }
  ArealDataManager::Handle five;
  ASSERT_EQ(ArealDataManager::SharedInstance(five, std::vector<DataType>(5, kContinuous), list, nullptr, 1.0, kNoCancel),
            0);
  ArealKriging wide;
  wide.dataManager = five.Get();
  EXPECT_EQ(wide.Build(kNoCancel), qe_ns::kInputValueOutOfRange);

  // A manager whose group check failed (constant values) is refused with its code.
  std::vector<ArealPolygon> flat = Districts(160);
  // Equal values have no variance, which the manager reports as an error of its own while the
  // request still returns 0.
  for (auto& p : flat) p.value = 4.0;
  auto flatTable = qe_test::MakePolygonTable(flat);
  ArealDataManager::Handle constant;
  ASSERT_EQ(ArealDataManager::SharedInstance(constant, {kContinuous}, {flatTable.get()}, nullptr, 1.0, kNoCancel), 0);
  ASSERT_NE(constant->GetError(), 0);
  ArealKriging refused;
  refused.dataManager = constant.Get();
  EXPECT_EQ(refused.Build(kNoCancel), constant->GetError());
  // The refusal comes before any finder is made, so a refused model holds no partly built state.
  EXPECT_TRUE(refused.finders.empty());
}

TEST(ArealKrigingTest, LeaveOneOutTableAndSurfaceSamples) {
  // The library's table builder over every source polygon, on its workers.
  ArealSetup s;
  s.polygons = {Counts(171, kEvent)};
  auto model = Exponential(0.0, 0.5, 6.0);
  model.shift[4][0] = 0.2;
  Make(s, {kEvent}, std::move(model), {true});
  ArealKriging& m = *s.model;
  // CreateInstance hands over a base pointer; the cast gives access to the implementation's table,
  // and the unique_ptr takes ownership.
  std::unique_ptr<CrossValidationClassImpl> table(
      static_cast<CrossValidationClassImpl*>(CrossValidationClass::CreateInstance()));
  ASSERT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
  ASSERT_EQ(table->Build2(&m, kNoCancel, nullptr), 0);
  const int64_t n = m.GetnCrossValidationPoints();
  ASSERT_EQ(table->GetRowCount(), static_cast<unsigned>(n));
  auto rows = RowTable(n);
  const GeostatDataGrid<2>& data = s.manager->GetDataSet(0);
  for (int64_t r = 0; r < n; ++r) {
    // The same rows one after another, each without a status. They have to equal the builder's
    // rows exactly, so neither the workers nor the order of the rows may influence a result.
    ASSERT_EQ(m.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, r, rows.get()), 0);
    const auto* built = table->GetDataTable();
    EXPECT_EQ(Cell(*built, r, FieldStorageBase::kPredicted), Cell(*rows, r, FieldStorageBase::kPredicted)) << r;
    // For events the measured value is a rate per unit of time: 12 events in a time of 4 are
    // stored as 3.
    EXPECT_EQ(Cell(*built, r, FieldStorageBase::kMeasured), data.GetK(r) / data.GetTime(r)) << r;
    EXPECT_EQ(Cell(*built, r, FieldStorageBase::kTime), data.GetTime(r)) << r;
    // Event predictions over a polygon are counts: never negative.
    EXPECT_GE(Cell(*built, r, FieldStorageBase::kPredicted), 0.0) << r;
  }

  // Standard errors sample the surface over the polygons' extent.
  m.outputFlags = 512;
  std::vector<double> samples;
  ASSERT_EQ(m.FillSamples(samples, 100, kNoCancel), 0);
  ASSERT_GT(samples.size(), 100u);
  for (double v : samples) EXPECT_GE(v, 0.0);
}

}  // namespace
