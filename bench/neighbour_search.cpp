// Microseconds per neighbour query with a warm status (no allocation after
// warm-up, counted by the replaced operator new below), on 10^6 uniform
// points, for 8, 16, 32 and 64 neighbours per sector and sector types 0 to 3:
//  - the sector search over a host point array, in modes 0 (N nearest) and 2
//    (N nearest within the ellipse);
//  - the storage-based finder over a built planar data set in memory, the
//    first N per sector nearest first (minimum = maximum = N).
// Each query also walks its neighbours as a model does. The time column is
// microseconds per query; the counter allocs/query must stay 0. Last, the
// storage's nearest-first query over walks of close centres (a grid, a
// leave-one-out run) on 10^5 points.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/data_vect_arr2d.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/search_neighbours_2d.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// The replacements below pair operator new with free by design; the
// compiler cannot see that once it inlines them into this file's own uses.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

class Points final : public DataVectArr2d {
 public:
  explicit Points(size_t n) : xy_(n) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1000.0);
    for (auto& p : xy_) p = {u(rng), u(rng)};
  }
  uint32_t GetCount() const override { return static_cast<uint32_t>(xy_.size()); }
  double GetValue(uint32_t i) const override { return xy_[i][0]; }
  int GetnRecords() const override { return static_cast<int>(xy_.size()); }
  void GetLocation(int i, double* xy) const override {
    xy[0] = xy_[static_cast<size_t>(i)][0];
    xy[1] = xy_[static_cast<size_t>(i)][1];
  }
  void QueryExtent(double* x0, double* y0, double* x1, double* y1) const override {
    *x0 = 0.0, *y0 = 0.0, *x1 = 1000.0, *y1 = 1000.0;
  }

 private:
  std::vector<std::array<double, 2>> xy_;
};

constexpr size_t kPoints = 1000000;

struct World {
  Points points{kPoints};
  SearchNeighbours2D finder;
  std::vector<std::array<double, 2>> queries;
  World() {
    finder.SetDataSet(&points, 0.0);
    if (finder.Init() != 0) std::abort();
    std::mt19937_64 rng(7);
    // Away from the edges: near one, a sector pointing out of the data can
    // never fill up in mode 0 and the query ends only when the whole grid is
    // scanned (BM_SectorSearchAtEdge).
    std::uniform_real_distribution<double> u(100.0, 900.0);
    queries.resize(4096);
    for (auto& q : queries) q = {u(rng), u(rng)};
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

// The same points in a built planar data set, in memory or (the default
// store) in paged temporary files.
struct StorageWorld {
  qe_ns::DataStorage2D storage;
  explicit StorageWorld(bool in_memory) : storage(in_memory) {
    World& world = TheWorld();
    const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kValue};
    if (!storage.Init(1, ids, nullptr) || !storage.SetnRecords(static_cast<int64_t>(kPoints), true)) std::abort();
    for (size_t i = 0; i < kPoints; ++i) {
      double xy[2];
      world.points.GetLocation(static_cast<int>(i), xy);
      if (!storage.SetCoordinates(static_cast<int64_t>(i), xy, 0)) std::abort();
    }
    if (!storage.BuildNodes(nullptr)) std::abort();
  }
};

StorageWorld& TheStorageWorld() {
  static StorageWorld* world = new StorageWorld(true);
  return *world;
}

StorageWorld& TheFileStorageWorld() {
  static StorageWorld* world = new StorageWorld(false);
  return *world;
}

void BM_StorageFinder(benchmark::State& state) {
  World& world = TheWorld();
  StorageWorld& data = TheStorageWorld();
  DataStorageNeighborFinder2D finder(true);
  finder.SetDataStorage(&data.storage);
  NeighboursSearchParam param;
  param.minNeighbours = param.maxNeighbours = static_cast<int32_t>(state.range(0));
  param.sectorType = static_cast<int32_t>(state.range(1));
  const int sectors = param.sectorType == 0 ? 1 : param.sectorType == 3 ? 8 : 4;
  param.a = param.b = std::sqrt(4.0 * param.maxNeighbours * sectors / (3.14159 * kPoints / 1e6));
  param.angle = 90.0;
  if (finder.SetParam(&param) != 0) std::abort();
  std::unique_ptr<sb_ns::BaseClassStatus> status(finder.CreateNeighborFinderStatus());
  size_t i = 0;
  auto query = [&] {
    const auto& q = world.queries[i++ & 4095];
    finder.FindNeighbors(status.get(), q.data(), -1, false, nullptr);
    finder.SetAtStart(status.get());
    double d, w, sum = 0.0;
    for (int64_t r; (r = finder.NextNeighbour(status.get(), &d, &w, nullptr)) >= 0;) sum += d * w;
    benchmark::DoNotOptimize(sum);
  };
  for (int k = 0; k < 64; ++k) query();
  const uint64_t before = g_allocations.load();
  for (auto _ : state) query();
  state.counters["allocs/query"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_StorageFinder)
    ->ArgNames({"max", "sectors"})
    ->ArgsProduct({{8, 16, 32, 64}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

// The 16 nearest from a file-backed data set, one finder and status per
// thread, all threads on the same storage: the cost of the frame locks the
// searches take shows as CPU time per query growing with the threads. The
// digest counter folds the records, distances and offsets of the 4096
// queries (equal across runs and builds when nothing changed a bit).
void BM_FileStorageFinder(benchmark::State& state) {
  World& world = TheWorld();
  StorageWorld& data = TheFileStorageWorld();
  DataStorageNeighborFinder2D finder(true);
  finder.SetDataStorage(&data.storage);
  NeighboursSearchParam param;
  param.minNeighbours = param.maxNeighbours = 16;
  param.sectorType = 0;
  param.a = param.b = std::sqrt(4.0 * 16 / (3.14159 * kPoints / 1e6));
  param.angle = 90.0;
  if (finder.SetParam(&param) != 0) std::abort();
  std::unique_ptr<sb_ns::BaseClassStatus> status(finder.CreateNeighborFinderStatus());
  size_t i = static_cast<size_t>(state.thread_index()) * 257;
  uint64_t digest = 0;
  auto query = [&] {
    const auto& q = world.queries[i++ & 4095];
    finder.FindNeighbors(status.get(), q.data(), -1, false, nullptr);
    finder.SetAtStart(status.get());
    double d, w, offset[2];
    for (int64_t r; (r = finder.NextNeighbour(status.get(), &d, &w, offset)) >= 0;) {
      uint64_t bits[3];
      std::memcpy(&bits[0], &d, 8);
      std::memcpy(&bits[1], &offset[0], 8);
      std::memcpy(&bits[2], &offset[1], 8);
      digest = (digest ^ static_cast<uint64_t>(r)) * 0x100000001b3ULL;
      for (uint64_t b : bits) digest = (digest ^ b) * 0x100000001b3ULL;
    }
  };
  if (state.thread_index() == 0) {
    for (int k = 0; k < 4096; ++k) query();
    state.counters["digest"] = static_cast<double>(digest & 0xffffffffffffULL);
  }
  for (int k = 0; k < 64; ++k) query();
  for (auto _ : state) query();
  benchmark::DoNotOptimize(digest);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_FileStorageFinder)->Threads(1)->Threads(15)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The storage's nearest-first query where consecutive centres lie close
// together, as models run it: 10^5 uniform points in a 1000 x 1000 square
// in memory, k nearest, read to the end (NextRecord until -1). Walk 0: the
// nodes of a 300 x 300 grid in row order (kriging, IDW); walk 1: every
// record in index order, leaving itself out (cross-validation). One
// iteration is one whole walk; per_query is its time per query.
struct WalkWorld {
  static constexpr int64_t kWalkPoints = 100000;
  static constexpr int kGrid = 300;
  qe_ns::DataStorage2D storage{true};
  WalkWorld() {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1000.0);
    const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kValue};
    if (!storage.Init(1, ids, nullptr) || !storage.SetnRecords(kWalkPoints, true)) std::abort();
    for (int64_t i = 0; i < kWalkPoints; ++i) {
      const double xy[2] = {u(rng), u(rng)};
      if (!storage.SetCoordinates(i, xy, 0)) std::abort();
    }
    if (!storage.BuildNodes(nullptr)) std::abort();
  }
};

void BM_StorageNearestWalk(benchmark::State& state) {
  static WalkWorld* world = new WalkWorld;
  const int k = static_cast<int>(state.range(0));
  const bool leaveOneOut = state.range(1) != 0;
  qe_ns::DataStorage2D::RecordPos pos;
  double sum = 0.0;
  auto query = [&](const double* centre, int64_t excluded) {
    world->storage.InitQuery(pos, excluded, false, centre, 1.0, 0.0, true, k, false);
    double d = 0.0;
    double offsets[2];
    for (int64_t r; (r = world->storage.NextRecord(pos, &d, offsets)) >= 0;) sum += d + offsets[0];
  };
  auto walk = [&] {
    if (leaveOneOut) {
      for (int64_t r = 0; r < WalkWorld::kWalkPoints; ++r) {
        double xy[2];
        world->storage.GetCoordinates(r, xy, 0);
        query(xy, r);
      }
      return WalkWorld::kWalkPoints;
    }
    const double step = 1000.0 / WalkWorld::kGrid;
    for (int iy = 0; iy < WalkWorld::kGrid; ++iy) {
      for (int ix = 0; ix < WalkWorld::kGrid; ++ix) {
        const double centre[2] = {step * (ix + 0.5), step * (iy + 0.5)};
        query(centre, -1);
      }
    }
    return int64_t{WalkWorld::kGrid} * WalkWorld::kGrid;
  };
  walk();
  int64_t queries = 0;
  for (auto _ : state) queries += walk();
  benchmark::DoNotOptimize(sum);
  state.counters["per_query"] =
      benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_StorageNearestWalk)
    ->ArgNames({"k", "walk"})
    ->ArgsProduct({{4, 16, 64}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_SectorSearch(benchmark::State& state) {
  World& world = TheWorld();
  NeighboursSearchParam param;
  param.maxNeighbours = static_cast<int32_t>(state.range(0));
  param.sectorType = static_cast<int32_t>(state.range(1));
  param.searchMode = static_cast<int32_t>(state.range(2));
  // About 4 * max points per sector within the radius, so mode 2 fills up.
  param.a = param.b = std::sqrt(4.0 * param.maxNeighbours * (param.sectorType == 0 ? 1 : param.sectorType == 3 ? 8 : 4) /
                                (3.14159 * kPoints / 1e6));
  param.angle = 90.0;
  if (world.finder.SetParam(&param) != 0) std::abort();
  std::unique_ptr<sb_ns::BaseClassStatus> status(world.finder.CreateNeighborFinderStatus());
  size_t i = 0;
  auto query = [&] {
    const auto& q = world.queries[i++ & 4095];
    world.finder.FindNeighbors(status.get(), q.data(), -1, false, nullptr);
    world.finder.SetAtStart(status.get());
    double d, w, sum = 0.0;
    for (int64_t r; (r = world.finder.NextNeighbour(status.get(), &d, &w, nullptr)) >= 0;) sum += d * w;
    benchmark::DoNotOptimize(sum);
  };
  for (int k = 0; k < 64; ++k) query();  // warm the status
  const uint64_t before = g_allocations.load();
  for (auto _ : state) query();
  state.counters["allocs/query"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

// Queries within 2 units of the left edge, mode 0: the left sectors cannot
// fill, every query scans the grid.
void BM_SectorSearchAtEdge(benchmark::State& state) {
  World& world = TheWorld();
  NeighboursSearchParam param;
  param.a = param.b = 10.0;
  param.angle = 90.0;
  param.maxNeighbours = 8;
  param.sectorType = static_cast<int32_t>(state.range(0));
  if (world.finder.SetParam(&param) != 0) std::abort();
  std::unique_ptr<sb_ns::BaseClassStatus> status(world.finder.CreateNeighborFinderStatus());
  size_t i = 0;
  for (auto _ : state) {
    const auto& q = world.queries[i++ & 4095];
    const double at[2] = {q[0] * 0.0025, q[1]};
    world.finder.FindNeighbors(status.get(), at, -1, false, nullptr);
    benchmark::DoNotOptimize(world.finder.GetnNeighbours(status.get()));
  }
}

BENCHMARK(BM_SectorSearchAtEdge)->ArgNames({"sectors"})->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_SectorSearch)
    ->ArgNames({"max", "sectors", "mode"})
    ->ArgsProduct({{8, 16, 32, 64}, {0, 1, 2, 3}, {0, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
