// The global polynomial model: its settings, predictions and standard errors
// against a long-double least-squares oracle, leave-one-out rows against a
// refit without the record, the cross-validation sum with its ring and its
// caches, the state stream, samples and copies.
#include "qeengine/gpi2_2d.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "qeengine/cross_validation_class.h"
#include "qeengine/data_modificator.h"
#include "qeengine/data_table.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/state_digest.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/heap_array.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "support/polynomial_oracle.h"

namespace {

using F = share_ns::FieldStorageBase;
using qe_test::TrendPoints;
using qe_test::TrendSurfaceOracle;
// Output variables start from this so that a call which reports success but writes nothing is
// caught: NaN compares unequal to every number, and so fails a later EXPECT_EQ or EXPECT_NEAR.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const int32_t kDown = 0;

// The number of monomials u^i v^j with i + j <= power: power 2 gives 3 * 4 / 2 = 6. The product is
// formed in 32 bits before it is halved, so this helper is for small powers; the tests pass 0 to
// 3.
int32_t Terms(int32_t power) { return (power + 1) * (power + 2) / 2; }

// The values of field 1 of a planar data set, counting how often a value is
// read (a memoised result must be answered without reading any).
class CountingValues final : public qe_ns::DataModificator {
 public:
  // Keeps only the pointer, so the data set must outlive this view.
  explicit CountingValues(const qe_ns::DataStorage2D* data) : data_(data) {}
  // The tag and the data digest are the whole identity of the view. The read counter stays out of
  // it, so reading values never changes the state of a model that uses the view.
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override {
    unsigned char digest[16];
    if (data_->QueryMD5(digest, true) != 0) throw 1;
    keeper->AddTag("CountingValues");
    keeper->AddDigest(digest);
  }
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return data_->GetnRecords(); }
  // Every read of a value comes through here, GetValueStatus included, so the counter misses none.
  // If GetField writes nothing the result is NaN, not a stale number.
  double GetValue(int64_t record) const override {
    reads.fetch_add(1);
    double v = kNaN;
    data_->GetField(record, F::kValue, &v, 0);
    return v;
  }
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override {
    value = GetValue(record);
    return 0;
  }
  // This and the two back transforms below change nothing, so predictions and standard errors come
  // out in data units and can be compared with the oracle directly.
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override {
    return 0;
  }
  int Operation10(int32_t, int32_t) const override { return 0; }

  // Atomic because the cross-validation sum may read values from several pool workers at once, and
  // mutable because GetValue is const. Tests set it to zero just before the call whose reads they
  // want to count.
  mutable std::atomic<int64_t> reads{0};

 private:
  const qe_ns::DataStorage2D* data_;
};

// Points around (1200, -100) with a cubic trend and noise.
TrendPoints RandomPoints(size_t n, uint32_t seed, bool weights, double noise = 1.0) {
  // Each record draws x, y, noise and then, if asked for, a weight from one generator. With the
  // same seed a weighted and a plain set therefore agree in the first record only; the extra draw
  // shifts all later ones.
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> ux(1000.0, 1400.0), uy(-300.0, 100.0);
  std::uniform_real_distribution<double> un(-noise, noise), uw(0.2, 3.0);
  TrendPoints r;
  for (size_t i = 0; i < n; ++i) {
    const double x = ux(gen), y = uy(gen);
    // Both scaled coordinates run from -2 to 2 (x = 1400 gives 2, y = -300 gives -2), with the
    // centre and scale that Fixture::Oracle uses.
    const double sx = (x - 1200.0) / 100.0, sy = (y + 100.0) / 100.0;
    r.x.push_back(x);
    r.y.push_back(y);
    // The highest term is sy cubed. Without noise a fit of power 3 can reproduce the values up to
    // rounding, while lower powers leave a real residual.
    r.z.push_back(10.0 + 2.0 * sx - sy + 0.5 * sx * sy - 0.3 * sy * sy * sy + 0.2 * sx * sx + un(gen));
    if (weights) r.w.push_back(uw(gen));
  }
  return r;
}

// A planar data set of the points (source ids 100 + i in the given order), its counting value
// view and a model of the given power over them.
struct Fixture {
  // The checks here are EXPECT and not ASSERT because a fatal assertion returns from its function,
  // which gtest does not support in a constructor. A failed setup is reported, but the test body
  // still runs.
  Fixture(const TrendPoints& p, int32_t power) : points(p), storage(true), values(&storage) {
    std::vector<F::eFieldID> ids = {F::kSourceId, F::kValue};
    // The weight field exists only when the points have weights, so plain fixtures exercise the
    // model on data without that field.
    if (!points.w.empty()) ids.push_back(F::kRecordWeight);
    EXPECT_TRUE(storage.Init(static_cast<unsigned>(ids.size()), ids.data(), nullptr));
    EXPECT_TRUE(storage.SetnRecords(static_cast<int64_t>(points.size()), true));
    for (size_t i = 0; i < points.size(); ++i) {
      const auto r = static_cast<int64_t>(i);
      const double xy[2] = {points.x[i], points.y[i]};
      // The id records the position in the caller's order. After the nodes are built, sourceIds[r]
      // - 100 is still the index of record r in the points the test passed in.
      const int32_t id = 100 + static_cast<int32_t>(i);
      EXPECT_TRUE(storage.SetCoordinates(r, xy, 0));
      EXPECT_TRUE(storage.SetField(r, F::kSourceId, &id, 0));
      EXPECT_TRUE(storage.SetField(r, F::kValue, &points.z[i], 0));
      if (!points.w.empty()) {
        EXPECT_TRUE(storage.SetField(r, F::kRecordWeight, &points.w[i], 0));
      }
    }
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    // The node tree orders the records its own way: the points as stored.
    for (size_t i = 0; i < points.size(); ++i) {
      // Reading everything back lines up points[r] with record r of the model. Without it,
      // points.Without(r) would drop a different record from the one the model leaves out, and the
      // oracle comparisons would be meaningless.
      const auto r = static_cast<int64_t>(i);
      double xy[2];
      EXPECT_TRUE(storage.GetCoordinates(r, xy, 0));
      points.x[i] = xy[0];
      points.y[i] = xy[1];
      EXPECT_TRUE(storage.GetField(r, F::kValue, &points.z[i], 0));
      if (!points.w.empty()) {
        EXPECT_TRUE(storage.GetField(r, F::kRecordWeight, &points.w[i], 0));
      }
      int32_t id = 0;
      EXPECT_TRUE(storage.GetField(r, F::kSourceId, &id, 0));
      sourceIds.push_back(id);
    }
    model.SetData(&storage, &values);
    model.SetPower(power);
  }
  // The power is taken from the model, so the oracle follows a later SetPower. Its centre and
  // scale need not equal the model's: shifting and scaling the coordinates does not change the set
  // of polynomials of a given degree, hence not the fitted surface.
  TrendSurfaceOracle Oracle(const TrendPoints& p) const {
    return TrendSurfaceOracle(p, model.GetnPower(), 1200.0, -100.0, 100.0);
  }
  // Leaves the model at result type 0, whatever it was before. err starts at -1, so a call that
  // never sets it fails the check.
  double Value(double x, double y) {
    const double xy[2] = {x, y};
    int err = -1;
    model.SetResultType(0);
    const double v = model.InPointFunc(nullptr, xy, err, false);
    EXPECT_EQ(err, 0);
    return v;
  }
  // Switches to result type 1 for one call and back to 0, so later predictions are values again. A
  // NaN before the variance is known still has to come with err 0.
  double StandardError(double x, double y) {
    const double xy[2] = {x, y};
    int err = -1;
    model.SetResultType(1);
    const double v = model.InPointFunc(nullptr, xy, err, false);
    model.SetResultType(0);
    EXPECT_EQ(err, 0);
    return v;
  }

  TrendPoints points;  // in the data set's record order
  std::vector<int32_t> sourceIds;
  // Members are destroyed in reverse order, so the model goes first, then the view, then the
  // storage that both were given the address of. Keep the declarations in this order.
  qe_ns::DataStorage2D storage;
  CountingValues values;
  qe_ns::GPI2_2D model;
};

// A cross-validation table of rows with the model's columns.
std::unique_ptr<share_ns::DataTable<double, 0, 2>> MakeTable(int64_t rows, bool standardError) {
  auto table = std::make_unique<share_ns::DataTable<double, 0, 2>>(true);
  std::vector<F::eFieldID> ids = {F::kSourceId, F::kIncluded, F::kX, F::kY, F::kMeasured, F::kWeight, F::kPredicted};
  if (standardError) ids.push_back(F::kStandardError);
  EXPECT_TRUE(table->Init(static_cast<unsigned>(ids.size()), ids.data(), nullptr));
  EXPECT_TRUE(table->SetnRecords(rows, true));
  return table;
}

// If GetField writes nothing, for instance because the table lacks the column, the odd start value
// comes back and the comparison fails visibly.
double Cell(share_ns::DataTable<double, 0, 2>& table, int64_t row, F::eFieldID id) {
  double v = -12345.0;
  table.GetField(row, id, &v, 0);
  return v;
}

// 0xEE (238) is neither 0, a row with a prediction, nor one of the failure codes the tests expect,
// so an unwritten flag cannot pass for either.
uint8_t Included(share_ns::DataTable<double, 0, 2>& table, int64_t row) {
  uint8_t v = 0xEE;
  table.GetField(row, F::kIncluded, &v, 0);
  return v;
}

// The 1 keeps an absolute floor for values near zero: with a tolerance of 1e-11, want = 0 allows
// 1e-11 and want = 9 allows 1e-10.
double Relative(double tolerance, double want) { return tolerance * (1.0 + std::fabs(want)); }

TEST(Gpi2Model, PowerGivesTheTermCountAndPowersWithoutABasisAreRefused) {
  const struct {
    int power;
    int terms;
  } cases[] = {{0, 1}, {1, 3}, {2, 6}, {3, 10}, {10, 66}, {-1, 0}, {-7, 0}, {65535, 0}, {2147483647, 0}};
  // The formula alone would not refuse every negative power: -7 gives (-6)(-5)/2 = 15, yet 0 terms
  // are expected. At the top, 65535 gives 65536 * 65537 / 2 = 2,147,516,416, just above the
  // largest 32-bit integer. A refused power is still reported back as set; only its term count is
  // 0.
  for (const auto& c : cases) {
    qe_ns::GPI2_2D model;
    model.SetPower(c.power);
    EXPECT_EQ(model.GetnPower(), c.power);
    EXPECT_EQ(model.GetnBasisFunctions(), c.terms) << c.power;
  }
  // 65,534 still fits: 2,147,450,880 terms.
  qe_ns::GPI2_2D big;
  big.SetPower(65534);
  EXPECT_EQ(big.GetnBasisFunctions(), 2147450880);

  Fixture f(RandomPoints(30, 1u, false), 1);
  // The setter returns nothing, so a bad power has to surface at each later step: both fits, a
  // prediction and the residual variance. err starts at 0 here to show that the prediction writes
  // the code itself.
  for (int power : {-1, -3, 65535}) {
    f.model.SetPower(power);
    EXPECT_EQ(f.model.InitGPI2(kDown), qe_ns::kIncorrectParameters) << power;
    EXPECT_EQ(f.model.InitGPI2Robust(kDown), qe_ns::kIncorrectParameters) << power;
    const double xy[2] = {1200.0, -100.0};
    int err = 0;
    EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, xy, err, false)));
    EXPECT_EQ(err, qe_ns::kIncorrectParameters);
    EXPECT_EQ(f.model.CalculateError(kDown), qe_ns::kIncorrectParameters);
  }
  // Before any fit a prediction has nothing to read.
  f.model.SetPower(1);
  const double xy[2] = {1200.0, -100.0};
  // The power is valid now, so the code must differ from the one above: the fault is the absent
  // fit, not the parameter.
  int err = 0;
  EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, xy, err, false)));
  EXPECT_EQ(err, qe_ns::kSourceDatasetsProblem);
}

TEST(Gpi2Model, ValuesStandardErrorsAndCoefficientsMatchTheLongDoubleOracle) {
  for (bool weights : {false, true}) {
    for (int power = 0; power <= 3; ++power) {
      SCOPED_TRACE(testing::Message() << "power " << power << " weights " << weights);
      Fixture f(RandomPoints(80, 31u + static_cast<uint32_t>(power), weights), power);
      ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
      // Standard errors are NaN until the residual variance is known.
      EXPECT_TRUE(std::isnan(f.StandardError(1200.0, -100.0)));
      // The fit alone does not yield the residual variance. This call supplies it, and from here
      // on standard errors are finite.
      ASSERT_EQ(f.model.CalculateError(kDown), qe_ns::kSuccess);
      const TrendSurfaceOracle oracle = f.Oracle(f.points);
      ASSERT_TRUE(oracle.ok());
      const double sigma2 = f.model.GetResidualVariance();
      // The residual variance is unweighted, whatever the weights of the fit.
      EXPECT_NEAR(sigma2, static_cast<double>(oracle.ResidualVariance()), 1e-11 * sigma2);

      // QueryCoefficients receives a bare pointer and no length, so the buffer has to hold all
      // terms of the current power beforehand.
      std::vector<double> c(static_cast<size_t>(Terms(power)));
      f.model.QueryCoefficients(c.data());
      double centre[2];
      f.model.QueryCenter(centre);
      const double s = f.model.GetRadiusMult();
      // A corner of the data range, its centre, an inner point, a point on the upper edge and one
      // data record, so both extrapolation-prone borders and an observed location are covered.
      const double points[][2] = {{1000.0, -300.0}, {1200.0, -100.0}, {1333.3, 50.0}, {1100.0, 100.0},
                                  {f.points.x[5], f.points.y[5]}};
      for (const auto& p : points) {
        const double want = static_cast<double>(oracle.Value(p[0], p[1]));
        const double value = f.Value(p[0], p[1]);
        EXPECT_NEAR(value, want, Relative(1e-11, want)) << p[0] << " " << p[1];
        // The host's own evaluation from the coefficients, centre and scale.
        const double u = (p[0] - centre[0]) * s, v = (p[1] - centre[1]) * s;
        double sum = 0.0;
        size_t k = 0;
        // The coefficients are ordered by total degree, and within a degree by rising power of v:
        // 1, u, v, u^2, uv, v^2. For power 2, k ends at 6, the term count. Note that s multiplies;
        // it is not a radius to divide by.
        for (int d = 0; d <= power; ++d) {
          for (int j = 0; j <= d; ++j) sum += c[k++] * std::pow(u, d - j) * std::pow(v, j);
        }
        EXPECT_NEAR(sum, value, Relative(1e-11, value));
        const double leverage = static_cast<double>(oracle.Leverage(p[0], p[1]));
        const double se = f.StandardError(p[0], p[1]);
        // Dividing by the variance leaves the leverage alone. There is no added 1, because the
        // plain standard error is that of the fitted surface and not of a new observation.
        EXPECT_NEAR(se * se / sigma2, leverage, 1e-11 * leverage) << p[0] << " " << p[1];
      }
      // A fresh status gives the bits of the model's own.
      std::unique_ptr<sb_ns::BaseClassStatus> status(f.model.CreateNeighborWeightsStatus());
      const double xy[2] = {1250.0, 20.0};
      int err = -1;
      // Exact equality is intended. Both sides run at result type 0, which the last StandardError
      // call restored, so the order in which the macro evaluates them does not matter.
      EXPECT_EQ(f.model.InPointFunc(status.get(), xy, err, false), f.Value(1250.0, 20.0));
      double internal = kNaN;
      // The last argument is the record to leave out; -1 leaves out none, so this must equal the
      // ordinary prediction.
      EXPECT_EQ(f.model.InPointFuncInternalImpl(status.get(), xy, internal, -1), qe_ns::kSuccess);
      EXPECT_EQ(internal, f.Value(1250.0, 20.0));
    }
  }
  // Power 0: one coefficient, the weighted mean of the values.
  Fixture f(RandomPoints(50, 77u, true), 0);
  ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
  // With a single constant term the weighted least-squares solution is sum(w z) / sum(w), wherever
  // the points lie. The sums are kept in long double so that their rounding stays well below the
  // tolerance.
  long double sw = 0.0L, swz = 0.0L;
  for (size_t i = 0; i < f.points.size(); ++i) {
    sw += f.points.w[i];
    swz += f.points.w[i] * f.points.z[i];
  }
  double c0 = kNaN;
  f.model.QueryCoefficients(&c0);
  EXPECT_NEAR(c0, static_cast<double>(swz / sw), 1e-12 * std::fabs(c0));
}

TEST(Gpi2Model, LeaveOneOutRowsEqualARefitWithoutTheRecord) {
  for (bool weights : {false, true}) {
    for (int power : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "power " << power << " weights " << weights);
      Fixture f(RandomPoints(40, 7u + static_cast<uint32_t>(power), weights), power);
      ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
      ASSERT_EQ(f.model.CalculateErrorCache(kDown), qe_ns::kSuccess);
      // This variance belongs to the full fit and is used for every left-out row. Only the
      // leverage below comes from the refit, so a refit's own variance would not match.
      const double sigma2 = f.model.GetResidualVariance();
      auto table = MakeTable(40, true);
      std::unique_ptr<sb_ns::BaseClassStatus> status(f.model.CreateCrossValidationStatus());
      // Every seventh record, rows 0 to 35, six in total: each one costs the oracle a complete
      // refit.
      for (size_t skip = 0; skip < f.points.size(); skip += 7) {
        const auto row = static_cast<int64_t>(skip);
        ASSERT_EQ(f.model.DoCrossValidationPrediction(status.get(), CrossValidation::eLeaveOneOut, row, table.get()),
                  qe_ns::kSuccess);
        const TrendSurfaceOracle refit = f.Oracle(f.points.Without(skip));
        const double x = f.points.x[skip], y = f.points.y[skip];
        const double want = static_cast<double>(refit.Value(x, y));
        EXPECT_EQ(Included(*table, row), 0);
        EXPECT_NEAR(Cell(*table, row, F::kPredicted), want, Relative(1e-11, want));
        // A new observation of the record's weight: 1/w plus the leverage of
        // the fit without it.
        const double q = static_cast<double>(refit.Leverage(x, y));
        const double se = Cell(*table, row, F::kStandardError);
        EXPECT_NEAR(se * se, sigma2 * (1.0 / f.points.Weight(skip) + q), 1e-11 * se * se);
        EXPECT_EQ(Cell(*table, row, F::kX), x);
        EXPECT_EQ(Cell(*table, row, F::kY), y);
        EXPECT_EQ(Cell(*table, row, F::kMeasured), f.points.z[skip]);
        if (weights) {
          EXPECT_EQ(Cell(*table, row, F::kWeight), f.points.w[skip]);
        }
        int32_t source = 0;
        table->GetField(row, F::kSourceId, &source, 0);
        EXPECT_EQ(source, f.sourceIds[skip]);
        // The same number through the interpolator's internal call.
        const double at[2] = {x, y};
        double internal = kNaN;
        // The same call as with -1 before, now with a record number: the prediction at that
        // record's place must be the one the table row received, bit for bit.
        EXPECT_EQ(f.model.InPointFuncInternalImpl(status.get(), at, internal, row), qe_ns::kSuccess);
        EXPECT_EQ(internal, Cell(*table, row, F::kPredicted));
      }
    }
  }
}

TEST(Gpi2Model, StandardErrorOfEachValidationType) {
  Fixture f(RandomPoints(60, 404u, true), 2);
  ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
  int flag = 0;
  // The standard-error column is offered only once the residual variance is known, so the same
  // question is asked before and after CalculateErrorCache.
  EXPECT_FALSE(f.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kStandardError, flag));
  ASSERT_EQ(f.model.CalculateErrorCache(kDown), qe_ns::kSuccess);
  EXPECT_TRUE(f.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kStandardError, flag));
  EXPECT_EQ(flag, 1);
  const double sigma2 = f.model.GetResidualVariance();
  const TrendSurfaceOracle oracle = f.Oracle(f.points);
  const double x = 1250.0, y = -40.0;
  const double q = static_cast<double>(oracle.Leverage(x, y));

  // Host rows (types 0, 1 and 4) at (X, Y).
  const struct {
    CrossValidation::ValidationType type;
    double variance;  // over sigma^2
  } hosts[] = {{static_cast<CrossValidation::ValidationType>(0), q},
               {CrossValidation::eHostPointRows, 1.0 + q},
               {CrossValidation::eHostPolygonRows, q},
               {static_cast<CrossValidation::ValidationType>(9), q}};
  // Only eHostPointRows adds the 1, the variance of a new observation's own noise; the other types
  // report the surface alone. With q = 0.05 that is 1.05 against 0.05 times sigma^2, so a mixed-up
  // type cannot slip through the tolerance.
  for (const auto& h : hosts) {
    auto table = MakeTable(1, true);
    table->SetField(0, F::kX, &x, 0);
    table->SetField(0, F::kY, &y, 0);
    ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, h.type, 0, table.get()), qe_ns::kSuccess) << h.type;
    const double se = Cell(*table, 0, F::kStandardError);
    EXPECT_NEAR(se * se, sigma2 * h.variance, 1e-11 * sigma2 * h.variance) << h.type;
    EXPECT_EQ(Cell(*table, 0, F::kPredicted), f.Value(x, y));
  }

  // Type 2 predicts at the record with all data and leaves the error empty.
  auto table = MakeTable(60, true);
  // A recognisable number is put in the cell first; finding it again afterwards shows that the
  // error was left alone and not overwritten with some default.
  const double untouched = -777.0;
  table->SetField(3, F::kStandardError, &untouched, 0);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::ePredictAllRecords, 3, table.get()),
            qe_ns::kSuccess);
  EXPECT_EQ(Included(*table, 3), 0);
  EXPECT_EQ(Cell(*table, 3, F::kPredicted), f.Value(f.points.x[3], f.points.y[3]));
  EXPECT_EQ(Cell(*table, 3, F::kStandardError), untouched);

  // Host rows need both coordinates; records outside the data are refused.
  auto noXY = std::make_unique<share_ns::DataTable<double, 0, 2>>(true);
  const F::eFieldID few[] = {F::kIncluded, F::kPredicted};
  ASSERT_TRUE(noXY->Init(2, few, nullptr));
  ASSERT_TRUE(noXY->SetnRecords(1, true));
  EXPECT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 0, noXY.get()),
            qe_ns::kSourceDatasetsProblem);
  // The data set has records 0 to 59, so 60 is the first invalid one. A missing table is refused
  // with the same code.
  EXPECT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 60, table.get()),
            qe_ns::kInputValueOutOfRange);
  EXPECT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 0, nullptr),
            qe_ns::kInputValueOutOfRange);
}

TEST(Gpi2Model, CrossValidationColumns) {
  Fixture weighted(RandomPoints(20, 5u, true), 1);
  Fixture plain(RandomPoints(20, 5u, false), 1);
  int flag = 0;
  // Column 35 appears in this list and in the one below: the weighted model offers it, the plain
  // one does not.
  for (int column : {0, 26, 27, 28, 30, 43, 35}) {
    flag = 0;
    EXPECT_TRUE(weighted.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, column, flag)) << column;
    EXPECT_EQ(flag, 1);
  }
  // A refusal must leave the caller's flag alone, so it starts at a value that an accepted column
  // would not produce.
  flag = 7;
  for (int column : {35, 52, 29, 44, 49}) {
    EXPECT_FALSE(plain.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, column, flag)) << column;
  }
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(plain.model.GetnCrossValidationPoints(), 20);
  EXPECT_EQ(plain.model.GetCrossValidationMaxThreads(), 0xFFFFFFFFu);
}

TEST(Gpi2Model, CrossValidationSumIsTheWeightedLeaveOneOutSumInRecordOrder) {
  for (bool weights : {false, true}) {
    Fixture f(RandomPoints(45, 900u + (weights ? 1u : 0u), weights), 2);
    ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
    // With 45 records none is skipped and the list is simply 0 to 44; the test after this one
    // covers a set from which only a part is processed.
    ASSERT_EQ(f.model.GetnProcessRecords(), 45u);
    const int64_t* records = f.model.GetProcessRecords();
    for (int64_t i = 0; i < 45; ++i) EXPECT_EQ(records[i], i);
    long double want = 0.0L;
    // The expected sum is built the slow way, one full refit per record, with each squared error
    // multiplied by the weight of the record left out.
    for (size_t i = 0; i < f.points.size(); ++i) {
      const TrendSurfaceOracle refit = f.Oracle(f.points.Without(i));
      const long double e = f.points.z[i] - refit.Value(f.points.x[i], f.points.y[i]);
      want += f.points.Weight(i) * e * e;
    }
    double sum = kNaN;
    ASSERT_EQ(f.model.CalculateCVAll(sum, nullptr), qe_ns::kSuccess);
    EXPECT_NEAR(sum, static_cast<double>(want), 1e-10 * sum);
    double fit = kNaN;
    ASSERT_EQ(f.model.CalculateGoodnessOfFit(fit, nullptr), qe_ns::kSuccess);
    // The divisor is the record count, not the weight total.
    EXPECT_DOUBLE_EQ(fit, std::sqrt(sum / 45.0));
  }
}

TEST(Gpi2Model, CrossValidationSumHasTheSameBitsOnOneAndFifteenWorkers) {
  // More records than the ring holds and more than are processed.
  Fixture f(RandomPoints(3000, 61u, true), 3);
  ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
  ASSERT_EQ(f.model.GetnProcessRecords(), 1000u);
  // Copied rather than kept as a pointer, so the comparison after the three sums does not depend
  // on whether the model has rebuilt its list in between.
  const std::vector<int64_t> first(f.model.GetProcessRecords(), f.model.GetProcessRecords() + 1000);
  // Strictly rising means that no record is taken twice and that the sum runs in record order.
  for (size_t i = 1; i < first.size(); ++i) EXPECT_LT(first[i - 1], first[i]);
  qe_ns::WorkerPool one, fifteen;
  ASSERT_EQ(one.Start(1), 1u);
  ASSERT_EQ(fifteen.Start(15), 15u);
  double serial = kNaN, parallel = kNaN, inline_ = kNaN;
  // Floating-point addition depends on its order, so equal bits on 1 and on 15 workers need the
  // terms to be added in one fixed order, whichever worker finishes first. The call without a pool
  // has to agree as well.
  ASSERT_EQ(f.model.CalculateCVAll(serial, nullptr, one), qe_ns::kSuccess);
  ASSERT_EQ(f.model.CalculateCVAll(parallel, nullptr, fifteen), qe_ns::kSuccess);
  ASSERT_EQ(f.model.CalculateCVAll(inline_, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(std::memcmp(&serial, &parallel, sizeof serial), 0) << serial << " " << parallel;
  EXPECT_EQ(std::memcmp(&serial, &inline_, sizeof serial), 0);
  // The same 1000 records at every call.
  EXPECT_EQ(std::vector<int64_t>(f.model.GetProcessRecords(), f.model.GetProcessRecords() + 1000), first);
  // Cancelled before the first record.
  const int32_t raised = 1;
  EXPECT_EQ(f.model.CalculateCVAll(serial, &raised, fifteen), qe_ns::kCancelled);
}

TEST(Gpi2Model, AsManyRecordsAsTermsLeavesNothingToValidate) {
  // Six records and six terms: n - terms is 0, so the residual variance has no divisor, and
  // leaving one record out keeps 5 records for 6 terms. The fit itself still succeeds.
  Fixture f(RandomPoints(6, 13u, false), 2);
  ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
  EXPECT_EQ(f.model.CalculateError(kDown), qe_ns::kNotEnoughData);
  EXPECT_TRUE(std::isnan(f.model.GetResidualVariance()));
  double sum = 0.0;
  EXPECT_EQ(f.model.CalculateCVAll(sum, nullptr), qe_ns::kNotEnoughData);
  // The memoised sum keeps the failure with a NaN sum.
  EXPECT_EQ(f.model.CalculateCVAllCache(sum, nullptr), qe_ns::kNotEnoughData);
  EXPECT_TRUE(std::isnan(sum));
  double fit = 0.0;
  EXPECT_EQ(f.model.CalculateGoodnessOfFit(fit, nullptr), qe_ns::kNotEnoughData);
  EXPECT_TRUE(std::isnan(fit));
  // In the table the row is a soft failure: Included 39, no prediction.
  auto table = MakeTable(6, false);
  const double before = -5.0;
  // The earlier number must survive: a row that fails this way gets its code in the Included
  // column and no prediction, while the call as a whole still reports success.
  table->SetField(2, F::kPredicted, &before, 0);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 2, table.get()),
            qe_ns::kSuccess);
  EXPECT_EQ(Included(*table, 2), qe_ns::kNotEnoughData);
  EXPECT_EQ(Cell(*table, 2, F::kPredicted), before);
  // Fewer records than terms: no fit.
  Fixture few(RandomPoints(5, 13u, false), 2);
  EXPECT_EQ(few.model.InitGPI2(kDown), qe_ns::kNotEnoughData);
}

TEST(Gpi2Model, ADegenerateLeaveOneOutIsASoftRowAndEndsTheSum) {
  // One record carries all the weight: without it the system is empty.
  TrendPoints p = RandomPoints(5, 4711u, true);
  // All weights but one are zero. With power 0 the fit is the weighted mean, hence the value of
  // the one record that counts, and leaving that record out makes the weight sum 0.
  p.w = {1.0, 0.0, 0.0, 0.0, 0.0};
  Fixture f(p, 0);
  ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
  // The node tree may have moved the record away from index 0, so it is found by its weight. The
  // search ends because exactly one weight is 1.
  size_t heavy = 0;
  while (f.points.w[heavy] != 1.0) ++heavy;
  auto table = MakeTable(5, false);
  for (int64_t row = 0; row < 5; ++row) {
    ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, row, table.get()),
              qe_ns::kSuccess);
    const bool degenerate = static_cast<size_t>(row) == heavy;
    EXPECT_EQ(Included(*table, row), degenerate ? qe_ns::kSourceDatasetsProblem : 0) << row;
    // Every other record leaves the heavy one: the prediction is its value.
    if (!degenerate) {
      EXPECT_DOUBLE_EQ(Cell(*table, row, F::kPredicted), f.points.z[heavy]);
    }
  }
  // The whole table is built; the row simply has no prediction.
  std::unique_ptr<CrossValidationClass> built(CrossValidationClass::CreateInstance());
  ASSERT_TRUE(built->Init(CrossValidation::eLeaveOneOut));
  EXPECT_EQ(built->Build2(&f.model, kDown, nullptr), qe_ns::kSuccess);
  // The sum meets the degenerate record and stops with its code, which the
  // cache keeps with a NaN sum.
  double sum = 0.0;
  EXPECT_EQ(f.model.CalculateCVAll(sum, nullptr), qe_ns::kSourceDatasetsProblem);
  EXPECT_EQ(f.model.CalculateCVAllCache(sum, nullptr), qe_ns::kSourceDatasetsProblem);
  EXPECT_TRUE(std::isnan(sum));
  // A failure that comes from the data is remembered like a result. The second call must return
  // the same code without a single read, and sum is set to 0 first so that the NaN can only come
  // from that call.
  f.values.reads = 0;
  sum = 0.0;
  EXPECT_EQ(f.model.CalculateCVAllCache(sum, nullptr), qe_ns::kSourceDatasetsProblem);
  EXPECT_TRUE(std::isnan(sum));
  EXPECT_EQ(f.values.reads.load(), 0);
}

TEST(Gpi2Model, ExactPolynomialDataHaveNoLeaveOneOutError) {
  TrendPoints p = RandomPoints(50, 222u, false, 0.0);
  // Values without noise and a fit that contains all their terms: each refit finds the same cubic
  // again. The bound below is small but not zero because the values, the scaling and the solve all
  // round.
  Fixture f(p, 3);  // the data's own cubic
  ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
  double fit = kNaN;
  ASSERT_EQ(f.model.CalculateGoodnessOfFit(fit, nullptr), qe_ns::kSuccess);
  EXPECT_LT(fit, 1e-10);
}

TEST(Gpi2Model, CancelledSumsAreNotCachedAndACacheHitReadsNoRecord) {
  Fixture f(RandomPoints(200, 5150u, false), 2);
  ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
  const int32_t raised = 1;
  double sum = 0.0;
  // A cancel says nothing about the data, unlike the failures above, so it must not be stored;
  // otherwise every later call with the same state would return it.
  EXPECT_EQ(f.model.CalculateCVAllCache(sum, &raised), qe_ns::kCancelled);
  // Nothing was stored: the next call computes, reading values.
  f.values.reads = 0;
  ASSERT_EQ(f.model.CalculateCVAllCache(sum, nullptr), qe_ns::kSuccess);
  EXPECT_GT(f.values.reads.load(), 0);
  double direct = kNaN;
  ASSERT_EQ(f.model.CalculateCVAll(direct, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(sum, direct);
  // A hit restores the sum without reading one value.
  f.values.reads = 0;
  double again = kNaN;
  ASSERT_EQ(f.model.CalculateCVAllCache(again, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(f.values.reads.load(), 0);
  EXPECT_EQ(again, sum);

  // The same for the residual variance, cancelled per record.
  EXPECT_EQ(f.model.CalculateErrorCache(raised), qe_ns::kCancelled);
  EXPECT_TRUE(std::isnan(f.model.GetResidualVariance()));
  f.values.reads = 0;
  ASSERT_EQ(f.model.CalculateErrorCache(kDown), qe_ns::kSuccess);
  EXPECT_GT(f.values.reads.load(), 0);
  const double sigma2 = f.model.GetResidualVariance();
  // A copy (same state, same fit) finds the stored variance without reading.
  qe_ns::GPI2_2D copy(f.model);
  // Setting the power the copy already has must leave its state as it was, or the stored entry
  // would no longer be found.
  copy.SetPower(2);
  f.values.reads = 0;
  ASSERT_EQ(copy.CalculateErrorCache(kDown), qe_ns::kSuccess);
  EXPECT_EQ(f.values.reads.load(), 0);
  EXPECT_EQ(copy.GetResidualVariance(), sigma2);
}

TEST(Gpi2Model, PlainAndRobustFitsAreCachedApart) {
  TrendPoints p = RandomPoints(300, 8080u, false, 0.2);
  // Records 0, 37, up to 296, nine of 300, are moved by 25 while the noise stays within 0.2.
  for (size_t i = 0; i < p.size(); i += 37) p.z[i] += 25.0;  // outliers the robust fit drops
  Fixture f(p, 1);
  ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
  ASSERT_EQ(f.model.CalculateErrorCache(kDown), qe_ns::kSuccess);
  double plainSum = kNaN;
  ASSERT_EQ(f.model.CalculateCVAllCache(plainSum, nullptr), qe_ns::kSuccess);
  const double plain = f.model.GetResidualVariance();

  // The state digest does not tell a plain from a robust fit, as the state stream test below
  // checks, so the caches have to separate the two by something else. If they did not, this call
  // would return the plain variance.
  ASSERT_EQ(f.model.InitGPI2Robust(kDown), qe_ns::kSuccess);
  ASSERT_EQ(f.model.CalculateErrorCache(kDown), qe_ns::kSuccess);
  const double robust = f.model.GetResidualVariance();
  double robustSum = kNaN;
  ASSERT_EQ(f.model.CalculateCVAllCache(robustSum, nullptr), qe_ns::kSuccess);
  EXPECT_NE(robust, plain);
  EXPECT_NE(robustSum, plainSum);
  // The uncached calculations must reproduce what the cache returned, which shows that the robust
  // entries were computed from the robust fit.
  ASSERT_EQ(f.model.CalculateError(kDown), qe_ns::kSuccess);
  EXPECT_EQ(f.model.GetResidualVariance(), robust);
  double direct = kNaN;
  ASSERT_EQ(f.model.CalculateCVAll(direct, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(direct, robustSum);

  // Back to the plain fit: its entries again.
  ASSERT_EQ(f.model.InitGPI2(kDown), qe_ns::kSuccess);
  f.values.reads = 0;
  ASSERT_EQ(f.model.CalculateErrorCache(kDown), qe_ns::kSuccess);
  EXPECT_EQ(f.model.GetResidualVariance(), plain);
  EXPECT_EQ(f.values.reads.load(), 0);
}

TEST(Gpi2Model, LeavingOutADroppedOutlierLeavesTheRobustFit) {
  TrendPoints p = RandomPoints(200, 6161u, false, 0.2);
  for (size_t i = 0; i < p.size(); i += 37) p.z[i] += 25.0;
  Fixture f(p, 3);  // the data's own cubic: only the shifted records are outliers
  ASSERT_EQ(f.model.InitGPI2Robust(kDown), qe_ns::kSuccess);
  TrendPoints kept;
  std::vector<size_t> outliers, inliers;
  for (size_t i = 0; i < f.points.size(); ++i) {
    // Undoes the reordering: the id minus 100 is the index in the original set, and the multiples
    // of 37 were shifted, 0 to 185, six records.
    if ((f.sourceIds[i] - 100) % 37 == 0) {
      outliers.push_back(i);
      continue;
    }
    inliers.push_back(i);
    kept.x.push_back(f.points.x[i]);
    kept.y.push_back(f.points.y[i]);
    kept.z.push_back(f.points.z[i]);
  }
  ASSERT_EQ(outliers.size(), 6u);
  const TrendSurfaceOracle robust = f.Oracle(kept);
  std::unique_ptr<sb_ns::BaseClassStatus> status(f.model.CreateNeighborWeightsStatus());
  for (size_t i : outliers) {
    const double at[2] = {f.points.x[i], f.points.y[i]};
    double left = kNaN;
    // A dropped outlier contributes nothing to the robust fit, so leaving it out must return the
    // very bits of the full prediction. The oracle over the kept records then confirms that the
    // fit really ignores it.
    ASSERT_EQ(f.model.InPointFuncInternalImpl(status.get(), at, left, static_cast<int64_t>(i)), qe_ns::kSuccess);
    EXPECT_EQ(left, f.Value(at[0], at[1]));
    const double want = static_cast<double>(robust.Value(at[0], at[1]));
    EXPECT_NEAR(left, want, Relative(1e-11, want));
  }
  // An inlier left out: the robust fit without it as well.
  const size_t i = inliers[3];
  // inliers and kept are filled side by side, so inliers[3] in record order is entry 3 of kept,
  // the one removed for the oracle below. The outliers stay dropped in this comparison.
  const double at[2] = {f.points.x[i], f.points.y[i]};
  double left = kNaN;
  ASSERT_EQ(f.model.InPointFuncInternalImpl(status.get(), at, left, static_cast<int64_t>(i)), qe_ns::kSuccess);
  const double want = static_cast<double>(f.Oracle(kept.Without(3)).Value(at[0], at[1]));
  EXPECT_NEAR(left, want, Relative(1e-11, want));
}

// The state stream of a model, written.
std::vector<uint8_t> StateBytes(qe_ns::GPI2_2D& model) {
  // Two passes over the same function: with no cursor it only reports the size, then it writes
  // into a buffer of exactly that size.
  uint32_t size = 0;
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), 0);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(&cursor, nullptr, qe_ns::kStreamWrite), 0);
  return bytes;
}

int ReadState(qe_ns::GPI2_2D& model, std::vector<uint8_t> bytes) {
  qe_ns::StreamCursor cursor = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  return model.StreamSaverCheckVersionFunction(&cursor, nullptr, qe_ns::kStreamRead);
}

TEST(Gpi2Model, StateStreamNamesTheSettingsNotTheFit) {
  Fixture f(RandomPoints(40, 3u, false), 2);
  std::vector<uint8_t> bytes = StateBytes(f.model);
  // "GPI2\0", version 3, dimension 2, the parameters -1 and 2.
  const uint8_t head[] = {'G', 'P', 'I', '2', 0, 3, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
  // At least 21 bytes of head, two digests of 16, a double and two 32-bit integers, 69 in total.
  // The size must be strictly larger because the modificator's own state lies between the digests.
  ASSERT_GT(bytes.size(), sizeof head + 16 + 16 + 8 + 8);
  EXPECT_EQ(std::memcmp(bytes.data(), head, sizeof head), 0);
  // The data digest twice, around the modificator's keeper; then the first
  // parameter 1e10, the power 2 and the term count 6.
  unsigned char digest[16];
  ASSERT_EQ(f.storage.QueryMD5(digest, true), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + sizeof head, digest, 16), 0);
  const size_t tail = bytes.size() - 16;
  EXPECT_EQ(std::memcmp(bytes.data() + tail - 16, digest, 16), 0);
  double first;
  std::memcpy(&first, bytes.data() + tail, 8);
  EXPECT_EQ(first, 1e10);
  int32_t pair[2];
  std::memcpy(pair, bytes.data() + tail + 8, 8);
  EXPECT_EQ(pair[0], 2);
  EXPECT_EQ(pair[1], 6);

  // Fitting, result type and variance change nothing.
  unsigned char before[16], after[16];
  // The digest is taken after the plain fit and again after a robust fit, a new result type and a
  // variance; only the change of power further down may alter it.
  ASSERT_EQ(f.model.getCurState(before), 0);
  ASSERT_EQ(f.model.InitGPI2Robust(kDown), 0);
  f.model.SetResultType(1);
  ASSERT_EQ(f.model.CalculateError(kDown), 0);
  ASSERT_EQ(f.model.getCurState(after), 0);
  EXPECT_EQ(std::memcmp(before, after, 16), 0);
  f.model.SetPower(3);
  ASSERT_EQ(f.model.getCurState(after), 0);
  EXPECT_NE(std::memcmp(before, after, 16), 0);

  // Reading restores the first parameter, power and term count.
  qe_ns::GPI2_2D other;
  other.SetData(&f.storage, &f.values);
  other.SetPower(0);
  // Wrong values are planted first, here and in the power above, so that a read which skips a
  // field cannot pass by accident.
  other.firstParameter = 5.0;
  ASSERT_EQ(ReadState(other, bytes), 0);
  EXPECT_EQ(other.GetnPower(), 2);
  EXPECT_EQ(other.GetnBasisFunctions(), 6);
  EXPECT_EQ(other.firstParameter, 1e10);

  // Refusals: a changed tag, version, dimension or parameter, a term count
  // that is not the power's, a short stream.
  const struct {
    size_t at;
    uint8_t value;
  } changes[] = {{1, 'Q'}, {5, 4}, {9, 1}, {13, 0}, {17, 18}, {bytes.size() - 4, 7}};
  // Each change hits the low byte of one field: offset 1 the tag, 5 the version, 9 the dimension,
  // 13 and 17 the two parameters, and four bytes before the end the term count, 7 where power 2
  // needs 6. A new reader each time keeps one refusal from affecting the next.
  for (const auto& c : changes) {
    std::vector<uint8_t> bad = bytes;
    bad[c.at] = c.value;
    qe_ns::GPI2_2D reader;
    reader.SetData(&f.storage, &f.values);
    EXPECT_EQ(ReadState(reader, bad), qe_ns::kStreamMismatch) << c.at;
  }
  // The cuts give an empty stream, one that ends inside the tag, one that stops right after the
  // head, one in the middle and one that lacks only its last byte.
  for (size_t cut : {size_t{0}, size_t{3}, sizeof head, bytes.size() / 2, bytes.size() - 1}) {
    qe_ns::GPI2_2D reader;
    reader.SetData(&f.storage, &f.values);
    EXPECT_EQ(ReadState(reader, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut))),
              qe_ns::kStreamMismatch)
        << cut;
  }
}

TEST(Gpi2Model, RangeAndSamplesAreOfTheDataValues) {
  Fixture f(RandomPoints(40, 12u, false), 1);
  // Either output may be null, even both, and the call still succeeds.
  EXPECT_EQ(f.model.GetMinMax(nullptr, nullptr), 0);
  double lo = kNaN, hi = kNaN;
  ASSERT_EQ(f.model.GetMinMax(&lo, nullptr), 0);
  ASSERT_EQ(f.model.GetMinMax(nullptr, &hi), 0);
  double want_lo = f.points.z[0], want_hi = f.points.z[0];
  for (double z : f.points.z) want_lo = std::min(want_lo, z), want_hi = std::max(want_hi, z);
  EXPECT_EQ(lo, want_lo);
  EXPECT_EQ(hi, want_hi);

  std::vector<double> samples;
  // The second argument is not a plain limit on the result: 10 still returns all 40 values, while
  // 1 returns just the minimum and the maximum.
  ASSERT_EQ(f.model.FillSamples(samples, 10, kDown), 0);
  EXPECT_EQ(samples, f.points.z);  // stride 1: every value in order
  ASSERT_EQ(f.model.FillSamples(samples, 1, kDown), 0);
  EXPECT_EQ(samples, (std::vector<double>{want_lo, want_hi}));

  // Other result types sample the standard-error surface over the data box.
  ASSERT_EQ(f.model.InitGPI2(kDown), 0);
  ASSERT_EQ(f.model.CalculateError(kDown), 0);
  f.model.SetResultType(1);
  ASSERT_EQ(f.model.FillSamples(samples, 100, kDown), 0);
  ASSERT_FALSE(samples.empty());
  double box[2][2];
  ASSERT_EQ(f.model.QueryOriginalDataBox(box), 0);
  // The smallest standard error is no larger than at the centre, and none
  // is a data value.
  double smallest = samples[0];
  for (double s : samples) smallest = std::min(smallest, s);
  EXPECT_LE(smallest, f.StandardError(1200.0, -100.0) * (1.0 + 1e-12));
  // With a constant term and 40 equally weighted records the leverage is at least 1/40 everywhere,
  // so a standard error of zero cannot occur.
  EXPECT_GT(smallest, 0.0);

  // Without a data set the box and the range fail with different codes.
  qe_ns::GPI2_2D empty;
  EXPECT_EQ(empty.QueryOriginalDataBox(box), qe_ns::kUnspecifiedError);
  EXPECT_EQ(empty.GetMinMax(&lo, &hi), qe_ns::kSourceDatasetsProblem);
}

TEST(Gpi2Model, CopiesPredictAlikeAndAreIndependent) {
  Fixture f(RandomPoints(50, 42u, true), 2);
  ASSERT_EQ(f.model.InitGPI2(kDown), 0);
  ASSERT_EQ(f.model.CalculateErrorCache(kDown), 0);
  const double xy[2] = {1111.0, 0.0};
  const double value = f.Value(xy[0], xy[1]);
  const double se = f.StandardError(xy[0], xy[1]);
  auto copy = std::make_unique<qe_ns::GPI2_2D>(f.model);
  // One copy is constructed and a second is assigned from that copy, so both ways are covered.
  // Each source is then changed or destroyed before its copy is used again.
  qe_ns::GPI2_2D assigned;
  assigned = *copy;
  int err = -1;
  EXPECT_EQ(copy->InPointFunc(nullptr, xy, err, false), value);
  // The source goes first: the copies own their fits.
  f.model.SetPower(0);
  ASSERT_EQ(f.model.InitGPI2(kDown), 0);
  EXPECT_EQ(copy->InPointFunc(nullptr, xy, err, false), value);
  copy.reset();
  EXPECT_EQ(assigned.InPointFunc(nullptr, xy, err, false), value);
  assigned.SetResultType(1);
  EXPECT_EQ(assigned.InPointFunc(nullptr, xy, err, false), se);
  int flag = 0;
  // The residual variance must travel with the copy, otherwise the standard-error column would not
  // be offered and the value above would be NaN.
  EXPECT_TRUE(assigned.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kStandardError, flag));
  double c[6];
  assigned.QueryCoefficients(c);
  EXPECT_TRUE(std::isfinite(c[5]));
}

}  // namespace
