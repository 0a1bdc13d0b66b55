// The density and graph outputs of the empirical Bayesian model, on models
// built over Gaussian fields of the test support (exponential covariance,
// nugget 0.1, partial sill 1, practical range 1/3 of the unit square): the
// true parameters inside the parameter densities' 2.5-97.5 % ranges at the
// centre, the reflecting bounds (1.0 for fractions only), the density image
// and its lines, the empirical points of a single subset against its own
// bin table, value mode, the refusals and the codes of cancel and
// exhaustion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/fit/lag_class.h"
#include "models/ebk/fit/log_bin_table.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/neighbour_finder_param.h"
#include "runtime/result_codes.h"
#include "support/gaussian_field.h"
#include "support/geodesic_oracle.h"
#include "support/idw_reference.h"

namespace qe_ns {

template <class Tag>
struct EbkModelAccess;

struct GraphDensityTag;
template <>
struct EbkModelAccess<GraphDensityTag> {
  static ThreadFileStorage& Bins(EbkPlanar& model) { return *model.m_BinTableStorage; }
};

}  // namespace qe_ns

namespace {

using Graph = std::vector<std::pair<double, double>>;
using Grid = qe_ns::page_based_array<float, 16371>;
using Access = qe_ns::EbkModelAccess<qe_ns::GraphDensityTag>;
const volatile int32_t kNoCancel = 0;

constexpr double kTrueNugget = 0.1;
constexpr double kTruePartialSill = 1.0;
constexpr double kTrueRange = 1.0 / 3.0;
constexpr double kCentre[2] = {0.5, 0.5};

struct Settings {
  uint32_t count = 1000;
  uint64_t seed = 20261227;
  int32_t kind = 6;
  int32_t transformation = 0;
  bool explanatory = false;
  uint32_t subsetSize = 100;
  uint32_t simulations = 100;
};

// A model built over a simulated field, with the 16 nearest points as the
// neighbourhood.
struct BuiltModel {
  explicit BuiltModel(const Settings& s) {
    qe_test::GaussianFieldSettings settings;
    settings.count = s.count;
    settings.seed = s.seed;
    settings.mean = s.transformation == 2 ? 5.0 : 0.0;  // the logarithm needs positive values
    const qe_test::GaussianField field = qe_test::SimulateGaussianField(settings);
    std::vector<qe_test::IdwPoint> points(s.count);
    for (uint32_t i = 0; i < s.count; ++i) {
      points[i].xyz = {field.x[i], field.y[i], 0.0};
      points[i].value = field.values[i];
      points[i].sourceId = static_cast<int32_t>(i);
    }
    EXPECT_TRUE(qe_test::LoadPoints<2>(storage, points, false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    model.m_nSemivariogramKind = s.kind;
    model.m_nTransformation = s.transformation;
    model.m_bExplanatoryVariables = s.explanatory;
    model.m_nSubsetSize = s.subsetSize;
    model.m_nSimulations = s.simulations;
    NeighboursSearchParam search;
    search.a = search.b = 2.0;
    search.angle = 0.0;
    search.maxNeighbours = 16;
    search.minNeighbours = 16;
    search.sectorType = 0;
    EXPECT_EQ(static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&search), 0);
    code = model.Build(&storage, kNoCancel, nullptr);
  }

  qe_ns::DataStorage2D storage{true};
  qe_ns::EmpiricalBayesianKriging_2D model;
  int code = -1;
};

// The field's model: exponential kind, no transformation.
BuiltModel& FieldModel() {
  static BuiltModel* built = new BuiltModel(Settings{});
  return *built;
}

// The same field through the empirical transformation, with the trend states
// kept (value mode needs them).
BuiltModel& TransformedModel() {
  Settings s;
  s.transformation = 1;
  s.explanatory = true;
  s.simulations = 40;
  static BuiltModel* built = new BuiltModel(s);
  return *built;
}

// The plotting range of a graph of n points: x_i = lo + i/n (hi - lo).
std::pair<double, double> GraphRange(const Graph& graph) {
  const double n = static_cast<double>(graph.size());
  const double lo = graph.front().first;
  const double hi = lo + (graph.back().first - lo) * n / (n - 1.0);
  return {lo, hi};
}

TEST(EbkBuildGraph, TrueParametersLieInsideTheRangeAtTheCentre) {
  BuiltModel& built = FieldModel();
  ASSERT_EQ(built.code, 0);
  const struct {
    unsigned kind;
    double truth;
  } cases[] = {{0, kTrueNugget}, {1, kTruePartialSill}, {2, kTrueRange}};
  for (const auto& c : cases) {
    Graph graph(200);
    ASSERT_EQ(built.model.BuildGraph(graph, kCentre, c.kind, kNoCancel), 0) << c.kind;
    const auto [lo, hi] = GraphRange(graph);
    EXPECT_LE(lo, c.truth) << "graph kind " << c.kind;
    EXPECT_GE(hi, c.truth) << "graph kind " << c.kind;
    double peak = 0.0;
    for (const auto& [x, density] : graph) {
      ASSERT_TRUE(std::isfinite(x) && std::isfinite(density)) << c.kind;
      EXPECT_GE(density, 0.0) << c.kind;
      peak = std::max(peak, density);
    }
    EXPECT_GT(peak, 0.0) << c.kind;
  }
}

// The models' uncertainty is the field's: leave-one-out standardised errors
// of root mean square near 1.
TEST(EbkGaussianField, LeaveOneOutStandardisedErrorsHaveUnitSpread) {
  BuiltModel& built = FieldModel();
  ASSERT_EQ(built.code, 0);
  std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
  ASSERT_EQ(table->Build2(&built.model, kNoCancel, nullptr), 0);
  std::vector<CrossValidationClass::meta_item> numbers;
  table->FillMetadata(numbers);
  constexpr int kCount = 0, kRootMeanSquare = 4, kRootMeanSquareStandardized = 6;
  std::map<int, double> value;
  for (const auto& number : numbers) value[number.id] = number.value;
  EXPECT_EQ(value[kCount], 1000.0);
  EXPECT_GE(value[kRootMeanSquareStandardized], 0.9);
  EXPECT_LE(value[kRootMeanSquareStandardized], 1.1);
  // Above the nugget's noise, below the sill's.
  EXPECT_GT(value[kRootMeanSquare], std::sqrt(kTrueNugget));
  EXPECT_LT(value[kRootMeanSquare], std::sqrt(kTrueNugget + kTruePartialSill));
}

TEST(EbkBuildGraph, PointsStepEvenlyFromTheLowEndShortOfTheHighEnd) {
  BuiltModel& built = FieldModel();
  ASSERT_EQ(built.code, 0);
  Graph three(3), many(90);
  ASSERT_EQ(built.model.BuildGraph(three, kCentre, 2, kNoCancel), 0);
  ASSERT_EQ(built.model.BuildGraph(many, kCentre, 2, kNoCancel), 0);
  // The same estimate: the 3 points are at lo, lo + (hi - lo)/3, lo + 2(hi - lo)/3.
  const auto [lo, hi] = GraphRange(many);
  EXPECT_DOUBLE_EQ(three[0].first, lo);
  EXPECT_NEAR(three[1].first, lo + (hi - lo) / 3.0, 1e-12 * hi);
  EXPECT_NEAR(three[2].first, lo + 2.0 * (hi - lo) / 3.0, 1e-12 * hi);
  // The range's lower bound of the exponential kind is 0.
  EXPECT_EQ(lo, 0.0);
}

// Nugget and partial sill without a transformation are in data units: the
// upper end is open (the 97.5 % quantile), not 1.0. With a transformation
// they are fractions of the sill, reflected at 1.0.
TEST(EbkBuildGraph, TheBoundOneHoldsForSillFractionsOnly) {
  BuiltModel& plain = FieldModel();
  ASSERT_EQ(plain.code, 0);
  Graph graph(100);
  ASSERT_EQ(plain.model.BuildGraph(graph, kCentre, 1, kNoCancel), 0);
  const double open = GraphRange(graph).second;
  EXPECT_NE(open, 1.0);
  // The partial sill of a field of sill 1.1 reaches past 1.
  EXPECT_GT(open, 1.0);

  BuiltModel& transformed = TransformedModel();
  ASSERT_EQ(transformed.code, 0);
  for (unsigned kind : {0u, 1u}) {
    ASSERT_EQ(transformed.model.BuildGraph(graph, kCentre, kind, kNoCancel), 0) << kind;
    const auto [lo, hi] = GraphRange(graph);
    EXPECT_EQ(lo, 0.0) << kind;
    EXPECT_NEAR(hi, 1.0, 1e-15) << kind;
    for (const auto& point : graph) EXPECT_LE(point.first, 1.0) << kind;
  }
}

TEST(EbkBuildGraph, RefusesKindsGraphsAndRequestsItCannotServe) {
  BuiltModel& built = FieldModel();
  ASSERT_EQ(built.code, 0);
  const Graph untouched(5, {-7.0, -7.0});
  struct Case {
    const char* name;
    int32_t semivariogramKind;
    unsigned graphKind;
    size_t points;
  };
  const Case cases[] = {
      {"graph kind 4", 6, 4, 5},           {"shape of kind 6", 6, 3, 5},    {"two points", 6, 0, 2},
      {"range of kind 1", 1, 2, 5},        {"range of kind 3", 3, 2, 5},    {"range of kind 4", 4, 2, 5},
      {"range of kind 0", 0, 2, 5},        {"shape of kind 9", 9, 3, 5},
  };
  for (const Case& c : cases) {
    // The refusal comes before the merge, so a copy with another kind shows it.
    qe_ns::EmpiricalBayesianKriging_2D model(built.model);
    model.m_nSemivariogramKind = c.semivariogramKind;
    Graph graph(c.points, {-7.0, -7.0});
    EXPECT_EQ(model.BuildGraph(graph, kCentre, c.graphKind, kNoCancel), qe_ns::kUnspecifiedError) << c.name;
    EXPECT_TRUE(std::equal(graph.begin(), graph.end(), untouched.begin())) << c.name;
  }
  // Before a build there is nothing to merge.
  qe_ns::EmpiricalBayesianKriging_2D unbuilt;
  Graph graph(5);
  EXPECT_EQ(unbuilt.BuildGraph(graph, kCentre, 0, kNoCancel), qe_ns::kUnspecifiedError);
}

TEST(EbkFillDensities, DrawsTheSemivariogramImageWithItsLinesAndPoints) {
  BuiltModel& built = FieldModel();
  ASSERT_EQ(built.code, 0);
  const std::pair<unsigned, unsigned> size(40, 30);
  Grid grid;
  grid.resize(40 * 30);
  double extent[2][2] = {};
  Graph lines[3];
  Graph points(20, {-1.0, -1.0});
  ASSERT_EQ(built.model.FillDensities(extent, grid, lines, points, size, kCentre, false, kNoCancel), 0);
  const double xMax = extent[1][0];
  const double yMax = extent[1][1];
  EXPECT_EQ(extent[0][0], 0.0);
  EXPECT_EQ(extent[0][1], 0.0);
  ASSERT_TRUE(std::isfinite(xMax) && xMax > 0.0);
  ASSERT_TRUE(std::isfinite(yMax) && yMax > 0.0);
  for (const Graph& line : lines) ASSERT_EQ(line.size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    const double x = static_cast<double>(i) / 40.0 * xMax;
    EXPECT_DOUBLE_EQ(lines[0][i].first, x);
    EXPECT_LE(lines[0][i].second, lines[1][i].second) << i;
    EXPECT_LE(lines[1][i].second, lines[2][i].second) << i;
    EXPECT_LE(lines[2][i].second, yMax) << i;
  }
  // The semivariogram rises from the nugget: the median at the far end is
  // above the one at lag 0 and near the field's sill of 1.1.
  EXPECT_GT(lines[1].back().second, lines[1].front().second);
  EXPECT_GT(lines[1].back().second, 0.5);
  EXPECT_LT(lines[1].back().second, 2.0);
  ASSERT_FALSE(points.empty());
  EXPECT_LE(points.size(), 12u);
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_GT(points[i].first, 0.0);
    EXPECT_LT(points[i].first, xMax);
    if (i > 0) {
      EXPECT_GT(points[i].first, points[i - 1].first);
    }
    EXPECT_LE(points[i].second, yMax);
  }
  double lit = 0.0;
  for (int64_t i = 0; i < grid.size(); ++i) {
    const float v = grid.GetValue(i);
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 1.0f);
    lit += v;
  }
  EXPECT_GT(lit, 0.0);
  // The curves pass through the lower rows of the image (the nugget
  // region), never the top row (the y maximum is the largest 90 % quantile).
  double bottom = 0.0;
  for (int c = 0; c < 40; ++c) bottom += grid.GetValue(c + 40 * 5);
  EXPECT_GT(bottom, 0.0);
}

// With one subset the merged table is the subset's own: the points are its
// twelve plain classes up to the x maximum.
TEST(EbkFillDensities, PointsOfOneSubsetAreItsOwnLagClasses) {
  Settings s;
  s.count = 150;
  s.subsetSize = 150;
  s.simulations = 20;
  BuiltModel built(s);
  ASSERT_EQ(built.code, 0);
  qe_ns::ThreadFileStorage& bins = Access::Bins(built.model);
  ASSERT_EQ(bins.KeyCount(), 1);
  qe_ns::ContextSlotHolder slot;
  qe_ns::LogBinTable own;
  ASSERT_EQ(bins.SwapLogBinTable(own, 0, 2, slot.Slot()), 0);

  const std::pair<unsigned, unsigned> size(16, 16);
  Grid grid;
  grid.resize(256);
  double extent[2][2] = {};
  Graph lines[3];
  Graph points;
  ASSERT_EQ(built.model.FillDensities(extent, grid, lines, points, size, kCentre, false, kNoCancel), 0);
  EXPECT_EQ(extent[1][0], own.UpperLag95());
  qe_ns::LagClass classes[qe_ns::kLagClassCount];
  own.ToLagClasses(classes, extent[1][0]);
  Graph expected;
  for (const qe_ns::LagClass& c : classes) {
    if (c.weight != 0.0) expected.emplace_back(c.lag, c.sum / c.weight);
  }
  ASSERT_EQ(points.size(), expected.size());
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].first, expected[i].first) << i;
    EXPECT_NEAR(points[i].second, expected[i].second, 1e-12 * std::fabs(expected[i].second)) << i;
  }
}

TEST(EbkFillDensities, ValueModeDrawsPredictiveDensitiesAroundTheData) {
  BuiltModel& built = TransformedModel();
  ASSERT_EQ(built.code, 0);
  const std::pair<unsigned, unsigned> size(32, 24);
  Grid grid;
  grid.resize(32 * 24);
  double extent[2][2] = {};
  Graph lines[3];
  Graph points(3);
  ASSERT_EQ(built.model.FillDensities(extent, grid, lines, points, size, kCentre, true, kNoCancel), 0);
  EXPECT_TRUE(points.empty());
  // The 2.5 % and 97.5 % quantiles of the predictive mixture: a field of
  // sill 1.1 about 0 puts them within a few units of 0, in order.
  EXPECT_LT(extent[0][0], extent[1][0]);
  EXPECT_GT(extent[0][0], -6.0);
  EXPECT_LT(extent[1][0], 6.0);
  EXPECT_EQ(extent[0][1], 0.0);
  EXPECT_GT(extent[1][1], 0.0);
  for (const Graph& line : lines) {
    ASSERT_EQ(line.size(), 32u);
    for (const auto& [x, density] : line) {
      EXPECT_GE(density, 0.0);
      EXPECT_LE(density, extent[1][1]);
    }
  }
  double lit = 0.0;
  for (int64_t i = 0; i < grid.size(); ++i) {
    ASSERT_GE(grid.GetValue(i), 0.0f);
    ASSERT_LE(grid.GetValue(i), 1.0f);
    lit += grid.GetValue(i);
  }
  EXPECT_GT(lit, 0.0);
}

TEST(EbkFillDensities, RefusesSizesGridsAndValueModeItCannotServe) {
  BuiltModel& built = FieldModel();
  ASSERT_EQ(built.code, 0);
  double extent[2][2] = {{-5, -5}, {-5, -5}};
  Graph lines[3];
  Graph points;
  struct Case {
    const char* name;
    unsigned width, height;
    int64_t gridSize;
    bool valueMode;
  };
  const Case cases[] = {
      {"one column", 1, 20, 20, false},
      {"one row", 20, 1, 20, false},
      {"grid one too large", 20, 10, 201, false},
      {"grid one too small", 20, 10, 199, false},
      // 65536 x 65537 wraps to 65536 in 32 bits.
      {"size wrapping in 32 bits", 65536, 65537, 65536, false},
      {"value mode without a transformation", 20, 10, 200, true},
  };
  for (const Case& c : cases) {
    Grid grid;
    grid.resize(c.gridSize);
    const std::pair<unsigned, unsigned> size(c.width, c.height);
    EXPECT_EQ(built.model.FillDensities(extent, grid, lines, points, size, kCentre, c.valueMode, kNoCancel),
              qe_ns::kUnspecifiedError)
        << c.name;
    EXPECT_EQ(extent[0][0], -5.0) << c.name;
  }
  // A transformation without the trend states: no component has a mean of
  // its own to draw around.
  qe_ns::EmpiricalBayesianKriging_2D transformed(built.model);
  transformed.m_nTransformation = 1;
  Grid grid;
  grid.resize(200);
  EXPECT_EQ(transformed.FillDensities(extent, grid, lines, points, {20, 10}, kCentre, true, kNoCancel),
            qe_ns::kUnspecifiedError);
}

TEST(EbkGraphDensity, CancelGives25AndExhaustedSlotsGive2) {
  BuiltModel& built = FieldModel();
  ASSERT_EQ(built.code, 0);
  const volatile int32_t raised = 1;
  Graph graph(10);
  EXPECT_EQ(built.model.BuildGraph(graph, kCentre, 0, raised), qe_ns::kCancelled);
  Grid grid;
  grid.resize(100);
  double extent[2][2];
  Graph lines[3];
  Graph points;
  EXPECT_EQ(built.model.FillDensities(extent, grid, lines, points, {10, 10}, kCentre, false, raised),
            qe_ns::kCancelled);

  // Every context slot held elsewhere: the status cannot be made.
  std::vector<std::unique_ptr<qe_ns::ContextSlotHolder>> holders;
  try {
    for (;;) holders.push_back(std::make_unique<qe_ns::ContextSlotHolder>());
  } catch (...) {
  }
  ASSERT_FALSE(holders.empty());
  EXPECT_EQ(built.model.BuildGraph(graph, kCentre, 0, kNoCancel), qe_ns::kNotEnoughMemory);
  EXPECT_EQ(built.model.FillDensities(extent, grid, lines, points, {10, 10}, kCentre, false, kNoCancel),
            qe_ns::kNotEnoughMemory);
  holders.clear();
  EXPECT_EQ(built.model.BuildGraph(graph, kCentre, 0, kNoCancel), 0);
}

// The geodesic model takes longitude and latitude and draws chord lengths.
TEST(EbkGraphDensity, GeodesicModelConvertsTheLocationOrRefusesIt) {
  constexpr double kRadiansPerDegree = 0.017453292519943295;
  qe_ns::DataStorage3DGeodesic storage{true, qe_test::kWgs84A, qe_test::kWgs84E2, -180.0, kRadiansPerDegree,
                                       L"Degree"};
  qe_test::GaussianFieldSettings settings;
  settings.count = 200;
  settings.seed = 8;
  const qe_test::GaussianField field = qe_test::SimulateGaussianField(settings);
  // Longitudes 10-14, latitudes 45-49 degrees.
  std::vector<qe_test::IdwPoint> points(settings.count);
  for (uint32_t i = 0; i < settings.count; ++i) {
    double xyz[3];
    ASSERT_TRUE(storage.Convert2Dto3D(45.0 + 4.0 * field.y[i], 10.0 + 4.0 * field.x[i], xyz));
    points[i].xyz = {xyz[0], xyz[1], xyz[2]};
    points[i].value = field.values[i];
    points[i].sourceId = static_cast<int32_t>(i);
  }
  ASSERT_TRUE(qe_test::LoadPoints<3>(storage, points, false));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  qe_ns::EmpiricalBayesianKriging_3D model;
  model.m_dGeodesicParams[0] = qe_test::kWgs84A;
  model.m_dGeodesicParams[1] = qe_test::kWgs84E2;
  model.m_dGeodesicParams[2] = 1.0 / (1.0 - qe_test::kWgs84E2);
  model.m_dGeodesicParams[3] = -180.0;
  model.m_dGeodesicParams[4] = kRadiansPerDegree;
  model.m_nSemivariogramKind = 6;
  model.m_nSubsetSize = 50;
  model.m_nSimulations = 20;
  NeighboursSearchParam search;
  search.a = search.b = 2.0e6;  // metres of chord
  search.angle = 0.0;
  search.maxNeighbours = 16;
  search.minNeighbours = 16;
  search.sectorType = 0;
  ASSERT_EQ(static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&search), 0);
  ASSERT_EQ(model.Build(&storage, kNoCancel, nullptr), 0);

  const double inside[2] = {12.0, 47.0};  // longitude, latitude
  const double offEarth[2] = {12.0, 95.0};
  Graph graph(50);
  ASSERT_EQ(model.BuildGraph(graph, inside, 2, kNoCancel), 0);
  // Ranges of a third of 4 degrees are some 100 km of chord.
  const double hi = GraphRange(graph).second;
  EXPECT_GT(hi, 1.0e4);
  EXPECT_LT(hi, 5.0e6);
  EXPECT_EQ(model.BuildGraph(graph, offEarth, 2, kNoCancel), qe_ns::kImproperGeographicCoordinates);

  Grid grid;
  grid.resize(100);
  double extent[2][2] = {};
  Graph lines[3];
  Graph empirical;
  ASSERT_EQ(model.FillDensities(extent, grid, lines, empirical, {10, 10}, inside, false, kNoCancel), 0);
  EXPECT_GT(extent[1][0], 1.0e4);
  EXPECT_LT(extent[1][0], 1.0e6);
  EXPECT_EQ(model.FillDensities(extent, grid, lines, empirical, {10, 10}, offEarth, false, kNoCancel),
            qe_ns::kImproperGeographicCoordinates);
}

}  // namespace
