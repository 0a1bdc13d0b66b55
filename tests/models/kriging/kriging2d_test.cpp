// The kriging predictor through the host's road: data sets with their
// trees, modificator chains in a manager, the exported model with its
// storage finders. Predictions and standard errors against the long-double
// textbook system over the brute-force nearest neighbours; the refusals and
// soft outcomes; neighbour weights; cross-validation rows and the goodness
// of fit; copies, threads and the state stream.
#include "qeengine/kriging2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "models/kriging/kriging_system.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/normal_distribution.h"
#include "support/idw_reference.h"
#include "support/kriging_modificators.h"
#include "support/kriging_oracle.h"
#include "support/reference_covariance_components.h"
#include "support/state_bytes.h"

namespace {

using F = share_ns::FieldStorageBase;
using qe_ns::Kriging2D;
using qe_test::IdwPoint;
using qe_test::OracleDatum;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Absolute below 1 and relative above it: got 0.5 + 1e-11 against 0.5 gives 1e-11, not 2e-11. A
// NaN on either side makes the quotient NaN, which is less than nothing, so EXPECT_LT on it fails.
double Relative(double got, double want) { return std::fabs(got - want) / std::max(1.0, std::fabs(want)); }

// A built in-memory data set of n points of the smooth field on [0, 100)^2,
// with its records in tree order.
struct DataSet {
  qe_ns::DataStorage2D storage{true};
  // Indexed by record number: the tests look up points[record] for the records that finders,
  // weights and table rows report.
  std::vector<IdwPoint> points;

  // The checks are EXPECT, because ASSERT returns from the function and cannot be used in a
  // constructor. A failed load or build is reported, but the test goes on.
  DataSet(size_t n, uint64_t seed, double offset = 0.0) {
    std::vector<IdwPoint> generated = qe_test::SmoothFieldPoints(n, 100.0, 2.0, seed);
    for (IdwPoint& p : generated) p.value += offset;
    EXPECT_TRUE(qe_test::LoadPoints<2>(storage, generated, false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    // Read back after the build rather than kept from the generated list, whose order need not be
    // the tree's. With the generated order, points[record] would pair a record with another
    // point's coordinates.
    points = qe_test::ReadPoints<2>(storage);
  }
};

// The total sill is 2 + 150 = 152. The smooth search test (sqrt(152) as the variable's standard
// deviation) and the summary test (upper end of output 1024) repeat that sum, so they change
// together with these numbers.
qe_ns::CombinedSillModels RawModel() {
  return qe_test::UnivariateModel(2.0, 150.0, new qe_test::IsotropicComponent(qe_ns::Exponential, 40.0));
}
// For chains that end in a logarithm. The sills are in squared log units: 0.0302 in total, a
// standard deviation of about 0.17, so roughly 17% of a value.
qe_ns::CombinedSillModels LogModel() {
  return qe_test::UnivariateModel(2e-4, 0.03, new qe_test::IsotropicComponent(qe_ns::Spherical, 50.0));
}

// One variable read through its value view, with the untransformed model.
struct RawKriging {
  // The order of the three members matters twice. Destruction runs backwards, so the model goes
  // before the manager and the storage it reads, and the tests unpack the fixture by position as
  // [data, manager, model].
  DataSet data;
  qe_ns::DataModificatorsManager manager;
  Kriging2D model;

  // The model is given the address of its sibling member, so a fixture must stay where it was
  // built: the model of a copy would still point at the first one's manager.
  RawKriging(size_t n, uint64_t seed) : data(n, seed) {
    manager.AddDataSet(&data.storage);
    manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage));
    model.dataManager = &manager;
    model.sillModels = RawModel();
  }
};

// The search ellipse of 1e6 dwarfs the field of side 100, so distance never cuts the search and
// only the count k decides. That is what makes it comparable with the brute-force choice in
// NearestData.
NeighboursSearchParam Nearest(int k) {
  NeighboursSearchParam p;
  p.a = p.b = 1e6;
  p.minNeighbours = p.maxNeighbours = k;
  p.sectorType = 0;
  return p;
}

// Prepares the model and gives every finder the k-nearest search.
int Prepare(Kriging2D& model, int k) {
  // Preparation comes first because the number of finders is known only after it. A refusal goes
  // back to the caller with no finder touched.
  if (int code = model.PrepareDataForResult()) return code;
  const NeighboursSearchParam p = Nearest(k);
  for (unsigned i = 0; i < model.GetnNeighborFinders(); ++i) EXPECT_EQ(model.SetNeighborFinderParam(i, &p), 0);
  return 0;
}

// The k nearest records of a data set to (x, y), without `excluded`, as
// oracle data of `variable` (values through `value`).
template <class Value>
std::vector<OracleDatum> NearestData(const std::vector<IdwPoint>& points, double x, double y, size_t k,
                                     int32_t variable, int64_t excluded, Value value,
                                     std::vector<int64_t>* records = nullptr) {
  // Squared distances order the points as distances would, without a root. The record number is
  // the second key, so equal distances are settled in favour of the lower record and the choice is
  // repeatable.
  std::vector<std::pair<long double, size_t>> d;
  for (size_t i = 0; i < points.size(); ++i) {
    // Records count from 0, so an excluded value of -1 matches none and keeps them all.
    // Cross-validation passes the row's own record here.
    if (static_cast<int64_t>(i) == excluded) continue;
    const long double dx = static_cast<long double>(points[i].xyz[0]) - x;
    const long double dy = static_cast<long double>(points[i].xyz[1]) - y;
    d.emplace_back(dx * dx + dy * dy, i);
  }
  std::sort(d.begin(), d.end());
  std::vector<OracleDatum> out;
  // With fewer than k points left, all of them are returned. The output runs from near to far, and
  // `records` grows in step with it, so both share one index.
  for (size_t i = 0; i < std::min(k, d.size()); ++i) {
    const IdwPoint& p = points[d[i].second];
    out.push_back({p.xyz[0], p.xyz[1], value(p.value), variable});
    if (records != nullptr) records->push_back(static_cast<int64_t>(d[i].second));
  }
  return out;
}

// Plain functions rather than lambdas: Log and Identity then have one type and can stand in the
// two arms of a conditional expression when NearestData is called.
double Identity(double v) { return v; }
double Log(double v) { return std::log(v); }

// Repeatable for a given seed. The margin of 3 keeps the points themselves off the field's edge,
// though not every cell of a block around them.
std::vector<std::array<double, 2>> Locations(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(3.0, 97.0);
  std::vector<std::array<double, 2>> out;
  // Within braces the two draws run from left to right, so x takes the first number and y the
  // second on every platform. As ordinary function arguments their order would be open.
  for (int i = 0; i < n; ++i) out.push_back({u(rng), u(rng)});
  return out;
}

// The model's state stream as the SaveLoad convention the byte helpers read.
struct StreamOf {
  // Held by reference: reading a stream through the adapter changes the model itself, and the
  // adapter must not outlive it.
  qe_ns::Geostat2InWApproximator& model;
  int SaveLoad(qe_ns::StreamCursor* c, uint32_t* s, int m) { return model.StreamSaverCheckVersionFunction(c, s, m); }
};

// ---- configuration --------------------------------------------------------------------------

struct PrepareCase {
  const char* name;
  // As used in these tests: 0 is ordinary kriging, 1 simple or universal depending on the trend
  // modificator, 2 indicator, 3 weight distribution, 4 probability and 5 disjunctive kriging. 6 is
  // past the end.
  int32_t type;
  // One output kind at a time: 16 is the prediction, 512 its standard error, 32 and 64 the
  // quantile and its complement, 128 and 256 the probabilities of lying above and below the
  // threshold, 1024 the indicator error. Two bits together, such as 48 = 16 + 32, are no kind.
  int32_t flags;
  double level;
  double threshold;
  int expected;
  // Preparation may rewrite the type. A disjunctive prediction without its transformation goes in
  // as 5 and comes out as 1 with code 0, while the refused cases keep the type they came with.
  int32_t typeAfter;
};

TEST(Kriging2DTest, PrepareChecksTypeAndOutput) {
  DataSet data(40, 1);
  const PrepareCase cases[] = {
      {"quantile at level 0", 0, 32, 0.0, kNaN, 8, 0},
      {"quantile at level 1", 0, 32, 1.0, kNaN, 8, 0},
      {"quantile at level NaN", 0, 32, kNaN, kNaN, 8, 0},
      {"quantile at level 0.25", 0, 32, 0.25, kNaN, 0, 0},
      {"complement quantile at 0.9", 1, 64, 0.9, kNaN, 0, 1},
      {"indicator kriging asked for a prediction", 2, 16, kNaN, kNaN, 8, 2},
      {"probability kriging asked for a standard error", 4, 512, kNaN, kNaN, 8, 4},
      {"indicator probability", 2, 128, kNaN, kNaN, 0, 2},
      {"weight distribution, indicator error", 3, 1024, kNaN, kNaN, 8, 3},
      {"weight distribution, probability", 3, 256, kNaN, 100.0, 0, 3},
      {"not an output kind", 0, 48, kNaN, kNaN, 8, 0},
      {"not a kriging type", 6, 16, kNaN, kNaN, 1, 6},
      {"disjunctive prediction without its transformation", 5, 16, kNaN, kNaN, 0, 1},
      {"disjunctive probability", 5, 128, kNaN, kNaN, 0, 5},
  };
  // Manager and model are new for each case, since preparation can change the model's type and a
  // later case would otherwise start from what an earlier one left.
  for (const PrepareCase& c : cases) {
    qe_ns::DataModificatorsManager manager;
    manager.AddDataSet(&data.storage);
    manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage));
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = RawModel();
    model.krigingType = c.type;
    model.outputFlags = c.flags;
    model.quantileLevel = c.level;
    model.threshold = c.threshold;
    EXPECT_EQ(model.PrepareDataForResult(), c.expected) << c.name;
    EXPECT_EQ(model.krigingType, c.typeAfter) << c.name;
  }
}

TEST(Kriging2DTest, PrepareChecksTheData) {
  DataSet data(40, 2);
  Kriging2D model;
  model.sillModels = RawModel();
  // The steps below build on one another: the same model and manager gain one ingredient at a
  // time, so each code belongs to the state reached at that line and the order cannot be changed
  // freely.
  EXPECT_EQ(model.PrepareDataForResult(), 10) << "no manager";
  qe_ns::DataModificatorsManager manager;
  model.dataManager = &manager;
  EXPECT_EQ(model.PrepareDataForResult(), 10) << "no variable";
  manager.AddDataSet(&data.storage);
  manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage));
  ASSERT_EQ(model.PrepareDataForResult(), 0);
  EXPECT_EQ(model.GetnNeighborFinders(), 1u);
  ASSERT_NE(model.GetNeighborFinder(0), nullptr);
  // An index equal to the number of finders gives null, so callers can probe without a range check
  // of their own.
  EXPECT_EQ(model.GetNeighborFinder(1), nullptr);
  // A second chain without a data set of its own.
  manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage));
  EXPECT_EQ(model.PrepareDataForResult(), 10);
  // Reading data set 0 (its layer key), but without a second variable in
  // the covariance model.
  ASSERT_TRUE(manager.PushDataModificator(1, new qe_test::StorageValueModificator(&data.storage, 0)));
  EXPECT_EQ(model.PrepareDataForResult(), 8);
  EXPECT_EQ(model.GetnNeighborFinders(), 1u) << "one data set, one finder";
  // Five variables are more than the kernels hold.
  model.sillModels = qe_test::MultivariateModel(4, nullptr,
                                                std::vector<double>{4, 1, 1, 1, 1, 4, 1, 1, 1, 1, 4, 1, 1, 1, 1, 4}.data(),
                                                new qe_test::IsotropicComponent(qe_ns::Exponential, 40.0));
  // The manager has two layers by now, so these two make four, which fits the four-variable model
  // above. The next layer is the fifth and brings the refusal.
  for (int i = 0; i < 2; ++i) manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage, 0));
  EXPECT_EQ(model.PrepareDataForResult(), 0) << "four variables over one data set";
  manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage, 0));
  EXPECT_EQ(model.PrepareDataForResult(), 8);
  // A trend modificator that cannot describe its trend.
  qe_ns::DataModificatorsManager trendless;
  trendless.AddDataSet(&data.storage);
  trendless.AddDataLayer(
      new qe_test::TrendModificator(new qe_test::StorageValueModificator(&data.storage), 1, false));
  // The same model is turned to another manager and prepared again, so preparation has to replace
  // what it derived from the five layers before.
  model.dataManager = &trendless;
  model.sillModels = RawModel();
  model.krigingType = 1;
  EXPECT_EQ(model.PrepareDataForResult(), 1);
  model.krigingType = 0;  // type 0 has its constant trend and asks nothing
  EXPECT_EQ(model.PrepareDataForResult(), 0);
  // Predicting with an unprepared model is refused, not crashed.
  Kriging2D unprepared;
  // Starts at 0, the success code, so that the 1 expected below can only have been written by the
  // call.
  int err = 0;
  const double xy[2] = {50, 50};
  EXPECT_TRUE(std::isnan(unprepared.InPointFunc(nullptr, xy, err, false)));
  EXPECT_EQ(err, 1);
}

// ---- predictions against the textbook system -----------------------------------------------

enum class Chain { kValues, kLog, kLinearTrend };

struct OracleCase {
  const char* name;
  int32_t type;
  Chain chain;
  // One more than the degree of the trend: 0 is no trend term at all, 1 a constant, 2 a linear
  // trend with its three terms. TrendModificator takes the degree itself, so a linear trend is 1
  // there and 2 here.
  int32_t trendOrder;  // of the oracle
  int block;           // n x n block of spacing 2.5; 0: a point
  int k;
};

TEST(Kriging2DTest, PredictionsAndStandardErrorsAgreeWithTheTextbookSystem) {
  DataSet data(260, 3);
  const OracleCase cases[] = {
      {"ordinary", 0, Chain::kValues, 1, 0, 16},
      {"simple (no trend modificator)", 1, Chain::kValues, 0, 0, 16},
      {"universal, linear trend", 1, Chain::kLinearTrend, 2, 0, 20},
      {"ordinary 4 x 4 block", 0, Chain::kValues, 1, 4, 16},
      {"universal 3 x 3 block", 1, Chain::kLinearTrend, 2, 3, 20},
      {"ordinary of the logarithm, back-transformed", 0, Chain::kLog, 1, 0, 16},
  };
  for (const OracleCase& c : cases) {
    qe_ns::DataModificatorsManager manager;
    manager.AddDataSet(&data.storage);
    // The chain is built from the inside out: each modificator wraps the one before it, and only
    // the outermost is handed to the manager.
    qe_ns::DataModificator* chain = new qe_test::StorageValueModificator(&data.storage);
    if (c.chain == Chain::kLog) chain = new qe_test::LogModificator(chain);
    if (c.chain == Chain::kLinearTrend) chain = new qe_test::TrendModificator(chain, 1);
    manager.AddDataLayer(chain);
    const qe_ns::CombinedSillModels sills = c.chain == Chain::kLog ? LogModel() : RawModel();
    // The output kind is a setting of the model, so prediction and standard error of one location
    // need two models that are otherwise configured alike.
    Kriging2D prediction, standardError;
    for (Kriging2D* m : {&prediction, &standardError}) {
      m->dataManager = &manager;
      m->sillModels = sills;
      m->krigingType = c.type;
    }
    standardError.outputFlags = 512;
    ASSERT_EQ(Prepare(prediction, c.k), 0) << c.name;
    ASSERT_EQ(Prepare(standardError, c.k), 0) << c.name;
    // Shared by both models in turn. That is enough here because nothing is read from it after the
    // calls; the cokriging test, which reads weights back, gives each model its own.
    std::unique_ptr<sb_ns::BaseClassStatus> status(prediction.CreateNeighborWeightsStatus());
    for (const auto& at : Locations(25, 11)) {
      qe_test::OracleRequest r = qe_test::PointRequest(at[0], at[1], c.trendOrder);
      double got = 0, se = 0;
      // Neither start value is a success code, so the zeros asserted below show that both calls
      // wrote their result.
      int err = -1, err2 = -1;
      if (c.block == 0) {
        got = prediction.InPointFunc(status.get(), at.data(), err, false);
        se = standardError.InPointFunc(status.get(), at.data(), err2, false);
      } else {
        const double step[2] = {2.5, 2.5};
        const int count[2] = {c.block, c.block};
        // Puts the block's centre on the location: the origin is the first cell's point, half the
        // block's extent back. With 4 cells the offsets are -3.75, -1.25, 1.25 and 3.75; with 3
        // cells they are -2.5, 0 and 2.5.
        const double origin[2] = {at[0] - (c.block - 1) * 1.25, at[1] - (c.block - 1) * 1.25};
        got = prediction.InBlockFunc(status.get(), origin, step, count, err, false);
        se = standardError.InBlockFunc(status.get(), origin, step, count, err2, false);
        // The oracle must average over exactly the points the model was given, so the point
        // request is overwritten with the same origin, step and count.
        std::copy(origin, origin + 2, r.origin);
        std::copy(step, step + 2, r.step);
        r.count[0] = r.count[1] = c.block;
      }
      ASSERT_EQ(err, 0) << c.name;
      ASSERT_EQ(err2, 0) << c.name;
      const auto oracleData =
          NearestData(data.points, at[0], at[1], static_cast<size_t>(c.k), 0, -1, c.chain == Chain::kLog ? Log : Identity);
      const qe_test::OracleResult o = qe_test::TextbookKriging(sills, oracleData, r);
      ASSERT_TRUE(o.solved) << c.name;
      double want = o.prediction;
      double wantSe = std::sqrt(o.variance);
      // Mean and standard deviation of a lognormal variable. With prediction ln 100 and variance
      // 0.01 the mean is 100 exp(0.005) = 100.50 and the error 100.50 sqrt(exp(0.01) - 1) = 10.08.
      // For such small variances expm1 keeps the digits that exp(v) - 1 would lose.
      if (c.chain == Chain::kLog) {
        want = std::exp(o.prediction + o.variance / 2.0);
        wantSe = want * std::sqrt(std::expm1(o.variance));
      }
      EXPECT_LT(Relative(got, want), 1e-10) << c.name << " at " << at[0] << ", " << at[1];
      // Divided by the expected error itself instead of going through Relative, which would turn
      // into an absolute test for standard errors below 1.
      EXPECT_LT(std::fabs(se - wantSe) / wantSe, 1e-9) << c.name << " at " << at[0] << ", " << at[1];
    }
  }
}

// At the data locations: with the nugget left out of the datum-to-target
// covariances (InPointFunc's flag) the surface smooths the micro-scale
// nugget; without, it honours the data.
TEST(Kriging2DTest, NuggetAtTheTargetAtDataLocations) {
  RawKriging fixture(150, 25);
  auto& [data, manager, model] = fixture;
  ASSERT_EQ(Prepare(model, 12), 0);
  for (bool exclude : {false, true}) {
    // Every tenth record, 15 in all, for each setting of the flag.
    for (size_t i = 0; i < 150; i += 10) {
      const IdwPoint& p = data.points[i];
      int err = -1;
      const double got = model.InPointFunc(nullptr, p.xyz.data(), err, exclude);
      ASSERT_EQ(err, 0);
      qe_test::OracleRequest r = qe_test::PointRequest(p.xyz[0], p.xyz[1], 1);
      // The oracle leaves out the nugget in the same place, so both settings are compared with the
      // full system and not merely with each other.
      r.excludeNuggetAtTarget = exclude;
      const qe_test::OracleResult o = qe_test::TextbookKriging(
          model.sillModels, NearestData(data.points, p.xyz[0], p.xyz[1], 12, 0, -1, Identity), r);
      EXPECT_LT(Relative(got, o.prediction), 1e-10) << exclude << " at record " << i;
      // With the nugget kept, the right-hand side at a data location equals that datum's own
      // column of the system, so the solution is weight 1 on it and 0 on the rest. Without the
      // nugget the two differ and the datum is not reproduced.
      if (!exclude) {
        EXPECT_NEAR(got, p.value, 1e-9 * std::fabs(p.value)) << "an exact interpolator";
      }
    }
  }
}

// A smooth search: the finder's taper weights reach the system. The
// predictor's numbers are those of the kernels fed by an independent finder
// with the same search.
TEST(Kriging2DTest, SmoothSearchTaperWeighsTheNeighbours) {
  RawKriging fixture(300, 23);
  auto& [data, manager, model] = fixture;
  ASSERT_EQ(model.PrepareDataForResult(), 0);
  NeighboursSearchParam search;
  // Here the radius limits the search, unlike in Nearest: 12 units on a field of 100 with 300
  // points, at most 60 neighbours and no minimum.
  search.a = search.b = 12.0;
  search.minNeighbours = 0;
  search.maxNeighbours = 60;
  search.flags = kNeighbourTaperFlag;
  search.t = 0.6;
  ASSERT_EQ(model.SetNeighborFinderParam(0, &search), 0);
  // A second finder over the same storage, independent of the model's own. It must receive the
  // identical search, or the two neighbourhoods would differ.
  DataStorageNeighborFinder2D finder(true);
  finder.SetDataStorage(&data.storage);
  ASSERT_EQ(finder.SetParam(&search), 0);

  const qe_ns::CombinedSillModels sills = RawModel();
  // One variable with one constant term. The offsets are running sums of the term counts: variable
  // 0 owns term 0, from 0 up to 1, and the three unused variables have empty ranges from 1 to 1.
  int32_t order[4] = {1, 0, 0, 0}, terms[4] = {1, 0, 0, 0}, offset[5] = {0, 1, 1, 1, 1};
  double stdDev[4] = {std::sqrt(152.0), 1, 1, 1};
  qe_ns::KrigingSystemModel kernel;
  // The kernel model is given pointers to these local arrays and sills, which therefore have to
  // stay alive and unchanged through the loop below.
  kernel.sills = &sills;
  kernel.trendOrder = order;
  kernel.trendTermCount = terms;
  kernel.trendOffset = offset;
  kernel.variableStdDev = stdDev;
  // The floor scales with the data: the square of 1e-7 standard deviations, here 152e-14 =
  // 1.52e-12.
  kernel.minimumVariance = (stdDev[0] * 1e-7) * (stdDev[0] * 1e-7);
  qe_ns::KrigingWorkspace work;
  int tapered = 0;
  for (const auto& at : Locations(30, 24)) {
    int err = -1;
    const double got = model.InPointFunc(nullptr, at.data(), err, false);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(finder.FindNeighbors(nullptr, at.data(), -1, false, nullptr), 0);
    // The workspace is reused from one location to the next. Without clearing, the neighbours of
    // earlier locations would stay in the system.
    work.data.clear();
    // Rewinds the finder to the first neighbour found; the loop then reads until a negative record
    // marks the end.
    finder.SetAtStart(nullptr);
    double weight = 1.0;
    for (int64_t r; (r = finder.NextNeighbour(nullptr, nullptr, &weight, nullptr)) >= 0;) {
      const IdwPoint& p = data.points[static_cast<size_t>(r)];
      qe_ns::KrigingDatum d;
      d.record = r;
      d.x = p.xyz[0];
      d.y = p.xyz[1];
      // The kernel takes each datum's position relative to the target as well as its absolute one,
      // and both must describe the same point.
      d.rx = d.x - at[0];
      d.ry = d.y - at[1];
      d.value = p.value;
      d.weight = weight;
      // A weight of 1 is an untapered neighbour. The count shows at the end that the search really
      // produced tapered ones, without which the comparison would prove nothing about the taper.
      if (weight < 1.0) ++tapered;
      work.data.push_back(d);
    }
    qe_ns::CoKrigingPredictionParameters request;
    // A point is passed as a block of one cell, whose step of 0 has no effect.
    const double step[2] = {0, 0};
    const int32_t count[2] = {1, 1};
    request.x = at[0];
    request.y = at[1];
    request.blockOrigin = at.data();
    request.blockStep = step;
    request.blockCount = count;
    ASSERT_EQ(qe_ns::CalculateCoKriging(work, kernel, request), 0);
    // Tighter than the 1e-10 used against the textbook system, since both sides run the same kind
    // of kernel here and only the way the data reach it differs.
    EXPECT_LT(Relative(got, request.prediction), 1e-12) << at[0] << ", " << at[1];
  }
  EXPECT_GT(tapered, 30) << "the taper is exercised";
}

// Quantiles and probabilities of the kriging of the logarithm: the
// quantile is back-transformed as a single value, the threshold goes
// forward through the chain, both with the second standard error
// sqrt(C_BB - lambda'c + mu'f).
TEST(Kriging2DTest, QuantilesAndProbabilitiesGoThroughTheTransformation) {
  DataSet data(220, 19);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  manager.AddDataLayer(new qe_test::LogModificator(new qe_test::StorageValueModificator(&data.storage)));
  struct Case {
    int32_t flags;
    double level;
    double threshold;
  };
  // The level of 0.2 has a negative normal quantile, so it checks the lower side of the
  // distribution, which two cases at 0.9 would leave untested.
  const Case cases[] = {{32, 0.9, kNaN}, {64, 0.9, kNaN}, {32, 0.2, kNaN}, {128, kNaN, 104.0}, {256, kNaN, 104.0}};
  const double z9 = ::Laplace_1(0.9), z2 = ::Laplace_1(0.2);
  for (const Case& c : cases) {
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = LogModel();
    model.outputFlags = c.flags;
    model.quantileLevel = c.level;
    model.threshold = c.threshold;
    ASSERT_EQ(Prepare(model, 16), 0) << c.flags;
    for (const auto& at : Locations(15, 20)) {
      int err = -1;
      const double got = model.InPointFunc(nullptr, at.data(), err, false);
      ASSERT_EQ(err, 0);
      const qe_test::OracleResult o = qe_test::TextbookKriging(
          model.sillModels, NearestData(data.points, at[0], at[1], 16, 0, -1, Log), qe_test::PointRequest(at[0], at[1], 1));
      // The kriging variance holds the multiplier with a minus sign, so adding it twice turns it
      // into a plus. With C_BB - lambda'c = 0.010 and a multiplier of -0.001, the variance is
      // 0.011 and the square used here 0.009. The constant trend has f = 1, so one multiplier is
      // enough.
      const double aux = std::sqrt(o.variance + 2.0 * o.multipliers[0]);
      // Exact comparison is sound because the level is the same literal. The probability cases
      // have a NaN level and fall to z2, which their branches do not use.
      const double z = c.level == 0.9 ? z9 : z2;
      // A flag without a branch below would leave NaN and so fail the comparison.
      double want = kNaN;
      switch (c.flags) {
        case 32:
          // The exponential is increasing, so a quantile of the logarithm maps straight onto the
          // quantile of the value. The half variance that belongs to a back-transformed mean has
          // no place here.
          want = std::exp(o.prediction + z * aux);
          break;
        case 64:
          // The sign is turned: the value exceeded with the given probability. By symmetry level
          // 0.9 here equals level 0.1 of output 32.
          want = std::exp(o.prediction - z * aux);
          break;
        case 128:
          // The threshold is given in data units and is compared on the log scale, where the
          // kriging ran. This case and the next have opposite arguments, so their probabilities
          // add up to 1.
          want = ::Laplace((o.prediction - std::log(c.threshold)) / aux);
          break;
        case 256:
          want = ::Laplace((std::log(c.threshold) - o.prediction) / aux);
          break;
      }
      EXPECT_LT(Relative(got, want), 1e-9) << c.flags << " at " << at[0] << ", " << at[1];
    }
  }
}

// Weight distribution: the kriging weights, negative ones dropped, as a
// distribution of the neighbours' untransformed values.
TEST(Kriging2DTest, WeightDistributionOfTheNeighbourValues) {
  DataSet data(220, 21);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  // The kriging runs on the logarithm; the distribution is of the values.
  manager.AddDataLayer(new qe_test::LogModificator(new qe_test::StorageValueModificator(&data.storage)));
  // The two outputs of one distribution: 16 is its mean and 512 its standard deviation.
  for (int32_t flags : {16, 512}) {
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = LogModel();
    model.krigingType = 3;
    model.outputFlags = flags;
    ASSERT_EQ(Prepare(model, 12), 0);
    for (const auto& at : Locations(15, 22)) {
      int err = -1;
      const double got = model.InPointFunc(nullptr, at.data(), err, false);
      ASSERT_EQ(err, 0);
      // The same selection is made twice, once with raw and once with log values. The order
      // depends on the coordinates alone, so o.weights[i], solved from the logarithms, belongs to
      // raw[i].
      const auto raw = NearestData(data.points, at[0], at[1], 12, 0, -1, Identity);
      const qe_test::OracleResult o = qe_test::TextbookKriging(
          model.sillModels, NearestData(data.points, at[0], at[1], 12, 0, -1, Log), qe_test::PointRequest(at[0], at[1], 1));
      long double total = 0, mean = 0, variance = 0;
      // Dropping the negative weights leaves a sum above 1, so the rest is scaled back. Weights
      // 0.7, 0.5 and -0.2 give a total of 1.2 and shares of 0.583, 0.417 and 0.
      for (double w : o.weights) total += std::max(w, 0.0);
      for (size_t i = 0; i < raw.size(); ++i) mean += std::max(o.weights[i], 0.0) / total * raw[i].value;
      // A second pass, because the deviations need the finished mean.
      for (size_t i = 0; i < raw.size(); ++i) {
        variance += std::max(o.weights[i], 0.0) / total * (raw[i].value - mean) * (raw[i].value - mean);
      }
      const double want = flags == 16 ? static_cast<double>(mean) : std::sqrt(static_cast<double>(variance));
      EXPECT_LT(Relative(got, want), 1e-9) << flags << " at " << at[0] << ", " << at[1];
    }
  }
}

// Two data sets, two chains: the secondary variable's weights sum to 0 and
// the primary's to 1, and the numbers are the textbook cokriging system's.
TEST(Kriging2DTest, CokrigingOfTwoDataSets) {
  DataSet primary(180, 4);
  // Another size, another seed and a level 30 lower than the primary. The shift does not disturb
  // the prediction, since the secondary weights sum to 0.
  DataSet secondary(140, 5, -30.0);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&primary.storage);
  manager.AddDataSet(&secondary.storage);
  manager.AddDataLayer(new qe_test::StorageValueModificator(&primary.storage));
  // Filed under its data set's position; the primary's default key means
  // the data set of its own variable.
  manager.AddDataLayer(new qe_test::StorageValueModificator(&secondary.storage, 1));
  // Both 2 x 2 matrices are symmetric and listed by rows. Each must stay positive definite for the
  // cokriging model to be valid: 2.0 x 1.5 > 0.5 squared, and 150 x 120 = 18000 > 90 squared =
  // 8100.
  const double nugget[4] = {2.0, 0.5, 0.5, 1.5};
  const double sills[4] = {150.0, 90.0, 90.0, 120.0};
  Kriging2D model, se;
  for (Kriging2D* m : {&model, &se}) {
    m->dataManager = &manager;
    m->sillModels =
        qe_test::MultivariateModel(2, nugget, sills, new qe_test::IsotropicComponent(qe_ns::Exponential, 45.0));
  }
  se.outputFlags = 512;
  ASSERT_EQ(Prepare(model, 10), 0);
  ASSERT_EQ(Prepare(se, 10), 0);
  ASSERT_EQ(model.GetnNeighborFinders(), 2u);
  // Each model has a status of its own, because the weights of the prediction are read back from
  // the first one after the standard error has been computed.
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  std::unique_ptr<sb_ns::BaseClassStatus> seStatus(se.CreateNeighborWeightsStatus());
  for (const auto& at : Locations(20, 12)) {
    int err = -1;
    const double got = model.InPointFunc(status.get(), at.data(), err, false);
    ASSERT_EQ(err, 0);
    const double gotSe = se.InPointFunc(seStatus.get(), at.data(), err, false);
    ASSERT_EQ(err, 0);
    std::vector<OracleDatum> d = NearestData(primary.points, at[0], at[1], 10, 0, -1, Identity);
    // Ten neighbours from each data set, the secondary ones marked as variable 1, so the oracle
    // solves for 20 data.
    const auto d2 = NearestData(secondary.points, at[0], at[1], 10, 1, -1, Identity);
    d.insert(d.end(), d2.begin(), d2.end());
    qe_test::OracleRequest r = qe_test::PointRequest(at[0], at[1], 1);
    // Gives the secondary variable its own constant mean and with it the second constraint, the
    // one that makes its weights sum to 0.
    r.trendOrder[1] = 1;
    r.nVariables = 2;
    const qe_test::OracleResult o = qe_test::TextbookKriging(model.sillModels, d, r);
    ASSERT_TRUE(o.solved);
    EXPECT_LT(Relative(got, o.prediction), 1e-10);
    EXPECT_LT(std::fabs(gotSe - std::sqrt(o.variance)) / std::sqrt(o.variance), 1e-9);
    for (int v = 0; v < 2; ++v) {
      ASSERT_EQ(model.SetNeighboursAtStart(status.get(), v), 10);
      double sum = 0;
      double weight = 0;
      // Starts at -2, which is neither a record nor the -1 that stands for no neighbour, so a call
      // that wrote nothing would be noticed.
      int64_t record = -2;
      int32_t source = -2;
      for (int i = 0; i < 10; ++i) {
        model.NextNeighbourWeight(status.get(), &weight, &record, &source);
        ASSERT_GE(record, 0);
        EXPECT_EQ(source, (v == 0 ? primary : secondary).points[static_cast<size_t>(record)].sourceId);
        sum += weight;
      }
      EXPECT_NEAR(sum, v == 0 ? 1.0 : 0.0, 1e-12) << "variable " << v;
    }
  }
}

// ---- soft outcomes and the neighbour weights -------------------------------------------------

TEST(Kriging2DTest, TooFewNeighboursGiveNoValue) {
  DataSet data(60, 6);
  struct Case {
    const char* name;
    bool trend;
    NeighboursSearchParam search;
  };
  // Nearest(0) sets both counts to 0 and the maximum is then raised again, which leaves a minimum
  // of 0. With a radius of 0.001 the search comes back empty, and the empty system is the model's
  // to handle.
  NeighboursSearchParam none = Nearest(0);
  none.a = none.b = 1e-3;
  none.maxNeighbours = 16;
  const Case cases[] = {
      {"ordinary kriging, nothing within the radius", false, none},
      {"linear trend, two neighbours for three terms", true, Nearest(2)},
  };
  for (const Case& c : cases) {
    qe_ns::DataModificatorsManager manager;
    manager.AddDataSet(&data.storage);
    qe_ns::DataModificator* chain = new qe_test::StorageValueModificator(&data.storage);
    if (c.trend) chain = new qe_test::TrendModificator(chain, 1);
    manager.AddDataLayer(chain);
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = RawModel();
    model.krigingType = c.trend ? 1 : 0;
    ASSERT_EQ(model.PrepareDataForResult(), 0);
    ASSERT_EQ(model.SetNeighborFinderParam(0, &c.search), 0);
    const double xy[2] = {50.5, 49.5};
    int err = -1;
    // A soft outcome is NaN with error code 0: the location has no value, but the run may go on.
    // An unprepared model, in contrast, returns NaN with code 1.
    EXPECT_TRUE(std::isnan(model.InPointFunc(nullptr, xy, err, false))) << c.name;
    EXPECT_EQ(err, 0) << c.name;
    // No successful prediction: no weights to report.
    EXPECT_EQ(model.SetNeighboursAtStart(nullptr, 0), -1) << c.name;
    // All three start at 0, which differs from the NaN and the two -1 expected below, so the call
    // must write each of them even though it has nothing to report.
    double weight = 0;
    int64_t record = 0;
    int32_t source = 0;
    EXPECT_TRUE(std::isnan(model.NextNeighbourWeight(nullptr, &weight, &record, &source))) << c.name;
    EXPECT_TRUE(std::isnan(weight));
    EXPECT_EQ(record, -1);
    EXPECT_EQ(source, -1);
  }
}

TEST(Kriging2DTest, NeighbourWeightsOfTheLastPrediction) {
  RawKriging fixture(150, 7);
  auto& [data, manager, model] = fixture;
  ASSERT_EQ(Prepare(model, 12), 0);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  double weight = 0;
  int64_t record = 0;
  // The source pointer is null here: a caller that does not want the source id may leave it out.
  EXPECT_TRUE(std::isnan(model.NextNeighbourWeight(status.get(), &weight, &record, nullptr)))
      << "before any prediction";
  EXPECT_EQ(record, -1);
  EXPECT_TRUE(model.CalculateNeighboursWeights(status.get(), true));
  const double xy[2] = {31.0, 62.0};
  int err = -1;
  const double value = model.InPointFunc(status.get(), xy, err, false);
  ASSERT_EQ(err, 0);
  std::vector<int64_t> nearest;
  // Called only for the record numbers; the returned data are dropped.
  NearestData(data.points, xy[0], xy[1], 12, 0, -1, Identity, &nearest);
  ASSERT_EQ(model.SetNeighboursAtStart(status.get(), 0), 12);
  double shares = 0, signedSum = 0, weighted = 0;
  std::vector<int64_t> records;
  for (int i = 0; i < 12; ++i) {
    int32_t source = 0;
    // The call returns the neighbour's share and writes its signed weight through the pointer.
    // Both sums have to come to 1, but only the signed weights reproduce the prediction.
    shares += model.NextNeighbourWeight(status.get(), &weight, &record, &source);
    records.push_back(record);
    signedSum += weight;
    // Adds up to the prediction because the chain has no transformation and there is a single
    // variable.
    weighted += weight * data.points[static_cast<size_t>(record)].value;
    EXPECT_EQ(source, data.points[static_cast<size_t>(record)].sourceId);
  }
  EXPECT_TRUE(std::isnan(model.NextNeighbourWeight(status.get(), &weight, &record, nullptr))) << "past the last";
  EXPECT_EQ(record, -1);
  // Both lists are sorted, so the test compares which records were used and leaves the order of
  // iteration open.
  std::sort(records.begin(), records.end());
  std::sort(nearest.begin(), nearest.end());
  EXPECT_EQ(records, nearest);
  EXPECT_NEAR(shares, 1.0, 1e-12);
  EXPECT_NEAR(signedSum, 1.0, 1e-12);
  EXPECT_NEAR(weighted, value, 1e-9 * std::fabs(value));
  EXPECT_EQ(model.SetNeighboursAtStart(status.get(), 1), -1) << "no second variable";
}

// ---- cross-validation ------------------------------------------------------------------------

TEST(Kriging2DTest, LeaveOneOutRowsAgreeWithTheTextbookSystem) {
  DataSet data(200, 8);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage));
  Kriging2D model;
  model.dataManager = &manager;
  // The nugget is measurement error, so whether the target's variance holds
  // it shows in the standard errors.
  model.sillModels =
      qe_test::UnivariateModel(2.0, 150.0, new qe_test::IsotropicComponent(qe_ns::Exponential, 40.0), 100.0);
  ASSERT_EQ(Prepare(model, 12), 0);
  int count = 0;
  EXPECT_TRUE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kPredicted, count));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kStandardError, count));
  // A quantile column is not offered for a model set up to predict, and 200 in the next line is no
  // column at all.
  EXPECT_FALSE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, F::kQuantile, count));
  EXPECT_FALSE(model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, 200, count));
  std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
  ASSERT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
  const int32_t noCancel = 0;
  ASSERT_EQ(table->Build2(&model, noCancel, nullptr), 0);
  ASSERT_EQ(table->GetRowCount(), 200u);
  // Rows follow the record numbers, so the row indexes the points directly and also serves as the
  // record the oracle leaves out.
  for (unsigned row = 0; row < 200; ++row) {
    const IdwPoint& p = data.points[row];
    // Starting from NaN and -1, a cell that reported success without writing its value would fail
    // the comparisons below.
    double predicted = kNaN, se = kNaN, measured = kNaN, x = kNaN, y = kNaN;
    int32_t included = -1, source = -1;
    ASSERT_TRUE(table->GetCell(row, {F::kPredicted, 0}, predicted));
    ASSERT_TRUE(table->GetCell(row, {F::kStandardError, 0}, se));
    ASSERT_TRUE(table->GetCell(row, {F::kMeasured, 0}, measured));
    ASSERT_TRUE(table->GetCell(row, {F::kX, 0}, x));
    ASSERT_TRUE(table->GetCell(row, {F::kY, 0}, y));
    ASSERT_TRUE(table->GetCell(row, {F::kIncluded, 0}, included));
    ASSERT_TRUE(table->GetCell(row, {F::kSourceId, 0}, source));
    EXPECT_EQ(measured, p.value);
    EXPECT_EQ(x, p.xyz[0]);
    EXPECT_EQ(y, p.xyz[1]);
    EXPECT_EQ(included, 0);
    EXPECT_EQ(source, p.sourceId);
    // Left out of its own prediction; the standard error is that of a new
    // measurement there (the nugget in the target's variance).
    qe_test::OracleRequest r = qe_test::PointRequest(p.xyz[0], p.xyz[1], 1);
    r.nuggetInBlockVariance = true;
    const qe_test::OracleResult o = qe_test::TextbookKriging(
        model.sillModels, NearestData(data.points, p.xyz[0], p.xyz[1], 12, 0, row, Identity), r);
    EXPECT_LT(Relative(predicted, o.prediction), 1e-10) << "row " << row;
    EXPECT_LT(std::fabs(se - std::sqrt(o.variance)) / std::sqrt(o.variance), 1e-9) << "row " << row;
  }
}

// A value view whose leave-one-out values fail with a code for chosen
// left-out records.
class FailingLeftOut final : public qe_ns::DataModificator {
 public:
  // Everything but GetValueStatus is passed on to an ordinary value view, so with no codes set
  // this modificator behaves like the plain one.
  explicit FailingLeftOut(const qe_ns::DataStorage2D* data) : view_(data) {}
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override { view_.AddState(keeper); }
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return view_.GetnRecords(); }
  double GetValue(int64_t record) const override { return view_.GetValue(record); }
  // The code is looked up by the left-out record, not by the one being read. Every value asked for
  // while that record is left out therefore fails, and the output value stays untouched.
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t without) const override {
    const auto it = codes.find(without);
    if (it != codes.end()) return it->second;
    value = view_.GetValue(record);
    return 0;
  }
  int ForwardTransform(sb_ns::BaseClassStatus* s, double v, const qe_ns::ModificatorBlock* b, int64_t l,
                       double& out) const override {
    return view_.ForwardTransform(s, v, b, l, out);
  }
  int BackTransformValue(sb_ns::BaseClassStatus* s, double v, double& out) const override {
    return view_.BackTransformValue(s, v, out);
  }
  int BackTransformPrediction(sb_ns::BaseClassStatus* s, qe_ns::ModificatorPredictionRecord& r) const override {
    return view_.BackTransformPrediction(s, r);
  }
  int Operation10(int32_t, int32_t) const override { return 0; }

  // Left-out record to error code. Public, so that a test can change it between runs while the
  // manager already holds the modificator.
  std::map<int64_t, int> codes;

 private:
  qe_test::StorageValueModificator view_;
};

TEST(Kriging2DTest, GoodnessOfFitToleratesATenthOfFailures) {
  // With 12 records a tenth is 1.2, so a single failure passes and a second one ends in code 54.
  DataSet data(12, 9);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  // The pointer is kept after the handover to the manager, because each case sets its codes
  // through it.
  auto* values = new FailingLeftOut(&data.storage);
  manager.AddDataLayer(values);
  Kriging2D model;
  model.dataManager = &manager;
  model.sillModels = RawModel();
  ASSERT_EQ(Prepare(model, 5), 0);
  // Each record's squared left-out error, one by one.
  std::vector<double> squared(12);
  qe_ns::Geostat2InWApproximator::Status status;
  for (int64_t r = 0; r < 12; ++r) {
    double results[qe_ns::Geostat2InWApproximator::kResultCount];
    const double* xy = data.points[static_cast<size_t>(r)].xyz.data();
    // Runs while no codes are set, so every record has a good error here, including those that
    // fail in the cases later. Element 4 of the results is the prediction.
    ASSERT_EQ(model.InPointFuncInternal(status, results, 16, xy, 0, r, CrossValidation::eLeaveOneOut), 0);
    const double e = data.points[static_cast<size_t>(r)].value - results[4];
    squared[static_cast<size_t>(r)] = e * e;
  }
  struct Case {
    const char* name;
    std::map<int64_t, int> codes;
    int expected;
    int64_t failed;  // counts 0 in the mean (-1: none)
  };
  const Case cases[] = {
      {"all predicted", {}, 0, -1},
      {"one out of range, tolerated", {{4, 3}}, 0, 4},
      {"two out of range", {{4, 3}, {9, 3}}, 54, -1},
      {"one transformation problem and one trend problem", {{2, 36}, {3, 56}}, 54, -1},
      {"not enough neighbours ends the run", {{7, 6}}, 6, -1},
  };
  for (const Case& c : cases) {
    // Replaces the whole map, so no code of the previous case stays behind.
    values->codes = c.codes;
    double rms = 0;
    EXPECT_EQ(model.CalculateCVAll(rms, nullptr), c.expected) << c.name;
    EXPECT_EQ(model.GetnProcessRecords(), 12u);
    if (c.expected != 0) continue;
    // The ring adds in the order of the process records.
    double sum = 0;
    // Floating-point sums depend on their order, and the result is compared for equality, so the
    // records are taken in the order the run itself uses.
    for (uint32_t i = 0; i < model.GetnProcessRecords(); ++i) {
      const int64_t r = model.GetProcessRecords()[i];
      // A tolerated failure adds nothing to the sum but still counts in the divisor, which stays
      // 12 and not 11.
      if (r != c.failed) sum += squared[static_cast<size_t>(r)];
    }
    EXPECT_EQ(rms, std::sqrt(sum / 12.0)) << c.name;
  }
  const volatile int32_t raised = 1;
  // With the codes cleared, the raised cancel flag is the only thing left that can stop the run,
  // so 25 comes from it.
  values->codes.clear();
  double rms = 0;
  EXPECT_EQ(model.CalculateCVAll(rms, &raised), 25);
}

// The pool's run gives, bit for bit, the serial sum over the process
// records in their order.
TEST(Kriging2DTest, GoodnessOfFitDoesNotDependOnTheWorkers) {
  // More records than the run works through: of the 1300 only 1000 become process records, and the
  // mean is taken over those.
  RawKriging fixture(1300, 10);
  auto& [data, manager, model] = fixture;
  ASSERT_EQ(Prepare(model, 8), 0);
  double rms = 0;
  ASSERT_EQ(model.CalculateCVAll(rms, nullptr), 0);
  ASSERT_EQ(model.GetnProcessRecords(), 1000u);
  qe_ns::Geostat2InWApproximator::Status status;
  double sum = 0;
  for (uint32_t i = 0; i < 1000; ++i) {
    // The process records are a selection, so position i has to be translated into a record number
    // before the points are indexed.
    const int64_t r = model.GetProcessRecords()[i];
    double results[qe_ns::Geostat2InWApproximator::kResultCount];
    const IdwPoint& p = data.points[static_cast<size_t>(r)];
    ASSERT_EQ(model.InPointFuncInternal(status, results, 16, p.xyz.data(), 0, r, CrossValidation::eLeaveOneOut), 0);
    const double e = p.value - results[4];
    sum += e * e;
  }
  // Equality, not a tolerance: the order of the additions must not depend on how the work was
  // shared out.
  EXPECT_EQ(rms, std::sqrt(sum / 1000.0));
}

// ---- summaries ------------------------------------------------------------------------------

TEST(Kriging2DTest, RangesBoxSamplesAndNumbers) {
  RawKriging fixture(90, 13);
  auto& [data, manager, model] = fixture;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0, sum2 = 0;
  for (const IdwPoint& p : data.points) {
    lo = std::min(lo, p.value);
    hi = std::max(hi, p.value);
    sum += p.value;
  }
  // A separate loop, since the deviations need the mean of all 90 values. The table below divides
  // by 89, the sample variance's n - 1.
  for (const IdwPoint& p : data.points) sum2 += (p.value - sum / 90) * (p.value - sum / 90);
  struct Case {
    int32_t flags;
    double min, max;
  };
  const Case cases[] = {{16, lo, hi},  {32, lo, hi}, {512, 0.0, std::sqrt(sum2 / 89)}, {1024, 0.0, std::sqrt(152.0)},
                        {128, 0.0, 1.0}, {256, 0.0, 1.0}};
  // Prepared once for all cases. GetMinMax goes by the output kind set at the time of the call, so
  // changing the flags alone is enough here.
  ASSERT_EQ(model.PrepareDataForResult(), 0);
  for (const Case& c : cases) {
    model.outputFlags = c.flags;
    double min = kNaN, max = kNaN;
    ASSERT_EQ(model.GetMinMax(&min, &max), 0) << c.flags;
    EXPECT_EQ(min, c.min) << c.flags;
    EXPECT_NEAR(max, c.max, 1e-12 * std::fabs(c.max)) << c.flags;
  }
  model.outputFlags = 7;
  EXPECT_EQ(model.GetMinMax(nullptr, nullptr), 1);

  double box[2][2];
  ASSERT_EQ(model.QueryOriginalDataBox(box), 0);
  double own[2][2];
  ASSERT_TRUE(data.storage.QueryBox(own));
  EXPECT_EQ(std::memcmp(box, own, sizeof box), 0);
  Kriging2D empty;
  EXPECT_EQ(empty.QueryOriginalDataBox(box), 2);

  // Puts the prediction back after the deliberately invalid kind above, before the samples are
  // asked for.
  model.outputFlags = 16;
  std::vector<double> samples;
  const int32_t noCancel = 0;
  ASSERT_EQ(model.FillSamples(samples, 100, noCancel), 0);
  ASSERT_EQ(samples.size(), 90u) << "few records: every value";
  for (size_t i = 0; i < 90; ++i) EXPECT_EQ(samples[i], data.points[i].value);

  // Cross-validation numbers of indicator outputs only.
  double v = 0;
  // Success with a NaN value: that the number does not apply to this output is told by the value,
  // not by the return code.
  EXPECT_EQ(model.GetValue(7, v), 0);
  EXPECT_TRUE(std::isnan(v));
  model.krigingType = 2;
  model.outputFlags = 128;
  model.threshold = 104.5;
  // A new kriging type has to be prepared again before its numbers are asked for.
  ASSERT_EQ(model.PrepareDataForResult(), 0);
  EXPECT_EQ(model.GetValue(7, v), 0);
  EXPECT_EQ(v, 104.5) << "no indicator modificator: the model's threshold";
  EXPECT_EQ(model.GetValue(8, v), 0);
  EXPECT_EQ(v, 1.0);
  EXPECT_EQ(model.GetResultType(), 2);
}

// ---- copies, threads, state ------------------------------------------------------------------

TEST(Kriging2DTest, CopiesOwnTheirFindersAndOutliveTheirSource) {
  DataSet data(200, 14);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage));
  // On the heap so that the test can destroy it while the copies live on.
  auto source = std::make_unique<Kriging2D>();
  source->dataManager = &manager;
  source->sillModels = RawModel();
  source->outputFlags = 512;
  ASSERT_EQ(Prepare(*source, 14), 0);
  const auto locations = Locations(30, 15);
  std::vector<double> expected;
  for (const auto& at : locations) {
    int err = -1;
    // Taken from the source before anything is copied, as the source no longer exists when the
    // copies are asked.
    expected.push_back(source->InPointFunc(nullptr, at.data(), err, false));
    ASSERT_EQ(err, 0);
  }
  Kriging2D copy(*source);
  Kriging2D assigned;
  assigned.dataManager = &manager;
  // The target of the assignment first gets a different covariance model and finders of its own,
  // so the assignment has to replace a working state and not just fill an empty one.
  assigned.sillModels = LogModel();
  ASSERT_EQ(assigned.PrepareDataForResult(), 0);
  assigned = *source;
  ASSERT_NE(copy.GetNeighborFinder(0), source->GetNeighborFinder(0));
  NeighboursSearchParam p;
  // The model hands out its finder by a base type without GetParam. The cast is unchecked and
  // relies on the finder being a configurable one.
  static_cast<const ConfigurableNeighbourFinder*>(copy.GetNeighborFinder(0))->GetParam(&p);
  EXPECT_EQ(p.maxNeighbours, 14);
  source.reset();
  for (Kriging2D* m : {&copy, &assigned}) {
    std::unique_ptr<sb_ns::BaseClassStatus> status(m->CreateNeighborWeightsStatus());
    for (size_t i = 0; i < locations.size(); ++i) {
      int err = -1;
      // Even locations use a status and odd ones none, and both must give exactly the source's
      // numbers.
      EXPECT_EQ(m->InPointFunc(i % 2 == 0 ? status.get() : nullptr, locations[i].data(), err, false), expected[i]);
      EXPECT_EQ(err, 0);
    }
  }
}

TEST(Kriging2DTest, ThreadsWithTheirOwnStatusAgreeBitForBit) {
  DataSet data(3000, 16);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  manager.AddDataLayer(new qe_test::TrendModificator(new qe_test::StorageValueModificator(&data.storage), 1));
  Kriging2D model;
  model.dataManager = &manager;
  model.sillModels = RawModel();
  model.krigingType = 1;
  ASSERT_EQ(Prepare(model, 24), 0);
  const auto locations = Locations(400, 17);
  // Computed before any thread starts and without a status, as the reference for each of them.
  std::vector<double> serial;
  for (const auto& at : locations) {
    int err = -1;
    serial.push_back(model.InPointFunc(nullptr, at.data(), err, false));
    ASSERT_EQ(err, 0);
  }
  constexpr int kThreads = 4;
  // Sized before the threads start. Each thread appends to its own inner vector only, so no lock
  // is needed as long as the outer vector does not grow.
  std::vector<std::vector<double>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The model is shared by all threads, while the status belongs to one.
      std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
      // Each thread walks the locations from its own start.
      for (size_t i = 0; i < locations.size(); ++i) {
        // Thread 3 starts at 291, reaches 399 at i = 108 and goes on from 0, so each thread visits
        // all 400 locations once, and different threads are at different places at the same time.
        const size_t j = (i + static_cast<size_t>(t) * 97) % locations.size();
        int err = -1;
        got[static_cast<size_t>(t)].push_back(model.InPointFunc(status.get(), locations[j].data(), err, false));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < locations.size(); ++i) {
      // The same formula as in the thread, which takes position i of its results back to the
      // location it belongs to.
      const size_t j = (i + static_cast<size_t>(t) * 97) % locations.size();
      ASSERT_EQ(got[static_cast<size_t>(t)][i], serial[j]) << "thread " << t << " location " << j;
    }
  }
}

TEST(Kriging2DTest, StateStream) {
  DataSet data(50, 18);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage));

  // A default model has no finder: its stream does not fit a model with one.
  Kriging2D blank;
  StreamOf blankStream{blank};
  const std::vector<uint8_t> blankBytes = qe_test::StateBytes(blankStream);
  Kriging2D one;
  one.dataManager = &manager;
  one.sillModels = RawModel();
  ASSERT_EQ(one.PrepareDataForResult(), 0);
  StreamOf oneStream{one};
  EXPECT_EQ(qe_test::ReadStateBytes(oneStream, blankBytes), 29);
  // The stream opens with the tag and the version.
  const char tag[] = "Geostat2InWApproximator";
  // sizeof counts the closing zero byte: 23 characters and the zero make 24. The version follows
  // at byte 24, and its four bytes are why at least 28 are required.
  ASSERT_GE(blankBytes.size(), sizeof tag + 4);
  EXPECT_EQ(std::memcmp(blankBytes.data(), tag, sizeof tag), 0);
  // Looks at the first byte of the version alone, which holds a small number when the low byte is
  // stored first.
  EXPECT_EQ(blankBytes[sizeof tag], 8);

  // A configured model read into another gives the same digest and the same
  // predictions; a change of search changes the digest.
  Kriging2D source;
  source.dataManager = &manager;
  source.sillModels = RawModel();
  source.outputFlags = 512;
  ASSERT_EQ(Prepare(source, 9), 0);
  StreamOf sourceStream{source};
  const std::vector<uint8_t> bytes = qe_test::StateBytes(sourceStream);
  unsigned char before[16], after[16], sourceDigest[16];
  // Taken before the stream is read, to show that reading really changes the state: both models
  // share data and sills, but differ in output kind and search.
  ASSERT_EQ(one.getCurState(before), 0);
  ASSERT_EQ(qe_test::ReadStateBytes(oneStream, bytes), 0);
  ASSERT_EQ(one.getCurState(after), 0);
  ASSERT_EQ(source.getCurState(sourceDigest), 0);
  EXPECT_NE(std::memcmp(before, after, 16), 0);
  EXPECT_EQ(std::memcmp(after, sourceDigest, 16), 0);
  EXPECT_EQ(one.outputFlags, 512);
  const double xy[2] = {40.0, 60.0};
  int e1 = -1, e2 = -1;
  // The two calls have separate error variables, so the open order in which the arguments are
  // evaluated does not matter.
  EXPECT_EQ(one.InPointFunc(nullptr, xy, e1, false), source.InPointFunc(nullptr, xy, e2, false));
  // Ten neighbours instead of nine, the smallest change of search the digest has to notice.
  const NeighboursSearchParam other = Nearest(10);
  ASSERT_EQ(one.SetNeighborFinderParam(0, &other), 0);
  ASSERT_EQ(one.getCurState(after), 0);
  EXPECT_NE(std::memcmp(after, sourceDigest, 16), 0);
  // A stream cut short anywhere is refused, never read past its end.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // Every length from 0 up to one byte short of the whole, each copied into a vector of exactly
    // that size. The complete stream was accepted above. After these refusals nothing but the
    // return code is asked of the model.
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(qe_test::ReadStateBytes(oneStream, cut), 0) << n << " bytes";
  }
}

}  // namespace
