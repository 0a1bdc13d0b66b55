/*
 * Exercises the diffusion kernel end to end on small synthetic point sets: settings and refusals,
 * the lattice and its step rates, spread weights, leave-one-out results, the fitted surface and
 * the saved state. A typical test loads records into a Data set, gives a model its bandwidth, step
 * count, data and perhaps a cost surface, runs Process, then reads results through CrossValidate,
 * At or the stored grids. The setters are given pointers, so the tests keep data and surfaces
 * alive while a model uses them. Process also leaves files on disk under a name that depends on
 * its inputs, which makes the disk a state shared between runs; Salt and RemoveSaveSet keep an old
 * result from standing in for a new walk.
 */
#include "qeengine/diffusion_kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "qeengine/raster_storage_2d.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "support/save_set_files.h"

namespace {

using F = share_ns::FieldStorageBase;
using qe_ns::DiffusionKernel2D;
// Serves as a marker as well as bad input: it fills results that are not yet written, and in the
// refusal table it means that no cost surface is set.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The cancel flag for runs that must not be stopped. It stays 0; the cancel test passes a flag of
// its own instead.
const volatile int32_t kGo = 0;

// A source point with its value z and weight w. The defaults let density tests write only {x, y}
// and unweighted ones {x, y, z}; Data stores z and w only when asked to.
struct Rec {
  double x;
  double y;
  double z = 0.0;
  double w = 1.0;
};

// A place no other test process or run uses, so no state file of an
// earlier run answers a Process here (the lattice follows the data).
double Salt() {
  // Two calls in a row differ by at least 200 - 88 = 112 units, whatever the clock adds, so point
  // sets narrower than that do not overlap within one process. The counter is atomic, so calls
  // from several threads would still get different values.
  static std::atomic<int> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<double>(::getpid() % 50000) * 2000.0 + counter++ * 200.0 + static_cast<double>(ticks % 89);
}

// Builds the point storage for a model and keeps the way back from source order to storage order.
// The constructor reports failures with EXPECT because the ASSERT macros return from a void
// function and cannot be used in a constructor.
struct Data {
  Data(const std::vector<Rec>& recs, bool values, bool weights) : storage(true) {
    // The source id is stored in each set since the mapping below depends on it. Without the value
    // field the set suits density mode, and without the weight field the w of a record is ignored.
    std::vector<F::eFieldID> ids = {F::kSourceId};
    if (values) ids.push_back(F::kValue);
    if (weights) ids.push_back(F::kRecordWeight);
    EXPECT_TRUE(storage.Init(static_cast<unsigned>(ids.size()), ids.data(), nullptr));
    for (size_t i = 0; i < recs.size(); ++i) {
      const int64_t r = storage.AddRecord(true);
      const double p[2] = {recs[i].x, recs[i].y};
      // Ids start at 100, so source record 3 has id 103. An id therefore cannot be mistaken for a
      // storage index in these small sets, and the warning texts can be checked against the range.
      const int32_t id = static_cast<int32_t>(100 + i);
      EXPECT_TRUE(storage.SetCoordinates(r, p, 0));
      EXPECT_TRUE(storage.SetField(r, F::kSourceId, &id, 0));
      if (values) {
        EXPECT_TRUE(storage.SetField(r, F::kValue, &recs[i].z, 0));
      }
      if (weights) {
        EXPECT_TRUE(storage.SetField(r, F::kRecordWeight, &recs[i].w, 0));
      }
    }
    // Has to come after the last record and before the mapping, because the record numbers are
    // final only once the tree is built.
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    // The tree build reorders the records: where each source record went.
    place.resize(recs.size());
    for (int64_t r = 0; r < storage.GetnRecords(); ++r) {
      // Reading the id back inverts the reordering: if storage record 5 carries id 102, then
      // place[2] becomes 5.
      int32_t id = -1;
      EXPECT_TRUE(storage.GetField(r, F::kSourceId, &id, 0));
      place[static_cast<size_t>(id - 100)] = r;
    }
  }
  // The storage record of source record i.
  int64_t operator[](size_t i) const { return place[i]; }
  qe_ns::DataStorage2D storage;
  std::vector<int64_t> place;
};

// The cross-validation table of n rows with every column the kernel writes.
std::unique_ptr<share_ns::DataTable<double, 0, 2>> CvTable(int64_t n) {
  // The table starts with one row for each cross-validation point, and the kernel fills one row
  // per call. Prefilling the two result columns with NaN tells a row the kernel left alone from
  // one whose result is 0.
  auto t = std::make_unique<share_ns::DataTable<double, 0, 2>>(true);
  const F::eFieldID ids[] = {F::kSourceId, F::kIncluded, F::kX, F::kY, F::kMeasured, F::kWeight, F::kPredicted,
                             F::kDensity};
  EXPECT_TRUE(t->Init(8, ids, nullptr));
  for (int64_t i = 0; i < n; ++i) {
    const int64_t r = t->AddRecord(true);
    // Unwritten results read back as NaN.
    EXPECT_TRUE(t->SetField(r, F::kPredicted, &kNaN, 0));
    EXPECT_TRUE(t->SetField(r, F::kDensity, &kNaN, 0));
  }
  return t;
}

// One result row read back from the table. The -1 and NaN defaults are not valid results, so a
// read that did nothing shows up in the checks.
struct Row {
  int included = -1;
  double predicted = kNaN;
  double density = kNaN;
};

// Computes a single row with a fresh table and status. The record is a storage index, not a source
// index, so callers with several records go through data[i], or loop over the storage order when
// they only compare two models on the same data.
Row CrossValidate(DiffusionKernel2D& model, int64_t record, CrossValidation::ValidationType type =
                                                                CrossValidation::eLeaveOneOut) {
  auto table = CvTable(model.GetnCrossValidationPoints());
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateCrossValidationStatus());
  EXPECT_EQ(model.DoCrossValidationPrediction(status.get(), type, record, table.get()), 0);
  Row row;
  // The sentinel 255 is none of the codes expected here. Those are 0 for a result, 7 when no
  // weight is left to predict from and 37 for a record that has no cell.
  uint8_t inc = 255;
  table->GetField(record, F::kIncluded, &inc, 0);
  row.included = inc;
  table->GetField(record, F::kPredicted, &row.predicted, 0);
  table->GetField(record, F::kDensity, &row.density, 0);
  return row;
}

// The spread weight per unit area at the grid cell holding world point p.
double GridDensity(const DiffusionKernel2D& model, double x, double y) {
  // Cells are counted from world coordinate 0 in steps of h, so the floor of x / h is the cell
  // number. With h = 0.5 the point x = 3.2 lies in cell 6, which covers 3.0 to 3.5. The index is
  // not checked here, so the point has to lie inside the grid.
  const double h = model.GetCellSize();
  const int32_t cell[2] = {static_cast<int32_t>(std::floor(x / h)), static_cast<int32_t>(std::floor(y / h))};
  const int64_t i = model.GetGridIndex().CellToIndex(cell);
  return model.GetDiffusionStorage()->weightGrid->GetValue(i) / (h * h);
}

// InPointFunc with a status of its own; code receives err.
double At(DiffusionKernel2D& model, double x, double y, int* code = nullptr) {
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  EXPECT_NE(status, nullptr);
  const double p[2] = {x, y};
  int err = -1;
  const double v = model.InPointFunc(status.get(), p, err, false);
  if (code != nullptr) *code = err;
  EXPECT_EQ(err, 0);
  return v;
}

double SumOf(const qe_ns::DiffusionFloats& g) {
  // Adds the cells in double, so that rounding over thousands of cells stays far below the
  // tolerances of the conservation checks.
  double s = 0.0;
  for (auto it = g.begin(); it != g.end(); ++it) s += *it;
  return s;
}

TEST(DiffusionKernel, DefaultsAndBandwidth) {
  DiffusionKernel2D model;
  EXPECT_EQ(model.GetCuttingProportion(), 0.05);
  EXPECT_EQ(model.GetnIterations(), 100);
  EXPECT_EQ(model.GetNearRadius(), 1.5);
  EXPECT_EQ(model.GetFitRadius(), 2.5);
  EXPECT_TRUE(model.IsSymmetricRates());
  EXPECT_TRUE(std::isnan(model.GetWeight()));
  model.SetWeight(2.0);
  // The variance is half the squared bandwidth: 2 squared over 2 gives 2. The Gaussian factor is
  // then 1 / (2 pi * 2) = 1 / (4 pi).
  EXPECT_NEAR(model.GetSigma(), std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(model.GetSigma2(), 2.0, 1e-15);
  EXPECT_NEAR(model.GetGaussFactor(), 1.0 / (4.0 * std::numbers::pi), 1e-16);
  // Before Process the columns are those of density mode without weights.
  int count = 0;
  EXPECT_TRUE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kDensity, count));
  EXPECT_FALSE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kPredicted, count));
  EXPECT_FALSE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kWeight, count));
  // Three columns were asked for and one was accepted; the count grows only for an accepted
  // column.
  EXPECT_EQ(count, 1);
  double v = 0.0;
  // A model without data answers with success and NaN rather than an error.
  EXPECT_EQ(model.GetValue(10, v), 0);
  EXPECT_TRUE(std::isnan(v));
}

TEST(DiffusionKernel, CostSurfaceChoosesRateForm) {
  const double s = Salt();
  qe_ns::RasterStorage2D flow;
  flow.origin[0] = s;
  flow.origin[1] = 0;
  flow.cellSize[0] = flow.cellSize[1] = 1;
  flow.cellBox[0][0] = flow.cellBox[0][1] = 0;
  flow.cellBox[1][0] = flow.cellBox[1][1] = 4;
  ASSERT_TRUE(flow.InitRaster(true));
  qe_ns::cost_surface2D surface;
  DiffusionKernel2D model;
  model.SetCostSurface(&surface);
  // A surface with no raster at all, or with only a cost raster, costs the same in both
  // directions, so one rate per pair of cells is enough. Only the flow raster makes the directions
  // differ. The surface is handed over again after each change so that the model looks at it anew.
  EXPECT_TRUE(model.IsSymmetricRates());
  surface.SetCostSurface1(&flow);
  model.SetCostSurface(&surface);
  EXPECT_TRUE(model.IsSymmetricRates());
  surface.SetCostSurfaceFlow(&flow);
  model.SetCostSurface(&surface);
  EXPECT_FALSE(model.IsSymmetricRates());
  // Dropping the surface must also drop the directed form it brought along.
  model.SetCostSurface(nullptr);
  EXPECT_TRUE(model.IsSymmetricRates());
}

TEST(DiffusionKernel, LatticeAndOpenCountryRates) {
  const double s = Salt();
  Data data({{s + 0.3, 0.2, 1.0}, {s + 7.1, 5.4, 2.0}}, true, false);
  DiffusionKernel2D model;
  model.SetWeight(2.0);
  model.SetnIterations(20);
  model.SetData(&data.storage);
  ASSERT_EQ(model.Process(true, kGo, nullptr).Code(), 0);
  const double h = model.GetCellSize();
  // The cell size is sqrt(3 sigma^2 / (2 n)). With sigma^2 = 2 and 20 steps that is sqrt(0.15),
  // about 0.387.
  EXPECT_NEAR(h, std::sqrt(3.0 * 2.0 / 40.0), 1e-15);
  const int32_t* dc = model.GetDataCells();
  // The margin: 1.5015 cells around the data box.
  EXPECT_EQ(dc[0], static_cast<int32_t>(std::floor((s + 0.3 - 1.5015 * h) / h)));
  // The box holds the lower corner in [0] and [1] and the upper corner in [2] and [3]. The upper
  // corner is exclusive, hence the + 1, and widths are plain differences.
  EXPECT_EQ(dc[2], static_cast<int32_t>(std::floor((s + 7.1 + 1.5015 * h) / h)) + 1);
  const int32_t* gc = model.GetGridCells();
  // The grid reaches 21 cells past the data cells, one more than the 20 steps, so weight that
  // moves one cell per step along an axis does not run off the edge.
  EXPECT_EQ(gc[0], dc[0] - 21);
  EXPECT_EQ(gc[3], dc[3] + 21);
  const int32_t width = std::max(gc[2] - gc[0], gc[3] - gc[1]);
  // The scale is the number of integer lattice units per cell. The x extent is 6.8 / 0.387 = 17.6
  // cells plus the margin of 3, which makes 21 or 22 data cells, a grid width of 63 or 64 and a
  // divisor of 69 or 70. The 6 is three spare cells on both sides, and the whole width stays
  // within 2^28 units, so coordinates fit in 32 bits.
  EXPECT_EQ(model.GetLatticeScale(), (1 << 28) / (width + 6));
  EXPECT_EQ(model.GetLatticeCells()[0], gc[0] - 3);
  // Rates: sigma^2 / (2 n h^2) with h in single precision, -1 on the last
  // cell along the axis.
  const float hf = static_cast<float>(h);
  // A rate of 1/3 each way adds a variance of 2 * h^2 / 3 = 0.1 per step, and 20 steps give the
  // wanted 2. The expected value repeats the single-precision rounding of h, since the comparison
  // below is exact.
  const float want = static_cast<float>(2.0 / (2.0 * 20 * (double(hf) * hf)));
  EXPECT_NEAR(want, 1.0f / 3.0f, 1e-6);
  const auto& rates = *model.GetDiffusionStorage()->rates[0];
  int32_t cell[2] = {gc[0] + 3, gc[1] + 4};
  EXPECT_EQ(rates.GetValue(model.GetGridIndex().CellToIndex(cell)), want);
  EXPECT_EQ(model.StepRate(cell[0], cell[1], 0, 1), want);
  cell[0] = gc[2] - 1;
  // The last cell has no neighbour in this direction. The -1 keeps that apart from 0, which is the
  // rate of a step that a barrier blocks.
  EXPECT_EQ(rates.GetValue(model.GetGridIndex().CellToIndex(cell)), -1.0f);
  // Without a cost surface every grid cell is a lattice point.
  EXPECT_EQ(model.GetDiffusionStorage()->cellPoints.GetnRecords(),
            int64_t{gc[2] - gc[0]} * (gc[3] - gc[1]));
}

// The refusals Process makes before any conversion.
TEST(DiffusionKernel, RefusedInputs) {
  const double s = Salt();
  // Each case spoils one input and leaves the others good, so the code returned belongs to that
  // input alone. A NaN in outside means that the model gets no cost surface.
  struct Case {
    const char* name;
    double bandwidth;
    int iterations;
    double z;
    double w;
    float outside;
    int want;
  };
  // Code 23 covers bandwidth and step count, 10 a value or weight that is not finite, 68 a
  // negative weight, 57 an outside value below 1 and 65 a lattice with too many cells. In the last
  // case h is about 2.7e-10, so the data box of 3 units would be some 1e10 cells wide, far more
  // than 32-bit cell numbers can hold.
  const Case cases[] = {
      {"bandwidth NaN", kNaN, 10, 1, 1, kNaN, 23},
      {"bandwidth 0", 0.0, 10, 1, 1, kNaN, 23},
      {"bandwidth -1", -1.0, 10, 1, 1, kNaN, 23},
      {"bandwidth inf", std::numeric_limits<double>::infinity(), 10, 1, 1, kNaN, 23},
      {"no iteration", 2.0, 0, 1, 1, kNaN, 23},
      {"value NaN", 2.0, 10, kNaN, 1, kNaN, 10},
      {"weight inf", 2.0, 10, 1, std::numeric_limits<double>::infinity(), kNaN, 10},
      {"weight negative", 2.0, 10, 1, -0.5, kNaN, 68},
      {"outside 0.9", 2.0, 10, 1, 1, 0.9f, 57},
      {"outside 0", 2.0, 10, 1, 1, 0.0f, 57},
      {"lattice too fine", 1e-9, 10, 1, 1, kNaN, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data data({{s + 0.5, 0.5, 1.0, 1.0}, {s + 3.5, 2.5, c.z, c.w}}, true, true);
    qe_ns::RasterStorage2D additive;
    additive.origin[0] = s;
    additive.origin[1] = 0;
    additive.cellSize[0] = additive.cellSize[1] = 1;
    additive.cellBox[0][0] = additive.cellBox[0][1] = 0;
    additive.cellBox[1][0] = additive.cellBox[1][1] = 4;
    // The origin, cell size and cell box have to be set first, as InitRaster has only them to size
    // the raster by.
    ASSERT_TRUE(additive.InitRaster(true));
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        const int32_t cell[2] = {x, y};
        additive.SetValue(cell, 1.0f);
      }
    qe_ns::cost_surface2D surface;
    surface.SetCostSurface1(&additive);
    surface.SetCostSurfaceOutsideValue(c.outside);
    DiffusionKernel2D model;
    model.SetWeight(c.bandwidth);
    model.SetnIterations(c.iterations);
    model.SetData(&data.storage);
    if (!std::isnan(c.outside)) model.SetCostSurface(&surface);
    EXPECT_EQ(model.Process(true, kGo, nullptr).Code(), c.want);
    // A refused run leaves no storage behind, so a caller can tell it from a finished one without
    // the code.
    EXPECT_EQ(model.GetDiffusionStorage(), nullptr);
  }
  DiffusionKernel2D model;
  model.SetWeight(1.0);
  EXPECT_EQ(model.Process(true, kGo, nullptr).Code(), 10);  // no data set
}

// One unit record at a cell centre spreads to the Gaussian of the
// bandwidth, exp(-r^2 / w^2) / (pi w^2), the closer the more steps.
TEST(DiffusionKernel, GaussianLimit) {
  const double w = 3.0;
  double worst[2] = {0.0, 0.0};
  // Four times the steps halve the cell size, from 0.52 to 0.26 at this bandwidth, and show
  // whether the error shrinks as it should.
  const int steps[2] = {25, 100};
  double fitWorst[2] = {0.0, 0.0};
  for (int k = 0; k < 2; ++k) {
    const int n = steps[k];
    // The model's own cell size formula, needed before the model exists: the record must sit on a
    // cell centre, so that its whole weight starts in one cell and the result is symmetric around
    // it.
    const double h = std::sqrt(3.0 * (w * w / 2.0) / (2.0 * n));
    const double cx = (std::floor(Salt() / h) + 0.5) * h;
    const double cy = 0.5 * h;
    Data data({{cx, cy}}, false, false);
    DiffusionKernel2D model;
    model.SetWeight(w);
    model.SetnIterations(n);
    model.SetData(&data.storage);
    ASSERT_EQ(model.Process(false, kGo, nullptr).Code(), 0);
    // The walk only moves weight between cells, so the grid still sums to the weight of the one
    // record.
    EXPECT_NEAR(SumOf(*model.GetDiffusionStorage()->weightGrid), 1.0, 1e-5);
    const double peak = 1.0 / (std::numbers::pi * w * w);
    for (double dx = -2 * w; dx <= 2 * w; dx += h) {
      for (double dy = -2 * w; dy <= 2 * w; dy += h) {
        const double r2 = dx * dx + dy * dy;
        if (r2 > 4 * w * w) continue;
        const double got = GridDensity(model, cx + dx, cy + dy);
        // The error is measured against the peak, not against the local value. At a distance of 2w
        // the Gaussian is down to exp(-4) = 0.018 of the peak, where a local ratio would blow up
        // small differences.
        worst[k] = std::max(worst[k], std::fabs(got - std::exp(-r2 / (w * w)) * peak) / peak);
      }
    }
    // The fitted surface between the cells: off-centre points on rings.
    for (double r = 0.0; r <= 2.0 * w; r += 0.37 * w) {
      for (double a = 0.1; a < 6.2; a += 0.7) {
        const double got = At(model, cx + r * std::cos(a), cy + r * std::sin(a));
        fitWorst[k] = std::max(fitWorst[k], std::fabs(got - std::exp(-r * r / (w * w)) * peak) / peak);
      }
    }
    // The density's leave-one-out of the lone record is 0 and its plain
    // row is the spread weight per area at its cell.
    EXPECT_EQ(CrossValidate(model, 0).density, 0.0);
    EXPECT_NEAR(CrossValidate(model, 0, CrossValidation::ePredictAllRecords).density, GridDensity(model, cx, cy),
                1e-12);
  }
  EXPECT_LT(worst[1], 0.02);
  EXPECT_LE(worst[1], worst[0] / 3.0);
  EXPECT_LT(fitWorst[1], 0.02);
  // The error of such a walk falls roughly as one over the number of steps, so four times the
  // steps should bring it near a quarter. Asking for a third leaves some room.
  EXPECT_LE(fitWorst[1], fitWorst[0] / 3.0);
}

TEST(DiffusionKernel, ValueModeLeaveOneOut) {
  const double s = Salt();
  std::vector<Rec> base;
  for (int i = 0; i < 12; ++i) base.push_back({s + 0.37 * i + 0.1 * (i % 3), 0.29 * i, 3.0 + 0.5 * (i % 4), 1.0});
  // Returns the leave-one-out predictions in source order, followed by the surface halfway between
  // neighbouring records: 12 + 11 = 23 numbers for the base set. The fixed order lets the variants
  // below be compared entry by entry.
  const auto run = [&](const std::vector<Rec>& recs, bool weights) {
    Data data(recs, true, weights);
    DiffusionKernel2D model;
    model.SetWeight(2.0);
    model.SetnIterations(30);
    model.SetData(&data.storage);
    EXPECT_EQ(model.Process(true, kGo, nullptr).Code(), 0);
    std::vector<double> out;
    for (size_t i = 0; i < recs.size(); ++i) {
      // The index has to go through data, since the tree build may have moved record i.
      const Row row = CrossValidate(model, data[i]);
      EXPECT_EQ(row.included, 0);
      out.push_back(row.predicted);
    }
    // The fitted surface between the records.
    for (size_t i = 0; i + 1 < recs.size(); ++i) {
      // The offset of 0.05 keeps the point off the straight line between the two records.
      const double p = At(model, 0.5 * (recs[i].x + recs[i + 1].x), 0.5 * (recs[i].y + recs[i + 1].y) + 0.05);
      EXPECT_FALSE(std::isnan(p));
      out.push_back(p);
    }
    return out;
  };
  const std::vector<double> plain = run(base, false);
  {
    // The range and the class-break samples are the data's.
    Data data(base, true, false);
    DiffusionKernel2D model;
    model.SetWeight(2.0);
    model.SetnIterations(30);
    model.SetData(&data.storage);
    ASSERT_EQ(model.Process(true, kGo, nullptr).Code(), 0);
    double lo = 0, hi = 0;
    ASSERT_EQ(model.GetMinMax(&lo, &hi), 0);
    // The values run through 3.0, 3.5, 4.0 and 4.5, so these are exact. Predictions are weighted
    // means and could not widen the range.
    EXPECT_EQ(lo, 3.0);
    EXPECT_EQ(hi, 4.5);
    std::vector<double> samples;
    ASSERT_EQ(model.FillSamples(samples, 10, kGo), 0);
    // Ten samples are asked for and all 12 records come back, so the number passed is not an upper
    // limit for a small set like this.
    EXPECT_EQ(samples.size(), base.size());
  }
  // Constant data give the constant.
  std::vector<Rec> constant = base;
  for (Rec& r : constant) r.z = 7.25;
  // A prediction is spread value over spread weight. With one value throughout, the weights cancel
  // and the value remains.
  for (double p : run(constant, false)) EXPECT_NEAR(p, 7.25, 1e-5);
  // z + c shifts by c.
  std::vector<Rec> shifted = base;
  for (Rec& r : shifted) r.z += 1000.0;
  const std::vector<double> up = run(shifted, false);
  // The tolerance is wider here because the grids hold single precision. Near 1000 neighbouring
  // floats are 6.1e-5 apart, so 2e-3 is about 30 such steps.
  for (size_t i = 0; i < up.size(); ++i) EXPECT_NEAR(up[i], plain[i] + 1000.0, 2e-3);
  // Doubled weights keep every prediction.
  std::vector<Rec> twice = base;
  for (Rec& r : twice) r.w = 2.0;
  const std::vector<double> doubled = run(twice, true);
  // A common factor of the weights stands above and below the line of the weighted mean and
  // cancels.
  for (size_t i = 0; i < doubled.size(); ++i) EXPECT_NEAR(doubled[i], plain[i], 1e-5);
}

TEST(DiffusionKernel, TwoRecordsAndOne) {
  const double s = Salt();
  {
    Data data({{s + 1.0, 1.0, 4.0}, {s + 1.3, 1.1, 9.0}}, true, false);
    DiffusionKernel2D model;
    model.SetWeight(2.0);
    model.SetnIterations(40);
    model.SetData(&data.storage);
    ASSERT_EQ(model.Process(true, kGo, nullptr).Code(), 0);
    // With one of two records left out only the other can contribute, so each prediction is the
    // other record's value: 9 for the first, 4 for the second.
    EXPECT_NEAR(CrossValidate(model, data[0]).predicted, 9.0, 1e-4);
    EXPECT_NEAR(CrossValidate(model, data[1]).predicted, 4.0, 1e-4);
  }
  {
    Data data({{s + 1.0, 1.0, 4.0}}, true, false);
    DiffusionKernel2D model;
    model.SetWeight(2.0);
    model.SetnIterations(40);
    model.SetData(&data.storage);
    ASSERT_EQ(model.Process(true, kGo, nullptr).Code(), 0);
    const Row row = CrossValidate(model, 0);
    // With the only record left out there is no weight to divide by, hence code 7. The predicted
    // column is NaN whether the kernel writes it or leaves the fill of the table.
    EXPECT_EQ(row.included, 7);
    EXPECT_TRUE(std::isnan(row.predicted));
  }
}

// Segments of a wall across the whole lattice at x = wall.
std::unique_ptr<qe_ns::cost_surface2D::Segments> Wall(double wall) {
  auto t = std::make_unique<qe_ns::cost_surface2D::Segments>(true);
  // No fields are needed: the segment acts by its geometry alone.
  EXPECT_TRUE(t->Init(0, nullptr, nullptr));
  const int64_t r = t->AddRecord(true);
  const double p0[2] = {wall, -1e4};
  const double p1[2] = {wall, 1e4};
  EXPECT_TRUE(t->SetCoordinates(r, p0, 0));
  EXPECT_TRUE(t->SetCoordinates(r, p1, 1));
  EXPECT_TRUE(t->BuildNodes(nullptr));
  return t;
}

// Compares both sides of a barrier in the two modes: the weight is conserved in total, yet none of
// it crosses, whether seen in the step rates, in leave-one-out results or in the grid.
TEST(DiffusionKernel, WallKeepsEachSide) {
  const double s = Salt();
  const double wall = s + 5.03;
  auto segments = Wall(wall);
  qe_ns::cost_surface2D surface;
  surface.SetBarrierVector(segments.get());
  // Comes after the barrier is set and before Process, as the blocked step below depends on the
  // barrier having been built in.
  ASSERT_EQ(surface.CostSurfaceBuild(kGo), 0);
  ASSERT_TRUE(surface.IsVector());
  Data data({{s + 3.0, 1.0, 1.0, 2.0}, {s + 4.0, 2.0, 1.0, 0.5}, {s + 6.0, 1.5, 9.0, 1.0}}, true, true);
  DiffusionKernel2D model;
  model.SetWeight(2.0);
  model.SetnIterations(30);
  model.SetData(&data.storage);
  model.SetCostSurface(&surface);
  ASSERT_EQ(model.Process(true, kGo, nullptr).Code(), 0);
  const qe_ns::DiffusionStorage& st = *model.GetDiffusionStorage();
  // Spread weights keep the deposits.
  EXPECT_NEAR(SumOf(*st.weightGrid), 3.5, 3.5e-6);
  // A step across the wall has rate 0.
  const double h = model.GetCellSize();
  // Cell centres lie at (k + 0.5) h. Were the wall at 10.8 cells, the formula gives 10, and the
  // step from centre 10.5 to 11.5 crosses it; at 10.3 cells it gives 9, with the step from 9.5 to
  // 10.5.
  const int32_t wx = static_cast<int32_t>(std::floor(wall / h - 0.5));  // the step from its centre crosses
  EXPECT_EQ(model.StepRate(wx, 3, 0, 1), 0.0f);
  // Two cells away from the wall the rate is that of open country, about 1/3.
  EXPECT_GT(model.StepRate(wx - 2, 3, 0, 1), 0.3f);
  // Leave-one-out: the right record alone on its side has no weight left.
  EXPECT_EQ(CrossValidate(model, data[2]).included, 7);
  // The second record, also with value 1, is the only one on this side. Any weight leaking through
  // the wall would pull the prediction towards 9.
  EXPECT_NEAR(CrossValidate(model, data[0]).predicted, 1.0, 1e-5);
  // Density mode: nothing beyond the wall from the left records.
  Data left({{s + 3.0, 1.0}, {s + 4.0, 2.0}}, false, false);
  DiffusionKernel2D density;
  density.SetWeight(2.0);
  density.SetnIterations(30);
  density.SetData(&left.storage);
  density.SetCostSurface(&surface);
  ASSERT_EQ(density.Process(false, kGo, nullptr).Code(), 0);
  // Half a cell to either side of the wall falls in the nearest cell whose centre is on that side.
  // The zeros beyond are compared exactly, because a blocked step moves nothing at all rather than
  // a small amount.
  EXPECT_GT(GridDensity(density, wall - 0.5 * h, 1.5), 0.0);
  EXPECT_EQ(GridDensity(density, wall + 0.5 * h, 1.5), 0.0);
  EXPECT_EQ(GridDensity(density, wall + 3.0, 1.5), 0.0);
  EXPECT_NEAR(SumOf(*density.GetDiffusionStorage()->weightGrid), 2.0, 2e-6);
  // The maximum is a density like the predictions.
  double lo = -1, hi = -1;
  ASSERT_EQ(density.GetMinMax(&lo, &hi), 0);
  EXPECT_EQ(lo, 0.0);
  double top = 0.0;
  const auto& g = *density.GetDiffusionStorage()->weightGrid;
  for (auto it = g.begin(); it != g.end(); ++it) top = std::max(top, double(*it));
  // The grid holds weights per cell, while the reported maximum is per unit area, so the largest
  // cell is divided by h^2.
  EXPECT_DOUBLE_EQ(hi, top / (h * h));
}

TEST(DiffusionKernel, RecordsWithoutCell) {
  const double s = Salt();
  // Thirteen records on the wall itself, one off it.
  const double h = std::sqrt(3.0 * 2.0 / (2.0 * 10));
  // The wall runs through the centres of a column of cells, so records lying on it have no cell
  // centre they can reach without touching the wall.
  const double wall = (std::floor((s + 5.0) / h) + 0.5) * h;
  auto segments = Wall(wall);
  qe_ns::cost_surface2D surface;
  surface.SetBarrierVector(segments.get());
  ASSERT_EQ(surface.CostSurfaceBuild(kGo), 0);
  std::vector<Rec> recs;
  // These eleven records get the source ids 100 to 110. The one added after them stands 1.5 units
  // to the left and has free cells around it.
  for (int i = 0; i < 11; ++i) recs.push_back({wall, 0.5 + i * 0.3});
  recs.push_back({wall - 1.5, 1.0});
  Data data(recs, false, false);
  DiffusionKernel2D model;
  model.SetWeight(2.0);
  model.SetnIterations(10);
  model.SetData(&data.storage);
  model.SetCostSurface(&surface);
  const StatEngineError e = model.Process(false, kGo, nullptr);
  ASSERT_EQ(e.Code(), 0);
  std::vector<int> codes;
  std::vector<std::wstring> texts;
  for (auto* w = e.FirstWarning(); w != nullptr; w = w->next) {
    codes.push_back(w->code);
    texts.push_back(w->text != nullptr ? w->text : L"");
  }
  // Only the first ten records without a cell are named, each by a warning 110. The eleventh adds
  // no warning of its own, and a single 109 closes the list. The run as a whole still succeeds.
  ASSERT_EQ(codes.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(codes[i], 110);
  EXPECT_EQ(codes[10], 109);
  // Each text is the source id of a record on the wall.
  for (int i = 0; i < 10; ++i) {
    // The text holds only digits, so narrowing it character by character loses nothing.
    const int id = std::stoi(std::string(texts[static_cast<size_t>(i)].begin(), texts[static_cast<size_t>(i)].end()));
    EXPECT_GE(id, 100);
    EXPECT_LE(id, 110);
  }
  EXPECT_EQ(CrossValidate(model, data[3]).included, 37);
  // The other records put no weight down, so nothing is left once this one is taken out. In
  // density mode that is a valid result, unlike code 7 in value mode.
  EXPECT_EQ(CrossValidate(model, data[11]).included, 0);
}

TEST(DiffusionKernel, RestoreKeyAndCopies) {
  const double s = Salt();
  std::vector<Rec> recs;
  for (int i = 0; i < 9; ++i) recs.push_back({s + 0.61 * i, 0.43 * (i % 4), 1.0 + i});
  Data data(recs, true, false);
  DiffusionKernel2D first;
  first.SetWeight(2.0);
  first.SetnIterations(30);
  first.SetData(&data.storage);
  ASSERT_EQ(first.Process(true, kGo, nullptr).Code(), 0);
  // The salted place makes this the first run with these inputs, so it has to walk and then write
  // the set that the second model finds.
  EXPECT_FALSE(first.WasRestored());
  std::wstring name;
  ASSERT_EQ(first.ProcessName(name), 0);
  struct stat st;
  EXPECT_EQ(::stat(qe_test::SaveSetFile(name, "ds00").c_str(), &st), 0);
  DiffusionKernel2D second;
  second.SetWeight(2.0);
  second.SetnIterations(30);
  second.SetData(&data.storage);
  ASSERT_EQ(second.Process(true, kGo, nullptr).Code(), 0);
  EXPECT_TRUE(second.WasRestored());
  // Both models use the same storage, so the index means the same record in each. The comparison
  // is exact: a restored set must not lose bits on its way through the file.
  for (int64_t i = 0; i < 9; ++i) EXPECT_EQ(CrossValidate(first, i).predicted, CrossValidate(second, i).predicted);
  // A setting changes the key.
  DiffusionKernel2D other(second);
  // The copy brings the data and the other settings along, so the cutting proportion is the only
  // difference between the two names.
  other.SetCuttingProportion(0.06);
  ASSERT_EQ(other.Process(true, kGo, nullptr).Code(), 0);
  std::wstring otherName;
  ASSERT_EQ(other.ProcessName(otherName), 0);
  EXPECT_NE(otherName, name);
  EXPECT_FALSE(other.WasRestored());
  // A copy outlives its source.
  std::vector<double> before;
  for (int64_t i = 0; i < 9; ++i) before.push_back(CrossValidate(first, i).predicted);
  auto source = std::make_unique<DiffusionKernel2D>(first);
  // A copy of a copy, with the middle one destroyed before use, shows that the results do not hang
  // on the lifetime of the model they were taken from.
  DiffusionKernel2D copy(*source);
  source.reset();
  for (int64_t i = 0; i < 9; ++i) EXPECT_EQ(CrossValidate(copy, i).predicted, before[static_cast<size_t>(i)]);
  qe_test::RemoveSaveSet(name);
  qe_test::RemoveSaveSet(otherName);
}

TEST(DiffusionKernel, CostSurfaceBuildChangesKey) {
  const double s = Salt();
  auto segments = Wall(s + 2.5);
  qe_ns::cost_surface2D surface;
  surface.SetBarrierVector(segments.get());
  Data data({{s + 1.0, 1.0}, {s + 4.0, 1.0}}, false, false);
  DiffusionKernel2D model;
  model.SetWeight(2.0);
  model.SetnIterations(10);
  model.SetData(&data.storage);
  model.SetCostSurface(&surface);
  // This first run comes before the surface has been built. The same model is run again after the
  // build, and that alone must give another name, or the old set would be restored with the new
  // surface.
  ASSERT_EQ(model.Process(false, kGo, nullptr).Code(), 0);
  std::wstring before;
  ASSERT_EQ(model.ProcessName(before), 0);
  ASSERT_EQ(surface.CostSurfaceBuild(kGo), 0);
  ASSERT_EQ(model.Process(false, kGo, nullptr).Code(), 0);
  std::wstring after;
  ASSERT_EQ(model.ProcessName(after), 0);
  EXPECT_NE(before, after);
  EXPECT_FALSE(model.WasRestored());
  // The same formula as in the wall test picks the step that crosses the wall. Its zero rate shows
  // that the second walk used the built barrier.
  EXPECT_EQ(model.StepRate(static_cast<int32_t>(std::floor((s + 2.5) / model.GetCellSize() - 0.5)), 2, 0, 1), 0.0f);
  // Density mode saves no value grid, and a restore leaves none.
  struct stat st;
  EXPECT_NE(::stat(qe_test::SaveSetFile(after, "ds20").c_str(), &st), 0);
  EXPECT_EQ(::stat(qe_test::SaveSetFile(after, "ds21").c_str(), &st), 0);
  DiffusionKernel2D again(model);
  ASSERT_EQ(again.Process(false, kGo, nullptr).Code(), 0);
  EXPECT_TRUE(again.WasRestored());
  EXPECT_EQ(again.GetDiffusionStorage()->valueGrid, nullptr);
  // There are no values to average in density mode, so the mean stays NaN after a restore as well.
  EXPECT_TRUE(std::isnan(again.GetDiffusionStorage()->mean));
  qe_test::RemoveSaveSet(before);
  qe_test::RemoveSaveSet(after);
}

// A progress object that raises the cancel flag once its share passes a
// point, so each phase of Process can be stopped.
class CancelAt : public share_ns::ProgressBar {
 public:
  // The range of 30000 fits the 16-bit position. A share of 0.5 raises the flag from position
  // 15000 on, and the flag is not lowered again.
  CancelAt(volatile int32_t* flag, float at) : ProgressBar(30000), flag_(flag), at_(at) {}
  void SetPos(int16_t pos) override {
    if (pos >= at_ * 30000.0f) __atomic_store_n(flag_, 1, __ATOMIC_SEQ_CST);  // workers read it
  }

 private:
  volatile int32_t* flag_;
  float at_;
};

TEST(DiffusionKernel, CancelAtEachStep) {
  for (float at : {0.01f, 0.06f, 0.085f, 0.1f, 0.12f, 0.5f, 0.99f}) {
    SCOPED_TRACE(at);
    // A new place for each share keeps an earlier, completed run from being restored, which would
    // skip the phases to be stopped.
    const double s = Salt();
    std::vector<Rec> recs;
    for (int i = 0; i < 40; ++i) recs.push_back({s + 0.3 * i, 0.2 * (i % 7), double(i)});
    Data data(recs, true, false);
    volatile int32_t flag = 0;
    CancelAt progress(&flag, at);
    DiffusionKernel2D model;
    model.SetWeight(2.0);
    model.SetnIterations(30);
    model.SetData(&data.storage);
    const int code = model.Process(true, flag, &progress).Code();
    std::wstring name;
    ASSERT_EQ(model.ProcessName(name), 0);
    struct stat st;
    // The flag only takes effect at a later check by Process. When it is raised too late for that,
    // the run finishes normally, and only its files need to be removed.
    if (code == 0) {
      qe_test::RemoveSaveSet(name);
      continue;
    }
    EXPECT_EQ(code, 25);
    // The state file is written only after the walk; the warnings come
    // later.
    if (at < 0.85f) {
      // A cancelled walk must leave no state file, since a later run with the same inputs would
      // take it for a finished set.
      EXPECT_NE(::stat(qe_test::SaveSetFile(name, "ds00").c_str(), &st), 0);
    }
    qe_test::RemoveSaveSet(name);
  }
}

TEST(DiffusionKernel, WorkersGiveSameBits) {
  const double s = Salt();
  std::vector<Rec> recs;
  for (int i = 0; i < 60; ++i) recs.push_back({s + 0.17 * i, 0.11 * ((i * 7) % 13), std::sin(i * 0.7)});
  Data data(recs, true, false);
  std::vector<std::vector<float>> grids;
  std::vector<std::vector<double>> rows;
  // The same data are run on one worker and on fifteen. Splitting the work must not change the
  // order in which floating-point sums are formed, or the last bits would differ.
  for (uint32_t workers : {1u, 15u}) {
    qe_ns::WorkerPool pool;
    pool.Start(workers);
    DiffusionKernel2D model;
    model.SetWeight(2.0);
    model.SetnIterations(40);
    model.SetData(&data.storage);
    ASSERT_EQ(model.Process(true, kGo, nullptr, &pool).Code(), 0);
    std::wstring name;
    ASSERT_EQ(model.ProcessName(name), 0);
    std::vector<float> g;
    const auto& vg = *model.GetDiffusionStorage()->valueGrid;
    for (auto it = vg.begin(); it != vg.end(); ++it) g.push_back(*it);
    grids.push_back(g);
    std::vector<double> r;
    for (int64_t i = 0; i < 60; ++i) r.push_back(CrossValidate(model, i).predicted);
    rows.push_back(r);
    qe_test::RemoveSaveSet(name);  // the second run computes anew
  }
  ASSERT_EQ(grids[0].size(), grids[1].size());
  // Comparing bytes is stricter than comparing numbers: it tells 0 from -0 and accepts equal NaN
  // cells, which == would reject. The sizes are checked first because the length is taken from one
  // side only.
  EXPECT_EQ(0, std::memcmp(grids[0].data(), grids[1].data(), grids[0].size() * sizeof(float)));
  ASSERT_EQ(rows[0].size(), rows[1].size());
  EXPECT_EQ(0, std::memcmp(rows[0].data(), rows[1].data(), rows[0].size() * sizeof(double)));
}

}  // namespace

namespace {

// Makes a square raster of n by n unit cells with one value throughout, its lower corner at (ox,
// oy). A failed allocation throws, as there is no raster to return and the calling test should end
// there.
std::unique_ptr<qe_ns::RasterStorage2D> FlatRaster(double ox, double oy, int32_t n, float value) {
  auto r = std::make_unique<qe_ns::RasterStorage2D>();
  r->origin[0] = ox;
  r->origin[1] = oy;
  r->cellSize[0] = r->cellSize[1] = 1;
  r->cellBox[0][0] = r->cellBox[0][1] = 0;
  r->cellBox[1][0] = r->cellBox[1][1] = n;
  if (!r->InitRaster(true)) throw 1;
  for (int32_t y = 0; y < n; ++y)
    for (int32_t x = 0; x < n; ++x) {
      const int32_t cell[2] = {x, y};
      r->SetValue(cell, value);
    }
  return r;
}

std::vector<double> LeaveOneOutRows(DiffusionKernel2D& model, const Data& data, size_t n) {
  std::vector<double> out;
  // Goes in source order, so results of different models can be compared directly as vectors.
  for (size_t i = 0; i < n; ++i) out.push_back(CrossValidate(model, data[i]).predicted);
  return out;
}

// A flow raster added after SetCostSurface still gives directed rates; a
// flat one moves the same both ways, so the walk is the symmetric one.
TEST(DiffusionKernel, FlowRasterAtProcessGivesDirectedRates) {
  const double s = Salt();
  std::vector<Rec> recs;
  for (int i = 0; i < 8; ++i) recs.push_back({s + 2.0 + 0.5 * i, 2.0 + 0.3 * (i % 3), 1.0 + i * i});
  Data data(recs, true, false);
  // Covers s - 20 to s + 40 in x and -20 to 40 in y, well beyond the grid around the data. With
  // cost 1 inside and outside, the raster changes no rate.
  auto flat = FlatRaster(s - 20, -20, 60, 1.0f);
  qe_ns::cost_surface2D surface;
  surface.SetCostSurfaceOutsideValue(1.0f);
  surface.SetCostSurface1(flat.get());
  ASSERT_EQ(surface.CostSurfaceBuild(kGo), 0);
  DiffusionKernel2D symmetric;
  symmetric.SetWeight(2.0);
  symmetric.SetnIterations(20);
  symmetric.SetData(&data.storage);
  symmetric.SetCostSurface(&surface);
  ASSERT_EQ(symmetric.Process(true, kGo, nullptr).Code(), 0);
  ASSERT_TRUE(symmetric.IsSymmetricRates());
  const std::vector<double> want = LeaveOneOutRows(symmetric, data, recs.size());
  auto flow = FlatRaster(s - 20, -20, 60, 5.0f);
  surface.SetCostSurfaceFlow(flow.get());
  ASSERT_EQ(surface.CostSurfaceBuild(kGo), 0);
  // The copy still points to the same surface, which has gained a flow raster meanwhile.
  // SetCostSurface is not called again, so Process itself has to notice the flow and switch to
  // directed rates.
  DiffusionKernel2D directed(symmetric);
  ASSERT_EQ(directed.Process(true, kGo, nullptr).Code(), 0);
  EXPECT_FALSE(directed.IsSymmetricRates());
  const int64_t N = directed.GetGridIndex().GetIndexCount();
  // The directed form keeps two rates per cell and axis, one for each way, and so needs twice the
  // number of grid cells.
  EXPECT_EQ(directed.GetDiffusionStorage()->rates[0]->size(), 2 * N);
  EXPECT_EQ(LeaveOneOutRows(directed, data, recs.size()), want);
}

// Leave-one-out walks as many steps as the stored fields were spread with,
// whatever the setting says now; a damaged restored set is walked anew.
TEST(DiffusionKernel, LeaveOneOutAndRestoreFollowTheStoredSet) {
  const double s = Salt();
  std::vector<Rec> recs;
  for (int i = 0; i < 10; ++i) recs.push_back({s + 0.45 * i, 0.35 * (i % 4), 2.0 * i});
  Data data(recs, true, false);
  auto model = std::make_unique<DiffusionKernel2D>();
  model->SetWeight(2.0);
  model->SetnIterations(20);
  model->SetData(&data.storage);
  ASSERT_EQ(model->Process(true, kGo, nullptr).Code(), 0);
  const std::vector<double> want = LeaveOneOutRows(*model, data, recs.size());
  // Changes the setting without a new Process. Walking 200 steps on fields spread with 20 would
  // spoil the results, so they have to stay exactly as before.
  model->SetnIterations(200);
  EXPECT_EQ(LeaveOneOutRows(*model, data, recs.size()), want);
  // The name follows the current settings, so the old step count must be back before the name of
  // the saved set is asked for.
  model->SetnIterations(20);
  std::wstring name;
  ASSERT_EQ(model->ProcessName(name), 0);
  model.reset();  // it holds the set: nobody else could save a new one
  // Nearest cells beyond the cell table.
  std::vector<uint8_t> cells(recs.size() * 8, 0x7F);
  ASSERT_TRUE(qe_test::WriteStorageFile(qe_test::SaveSetFile(name, "ds18"), cells, 8));
  DiffusionKernel2D again;
  again.SetWeight(2.0);
  again.SetnIterations(20);
  again.SetData(&data.storage);
  ASSERT_EQ(again.Process(true, kGo, nullptr).Code(), 0);
  // The damaged set has to be noticed before its cell numbers are used as indexes; the run then
  // walks again and reaches the same results.
  EXPECT_FALSE(again.WasRestored());
  EXPECT_EQ(LeaveOneOutRows(again, data, recs.size()), want);
  qe_test::RemoveSaveSet(name);
}

}  // namespace

namespace {

// A record half-way between two cell centres goes to the cell of the
// smaller record number.
TEST(DiffusionKernel, NearestCellTieGoesToSmallerRecord) {
  // An exact tie needs a suitable lattice, which depends on where the data fall. A new salt gives
  // another try, and after eight the test is skipped rather than passed.
  for (int tries = 0; tries < 8; ++tries) {
    const double s = Salt();
    const double h = std::sqrt(3.0 * 2.0 / (2.0 * 10));
    // The right edge of a cell lies midway between two centres in x. In y the record is placed on
    // a centre, so just two cells are equally near.
    const double boundary = (std::floor((s + 3.0) / h) + 1.0) * h;
    Data data({{boundary, (std::floor(1.0 / h) + 0.5) * h}, {s, 0.1}}, false, false);
    DiffusionKernel2D model;
    model.SetWeight(2.0);
    model.SetnIterations(10);
    model.SetData(&data.storage);
    ASSERT_EQ(model.Process(false, kGo, nullptr).Code(), 0);
    int32_t lattice[2];
    const double p[2] = {boundary, (std::floor(1.0 / h) + 0.5) * h};
    model.WorldToLattice(p, lattice);
    const int32_t S = model.GetLatticeScale();
    // In lattice units cell centres here are multiples of S. With S = 10 a record at 35 is 5 away
    // from both 30 and 40, while an odd S has no whole number halfway.
    if (S % 2 != 0 || lattice[0] % S != S / 2) continue;  // not an exact tie on this lattice
    const qe_ns::DiffusionStorage& st = *model.GetDiffusionStorage();
    std::vector<int64_t> candidates;
    for (int64_t r = 0; r < st.cellPoints.GetnRecords(); ++r) {
      int32_t L[2];
      share_ns::DataTableStatus reader;
      ASSERT_TRUE(st.cellPoints.GetCoordinates(r, L, 0, reader));
      if (L[1] == lattice[1] && (L[0] == lattice[0] - S / 2 || L[0] == lattice[0] + S / 2)) candidates.push_back(r);
    }
    // Both neighbours must exist before the smaller number can be called the winner.
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(st.nearestCell.GetValue(data[0]), std::min(candidates[0], candidates[1]));
    std::wstring name;
    ASSERT_EQ(model.ProcessName(name), 0);
    qe_test::RemoveSaveSet(name);
    return;
  }
  GTEST_SKIP() << "no lattice with an even scale";
}

}  // namespace

namespace {

// The key follows the cost raster's content: one cell changed, a new walk.
TEST(DiffusionKernel, RasterCellChangesKey) {
  const double s = Salt();
  auto raster = FlatRaster(s - 10, -10, 30, 1.0f);
  qe_ns::cost_surface2D surface;
  surface.SetCostSurfaceOutsideValue(1.0f);
  surface.SetCostSurface1(raster.get());
  ASSERT_EQ(surface.CostSurfaceBuild(kGo), 0);
  Data data({{s + 1.0, 1.0}, {s + 3.0, 2.0}}, false, false);
  DiffusionKernel2D model;
  model.SetWeight(2.0);
  model.SetnIterations(10);
  model.SetData(&data.storage);
  model.SetCostSurface(&surface);
  ASSERT_EQ(model.Process(false, kGo, nullptr).Code(), 0);
  std::wstring before;
  ASSERT_EQ(model.ProcessName(before), 0);
  // The raster starts at (s - 10, -10), so cell (12, 11) covers s + 2 to s + 3 and 1 to 2, right
  // between the records, where its cost matters to the walk.
  const int32_t cell[2] = {12, 11};
  raster->SetValue(cell, 4.0f);
  // The raster is changed in place and the surface built again. The model is not told of it, so
  // the new name can only come from Process looking at the surface once more.
  ASSERT_EQ(surface.CostSurfaceBuild(kGo), 0);
  ASSERT_EQ(model.Process(false, kGo, nullptr).Code(), 0);
  std::wstring after;
  ASSERT_EQ(model.ProcessName(after), 0);
  EXPECT_NE(before, after);
  EXPECT_FALSE(model.WasRestored());
  // The dearer cell slows the steps out of it.
  const double h = model.GetCellSize();
  // The middle of the changed raster cell, (12.5, 11.5) in raster units, converted to the grid
  // cell of the model that holds it.
  const int32_t cx = static_cast<int32_t>(std::floor((s - 10 + 12.5) / h));
  const int32_t cy = static_cast<int32_t>(std::floor((-10 + 11.5) / h));
  EXPECT_LT(model.StepRate(cx, cy, 0, 1), 0.3f);
  qe_test::RemoveSaveSet(before);
  qe_test::RemoveSaveSet(after);
}

}  // namespace

namespace {

// Checks the surface between the cells through three cases: records far apart, a barrier in both
// modes, and a restored or copied model. The last one shifts its points by 100 units, away from
// those of the earlier cases.
TEST(DiffusionKernel, FittedSurface) {
  const double s = Salt();
  {
    SCOPED_TRACE("distant records: each predicts its own value beside it");
    Data data({{s + 1.0, 1.0, 0.0}, {s + 40.0, 1.0, 10.0}}, true, false);
    DiffusionKernel2D model;
    model.SetWeight(2.0);
    model.SetnIterations(30);
    model.SetData(&data.storage);
    ASSERT_EQ(model.Process(true, kGo, nullptr).Code(), 0);
    // At a distance of 39 units the other record contributes practically nothing, so the surface
    // close to a record takes that record's own value.
    EXPECT_NEAR(At(model, s + 1.2, 1.1), 0.0, 1e-4);
    EXPECT_NEAR(At(model, s + 39.8, 0.9), 10.0, 1e-4);
    // Midway the spread weight is below the cutting threshold: no value,
    // code 7 reported as 0.
    EXPECT_TRUE(std::isnan(At(model, s + 20.5, 1.0)));
    // Outside the lattice: no value either.
    EXPECT_TRUE(std::isnan(At(model, s - 1000.0, 1.0)));
    // The table's locations: the same surface, and the code in "Included".
    auto table = CvTable(2);
    const double x = s + 1.2, y = 1.1, far = s + 20.5;
    table->SetField(0, F::kX, &x, 0);
    table->SetField(0, F::kY, &y, 0);
    table->SetField(1, F::kX, &far, 0);
    table->SetField(1, F::kY, &y, 0);
    std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateCrossValidationStatus());
    for (int64_t r = 0; r < 2; ++r) {
      // In this mode the row gives a location to predict at instead of a record to leave out,
      // which is why x and y are filled in beforehand.
      ASSERT_EQ(model.DoCrossValidationPrediction(status.get(), CrossValidation::eHostPointRows, r, table.get()), 0);
    }
    uint8_t inc[2] = {255, 255};
    double predicted = kNaN;
    table->GetField(0, F::kIncluded, &inc[0], 0);
    table->GetField(1, F::kIncluded, &inc[1], 0);
    table->GetField(0, F::kPredicted, &predicted, 0);
    EXPECT_EQ(inc[0], 0);
    EXPECT_EQ(predicted, At(model, x, y));
    // Unlike InPointFunc, which returns NaN with err 0 at such a place, the table keeps the
    // reason.
    EXPECT_EQ(inc[1], 7);
  }
  {
    SCOPED_TRACE("a wall: no density beyond it, each side keeps its values");
    const double wall = s + 5.03;
    auto segments = Wall(wall);
    qe_ns::cost_surface2D surface;
    surface.SetBarrierVector(segments.get());
    ASSERT_EQ(surface.CostSurfaceBuild(kGo), 0);
    Data left({{s + 3.0, 1.0}, {s + 4.0, 2.0}}, false, false);
    DiffusionKernel2D density;
    density.SetWeight(2.0);
    density.SetnIterations(30);
    density.SetData(&left.storage);
    density.SetCostSurface(&surface);
    ASSERT_EQ(density.Process(false, kGo, nullptr).Code(), 0);
    // The points lie 0.6 from the wall, nearly two cells of 0.316, so the fit has cells of both
    // sides close by and must ignore those across the wall.
    EXPECT_GT(At(density, wall - 0.6, 1.5), 0.0);
    EXPECT_EQ(At(density, wall + 0.6, 1.5), 0.0);
    EXPECT_EQ(At(density, wall + 3.0, 1.5), 0.0);
    Data both({{s + 3.0, 1.0, 1.0}, {s + 4.0, 2.0, 1.0}, {s + 6.0, 1.5, 9.0}}, true, false);
    DiffusionKernel2D values;
    values.SetWeight(2.0);
    values.SetnIterations(30);
    values.SetData(&both.storage);
    values.SetCostSurface(&surface);
    ASSERT_EQ(values.Process(true, kGo, nullptr).Code(), 0);
    EXPECT_NEAR(At(values, wall - 0.6, 1.5), 1.0, 1e-4);
    EXPECT_NEAR(At(values, wall + 0.6, 1.5), 9.0, 1e-4);
  }
  {
    SCOPED_TRACE("a restored set predicts the same; a copy outlives its source");
    std::vector<Rec> recs;
    for (int i = 0; i < 9; ++i) recs.push_back({s + 100.0 + 0.61 * i, 0.43 * (i % 4), 1.0 + i});
    Data data(recs, true, false);
    auto first = std::make_unique<DiffusionKernel2D>();
    first->SetWeight(2.0);
    first->SetnIterations(30);
    first->SetData(&data.storage);
    ASSERT_EQ(first->Process(true, kGo, nullptr).Code(), 0);
    DiffusionKernel2D second;
    second.SetWeight(2.0);
    second.SetnIterations(30);
    second.SetData(&data.storage);
    ASSERT_EQ(second.Process(true, kGo, nullptr).Code(), 0);
    EXPECT_TRUE(second.WasRestored());
    std::vector<double> before;
    for (const Rec& r : recs) {
      before.push_back(At(*first, r.x + 0.2, r.y + 0.1));
      // Exact equality, and off the records, so the fitted surface is tested and not merely the
      // stored grids.
      EXPECT_EQ(At(second, r.x + 0.2, r.y + 0.1), before.back());
    }
    DiffusionKernel2D copy(*first);
    first.reset();
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(At(copy, recs[i].x + 0.2, recs[i].y + 0.1), before[i]);
    std::wstring name;
    ASSERT_EQ(second.ProcessName(name), 0);
    qe_test::RemoveSaveSet(name);
  }
}

}  // namespace

namespace {

// Threads predicting at once, each with its own status, give bit for bit
// the serial predictions, around barriers as in open country.
TEST(DiffusionKernel, PredictionsOnManyThreadsAgree) {
  const double s = Salt();
  auto segments = Wall(s + 5.03);
  qe_ns::cost_surface2D surface;
  // The surface is built once and then only read, so the second round can use it without another
  // build.
  surface.SetBarrierVector(segments.get());
  ASSERT_EQ(surface.CostSurfaceBuild(kGo), 0);
  std::vector<Rec> recs;
  for (int i = 0; i < 30; ++i) recs.push_back({s + 0.35 * i, 0.4 * (i % 5), std::sin(0.7 * i)});
  Data data(recs, true, false);
  for (bool barriers : {false, true}) {
    SCOPED_TRACE(barriers ? "around a wall" : "open country");
    DiffusionKernel2D model;
    model.SetWeight(1.5);
    model.SetnIterations(20);
    model.SetData(&data.storage);
    if (barriers) model.SetCostSurface(&surface);
    ASSERT_EQ(model.Process(true, kGo, nullptr).Code(), 0);
    std::vector<double> points;
    // The points run on a slanted line from s - 1 to about s + 11.4, which passes both ends of the
    // data and crosses the wall near s + 5.
    for (int i = 0; i < 400; ++i) points.insert(points.end(), {s - 1.0 + 0.031 * i, -0.5 + 0.0067 * i});
    std::vector<double> serial(400);
    for (int i = 0; i < 400; ++i) serial[i] = At(model, points[2 * i], points[2 * i + 1]);
    std::vector<double> parallel(400);
    std::vector<std::thread> threads;
    for (int t = 0; t < 15; ++t) {
      // The index t is captured by value since the loop variable changes while the threads start.
      // The rest is captured by reference and outlives them because of the joins below.
      threads.emplace_back([&, t] {
        std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
        // Thread t takes points t, t + 15, t + 30 and so on. No two threads write the same
        // element, so the result vector needs no lock.
        for (int i = t; i < 400; i += 15) {
          int err = 0;
          parallel[i] = model.InPointFunc(status.get(), &points[2 * i], err, false);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    int differing = 0;
    // Bytes are compared so that a NaN in both vectors counts as agreement.
    for (int i = 0; i < 400; ++i) differing += std::memcmp(&serial[i], &parallel[i], sizeof(double)) != 0;
    EXPECT_EQ(differing, 0);
    int valued = 0;
    for (double v : serial) valued += !std::isnan(v);
    // Guards against an empty success: if most points had no value, matching NaNs would prove
    // little.
    EXPECT_GT(valued, 200);
  }
}

}  // namespace
