// Speed of the point storage: the tree build at 10^5, 10^6 and 10^7 points
// (uniform, clustered, grid and adversarial data, in memory and file-backed
// beyond the frame budget), nearest-first queries for k = 1, 15 and 600,
// and the unsorted kinds, on 10^6 points. Where Debian's nanoflann is
// installed, a tuned k-d tree answers the same k-nearest and radius queries
// for comparison (benchmark only; the library does not use it).
//
// The whole program runs at the small budget of 64 frames (64 MiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "runtime/process_values.h"

#if __has_include(<nanoflann.hpp>)
#include <nanoflann.hpp>
// Guards the comparison benchmarks at the end, so the program still builds where the header is
// absent.
#define QE_BENCH_NANOFLANN 1
#endif

namespace {

// The initializer runs before main, so the budget is in place before a benchmark creates its first
// storage. Nothing reads the variable; it exists only for that side effect.
[[maybe_unused]] const bool g_small_budget = [] {
  qe_ns::AddressSpaceScale::ForceForTesting(1.0);
  return true;
}();

// The numbers serve as benchmark arguments, as seed offsets and as map keys in Shared and
// SharedKd, and BuildArguments loops over 0 to 3. Keep them consecutive from 0.
enum Shape { kUniform = 0, kClustered = 1, kGrid = 2, kAdversarial = 3 };

struct Point {
  double x;
  double y;
};

// The result depends only on n and shape, because the generator is seeded from the shape. That
// lets separately built storages and trees be compared on identical points. The cluster centres
// are drawn for each shape, used or not, so removing those draws would change the other random
// data too.
std::vector<Point> MakePoints(int64_t n, Shape shape) {
  std::mt19937_64 random(1234 + shape);
  std::uniform_real_distribution<double> u(0, 1000);
  std::normal_distribution<double> g(0, 1.0);
  std::vector<Point> points(static_cast<size_t>(n));
  std::vector<Point> centres(100);
  for (auto& c : centres) c = {u(random), u(random)};
  // The added 1 makes side * side exceed n, so the grid never needs more than side rows. For n =
  // 100000 the root is 316.2 and side is 317, room for 100489 points.
  const int64_t side = static_cast<int64_t>(std::sqrt(double(n))) + 1;
  for (int64_t i = 0; i < n; ++i) {
    Point& p = points[static_cast<size_t>(i)];
    switch (shape) {
      case kUniform:
        p = {u(random), u(random)};
        break;
      case kClustered: {
        // Points scatter around one of the 100 centres with a standard deviation of 1, so some can
        // fall slightly outside the 0 to 1000 square.
        const Point& c = centres[static_cast<size_t>(random() % centres.size())];
        p = {c.x + g(random), c.y + g(random)};
        break;
      }
      case kGrid:
        // Column and row come from integer arithmetic before the conversion: with side 317, i =
        // 318 gives (1, 1).
        p = {double(i % side), double(i / side)};
        break;
      case kAdversarial:
        // A dense cloud of exact duplicates near the origin plus outliers at
        // every power of two: each outlier level costs the midpoint tree a
        // pass over nearly all records.
        if (i % 100000 == 1) {
          // One outlier per 100000 records: i = 1 gives (1, 0.5), i = 100001 gives (2, 1), i =
          // 200001 gives (4, 2). At 10^7 points there are 100 of them, so the exponent wraps after
          // 59 and the levels 0 to 39 occur twice.
          const double far = std::ldexp(1.0, static_cast<int>((i / 100000) % 60));
          p = {far, far * 0.5};
        } else {
          // The floors leave 1000 possible x and 10 possible y values, so at most 10000 locations.
          // With 10^6 points that is about 100 records on each.
          p = {std::floor(u(random)) * 1e-6, std::floor(u(random) / 100) * 1e-6};
        }
        break;
    }
  }
  return points;
}

// A data set of the points with one value field.
std::unique_ptr<qe_ns::DataStorage2D> MakeStorage(const std::vector<Point>& points, bool memory) {
  auto storage = std::make_unique<qe_ns::DataStorage2D>(memory);
  const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kValue};
  storage->Init(1, ids, nullptr);
  storage->SetnRecords(static_cast<int64_t>(points.size()), false);
  for (size_t i = 0; i < points.size(); ++i) {
    // The raw record is x, y and then the single value field. Its length and order must follow the
    // fields given to Init: adding a field there means extending this array.
    const double record[3] = {points[i].x, points[i].y, double(i)};
    storage->SetRecord(static_cast<int64_t>(i), reinterpret_cast<const char*>(record));
  }
  return storage;
}

void BM_BuildNodes(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Shape shape = static_cast<Shape>(state.range(1));
  const bool memory = state.range(2) != 0;
  const std::vector<Point> points = MakePoints(n, shape);
  for (auto _ : state) {
    state.PauseTiming();
    auto storage = MakeStorage(points, memory);
    state.ResumeTiming();
    if (!storage->BuildNodes(nullptr)) state.SkipWithError("build failed");
    state.PauseTiming();
    // Released while the clock is stopped. Left to the end of the scope, freeing the storage would
    // count as build time.
    storage.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(std::string(memory ? "memory " : "file ") +
                 (shape == kUniform ? "uniform" : shape == kClustered ? "clustered" : shape == kGrid ? "grid" : "adversarial"));
}

// Gives 24 runs: three sizes, four shapes, and in memory before file-backed.
void BuildArguments(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100000, 1000000, 10000000})
    for (int shape = 0; shape < 4; ++shape)
      for (int memory = 1; memory >= 0; --memory) b->Args({n, shape, memory});
}
// One iteration per run, since the largest sets are costly to generate and build again.
BENCHMARK(BM_BuildNodes)->Apply(BuildArguments)->Unit(benchmark::kMillisecond)->Iterations(1);

// A data set built as a host builds one from its points, file-backed: the
// records counted and zeroed, each point's coordinates, source id and value
// written field by field, then the tree. Counters: the seconds of the
// record writes (load_s) and of BuildNodes (build_s).
void BM_LoadLikeHost(benchmark::State& state) {
  using Field = share_ns::FieldStorageBase;
  const int64_t n = state.range(0);
  const std::vector<Point> points = MakePoints(n, kUniform);
  double load = 0.0;
  double build = 0.0;
  for (auto _ : state) {
    // The clock starts before the storage exists, so load_s also covers its construction, Init and
    // SetnRecords. The benchmark's own time includes the destruction of the storage as well, and
    // is therefore more than load_s plus build_s.
    const auto start = std::chrono::steady_clock::now();
    qe_ns::DataStorage2D storage(false);
    const Field::eFieldID ids[] = {Field::kSourceId, Field::kValue};
    if (!storage.Init(2, ids, nullptr) || !storage.SetnRecords(n, true)) state.SkipWithError("no records");
    for (int64_t i = 0; i < n; ++i) {
      const Point& p = points[static_cast<size_t>(i)];
      const double xy[2] = {p.x, p.y};
      const auto id = static_cast<int32_t>(i);
      const double value = p.x * 0.01;
      if (!storage.SetCoordinates(i, xy, 0) || !storage.SetField(i, Field::kSourceId, &id, 0) ||
          !storage.SetField(i, Field::kValue, &value, 0)) {
        state.SkipWithError("write failed");
        break;
      }
    }
    const auto loaded = std::chrono::steady_clock::now();
    if (!storage.BuildNodes(nullptr)) state.SkipWithError("build failed");
    const auto built = std::chrono::steady_clock::now();
    load += std::chrono::duration<double>(loaded - start).count();
    build += std::chrono::duration<double>(built - loaded).count();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["load_s"] = load / static_cast<double>(state.iterations());
  state.counters["build_s"] = build / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadLikeHost)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- queries on 10^6 points ----------------------------------------------------

constexpr int64_t kQueryPoints = 1000000;
constexpr int kCentres = 4096;

// The points are kept beside the storage because the exact-location query takes coordinates from
// them and the k-d tree reads them directly.
struct Fixture {
  std::vector<Point> points;
  std::unique_ptr<qe_ns::DataStorage2D> storage;
  std::vector<Point> centres;
};

// Builds a fixture on first use and keeps it until exit, so later benchmarks share it. Callers
// fetch it before their timing loop to keep the build out of the measurement. The slot is filled
// without a lock, which suits the single-threaded benchmarks here.
Fixture& Shared(Shape shape, bool memory) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  // Shape and store share one key: kClustered is 2 file-backed and 3 in memory.
  auto& slot = fixtures[shape * 2 + (memory ? 1 : 0)];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    slot->points = MakePoints(kQueryPoints, shape);
    slot->storage = MakeStorage(slot->points, memory);
    slot->storage->BuildNodes(nullptr);
    std::mt19937_64 random(99);
    for (int i = 0; i < kCentres; ++i) {
      // Centres are taken from the records, so queries fall where the data is dense. The shift of
      // 0.01 moves them off the record; it is small against the mean spacing of about 1 in the
      // uniform set.
      const Point& near = slot->points[static_cast<size_t>(random() % slot->points.size())];
      slot->centres.push_back({near.x + 0.01, near.y - 0.01});
    }
  }
  return *slot;
}

// Reads a query to its end, which a negative record number marks. InitQuery must have set up pos
// first. The count returned lets callers add up the results.
int64_t Drain(const qe_ns::DataStorage2D& storage, qe_ns::DataStorage2D::RecordPos& pos) {
  int64_t n = 0;
  double d;
  double offsets[2];
  while (storage.NextRecord(pos, &d, offsets) >= 0) ++n;
  return n;
}

void BM_NearestFirst(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  Fixture& f = Shared(static_cast<Shape>(state.range(1)), state.range(2) != 0);
  // One position object serves all iterations; InitQuery sets it up again for each query.
  qe_ns::DataStorage2D::RecordPos pos;
  int64_t found = 0;
  size_t i = 0;
  for (auto _ : state) {
    const Point& c = f.centres[i++ % f.centres.size()];
    const double centre[2] = {c.x, c.y};
    f.storage->InitQuery(pos, -1, false, centre, 1.0, 0.0, true, k, false);
    found += Drain(*f.storage, pos);
  }
  benchmark::DoNotOptimize(found);
  // Counts queries, not records, so the rates for k = 1 and k = 600 are both queries per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NearestFirst)
    ->ArgsProduct({{1, 15, 600}, {kUniform, kClustered}, {1, 0}})
    ->ArgNames({"k", "shape", "memory"});

// Unsorted kinds: 0 box, 1 circle, 2 ellipse, 3 at a point (of a record).
void BM_Unsorted(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Fixture& f = Shared(kUniform, state.range(1) != 0);
  qe_ns::DataStorage2D::RecordPos pos;
  int64_t found = 0;
  size_t i = 0;
  for (auto _ : state) {
    const Point& c = f.centres[i % f.centres.size()];
    const double centre[2] = {c.x, c.y};
    switch (kind) {
      case 0: {
        // A 4 by 4 box; at about one uniform point per unit of area it holds around 16 records.
        const double box[2][2] = {{c.x - 2, c.y - 2}, {c.x + 2, c.y + 2}};
        f.storage->InitQuery(pos, -1, false, box);
        break;
      }
      case 1:
        f.storage->InitQuery(pos, -1, false, centre, 1.0, 4.0, false, 0, false);
        break;
      case 2:
        f.storage->InitQuery(pos, -1, false, centre, 3.0, 1.0, 0.7, 1.0, false, 0);
        break;
      default: {
        // Needs a record's exact coordinates, as the shifted centres would hardly ever coincide
        // with one.
        const Point& p = f.points[i % f.points.size()];
        const double at[2] = {p.x, p.y};
        f.storage->InitQuery(pos, -1, false, at);
      }
    }
    // Advanced after the switch because the cases index two lists of different length with it,
    // each with its own wrap.
    ++i;
    found += Drain(*f.storage, pos);
  }
  // The mean number of hits, needed to compare kinds whose queries return different amounts.
  state.counters["records/query"] = double(found) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Unsorted)->ArgsProduct({{0, 1, 2, 3}, {1, 0}})->ArgNames({"kind", "memory"});

#ifdef QE_BENCH_NANOFLANN
// The adaptor through which nanoflann reads the points. It holds a pointer and no copy, so the
// vector must outlive a tree built on it.
struct Cloud {
  const std::vector<Point>* points;
  size_t kdtree_get_point_count() const { return points->size(); }
  double kdtree_get_pt(size_t i, size_t d) const { return d == 0 ? (*points)[i].x : (*points)[i].y; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    // False tells nanoflann to compute the bounding box itself from the points.
    return false;
  }
};
using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 2, uint32_t>;

// The tree keeps a reference to the cloud, so the cloud must not move once the tree exists.
// SharedKd therefore allocates the fixture on the heap first and builds the tree inside it.
struct KdFixture {
  Cloud cloud;
  std::unique_ptr<KdTree> tree;
};

KdFixture& SharedKd(Shape shape) {
  static std::map<int, std::unique_ptr<KdFixture>> fixtures;
  auto& slot = fixtures[shape];
  if (!slot) {
    Fixture& f = Shared(shape, true);
    slot = std::make_unique<KdFixture>();
    // Set before the tree is made, because the tree's constructor already reads the cloud.
    slot->cloud.points = &f.points;
    // The 16 is the largest number of points in a leaf.
    slot->tree = std::make_unique<KdTree>(2, slot->cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  }
  return *slot;
}

void BM_NanoflannNearest(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const Shape shape = static_cast<Shape>(state.range(1));
  // The same points and centres as the in-memory runs of BM_NearestFirst, so the two rates compare
  // directly.
  Fixture& f = Shared(shape, true);
  KdFixture& kd = SharedKd(shape);
  // Sized once, outside the loop, as knnSearch writes up to k entries into each array.
  std::vector<uint32_t> indices(k);
  std::vector<double> distances(k);
  size_t i = 0;
  for (auto _ : state) {
    const Point& c = f.centres[i++ % f.centres.size()];
    const double centre[2] = {c.x, c.y};
    benchmark::DoNotOptimize(kd.tree->knnSearch(centre, k, indices.data(), distances.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NanoflannNearest)->ArgsProduct({{1, 15, 600}, {kUniform, kClustered}})->ArgNames({"k", "shape"});

void BM_NanoflannRadius(benchmark::State& state) {
  Fixture& f = Shared(kUniform, true);
  KdFixture& kd = SharedKd(kUniform);
  std::vector<std::pair<uint32_t, double>> hits;
  nanoflann::SearchParams params;
  // Hits are left in the order found, so no sorting time enters the comparison with the unsorted
  // queries.
  params.sorted = false;
  size_t i = 0;
  for (auto _ : state) {
    const Point& c = f.centres[i++ % f.centres.size()];
    const double centre[2] = {c.x, c.y};
    // This metric works with squared distances, so 4.0 means a radius of 2: an area of about 12.6,
    // and about as many uniform points.
    benchmark::DoNotOptimize(kd.tree->radiusSearch(centre, 4.0, hits, params));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NanoflannRadius);

void BM_NanoflannBuild(benchmark::State& state) {
  const std::vector<Point> points = MakePoints(state.range(0), static_cast<Shape>(state.range(1)));
  Cloud cloud{&points};
  for (auto _ : state) {
    // Both construction and destruction of the tree are timed here, whereas BM_BuildNodes stops
    // the clock for the release.
    KdTree tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
    benchmark::DoNotOptimize(&tree);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NanoflannBuild)
    ->ArgsProduct({{100000, 1000000, 10000000}, {kUniform, kClustered, kGrid, kAdversarial}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
#endif

}  // namespace
