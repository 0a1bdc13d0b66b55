// The geodesic tree: build time over WGS 84 points and nearest-first (k = 15)
// and circle queries.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "platform/projection.h"
#include "qeengine/data_storage_3d.h"
#include "storage/geodesic_search.h"
#include "storage/geodesic_tree_build.h"

namespace {

namespace g = qe_ns::geodesic;

constexpr double kA = 6378137.0;
constexpr double kE2 = 0.00669437999014;
// With e2 = 1 - b²/a² this is the squared ratio of the semi-axes, a²/b², about 1.0067395 for WGS
// 84. It must follow kE2, from which it is computed.
const double kK = 1.0 / (1.0 - kE2);

struct Point {
  double xyz[3];
};

// The sine of the latitude is drawn uniformly, not the latitude itself, so the points cover the
// sphere evenly instead of crowding at the poles: a draw of 0.5 gives 30 degrees, and half of the
// northern points lie below that. Height is zero, and one seed gives the same points on each call,
// which lets the benchmarks share a data set by passing seed 1.
std::vector<Point> WgsPoints(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<Point> points(n);
  for (Point& p : points) {
    qe_platform::qv_curv_to_cart(kA, kE2, std::asin(unit(random)), std::numbers::pi * unit(random), 0.0, &p.xyz[0],
                                 &p.xyz[1], &p.xyz[2]);
  }
  return points;
}

// Owns the three arrays that the builder works on. The records are handed over as a mutable
// double[3] array, so Build works on the points in place, and Point must stay exactly three
// doubles without padding for the casts here and in the queries to hold.
struct ArrayTree {
  std::vector<Point> points;
  g::VectorNodes nodes;
  g::VectorRuns runs;

  bool Build() {
    g::ArrayRecords records{reinterpret_cast<double(*)[3]>(points.data()), nullptr,
                            static_cast<int64_t>(points.size())};
    // A cancel flag that stays zero, so the build is never interrupted.
    static const volatile int32_t kNever = 0;
    g::TreeBuilder builder(records, nodes, runs, kK, g::kLeafCapacity, &kNever);
    return builder.Build();
  }
};

void BM_GeodesicBuildArrays(benchmark::State& state) {
  const auto input = WgsPoints(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    // Each pass needs the points in their generated order, because a build works in place and a
    // second one would start from arranged records. The copy is kept out of the timing.
    state.PauseTiming();
    ArrayTree tree;
    tree.points = input;
    state.ResumeTiming();
    if (!tree.Build()) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(tree.nodes.nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GeodesicBuildArrays)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Built on the first call and shared by the query benchmarks, which call it before their timed
// loops. The tree is deliberately not deleted, so the reference stays valid until the program
// ends.
const ArrayTree& BuiltTree() {
  static ArrayTree* tree = [] {
    auto* t = new ArrayTree;
    t->points = WgsPoints(1000000, 1);
    t->Build();
    return t;
  }();
  return *tree;
}

// Nearest-first with count k and limit 0 (exactly the k nearest), centres
// spread over the earth.
void BM_GeodesicNearestArrays(benchmark::State& state) {
  const ArrayTree& tree = BuiltTree();
  // Seed 2 differs from the seed of the records, so the centres are not simply the first 4096
  // records. The loop cycles through them: query 4096 uses centre 0 again.
  const auto centres = WgsPoints(4096, 2);
  g::ArrayNodes nodes{tree.nodes.nodes.data(), static_cast<int64_t>(tree.nodes.nodes.size())};
  g::ArrayPoints records{reinterpret_cast<const double(*)[3]>(tree.points.data()), nullptr};
  // One state serves all queries. The axis values are set once, while centre, limit and count are
  // written again before each start.
  g::SearchState s;
  s.a = kA;
  s.inv_a = 1.0 / kA;
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const Point& c = centres[i++ % centres.size()];
    for (int d = 0; d < 3; ++d) s.centre[d] = c.xyz[d];
    s.max = 0.0;
    s.count = static_cast<int32_t>(state.range(0));
    g::StartSortedCircle(s, true);
    // The search is drained until it returns a negative index, so the time covers finding all k
    // records and not just the start.
    double d2 = 0;
    while (g::NextSortedCircle(s, nodes, records, &d2, nullptr) >= 0) ++found;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeodesicNearestArrays)->Arg(1)->Arg(15)->Arg(600);

// The same around each record in turn, as a cross-validation does: the
// records are stored in tree order, so successive centres are neighbours.
void BM_GeodesicNearestArraysInRecordOrder(benchmark::State& state) {
  const ArrayTree& tree = BuiltTree();
  g::ArrayNodes nodes{tree.nodes.nodes.data(), static_cast<int64_t>(tree.nodes.nodes.size())};
  g::ArrayPoints records{reinterpret_cast<const double(*)[3]>(tree.points.data()), nullptr};
  g::SearchState s;
  s.a = kA;
  s.inv_a = 1.0 / kA;
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const size_t record = i++ % tree.points.size();
    for (int d = 0; d < 3; ++d) s.centre[d] = tree.points[record].xyz[d];
    s.max = 0.0;
    s.count = static_cast<int32_t>(state.range(0));
    // The centre is itself a record at distance zero. Passing its index as the exclusion keeps it
    // from taking one of the k places.
    s.exclude = static_cast<int64_t>(record);
    g::StartSortedCircle(s, true);
    double d2 = 0;
    while (g::NextSortedCircle(s, nodes, records, &d2, nullptr) >= 0) ++found;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeodesicNearestArraysInRecordOrder)->Arg(15);

// Circles of about 15 records on average (radius ~ 20 km on 10^6 points).
void BM_GeodesicCircleArrays(benchmark::State& state) {
  const ArrayTree& tree = BuiltTree();
  const auto centres = WgsPoints(4096, 3);
  g::ArrayNodes nodes{tree.nodes.nodes.data(), static_cast<int64_t>(tree.nodes.nodes.size())};
  g::ArrayPoints records{reinterpret_cast<const double(*)[3]>(tree.points.data()), nullptr};
  g::SearchState s;
  s.a = kA;
  s.inv_a = 1.0 / kA;
  // The radius as a fraction of the semi-major axis: 22000 / 6378137 is about 0.00345.
  const double radius = 22000.0 / kA;
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const Point& c = centres[i++ % centres.size()];
    for (int d = 0; d < 3; ++d) s.centre[d] = c.xyz[d];
    s.max = radius;
    // The reverse of the nearest-first queries: here the radius is the bound and the count stays
    // zero.
    s.count = 0;
    g::StartCircle(s, true);
    double d2 = 0;
    while (g::NextCircle(s, nodes, records, &d2, nullptr) >= 0) ++found;
  }
  // The total is divided by the iterations, so the counter shows the mean number of records per
  // circle.
  state.counters["records"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeodesicCircleArrays);

// ---- the data set ---------------------------------------------------------------

// A data set of n WGS 84 points with one value field, in memory (1) or
// file-backed (0).
std::unique_ptr<qe_ns::DataStorage3DGeodesic> DataSet(size_t n, bool in_memory) {
  auto storage =
      std::make_unique<qe_ns::DataStorage3DGeodesic>(in_memory, kA, kE2, -180.0, std::numbers::pi / 180, L"Degree");
  const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kValue};
  storage->Init(1, ids, nullptr);
  storage->SetnRecords(static_cast<int64_t>(n), false);
  const auto points = WgsPoints(n, 1);
  for (size_t i = 0; i < n; ++i) {
    const double value = static_cast<double>(i);
    storage->SetCoordinates(static_cast<int64_t>(i), points[i].xyz, 0);
    storage->SetField(static_cast<int64_t>(i), ids[0], &value, 0);
  }
  return storage;
}

void BM_GeodesicDataSetBuild(benchmark::State& state) {
  const bool in_memory = state.range(1) != 0;
  auto storage = DataSet(static_cast<size_t>(state.range(0)), in_memory);
  // Copied before any build and never built itself, so each pass can start from a copy without
  // nodes. Making that copy and dropping the previous storage both fall in the paused time.
  auto pristine = std::make_unique<qe_ns::DataStorage3DGeodesic>(*storage);
  for (auto _ : state) {
    state.PauseTiming();
    storage = std::make_unique<qe_ns::DataStorage3DGeodesic>(*pristine);
    state.ResumeTiming();
    if (!storage->BuildNodes(nullptr)) state.SkipWithError("build failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GeodesicDataSetBuild)
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"points", "memory"});

// File-backed, built once on the first call and released from its owner so that it lasts until the
// program ends.
const qe_ns::DataStorage3DGeodesic& BuiltDataSet() {
  static qe_ns::DataStorage3DGeodesic* storage = [] {
    auto built = DataSet(1000000, false);
    built->BuildNodes(nullptr);
    return built.release();
  }();
  return *storage;
}

// k = 15 nearest through the cursor of a file-backed data set, centres over
// the earth and around each record in turn.
void BM_GeodesicDataSetNearest15(benchmark::State& state) {
  const qe_ns::DataStorage3DGeodesic& storage = BuiltDataSet();
  const auto centres = WgsPoints(4096, 2);
  const bool record_order = state.range(0) != 0;
  qe_ns::DataStorage3DGeodesic::RecordPos pos;
  int64_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    double centre[3];
    if (record_order) {
      // This read is inside the timed loop, so the record-order figures include fetching the
      // centre from the store.
      const_cast<qe_ns::DataStorage3DGeodesic&>(storage).GetCoordinates(i % storage.GetnRecords(), centre, 0);
    } else {
      for (int d = 0; d < 3; ++d) centre[d] = centres[static_cast<size_t>(i) % centres.size()].xyz[d];
    }
    ++i;
    // The index has already advanced, hence i - 1: the first pass reads record 0, moves i to 1 and
    // excludes record 0. Centres that are not records pass -1 to exclude nothing. The limit is 0.0
    // and the count 15, as in the array queries.
    storage.InitQuery(pos, record_order ? (i - 1) % storage.GetnRecords() : -1, false, centre, kA, 0.0, true, 15,
                      false);
    double d2 = 0;
    while (storage.NextRecord(pos, &d2, nullptr) >= 0) ++found;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeodesicDataSetNearest15)->Arg(0)->Arg(1)->ArgName("record_order");

}  // namespace
