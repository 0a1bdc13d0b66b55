// The empirical Bayesian model built end to end and validated: on a
// simulated Gaussian field its leave-one-out standardised errors have an
// RMS near 1, and its predictions and cross-validation are the same bits
// whatever the number of workers the build and the validation ran on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "models/ebk/build/ebk_model.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/empirical_bayesian_kriging.h"
#include "qeengine/field_storage_base.h"
#include "runtime/thread_pool.h"
#include "support/fresh_process.h"
#include "support/geodesic_oracle.h"
#include "support/gaussian_field.h"
#include "support/idw_reference.h"
#include "support/scratch_folder.h"

namespace qe_ns {
// Builds kriging models on small generated point sets and checks each through two routes, single
// predictions with InPointFunc and a leave-one-out table filled from the same model. A test loads
// its data, sets the model's options, calls Build, and only then creates a status or a table. The
// data object is declared before the model, so the storage outlives the model built on it. Private
// members are reached through an access struct specialised on a tag, which lets a test alter a
// model that is already built. The worker comparison runs its own test again in child processes
// and compares the files they write.
struct ValidationTestTag {};
template <>
struct EbkModelAccess<ValidationTestTag> {
  // Returned by reference so that a test can lower the limit on a model already built.
  template <class M>
  static double& MaxExtent2(M& model) {
    return model.m_dMaxSubsetExtent2;
  }
  template <class M>
  static ThreadFileStorage& Whitening(M& model) {
    return *model.m_WhiteningStorage;
  }
  // Also gives the size for a new Init of the whitening store, which keeps one slot count for the
  // same subsets.
  template <class M>
  static int64_t SubsetCount(M& model) {
    return model.m_Subsets->SubregionCount();
  }
};
}  // namespace qe_ns

namespace {

using F = share_ns::FieldStorageBase;
const volatile int32_t kNoCancel = 0;

// The field's points in a planar data set with its node tree.
struct FieldData {
  // A constructor cannot use ASSERT, so a failed load is recorded and the test runs on to its
  // Build. The member storage is already constructed when this body fills it, although it is
  // declared below.
  explicit FieldData(const qe_test::GaussianField& field) {
    std::vector<qe_test::IdwPoint> points(field.values.size());
    for (size_t i = 0; i < points.size(); ++i) {
      points[i].xyz = {field.x[i], field.y[i], 0.0};
      points[i].value = field.values[i];
      points[i].sourceId = static_cast<int32_t>(i);
    }
    EXPECT_TRUE(qe_test::LoadPoints<2>(storage, points, false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
  }
  qe_ns::DataStorage2D storage{true};
};

// Exponential models, constant mean, 16 nearest neighbours.
void Configure(qe_ns::EmpiricalBayesianKriging_2D& model, uint32_t subsetSize, uint32_t simulations) {
  model.m_nSemivariogramKind = 6;
  model.m_nSubsetSize = subsetSize;
  model.m_nSimulations = simulations;
  NeighboursSearchParam search;
  // The distance of 10 is far wider than the 0 to 1 span of the coordinates predicted here, so the
  // cap of 16 decides which neighbours are used.
  search.a = search.b = 10.0;
  search.maxNeighbours = 16;
  static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&search);
}

// The table reflects the model's settings at the time of the call, so set the output type first.
// The caller owns the result and checks its row count, since a function that returns a value can
// only use EXPECT.
std::unique_ptr<CrossValidationClass> LeaveOneOut(CrossValidation& model) {
  std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
  EXPECT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
  EXPECT_EQ(table->Build2(&model, kNoCancel, nullptr), 0);
  return table;
}

double Cell(const CrossValidationClass& table, unsigned row, F::eFieldID id) {
  // Starting from NaN keeps an unwritten cell from passing as a number: later comparisons such as
  // se > 0 then fail.
  double v = std::nan("");
  EXPECT_TRUE(table.GetCell(row, {id, 0}, v));
  return v;
}

TEST(EbkGaussianField, LeaveOneOutStandardisedErrorsHaveUnitSpread) {
  const qe_test::GaussianField field = qe_test::SimulateGaussianField(qe_test::GaussianFieldSettings{});
  FieldData data(field);
  qe_ns::EmpiricalBayesianKriging_2D model;
  Configure(model, 100, 100);
  ASSERT_EQ(model.Build(&data.storage, kNoCancel, nullptr), 0);
  const std::unique_ptr<CrossValidationClass> table = LeaveOneOut(model);
  ASSERT_EQ(table->GetRowCount(), 1000u);
  long double squares = 0;
  long double errors = 0;
  unsigned predicted = 0;
  for (unsigned row = 0; row < table->GetRowCount(); ++row) {
    // Zero marks a row with a usable prediction, so the start value of -1 cannot be mistaken for
    // it.
    int32_t included = -1;
    ASSERT_TRUE(table->GetCell(row, {F::kIncluded, 0}, included));
    if (included != 0) continue;
    ++predicted;
    const double error = Cell(*table, row, F::kPredicted) - Cell(*table, row, F::kMeasured);
    const double se = Cell(*table, row, F::kStandardError);
    ASSERT_GT(se, 0.0);
    // Each error is scaled by its own standard error: an error of 0.3 with a standard error of
    // 0.25 gives 1.2 and adds 1.44.
    squares += (error / se) * (error / se);
    errors += error;
  }
  EXPECT_EQ(predicted, 1000u);
  // With 1000 rows, the limits 0.9 and 1.1 accept a sum of squares from 810 to 1210. A larger RMS
  // means the standard errors are too small for the real errors, a smaller one that they are too
  // wide.
  const double rms = std::sqrt(static_cast<double>(squares / predicted));
  EXPECT_GE(rms, 0.9);
  EXPECT_LE(rms, 1.1);
  // Unbiased: the mean error is small against the field's unit variance.
  EXPECT_LT(std::fabs(static_cast<double>(errors / predicted)), 0.05);
  RecordProperty("standardised_rms", std::to_string(rms));
}

// Every prediction output on a grid and every cell of the leave-one-out
// table, as bytes, for a model built on this process's workers.
std::string BuildAndPredict() {
  qe_test::GaussianFieldSettings settings;
  settings.count = 300;
  settings.seed = 4242;
  FieldData data(qe_test::SimulateGaussianField(settings));
  qe_ns::EmpiricalBayesianKriging_2D model;
  Configure(model, 40, 12);
  model.m_dOverlapFactor = 1.5;
  if (model.Build(&data.storage, kNoCancel, nullptr) != 0) return "build failed";
  std::string bytes;
  // Raw bytes keep differences in the last bit that printed numbers could hide, and let equal NaN
  // patterns compare equal. An int error code is widened to double, so each value takes 8 bytes.
  const auto put = [&](double v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); };
  model.m_dQuantile = 0.3;
  model.m_dThreshold = 0.2;
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  for (int32_t type : {16, 32, 128, 512}) {
    model.m_nOutputType = type;
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < 12; ++j) {
        // Cell centres run from 0.5/12, about 0.042, to 11.5/12, about 0.958, so no prediction
        // falls on the edge of the unit square.
        const double xy[2] = {(i + 0.5) / 12.0, (j + 0.5) / 12.0};
        int err = -1;
        put(model.InPointFunc(status.get(), xy, err, false));
        put(err);
      }
    }
  }
  // The loop leaves 512 in the model, so 16 is put back before the table is built.
  model.m_nOutputType = 16;
  const std::unique_ptr<CrossValidationClass> table = LeaveOneOut(model);
  for (unsigned row = 0; row < table->GetRowCount(); ++row) {
    for (F::eFieldID id : {F::kIncluded, F::kX, F::kY, F::kMeasured, F::kPredicted, F::kStandardError}) {
      double v = 0.0;
      if (!table->GetCell(row, {id, 0}, v)) return "cell";
      put(v);
    }
  }
  return bytes;
}

TEST(EbkWorkers, PredictionsAndCrossValidationDoNotDependOnTheWorkerCount) {
  // The child takes this branch, writes its results and returns; the parent goes on to start the
  // children. The worker pool belongs to the process, so each worker count needs a process of its
  // own.
  if (qe_test::InFreshProcess()) {
    const std::string bytes = BuildAndPredict();
    std::ofstream out(std::getenv("EBK_RESULTS"), std::ios::binary);
    // The count is read after the build and predictions have run, so it tells how many workers
    // they started.
    out << qe_ns::ProcessWorkerPool().StartedCount() << '\n' << bytes;
    ASSERT_TRUE(out.good());
    return;
  }
  std::vector<std::string> results;
  for (const char* workers : {"1", "4", "15"}) {
    // A folder of its own: the build runs, nothing loads.
    qe_test::ScratchFolder folder(std::string("ebk-workers-") + workers);
    const std::string path = folder.File("results");
    const qe_test::RerunResult run = qe_test::RerunCurrentTest(
        {std::string("QE_SMP_MAX_THREADS=") + workers, "QE_TMP=" + folder.path(), "EBK_RESULTS=" + path});
    ASSERT_TRUE(run.passed) << run.command.output;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The count is only digits, so the first newline ends it, even if the binary results contain
    // newline bytes too. It is cut off before the comparison because it may differ between runs.
    const size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    // The serial run really ran on one worker.
    if (std::strcmp(workers, "1") == 0) {
      EXPECT_EQ(text.substr(0, newline), "1");
    }
    results.push_back(text.substr(newline + 1));
  }
  // The table alone gives 300 rows of 6 values of 8 bytes, 14400 in all, and the grid adds more.
  // The short texts returned on failure would be equal in all three runs, and this check rejects
  // them.
  ASSERT_GT(results[0].size(), 300u * 6u * 8u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of binary bytes.
  EXPECT_TRUE(results[0] == results[1]);
  EXPECT_TRUE(results[0] == results[2]);
}

TEST(EbkExplanatory, SubsetTrendsPredictAndARepeatedLocationReadsNoState) {
  qe_test::GaussianFieldSettings settings;
  settings.count = 200;
  settings.seed = 99;
  FieldData data(qe_test::SimulateGaussianField(settings));
  qe_ns::EmpiricalBayesianKriging_2D model;
  Configure(model, 50, 10);
  model.m_dOverlapFactor = 1.0;
  model.m_bExplanatoryVariables = true;
  model.m_nTransformation = 1;
  model.m_nTrendOrder = 1;
  ASSERT_EQ(model.Build(&data.storage, kNoCancel, nullptr), 0);
  using Access = qe_ns::EbkModelAccess<qe_ns::ValidationTestTag>;
  ASSERT_GT(Access::SubsetCount(model), 1);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  const double xy[2] = {0.4, 0.6};
  int err = -1;
  // This call must come before the store is emptied, because it loads into the status the trend
  // states that the repeat relies on.
  const double first = model.InPointFunc(status.get(), xy, err, false);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(std::isfinite(first));
  // Without any stored trend state the same location predicts the same:
  // every state comes from the status.
  ASSERT_EQ(Access::Whitening(model).Init(Access::SubsetCount(model)), 0);
  EXPECT_EQ(model.InPointFunc(status.get(), xy, err, false), first);
  EXPECT_EQ(err, 0);
  // A fresh status has to read them.
  std::unique_ptr<sb_ns::BaseClassStatus> fresh(model.CreateNeighborWeightsStatus());
  EXPECT_TRUE(std::isnan(model.InPointFunc(fresh.get(), xy, err, false)));
  // A state that cannot be read is reported as an error, unlike a location without a prediction,
  // which gives NaN and 0.
  EXPECT_EQ(err, 29);
}

// 160 points in a 2 x 2 degree cell at (41, 11), a smooth field; the
// storage's unit is the radian.
struct SphereData {
  SphereData() {
    std::vector<qe_test::IdwPoint> points(160);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (size_t i = 0; i < points.size(); ++i) {
      const double lat = 40.0 + 2.0 * u(rng);
      const double lon = 10.0 + 2.0 * u(rng);
      points[i].xyz = qe_test::WgsPoint(lat, lon);
      // The degrees are used as plain numbers: 2 degrees of latitude move the sine's argument by
      // 3.4, about half a wave. Values stay between -2 and 2.1.
      points[i].value = std::sin(lat * 1.7) + std::cos(lon * 2.3) + 0.1 * u(rng);
    }
    EXPECT_TRUE(qe_test::LoadPoints<3>(storage, points, false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
  }
  qe_ns::DataStorage3DGeodesic storage{true, qe_test::kWgs84A, qe_test::kWgs84E2, 0.0, 1.0, nullptr};
};

void ConfigureSphere(qe_ns::EmpiricalBayesianKriging_3D& model, int32_t kind, int32_t order) {
  model.m_nSemivariogramKind = kind;
  model.m_nTrendOrder = order;
  model.m_nSubsetSize = 40;
  model.m_dOverlapFactor = 1.0;
  model.m_nSimulations = 8;
  model.m_dGeodesicParams[0] = qe_test::kWgs84A;
  // This is the squared ratio of the ellipsoid's semi-major to semi-minor axis, about 1.00674,
  // from the same constants as the storage.
  model.m_dGeodesicParams[2] = 1.0 / (1.0 - qe_test::kWgs84E2);
  model.m_dGeodesicParams[4] = 1.0;
  NeighboursSearchParam search;
  // The cell is about 222 km by 170 km, with a diagonal near 280 km, so 300 km reaches all of it
  // and the cap of 16 decides.
  search.a = search.b = 3e5;  // chords in metres
  search.maxNeighbours = 16;
  static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&search);
}

TEST(EbkSphere, ProjectedAndSpatialKindsPredictAtEveryTrendOrder) {
  SphereData data;
  constexpr double kDegree = 0.017453292519943295;
  // A spatial linear trend on so small a cell is nearly planar (its build
  // gives 206); the projected kinds use the plane's own terms.
  for (const auto& [kind, order] : {std::pair{4, 0}, std::pair{4, 1}, std::pair{3, 2}, std::pair{6, 0}}) {
    {
      // The trace number joins both settings, so kind 3 with order 2 shows as 32.
      SCOPED_TRACE(kind * 10 + order);
      qe_ns::EmpiricalBayesianKriging_3D model;
      ConfigureSphere(model, kind, order);
      ASSERT_EQ(model.Build(&data.storage, kNoCancel, nullptr), 0);
      std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
      // Longitude first, as the host's x.
      const double xy[2] = {11.0 * kDegree, 41.0 * kDegree};
      int err = -1;
      const double v = model.InPointFunc(status.get(), xy, err, false);
      EXPECT_EQ(err, 0);
      EXPECT_TRUE(std::isfinite(v));
      // The bounds leave a margin around the data's own range of -2 to 2.1.
      EXPECT_GT(v, -2.5);
      EXPECT_LT(v, 2.5);
      model.m_nOutputType = 512;
      const double se = model.InPointFunc(status.get(), xy, err, false);
      EXPECT_EQ(err, 0);
      EXPECT_GT(se, 0.0);
      // A latitude beyond the pole cannot be placed: NaN without an error.
      const double beyond[2] = {0.2, 2.0};
      EXPECT_TRUE(std::isnan(model.InPointFunc(status.get(), beyond, err, false)));
      EXPECT_EQ(err, 0);
      model.m_nOutputType = 16;
      const std::unique_ptr<CrossValidationClass> table = LeaveOneOut(model);
      ASSERT_EQ(table->GetRowCount(), 160u);
      for (unsigned row = 0; row < 160; ++row) {
        int32_t included = -1;
        ASSERT_TRUE(table->GetCell(row, {F::kIncluded, 0}, included));
        EXPECT_EQ(included, 0);
        EXPECT_TRUE(std::isfinite(Cell(*table, row, F::kPredicted)));
      }
    }
  }
}

TEST(EbkSphere, NeighboursBeyondTheExtentLimitMark207) {
  SphereData data;
  qe_ns::EmpiricalBayesianKriging_3D model;
  ConfigureSphere(model, 6, 0);
  ASSERT_EQ(model.Build(&data.storage, kNoCancel, nullptr), 0);
  // The limit is a squared distance and is lowered only after Build, so the subsets are made
  // normally and just prediction and validation meet it.
  qe_ns::EbkModelAccess<qe_ns::ValidationTestTag>::MaxExtent2(model) = 1.0;  // 1 m²
  const std::unique_ptr<CrossValidationClass> table = LeaveOneOut(model);
  ASSERT_EQ(table->GetRowCount(), 160u);
  for (unsigned row = 0; row < 160; ++row) {
    int32_t included = -1;
    ASSERT_TRUE(table->GetCell(row, {F::kIncluded, 0}, included));
    EXPECT_EQ(included, 207);
  }
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  // About 10.9 degrees east and 40.7 north, inside the data's cell, so the NaN comes from the
  // limit and not from a remote location.
  const double xy[2] = {0.19, 0.71};
  int err = -1;
  EXPECT_TRUE(std::isnan(model.InPointFunc(status.get(), xy, err, false)));
  // The code 207 appears in the table's rows, while a point prediction shows the same limit only
  // as NaN.
  EXPECT_EQ(err, 0);
}

}  // namespace
