// Prediction, neighbour listing and cross-validation of the empirical
// Bayesian model on models whose spill stores the landed subset fit filled
// (set into the model through its test access): every output type against
// the prediction routine, the fallback without models, the soft failures
// and the codes cross-validation writes into "Included", the leave-one-out
// neighbourhood, the value range, box and samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/ebk_prediction_status.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/prediction_at_point.h"
#include "models/ebk/fit/subregion_fit.h"
#include "models/ebk/fit/variogram_kind.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/field_storage_base.h"
#include "runtime/result_codes.h"
#include "support/ebk_subset.h"
#include "support/geodesic_oracle.h"
#include "support/idw_reference.h"
#include "support/matrix_values.h"
#include "support/same_bits_on_threads.h"

namespace qe_ns {
// Only declared here. The specialization for the test's tag supplies the members, so other tags
// can have their own sets of accessors.
template <class Tag>
struct EbkModelAccess;
// Never defined: the tag serves only as a template argument, and an incomplete type is enough for
// that.
struct PredictionTestTag;

// The members a build sets, for models made by hand.
template <>
struct EbkModelAccess<PredictionTestTag> {
  // Returned by reference, so the caller can assign the member as well as read it. PlanarModel
  // plants its storage pointer this way.
  template <class M>
  static auto& Data(M& m) { return m.m_pData; }
  // Dereferences the holder, as the store accessors below do. The object must therefore exist
  // already in a newly constructed model; a test fills it but does not create it.
  template <class M>
  static auto& Subsets(M& m) { return *m.m_Subsets; }
  template <class M>
  static auto& Finder(M& m) { return m.m_NeighborFinder; }
  template <class M>
  static auto& Bins(M& m) { return *m.m_BinTableStorage; }
  template <class M>
  static auto& Whitening(M& m) { return *m.m_WhiteningStorage; }
  template <class M>
  static auto& Models(M& m) { return *m.m_ModelStorage; }
  template <class M>
  static auto& Adapter(M& m) { return m.m_pExplanatoryDouble; }
  template <class M>
  static auto& MaxExtent2(M& m) { return m.m_dMaxSubsetExtent2; }
  // Runs the merge by itself: it fills data and the status's components for the location, which is
  // what the prediction routine takes as input in Direct.
  template <class M>
  static int Merge(M& m, const double* location, EBK_DataBase<double>& data, typename M::Status& status) {
    return m.MergeVariograms(location, data, -1, status, false);
  }
};

}  // namespace qe_ns

namespace {

using Access = qe_ns::EbkModelAccess<qe_ns::PredictionTestTag>;
using F = share_ns::FieldStorageBase;
using Status = qe_ns::EbkPlanar::Status;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const volatile int32_t kNoCancel = 0;

// A smooth field plus noise on [0, 100)², or on the line y = x.
std::vector<qe_test::IdwPoint> FieldPoints(size_t n, uint64_t seed, bool onLine) {
  // The seed fixes the engine's sequence, but the standard leaves the distributions' algorithms to
  // the library. The points repeat from run to run, not necessarily between platforms, so the
  // cases compare with computed references and not with stored numbers.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::normal_distribution<double> g(0.0, 0.3);
  std::vector<qe_test::IdwPoint> points(n);
  for (size_t i = 0; i < n; ++i) {
    qe_test::IdwPoint& p = points[i];
    const double x = u(rng);
    // On the line, y reuses x exactly and no second number is drawn. The same seed therefore gives
    // different x values with and without onLine.
    p.xyz = {x, onLine ? x : u(rng), 0.0};
    p.value = std::sin(p.xyz[0] / 17.0) + std::cos(p.xyz[1] / 23.0) + g(rng);
    // Starting at 1000 keeps source ids apart from record positions, so a test that gets one in
    // place of the other fails.
    p.sourceId = static_cast<int32_t>(1000 + i);
  }
  return points;
}

// The points with source id, value and (when links) a link index 5000 + i.
bool LoadLinkedPoints(qe_ns::DataStorage2D& storage, const std::vector<qe_test::IdwPoint>& points) {
  const F::eFieldID ids[] = {F::kSourceId, F::kValue, F::kLinkIndex};
  if (!storage.Init(3, ids, nullptr)) return false;
  for (size_t i = 0; i < points.size(); ++i) {
    const int64_t r = storage.AddRecord(true);
    // Links start at 5000, clear of both the record positions and the source ids from 1000 in the
    // small sets used here.
    const int64_t link = 5000 + static_cast<int64_t>(i);
    // The calls are chained, so the first failure ends the load and the caller's EXPECT_TRUE
    // reports it.
    if (r < 0 || !storage.SetCoordinates(r, points[i].xyz.data(), 0) ||
        !storage.SetField(r, F::kSourceId, &points[i].sourceId, 0) ||
        !storage.SetField(r, F::kValue, &points[i].value, 0) || !storage.SetField(r, F::kLinkIndex, &link, 0)) {
      return false;
    }
  }
  return true;
}

// A planar model with kind 6 and a constant mean whose subsets the landed
// fit filled, as a build leaves it.
struct PlanarModel {
  PlanarModel(size_t n, uint32_t subsetSize, uint32_t simulations, uint64_t seed, int32_t neighbours,
              bool onLine = false, bool links = false) {
    const std::vector<qe_test::IdwPoint> field = FieldPoints(n, seed, onLine);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // constructor. A failed load is reported, but construction goes on.
    EXPECT_TRUE(links ? LoadLinkedPoints(storage, field) : qe_test::LoadPoints<2>(storage, field, false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    // Read back after BuildNodes, so points[id] belongs to record id of the storage even if
    // building changed the order. The tests index points by neighbour id and by row and depend on
    // this.
    points = qe_test::ReadPoints<2>(storage);
    // The kind must match the 6 handed to the fit in FitSubset and to the prediction routine in
    // Direct. If one changes, the comparisons no longer describe the same model.
    model.m_nSemivariogramKind = 6;
    model.m_nSimulations = simulations;
    Access::Data(model) = &storage;
    Access::Adapter(model) = qe_ns::DataGridAdapterFor<double>(1, 2);
    auto& division = Access::Subsets(model);
    // The division comes before the stores: its subregion count sizes them, and FitSubset asks it
    // for the members of each subset.
    EXPECT_EQ(division.Build(&storage, subsetSize, kNoCancel, nullptr, 1.0), 0);
    const int64_t count = division.SubregionCount();
    EXPECT_EQ(Access::Bins(model).Init(count), 0);
    EXPECT_EQ(Access::Whitening(model).Init(count), 0);
    EXPECT_EQ(Access::Models(model).Init(count), 0);
    for (int64_t s = 0; s < count; ++s) FitSubset(s);
    // The radius of 1000 exceeds the field's diagonal of about 141, so only the neighbour limit
    // restricts the search.
    Search(neighbours, 1000.0);
    Access::Finder(model).SetDataStorage(&storage);
  }

  // Replaces the finder's search and may be called again between predictions. The failure cases
  // shrink the radius this way without fitting the model anew.
  void Search(int32_t neighbours, double radius) {
    NeighboursSearchParam p;
    p.a = p.b = radius;
    p.maxNeighbours = neighbours;
    Access::Finder(model).SetParam(&p);
  }

  void FitSubset(int64_t s) {
    auto& division = Access::Subsets(model);
    // Sized from the member count beforehand, because LoadSubregionRecords receives a bare pointer
    // and cannot grow the vector.
    std::vector<SubregionPoint> members(static_cast<size_t>(division.GetMemberCount(s)));
    division.LoadSubregionRecords(members.data(), s);
    qe_test::SubsetPoints subsetPoints;
    for (const SubregionPoint& m : members) {
      subsetPoints.x.push_back(m.x);
      subsetPoints.y.push_back(m.y);
      subsetPoints.values.push_back(m.value);
    }
    qe_test::EbkSubset subset(build.Slot(), subsetPoints, 1);
    qe_ns::EbkSubregionModels<float> fitted(build.Slot(), false, qe_ns::kTransformNone);
    qe_ns::LogBinTable table;
    const int32_t flag = 0;
    // A void method, so ASSERT can stop it here. That leaves this subset's stores unwritten, while
    // the constructor's loop still goes on to the next subset.
    ASSERT_EQ(qe_ns::EbkFitSubregion(fitted, table, model.m_nSimulations, model.m_nSimulations, subset.Data(),
                                     subset.Whitening(), qe_ns::kTransformNone, build.Slot(), &flag, 1.0,
                                     qe_ns::EbkVariogramKind<float>::Make(6, std::numeric_limits<float>::quiet_NaN(),
                                                                          0.5f)),
              0);
    // The fit runs in float but the model store holds doubles, so each summary is widened field by
    // field into a second record before it is handed over.
    qe_ns::EbkSubregionModels<double> record(build.Slot(), false, qe_ns::kTransformNone);
    for (const auto& m : fitted.summaries) {
      record.summaries.push_back({m.weight, m.nugget, m.partialSill, m.parameterA, m.parameterB});
    }
    ASSERT_EQ(Access::Models(model).SwapSubregionModel(record, s, qe_ns::kStreamWrite, build.Slot()), 0);
    ASSERT_EQ(Access::Bins(model).SwapLogBinTable(table, s, qe_ns::kStreamWrite, build.Slot()), 0);
  }

  // Every subset's models replaced by ones of negligible weight.
  void NegligibleModels() {
    for (int64_t s = 0; s < Access::Subsets(model).SubregionCount(); ++s) {
      qe_ns::EbkSubregionModels<double> record(build.Slot(), false, qe_ns::kTransformNone);
      // A weight of 1e-17 is so small that the merge keeps no component, which puts the model into
      // its fallback without any call failing.
      record.summaries.push_back({1e-17, 0.1, 1.0, 20.0, 0.5});
      ASSERT_EQ(Access::Models(model).SwapSubregionModel(record, s, qe_ns::kStreamWrite, build.Slot()), 0);
    }
  }

  // The model returns a base class pointer that the caller owns. The cast to the concrete status
  // gives the tests access to its neighbour ids, components and location.
  std::unique_ptr<Status> NewStatus() { return std::unique_ptr<Status>(static_cast<Status*>(model.CreateNeighborWeightsStatus())); }

  // Declared before the model, which holds a pointer to it. Members are destroyed in reverse
  // order, so the storage is still there when the model goes.
  qe_ns::DataStorage2D storage{true};
  std::vector<qe_test::IdwPoint> points;
  qe_ns::EmpiricalBayesianKriging_2D model;
  qe_ns::ContextSlotHolder build;
};

// The prediction routine on the status's merged models at the location, for
// one output request.
qe_ns::EmpiricalBayesianKrigingResults Direct(PlanarModel& m, Status& status, double x, double y,
                                              qe_ns::EmpiricalBayesianKrigingResults request, int& code) {
  const double at[2] = {x, y};
  qe_ns::EBK_DataBase<double> data;
  // The merge has to run first: the components and the data passed to the routine are what it
  // leaves behind. If it fails, the request goes back unanswered and code tells why.
  code = Access::Merge(m.model, at, data, status);
  if (code != 0) return request;
  code = qe_ns::EbkPredictAtPoint(request, Access::Adapter(m.model), static_cast<uint32_t>(status.components.size()),
                                  status.components.data(), data, qe_test::MakeVector<double>(status.Slot(), {x, y}),
                                  qe_ns::kTransformNone, 6, false, false, status);
  return request;
}

TEST(EbkPrediction, EveryOutputTypeIsTheRoutinesAnswer) {
  PlanarModel m(160, 40, 6, 31, 16);
  auto status = m.NewStatus();
  ASSERT_NE(status, nullptr);
  m.model.m_dQuantile = 0.8;
  m.model.m_dThreshold = 0.4;
  struct Case {
    int32_t type;
    double qe_ns::EmpiricalBayesianKrigingResults::*answer;
  };
  const double x = 37.0;
  const double y = 61.0;
  // Each row pairs an output type with the result field that should hold its answer, so one loop
  // body compares all six types.
  for (const Case c : {Case{16, &qe_ns::EmpiricalBayesianKrigingResults::value},
                       Case{32, &qe_ns::EmpiricalBayesianKrigingResults::q2},
                       Case{64, &qe_ns::EmpiricalBayesianKrigingResults::q1},
                       Case{128, &qe_ns::EmpiricalBayesianKrigingResults::probabilityExceed},
                       Case{256, &qe_ns::EmpiricalBayesianKrigingResults::probabilityNotExceed},
                       Case{512, &qe_ns::EmpiricalBayesianKrigingResults::standardError}}) {
    SCOPED_TRACE(c.type);
    m.model.m_nOutputType = c.type;
    int err = -1;
    const double xy[2] = {x, y};
    const double v = m.model.InPointFunc(status.get(), xy, err, false);
    EXPECT_EQ(err, 0);
    qe_ns::EmpiricalBayesianKrigingResults request;
    // Only the output belonging to the type is requested, as the comparison reads a single field.
    // Quantile level and threshold repeat the values set on the model above.
    request.wantValue = c.type == 16;
    request.wantQuantile2 = c.type == 32;
    request.p2 = 0.8;
    request.wantQuantile1 = c.type == 64;
    request.p1 = 0.8;
    request.wantProbability = c.type == 128 || c.type == 256;
    request.threshold = 0.4;
    request.wantStandardError = c.type == 512;
    int code = -1;
    const qe_ns::EmpiricalBayesianKrigingResults direct = Direct(m, *status, x, y, request, code);
    ASSERT_EQ(code, 0);
    // Each subset was fitted with 6 simulations, so more than 6 components means that the location
    // draws on more than one subset and the merge is really exercised.
    EXPECT_GT(status->components.size(), 6u);
    EXPECT_TRUE(std::isfinite(v));
    // Exact equality is intended: both paths run the same routine on the same merged models, so
    // even the last bit has to agree.
    EXPECT_EQ(v, direct.*c.answer);
  }
  // The two quantile types agree; the probabilities add up to 1.
  m.model.m_nOutputType = 32;
  int err = -1;
  const double xy[2] = {x, y};
  const double qb = m.model.InPointFunc(status.get(), xy, err, false);
  m.model.m_nOutputType = 64;
  EXPECT_EQ(m.model.InPointFunc(status.get(), xy, err, false), qb);
  m.model.m_nOutputType = 128;
  const double exceed = m.model.InPointFunc(status.get(), xy, err, false);
  m.model.m_nOutputType = 256;
  // The two probabilities are computed by separate calls and each is rounded, so their sum is
  // compared with a small tolerance and not exactly.
  EXPECT_NEAR(exceed + m.model.InPointFunc(status.get(), xy, err, false), 1.0, 1e-15);
  // Another type: NaN with 1, and no merge (the status keeps the last location).
  for (int32_t type : {0, 17, 1024}) {
    m.model.m_nOutputType = type;
    const double other[2] = {1.0, 2.0};
    EXPECT_TRUE(std::isnan(m.model.InPointFunc(status.get(), other, err, false)));
    EXPECT_EQ(err, 1);
    EXPECT_EQ(status->location[0], x);
  }
}

TEST(EbkPrediction, WithoutModelsTheNeighboursMeanStandsIn) {
  PlanarModel m(60, 100, 3, 32, 8);
  m.NegligibleModels();
  auto status = m.NewStatus();
  m.model.m_dQuantile = 0.9;
  m.model.m_dThreshold = -5.0;
  const double xy[2] = {20.0, 70.0};
  struct Case {
    int32_t type;
    double expected;  // NaN: the neighbours' mean
  };
  // The threshold of -5 lies far below the data, so a real model would put the exceedance near 1.
  // Getting 0.5 for both probabilities shows that the fallback ignores the threshold, and a
  // standard error of 0 that it claims no spread.
  for (const Case c : {Case{16, kNaN}, Case{32, kNaN}, Case{64, kNaN}, Case{128, 0.5}, Case{256, 0.5}, Case{512, 0.0}}) {
    SCOPED_TRACE(c.type);
    m.model.m_nOutputType = c.type;
    int err = -1;
    const double v = m.model.InPointFunc(status.get(), xy, err, false);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(status->components.empty());
    ASSERT_EQ(status->neighbourIds.size(), 8u);
    long double sum = 0;
    // Neighbour ids are record positions and points is in record order, so the mean can be
    // recomputed independently from the ids in the status.
    for (int64_t id : status->neighbourIds) sum += m.points[static_cast<size_t>(id)].value;
    const double mean = static_cast<double>(sum / 8);
    EXPECT_NEAR(v, std::isnan(c.expected) ? mean : c.expected, 1e-15);
  }
}

TEST(EbkPrediction, SoftFailuresAreNaNWithoutError) {
  PlanarModel m(60, 100, 3, 33, 8);
  auto status = m.NewStatus();
  int err = -1;
  const double xy[2] = {20.0, 70.0};
  // No neighbour within a tiny radius.
  m.Search(5, 1e-9);
  // NaN alone does not signal an error: the code is 0 here, and since err started at -1 this shows
  // that the call wrote it. Callers have to test the value as well as the code.
  EXPECT_TRUE(std::isnan(m.model.InPointFunc(status.get(), xy, err, false)));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(m.model.SetNeighboursAtStart(status.get(), 0), 0);
  // The weights do not exceed the limit.
  m.Search(8, 1000.0);
  m.model.m_dMinWeightSum = 8.0;
  err = -1;
  EXPECT_TRUE(std::isnan(m.model.InPointFunc(status.get(), xy, err, false)));
  EXPECT_EQ(err, 0);
  // Together with the refusal at 8.0 this brackets the sum of the eight weights between 7.99 and
  // 8. The sum must be greater than the limit; reaching it is not enough.
  m.model.m_dMinWeightSum = 7.99;
  EXPECT_TRUE(std::isfinite(m.model.InPointFunc(status.get(), xy, err, false)));
  EXPECT_EQ(err, 0);
}

TEST(EbkPrediction, NeighbourListingWalksTheLastLocation) {
  PlanarModel m(60, 100, 3, 34, 8);
  auto status = m.NewStatus();
  int err = -1;
  const double xy[2] = {50.0, 50.0};
  // The prediction comes first because it fills the status with the neighbours that the listing
  // then walks. The start position of 99 below does not change the reported count.
  ASSERT_TRUE(std::isfinite(m.model.InPointFunc(status.get(), xy, err, false)));
  ASSERT_EQ(m.model.SetNeighboursAtStart(status.get(), 99), 8);
  const std::vector<int64_t> ids = status->neighbourIds;
  for (size_t i = 0; i < 8; ++i) {
    double w = 0.0;
    // Starting at -2, which is neither a record position nor a source id here, shows that the call
    // wrote both numbers.
    int64_t record = -2;
    int32_t source = -2;
    // The model offers no weight per neighbour: both the return value and the weight output are
    // NaN. NaN therefore does not mean that the list has ended; the count from
    // SetNeighboursAtStart bounds the walk.
    EXPECT_TRUE(std::isnan(m.model.NextNeighbourWeight(status.get(), &w, &record, &source)));
    EXPECT_TRUE(std::isnan(w));
    // No link field: the record position; the source id of field 0.
    EXPECT_EQ(record, ids[i]);
    EXPECT_EQ(source, m.points[static_cast<size_t>(ids[i])].sourceId);
  }
  // Null pointers only advance.
  ASSERT_EQ(m.model.SetNeighboursAtStart(status.get(), 0), 8);
  EXPECT_TRUE(std::isnan(m.model.NextNeighbourWeight(status.get(), nullptr, nullptr, nullptr)));
  int64_t record = -2;
  m.model.NextNeighbourWeight(status.get(), nullptr, &record, nullptr);
  // The step with null pointers used up ids[0], so the next step delivers ids[1].
  EXPECT_EQ(record, ids[1]);

  // With a link field the record is its value.
  PlanarModel linked(60, 100, 3, 34, 8, false, true);
  // A status is created by the model it is used with, so the linked model gets its own instead of
  // sharing the first one.
  auto other = linked.NewStatus();
  ASSERT_TRUE(std::isfinite(linked.model.InPointFunc(other.get(), xy, err, false)));
  ASSERT_EQ(linked.model.SetNeighboursAtStart(other.get(), 0), 8);
  for (int64_t id : other->neighbourIds) {
    int64_t link = -1;
    ASSERT_TRUE(linked.storage.GetField(id, F::kLinkIndex, &link, 0));
    // Record positions stay below 60 here, so a value from 5000 up proves that the listing below
    // returns the link and not the position.
    EXPECT_GE(link, 5000);
    linked.model.NextNeighbourWeight(other.get(), nullptr, &record, nullptr);
    EXPECT_EQ(record, link);
  }
}

// The cross-validation table of the model, built with Build2.
std::unique_ptr<CrossValidationClass> CrossValidate(qe_ns::EmpiricalBayesianKriging_2D& model,
                                                    CrossValidation::ValidationType type) {
  std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
  EXPECT_TRUE(table->Init(type));
  // Build2 reports 0 even when single rows cannot be predicted. Those failures are recorded per
  // row in the included column, so this check does not mean that each row has a prediction.
  EXPECT_EQ(table->Build2(&model, kNoCancel, nullptr), 0);
  return table;
}

int32_t Included(const CrossValidationClass& table, unsigned row) {
  int32_t v = -1;
  EXPECT_TRUE(table.GetCell(row, {F::kIncluded, 0}, v));
  return v;
}

double Cell(const CrossValidationClass& table, unsigned row, F::eFieldID id) {
  // Starts as NaN, so a cell that cannot be read fails the expectation and also cannot pass for a
  // number in the caller's comparison.
  double v = kNaN;
  EXPECT_TRUE(table.GetCell(row, {id, 0}, v));
  return v;
}

double RowValue(const share_ns::DataTable<double, 0, 2>& rows, int64_t r, F::eFieldID id) {
  double v = kNaN;
  EXPECT_TRUE(rows.GetField(r, id, &v, 0));
  return v;
}

TEST(EbkCrossValidation, LeaveOneOutNeverUsesTheRowsRecord) {
  // The neighbour limit equals the number of records. A full search finds 60 neighbours, so
  // leaving one record out must give exactly 59, with no further record to take its place.
  PlanarModel m(60, 100, 4, 35, 60);
  auto status = m.NewStatus();
  share_ns::DataTable<double, 0, 2> rows;
  const F::eFieldID ids[] = {F::kSourceId, F::kIncluded, F::kX, F::kY, F::kMeasured, F::kPredicted, F::kStandardError};
  ASSERT_TRUE(rows.Init(7, ids, nullptr));
  ASSERT_TRUE(rows.SetnRecords(60, true));
  for (int64_t r = 0; r < 60; ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(m.model.DoCrossValidationPrediction(status.get(), CrossValidation::eLeaveOneOut, r, &rows), 0);
    ASSERT_EQ(status->neighbourIds.size(), 59u);
    for (int64_t id : status->neighbourIds) EXPECT_NE(id, r);
    // Taken before the second call, which writes its prediction into the same row and would
    // overwrite this one.
    const double leftOut = RowValue(rows, r, F::kPredicted);
    ASSERT_EQ(m.model.DoCrossValidationPrediction(status.get(), CrossValidation::ePredictAllRecords, r, &rows), 0);
    EXPECT_EQ(status->neighbourIds.size(), 60u);
    // With its own record among the neighbours the prediction changes. Equal values would suggest
    // that the two validation types use the same neighbourhood.
    EXPECT_NE(leftOut, RowValue(rows, r, F::kPredicted));
    const qe_test::IdwPoint& p = m.points[static_cast<size_t>(r)];
    EXPECT_EQ(RowValue(rows, r, F::kMeasured), p.value);
    EXPECT_EQ(RowValue(rows, r, F::kX), p.xyz[0]);
    EXPECT_EQ(RowValue(rows, r, F::kY), p.xyz[1]);
  }
}

TEST(EbkCrossValidation, IncludedHoldsTheSoftFailureCodes) {
  struct Case {
    const char* what;
    bool onLine;
    double minWeight;
    double radius;
    int32_t included;
  };
  // One row per outcome: 0 for a prediction, 6 without neighbours, 7 when the weights do not
  // exceed the limit (eight neighbours against 8.0), and 46 when the trend meets points on a line.
  for (const Case c : {Case{"predicted", false, 0.05, 1000.0, 0}, Case{"no neighbours", false, 0.05, 1e-9, 6},
                       Case{"weights too small", false, 8.0, 1000.0, 7}, Case{"data on a line", true, 0.05, 1000.0, 46}}) {
    SCOPED_TRACE(c.what);
    PlanarModel m(40, 100, 3, 36, 8, c.onLine);
    m.Search(c.radius < 1.0 ? 4 : 8, c.radius);
    m.model.m_dMinWeightSum = c.minWeight;
    // The linear trend of the prediction cannot stand on collinear data.
    if (c.onLine) Access::Adapter(m.model) = qe_ns::DataGridAdapterFor<double>(3, 2);
    std::unique_ptr<CrossValidationClass> table = CrossValidate(m.model, CrossValidation::eLeaveOneOut);
    ASSERT_EQ(table->GetRowCount(), 40u);
    for (unsigned row = 0; row < 40; ++row) {
      EXPECT_EQ(Included(*table, row), c.included);
      const double predicted = Cell(*table, row, F::kPredicted);
      // The prediction is finite exactly when the code is 0, so a failed row never carries a
      // number that looks valid. The measured value is still written for failed rows.
      EXPECT_EQ(std::isfinite(predicted), c.included == 0);
      EXPECT_EQ(Cell(*table, row, F::kMeasured), m.points[row].value);
    }
  }
}

TEST(EbkCrossValidation, ColumnsAndNumbersFollowTheOutputType) {
  PlanarModel m(40, 100, 3, 37, 8);
  m.model.m_dQuantile = 0.25;
  m.model.m_dThreshold = 0.5;
  struct Case {
    int32_t type;
    bool probability, quantileB, quantileA;
    double item8;
  };
  for (const Case c : {Case{16, false, false, false, kNaN}, Case{32, false, true, false, kNaN},
                       Case{64, false, false, true, kNaN}, Case{128, true, false, false, 1.0},
                       Case{256, true, false, false, 0.0}, Case{512, false, false, false, kNaN}}) {
    SCOPED_TRACE(c.type);
    m.model.m_nOutputType = c.type;
    int count = 0;
    for (int id : {0, 26, 27, 28, 30, 43, 52}) EXPECT_TRUE(m.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, id, count));
    EXPECT_EQ(count, 1);
    // The three optional columns follow the output type: both probability types share one column,
    // while type 32 and type 64 have a quantile column each.
    EXPECT_EQ(m.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kIndicatorPrediction, count), c.probability);
    EXPECT_EQ(m.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kQuantile, count), c.quantileB);
    EXPECT_EQ(m.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kQuantile2, count), c.quantileA);
    for (int id : {29, 44, 49, 55}) EXPECT_FALSE(m.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, id, count));
    double v = 0.0;
    // Item 7 is the threshold, 0.5 here, and is a number only for the two probability types. Item
    // 8 then tells them apart, 1 for exceeding and 0 for not exceeding. Items that do not apply
    // return NaN with code 0, not an error.
    EXPECT_EQ(m.model.GetValue(7, v), 0);
    EXPECT_EQ(std::isnan(v), !c.probability);
    if (c.probability) {
      EXPECT_EQ(v, 0.5);
    }
    EXPECT_EQ(m.model.GetValue(8, v), 0);
    if (std::isnan(c.item8)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_EQ(v, c.item8);
    }
    EXPECT_EQ(m.model.GetValue(3, v), 0);
    EXPECT_TRUE(std::isnan(v));

    // Each present field gets its output, as InPointFunc gives it at the
    // record (type 2 predicts with every record and without the nugget);
    // the probability column holds the exceedance for both probability
    // types. The leave-one-out table fills the same columns.
    std::unique_ptr<CrossValidationClass> table = CrossValidate(m.model, CrossValidation::eLeaveOneOut);
    EXPECT_TRUE(std::isfinite(Cell(*table, 3, F::kStandardError)));
    share_ns::DataTable<double, 0, 2> rows;
    // The table holds the optional columns for each type, including those the type does not ask
    // for, so the checks can see what is written into an unrequested field.
    const F::eFieldID ids[] = {F::kIncluded,  F::kPredicted, F::kStandardError, F::kIndicatorPrediction,
                               F::kQuantile, F::kQuantile2};
    ASSERT_TRUE(rows.Init(6, ids, nullptr));
    ASSERT_TRUE(rows.SetnRecords(40, true));
    auto status = m.NewStatus();
    ASSERT_EQ(m.model.DoCrossValidationPrediction(status.get(), CrossValidation::ePredictAllRecords, 3, &rows), 0);
    const qe_test::IdwPoint& p = m.points[3];
    const double xy[2] = {p.xyz[0], p.xyz[1]};
    // Predicts with another output type at the record's location and puts the model's type back
    // before returning, since the checks after each call still belong to the current case.
    const auto at = [&](int32_t type) {
      const int32_t kept = m.model.m_nOutputType;
      m.model.m_nOutputType = type;
      int err = -1;
      const double v = m.model.InPointFunc(status.get(), xy, err, false);
      EXPECT_EQ(err, 0);
      m.model.m_nOutputType = kept;
      return v;
    };
    EXPECT_EQ(RowValue(rows, 3, F::kPredicted), at(16));
    EXPECT_EQ(RowValue(rows, 3, F::kStandardError), at(512));
    if (c.probability) {
      // For type 256 too the column is compared with type 128. The answer for not exceeding is
      // therefore not found in the table directly.
      EXPECT_EQ(RowValue(rows, 3, F::kIndicatorPrediction), at(128));
      EXPECT_GT(Cell(*table, 3, F::kIndicatorPrediction), 0.0);
    } else {
      // A present field whose output was not asked for gets the record's NaN.
      EXPECT_TRUE(std::isnan(RowValue(rows, 3, F::kIndicatorPrediction)));
    }
    EXPECT_EQ(std::isnan(RowValue(rows, 3, F::kQuantile)), !c.quantileB);
    EXPECT_EQ(std::isnan(RowValue(rows, 3, F::kQuantile2)), !c.quantileA);
    if (c.quantileB) {
      EXPECT_EQ(RowValue(rows, 3, F::kQuantile), at(32));
    }
    if (c.quantileA) {
      EXPECT_EQ(RowValue(rows, 3, F::kQuantile2), at(64));
    }
  }
}

TEST(EbkPrediction, RangeBoxAndSamples) {
  PlanarModel m(60, 100, 3, 38, 8);
  double lo = kNaN;
  double hi = kNaN;
  double minValue = INFINITY;
  double maxValue = -INFINITY;
  long double sum = 0;
  for (const auto& p : m.points) {
    minValue = std::min(minValue, p.value);
    maxValue = std::max(maxValue, p.value);
    sum += p.value;
  }
  long double ss = 0;
  // Squared deviations from the mean. Divided by 59, one less than the 60 records, they give the
  // sample standard deviation expected as the upper end for type 512.
  for (const auto& p : m.points) ss += (p.value - sum / 60) * (p.value - sum / 60);
  struct Case {
    int32_t type;
    int code;
    double lo, hi;
  };
  // The value and quantile outputs span the data, the probabilities 0 to 1, and the standard error
  // 0 to the data's standard deviation. An unknown type such as 7 is refused with 1.
  for (const Case c : {Case{16, 0, minValue, maxValue}, Case{32, 0, minValue, maxValue}, Case{64, 0, minValue, maxValue},
                       Case{128, 0, 0.0, 1.0}, Case{256, 0, 0.0, 1.0},
                       Case{512, 0, 0.0, static_cast<double>(std::sqrt(ss / 59))}, Case{7, 1, kNaN, kNaN}}) {
    SCOPED_TRACE(c.type);
    m.model.m_nOutputType = c.type;
    // Reset in each round, so a bound the call failed to write stays NaN and cannot pass on the
    // value of the previous type.
    lo = hi = kNaN;
    EXPECT_EQ(m.model.GetMinMax(&lo, &hi), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(lo, c.lo);
    // The lower end is an exact data value or 0. The upper end gets a tolerance because the
    // standard deviation depends on the order and precision of the summation.
    EXPECT_NEAR(hi, c.hi, 1e-12);
    // Both outputs are optional: null pointers, one or both, are skipped and the code is still 0.
    EXPECT_EQ(m.model.GetMinMax(nullptr, nullptr), 0);
  }
  m.model.m_nOutputType = 512;
  lo = kNaN;
  EXPECT_EQ(m.model.GetMinMax(&lo, nullptr), 0);
  EXPECT_EQ(lo, 0.0);

  double box[2][2];
  ASSERT_EQ(m.model.QueryOriginalDataBox(box), 0);
  double expected[2][2];
  ASSERT_TRUE(m.storage.QueryBox(expected));
  EXPECT_EQ(box[0][0], expected[0][0]);
  EXPECT_EQ(box[1][1], expected[1][1]);

  // Data values for the value outputs: the extremes first.
  std::vector<double> samples;
  m.model.m_nOutputType = 16;
  ASSERT_EQ(m.model.FillSamples(samples, 10, kNoCancel), 0);
  // The requested number is not an exact count: 10 returns all 60 data values, while 1 still
  // returns two, the minimum and the maximum.
  ASSERT_EQ(samples.size(), 60u);
  ASSERT_EQ(m.model.FillSamples(samples, 1, kNoCancel), 0);
  EXPECT_EQ(samples, (std::vector<double>{minValue, maxValue}));
  // The surface for a probability: finite values in [0, 1].
  m.model.m_nOutputType = 128;
  m.model.m_dThreshold = 0.2;
  ASSERT_EQ(m.model.FillSamples(samples, 10, kNoCancel), 0);
  ASSERT_GT(samples.size(), 500u);
  for (double v : samples) {
    ASSERT_GE(v, 0.0);
    ASSERT_LE(v, 1.0);
  }
}

TEST(EbkPrediction, ThreadsWithTheirOwnStatusesRepeatTheSerialBits) {
  PlanarModel m(160, 40, 4, 39, 16);
  m.model.m_nOutputType = 512;
  qe_test::ExpectThreadsRepeatSerialBits([&m](std::vector<double>* out) {
    // Each run creates its own status, because a prediction stores its location, neighbours and
    // components there. Threads may share the model but would overwrite each other's work in a
    // common status.
    std::unique_ptr<sb_ns::BaseClassStatus> status(m.model.CreateNeighborWeightsStatus());
    for (int i = 0; i < 15; ++i) {
      for (int j = 0; j < 15; ++j) {
        // The 15 x 15 locations run from 3 to 94 in x and from 2 to 94.4 in y, so they stay inside
        // the field and cross several subsets.
        const double xy[2] = {3.0 + 6.5 * i, 2.0 + 6.6 * j};
        int err = -1;
        out->push_back(m.model.InPointFunc(status.get(), xy, err, false));
        // The code is recorded next to the value, so a thread that fails where the serial run
        // succeeds is noticed even if the numbers happen to agree.
        out->push_back(err);
      }
    }
  });
}

TEST(EbkPrediction, BeforeBuildCallsNeedingDataAnswerOne) {
  qe_ns::EmpiricalBayesianKriging_2D model;
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  ASSERT_NE(status, nullptr);
  int err = -1;
  const double xy[2] = {1.0, 2.0};
  EXPECT_TRUE(std::isnan(model.InPointFunc(status.get(), xy, err, false)));
  // A missing data set is an error and returns 1, unlike a location without neighbours, which
  // gives the same NaN with code 0.
  EXPECT_EQ(err, 1);
  double lo = 0.0;
  EXPECT_EQ(model.GetMinMax(&lo, nullptr), 1);
  double box[2][2];
  EXPECT_EQ(model.QueryOriginalDataBox(box), 1);
  std::vector<double> samples;
  EXPECT_EQ(model.FillSamples(samples, 5, kNoCancel), 1);
  // The two counting calls have no error code to return, so they report 0 and a loop over points
  // or neighbours simply does not run.
  EXPECT_EQ(model.GetnCrossValidationPoints(), 0);
  EXPECT_EQ(model.SetNeighboursAtStart(status.get(), 0), 0);
  // The geodesic box is the one set, before any build too.
  qe_ns::EmpiricalBayesianKriging_3D sphere;
  ASSERT_EQ(sphere.QueryOriginalDataBox(box), 0);
  EXPECT_EQ(box[0][0], 0.0);
  const double set[2][2] = {{-10.0, 5.0}, {20.0, 45.0}};
  sphere.SetOriginalDataBox2D(set);
  ASSERT_EQ(sphere.QueryOriginalDataBox(box), 0);
  // The two entries off the diagonal are checked because they would change places if the box were
  // returned column by column.
  EXPECT_EQ(box[0][1], 5.0);
  EXPECT_EQ(box[1][0], 20.0);
}

}  // namespace
