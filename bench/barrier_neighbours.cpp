// The shortest-path neighbourhoods around line barriers:
//  - BM_Predicates: nanoseconds per exact segment predicate on random
//    segments of the full integer range;
//  - BM_Build: one graph build (type 5) for N points and M barrier segments
//    of length about 2 hi, with a data set of its own per run (no restore);
//  - BM_Restore: the same graph restored in a new process (fork) beside its
//    build time; counter speedup = build seconds / restore seconds (goal
//    >= 20);
//  - BM_Query*: microseconds per query (hi about 12 neighbours) with a warm
//    status on 1, 8 and 15 threads, with visibility tests per query and
//    allocations per query (must be 0), and the storage finder on the same
//    data without barriers for comparison.
// The program also serves bench/barrier_peers.py:
//   bench_barrier_neighbours --peer-sets points.txt queries.txt type hi out.txt
//   bench_barrier_neighbours --peer-chords a e2 lat0 lon0 in.txt out.txt
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "framework/neighbors_shortest_path.h"
#include "framework/neighbors_shortest_path_int.h"
#include "platform/wide_text.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/neighbors_shortest_path_find_neighbors.h"
#include "qeengine/runtime_services.h"
#include "qeengine/spheroid_neighborhood.h"

namespace {
// Times the barrier-aware neighbour finders and doubles as a command-line tool for comparing
// results. Scene fills random points and barrier segments and builds their trees, and a finder is
// then given the addresses of those storages, so a scene has to outlive its finder. The query
// benchmarks share one read-only finder between threads and keep search results in a status per
// thread. The replaced global operator new below counts into this atomic, which those benchmarks
// read before and after a query. In main, two option forms go to the peer functions and other
// command lines go to the benchmark library.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The standard array form forwards to this one by default, so vectors and arrays are counted too.
// Relaxed order is enough because only the total matters and no other data is published through
// the counter.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Counts like the throwing form but reports exhaustion by returning null, as noexcept demands.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
// The deletes have to be replaced together with operator new: the memory comes from malloc, so it
// must go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Points uniform in a square whose side gives about `neighbours` points
// within hi; segments of length about 2 hi in random directions.
struct Scene {
  qe_ns::DataStorage2D data;
  qe_ns::FeatureStorage2D barriers;
  double side = 0;
  double hi = 0;
  Scene(int64_t n, int64_t m, double neighbours, uint64_t seed, double salt) {
    hi = 100.0;
    // From n points on side * side, a circle of radius hi holds n * pi * hi^2 / side^2 of them;
    // this solves for side. With n = 10000, hi = 100 and 12 neighbours the side is about 5117.
    // Circles that cross the edge hold fewer.
    side = std::sqrt(double(n) * 3.141592653589793 * hi * hi / neighbours);
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> u(0.0, side);
    const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::eFieldID(1)};
    if (!data.Init(1, ids, nullptr) || !barriers.Init(0, nullptr, nullptr)) std::abort();
    for (int64_t i = 0; i < n; ++i) {
      // Only x carries the salt. Braced initialisers are evaluated left to right, so x is drawn
      // before y and a seed gives the same points whatever the salt.
      const double p[2] = {salt + u(random), u(random)};
      data.SetCoordinates(data.AddRecord(true), p, 0);
    }
    std::uniform_real_distribution<double> turn(0.0, 6.283185307179586);
    for (int64_t i = 0; i < m; ++i) {
      const double a[2] = {salt + u(random), u(random)};
      const double t = turn(random);
      // The far end lies 2 * hi = 200 from the first in direction t, and may fall outside the
      // square of points.
      const double b[2] = {a[0] + 2 * hi * std::cos(t), a[1] + 2 * hi * std::sin(t)};
      const int64_t r = barriers.AddRecord(true);
      barriers.SetCoordinates(r, a, 0);
      barriers.SetCoordinates(r, b, 1);
    }
    // The trees come last, after every coordinate is in place. A failed set-up ends the program,
    // as the constructor has no benchmark state to report to.
    if (!data.BuildNodes(nullptr) || !barriers.BuildNodes(nullptr)) std::abort();
  }
};

// A shift for x that varies between runs, so that a graph saved by an earlier run does not match.
// Process 12345 contributes 345 * 1e5 = 3.45e7 and a digit of 3 adds 3e8. rand is not seeded here
// and repeats its sequence in each process, so the process number makes the difference.
double Salt() { return 1e5 * double(::getpid() % 1000) + 1e8 * double(std::rand() % 10); }

void BM_Predicates(benchmark::State& state) {
  std::mt19937_64 random(1);
  std::vector<qe_ns::IntPoint> p(4096);
  // The remainder is 0 to 2147483645, so coordinates run from -1073741823 to 1073741822, and the
  // difference of two of them still fits in 32 bits.
  for (auto& q : p) q = {int32_t(random() % 2147483646) - 1073741823, int32_t(random() % 2147483646) - 1073741823};
  size_t i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    // The mask keeps k at 4091 or less, so p[k + 3] reaches index 4094 at most, inside the 4096
    // points.
    const size_t k = i++ & 4091;
    hits += qe_ns::SegmentsIntersect(p[k], p[k + 1], p[k + 2], p[k + 3]);
    hits += qe_ns::SegmentClassify(p[k], p[k + 1], p[k + 2]);
    // Keeps the running sum observable, without which the compiler could drop both predicate
    // calls.
    benchmark::DoNotOptimize(hits);
  }
  state.SetLabel("one SegmentsIntersect + one SegmentClassify");
}
BENCHMARK(BM_Predicates);

// Grows over the whole process, not per benchmark, and enters both seed and salt of BM_Build, so
// no two of its scenes share a seed.
int64_t g_build_counter = 0;

void BM_Build(benchmark::State& state) {
  const int64_t n = state.range(0), m = state.range(1);
  for (auto _ : state) {
    // Making the points, the segments and their trees is left out of the time; only Build_ is
    // measured.
    state.PauseTiming();
    ++g_build_counter;
    Scene scene(n, m, 12.0, 7 + uint64_t(g_build_counter), Salt() + double(g_build_counter) * 1e7);
    qe_ns::NeighborsShortestPathInt finder;
    finder.SetSourceStorages(&scene.data, &scene.barriers);
    const volatile int32_t go = 0;
    state.ResumeTiming();
    if (finder.Build_(go, nullptr, 0.0, scene.hi) != 0) state.SkipWithError("build failed");
    state.PauseTiming();
    // The sizes are read while timing is paused, and describe the graph of the latest iteration.
    state.counters["vertices"] = double(finder.Graph().VertexCount());
    state.counters["edges"] = double(finder.Graph().edges.size());
    state.counters["links"] = double(finder.Graph().links.size());
    std::wstring name;
    finder.CacheName(name);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Build)
    ->Args({10000, 1000})
    ->Args({100000, 10000})
    ->Args({1000000, 100000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Builds (or restores) the graph of the scene with the finder of the type.
int BuildType(int type, const Scene& scene) {
  const volatile int32_t go = 0;
  // Any type but 4 falls through to the integer finder. In both branches the finder is a local, so
  // its graph in memory is gone on return and a later call starts with a new object.
  if (type == 4) {
    qe_ns::NeighborsShortestPath finder;
    finder.SetStorages(&scene.data, &scene.barriers);
    return finder.Build(go, nullptr, 0.0, scene.hi);
  }
  qe_ns::NeighborsShortestPathInt finder;
  finder.SetSourceStorages(&scene.data, &scene.barriers);
  return finder.Build_(go, nullptr, 0.0, scene.hi);
}

// The parent builds once and times it, then forks a child that calls BuildType on the same scene
// and sends its elapsed seconds back through a pipe. Both times cover the same call, including
// making and destroying the finder, so their ratio is fair.
void BM_Restore(benchmark::State& state) {
  const int64_t n = state.range(0), m = state.range(1);
  const int type = int(state.range(2));
  // The type shifts the scene as well, by 4e6 or 5e6, to keep the graphs of the two finders apart.
  Scene scene(n, m, 12.0, 99, Salt() + 3.3e7 + double(type) * 1e6);
  const auto start = std::chrono::steady_clock::now();
  if (BuildType(type, scene) != 0) state.SkipWithError("build failed");
  const double build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double restore_seconds = 0;
  for (auto _ : state) {
    int fds[2];
    // The pipe has to exist before the fork, so that both processes hold its ends.
    if (pipe(fds) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
      const auto begin = std::chrono::steady_clock::now();
      const int code = BuildType(type, scene);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      // A negative time tells the parent that the build failed, since a measured time cannot be
      // below zero.
      if (code != 0) seconds = -1;
      if (write(fds[1], &seconds, sizeof seconds) != sizeof seconds) _exit(1);
      // _exit skips the exit handlers and leaves stdio buffers copied from the parent unflushed,
      // so pending benchmark output is not printed twice.
      _exit(0);
    }
    double seconds = -1;
    // Waits for the child's message; anything but a whole double counts as failure.
    if (read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
    // Collects the child so that no finished process is left behind.
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    restore_seconds = seconds;
    // The time measured in the child replaces the library's own clock, which would include the
    // fork. A failed run is entered as 1 s, while its speedup counter below becomes 0.
    state.SetIterationTime(seconds > 0 ? seconds : 1.0);
  }
  state.counters["build_s"] = build_seconds;
  state.counters["restore_s"] = restore_seconds;
  state.counters["speedup"] = restore_seconds > 0 ? build_seconds / restore_seconds : 0.0;
}
// Arguments: points, segments, finder type (4 grid, 5 truncated).
BENCHMARK(BM_Restore)
    ->Args({100000, 10000, 4})
    ->Args({100000, 10000, 5})
    ->Args({1000000, 100000, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A shared scene per configuration for the query benchmarks.
struct QueryScene {
  // Declared before the finders, hence built first and destroyed last: both hold addresses of its
  // storages.
  Scene scene;
  qe_ns::NeighborsShortestPathInt finder;
  DataStorageNeighborFinder2D storage_finder{false};
  // The two variants use different shifts, so their coordinates differ. Without barriers the scene
  // has no segments and the finder gets a null barrier storage.
  QueryScene(bool barriers) : scene(200000, barriers ? 20000 : 0, 12.0, 5, Salt() + (barriers ? 5.5e7 : 6.5e7)) {
    finder.SetSourceStorages(&scene.data, barriers ? &scene.barriers : nullptr);
    const volatile int32_t go = 0;
    if (finder.Build_(go, nullptr, 0.0, scene.hi) != 0) std::abort();
    storage_finder.SetDataStorage(&scene.data);
    NeighboursSearchParam param;
    // The storage finder searches with the scene's hi on both axes, and its count limit is the
    // largest 32-bit integer, so the limit does not cut a neighbourhood short.
    param.a = param.b = scene.hi;
    param.angle = 90.0;
    param.maxNeighbours = 2147483647;
    param.flags = 1;
    storage_finder.SetParam(&param);
  }
};

// Makes each scene on first use and keeps it for the life of the process. There is no lock:
// BM_Query calls this from thread 0 only.
QueryScene& Shared(bool barriers) {
  static QueryScene* with = nullptr;
  static QueryScene* without = nullptr;
  // A reference to the pointer, so that the assignment below is stored in the static it stands
  // for.
  QueryScene*& s = barriers ? with : without;
  if (s == nullptr) s = new QueryScene(barriers);
  return *s;
}

template <bool kBarriers, bool kStorageFinder>
void BM_Query(benchmark::State& state) {
  static std::atomic<QueryScene*> scene{nullptr};
  // Thread 0 builds the scene and publishes it through the atomic, while the others spin until it
  // is there. Later runs of the same instantiation find it already set.
  if (state.thread_index() == 0) scene = &Shared(kBarriers);
  while (scene.load() == nullptr) {
  }
  QueryScene& s = *scene.load();
  NeighbourFinderParam& finder =
      kStorageFinder ? static_cast<NeighbourFinderParam&>(s.storage_finder) : static_cast<NeighbourFinderParam&>(s.finder);
  // The search result and the position in it belong to the status, so each thread needs its own
  // while the finder is shared.
  std::unique_ptr<sb_ns::BaseClassStatus> status(finder.CreateNeighborFinderStatus());
  // Each thread draws its own queries: thread 0 has seed 11, thread 7 has seed 18.
  std::mt19937_64 random(uint64_t(state.thread_index()) + 11);
  double box[2][2];
  s.scene.data.QueryBox(box);
  std::uniform_real_distribution<double> ux(box[0][0], box[1][0]), uy(box[0][1], box[1][1]);
  // Queries are drawn ahead, outside the timed loop; 1024 is a power of two, so the mask 1023
  // wraps the index.
  std::vector<std::array<double, 2>> points(1024);
  for (auto& p : points) p = {ux(random), uy(random)};
  // Warm the status.
  for (int i = 0; i < 64; ++i) finder.FindNeighbors(status.get(), points[size_t(i)].data(), -1, false, nullptr);
  // Taken after the warm-up so that its tests are not charged to the measured queries. The count
  // exists only for the barrier finder's status.
  const uint64_t tests_before = kStorageFinder ? 0 : s.finder.VisibilityTests(status.get());
  uint64_t allocations = 0, found = 0, queries = 0;
  size_t k = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    finder.FindNeighbors(status.get(), points[k++ & 1023].data(), -1, false, nullptr);
    const int count = finder.GetnNeighbours(status.get());
    // Reading the neighbours back is part of the measured query, and it has to begin with a rewind
    // to the first one.
    finder.SetAtStart(status.get());
    double d, w;
    for (int i = 0; i < count; ++i) finder.NextNeighbour(status.get(), &d, &w, nullptr);
    // Other threads allocate too; only a single-threaded run counts exactly.
    if (state.threads() == 1) allocations += g_allocations.load(std::memory_order_relaxed) - before;
    found += uint64_t(count);
    ++queries;
  }
  // The library adds up the threads' values and divides by their number: 8 threads with 12
  // neighbours each sum to 96 and report 12.
  state.counters["neighbours"] = benchmark::Counter(double(found) / double(queries), benchmark::Counter::kAvgThreads);
  if (!kStorageFinder) {
    state.counters["visibility/query"] = benchmark::Counter(
        double(s.finder.VisibilityTests(status.get()) - tests_before) / double(queries), benchmark::Counter::kAvgThreads);
  }
  if (state.threads() == 1) state.counters["allocs/query"] = double(allocations) / double(queries);
  state.SetItemsProcessed(int64_t(queries));
}
BENCHMARK(BM_Query<true, false>)->Name("BM_QueryBarriers")->Threads(1)->Threads(8)->Threads(15)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Query<false, false>)->Name("BM_QueryNoBarriers")->Threads(1)->Threads(8)->Threads(15)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Runs on the same barrier-free scene as BM_QueryNoBarriers, so the two differ only in the finder.
BENCHMARK(BM_Query<false, true>)->Name("BM_QueryStorageFinder")->Threads(1)->Threads(8)->Threads(15)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- peers -------------------------------------------------------------------

std::vector<std::array<double, 2>> ReadPairs(const char* path) {
  // Reading ends at the first token that is not a number, and an unpaired last number is dropped.
  // A file that cannot be opened gives an empty list.
  std::vector<std::array<double, 2>> out;
  std::ifstream in(path);
  double x, y;
  while (in >> x >> y) out.push_back({x, y});
  return out;
}

// One line per query: the neighbour records (host record numbers), sorted.
int PeerSets(char** argv) {
  // Returns an exit code per stage: 1 for the data set, 2 for the finder, 3 for the output file, 4
  // for a failed query.
  const auto points = ReadPairs(argv[2]);
  const auto queries = ReadPairs(argv[3]);
  const int type = std::atoi(argv[4]);
  const double hi = std::atof(argv[5]);
  qe_ns::DataStorage2D data;
  const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::eFieldID(1)};
  if (!data.Init(1, ids, nullptr)) return 1;
  for (const auto& p : points) data.SetCoordinates(data.AddRecord(true), p.data(), 0);
  // No tree: record numbers stay those of the file (type 4 builds its own grid tree).
  if (type == 4 && !data.BuildNodes(nullptr)) return 1;
  qe_ns::NeighborsShortestPathFindNeighbors<qe_ns::DataStorage2D, qe_ns::FeatureStorage2D> front;
  const volatile int32_t go = 0;
  if (!front.InitNeighbors(type, &data, nullptr, hi, 0.0, 0, 0, go, nullptr)) return 2;
  // Type 4 reorders the data set's records: report the coordinates' file lines.
  std::vector<int64_t> line(size_t(data.GetnRecords()));
  for (int64_t r = 0; r < data.GetnRecords(); ++r) line[size_t(r)] = r;
  if (type == 4) {
    std::map<std::pair<double, double>, std::vector<int64_t>> by_point;
    for (size_t i = 0; i < points.size(); ++i) by_point[{points[i][0], points[i][1]}].push_back(int64_t(i));
    for (int64_t r = 0; r < data.GetnRecords(); ++r) {
      double p[2];
      data.GetCoordinates(r, p, 0);
      auto& lines = by_point[{p[0], p[1]}];
      line[size_t(r)] = lines.back();
      lines.pop_back();
    }
  }
  NeighbourFinderParam* finder = front.NeighborFinder();
  std::unique_ptr<sb_ns::BaseClassStatus> status(finder->CreateNeighborFinderStatus());
  std::FILE* out = std::fopen(argv[6], "w");
  if (out == nullptr) return 3;
  for (const auto& q : queries) {
    if (finder->FindNeighbors(status.get(), q.data(), -1, false, nullptr) != 0) return 4;
    std::vector<int64_t> records;
    finder->SetAtStart(status.get());
    // A negative record number ends the walk; the null arguments stand for outputs that are not
    // wanted.
    for (int64_t r; (r = finder->NextNeighbour(status.get(), nullptr, nullptr, nullptr)) >= 0;)
      records.push_back(line[size_t(r)]);
    std::sort(records.begin(), records.end());
    for (size_t i = 0; i < records.size(); ++i) std::fprintf(out, i == 0 ? "%lld" : " %lld", (long long)records[i]);
    // Written even when no neighbour was found, so output line k always belongs to query k.
    std::fprintf(out, "\n");
  }
  std::fclose(out);
  return 0;
}

// One chord per input line (longitude latitude, degrees) to the centre.
int PeerChords(char** argv) {
  // The last argument is pi / 180, degrees to radians, as the input is in degrees.
  SpheroidNeighborhood s(std::atof(argv[2]), std::atof(argv[3]), 0.017453292519943295);
  const double box[2][2] = {{0, 0}, {0, 0}};
  if (!s.Init(box, std::atof(argv[4]), std::atof(argv[5]))) return 2;
  std::FILE* out = std::fopen(argv[7], "w");
  if (out == nullptr) return 3;
  for (const auto& p : ReadPairs(argv[6])) {
    int err = 0;
    // Seventeen significant digits let the reader recover the exact double.
    std::fprintf(out, "%.17g\n", s.InPointFunc(nullptr, p.data(), err, false));
  }
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The peer forms are tested before the library sees the arguments, because it would report them
  // as unrecognised. The count includes the program name and the option: 7 means five values, 8
  // means six.
  if (argc == 7 && std::strcmp(argv[1], "--peer-sets") == 0) return PeerSets(argv);
  if (argc == 8 && std::strcmp(argv[1], "--peer-chords") == 0) return PeerChords(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
