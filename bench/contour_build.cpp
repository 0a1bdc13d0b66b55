// Build + CollectIsolines of ContourBuilder: levels -0.9, -0.8, ... 1.9 of
// the free surface sin(x/40) cos(y/55) + 0.001 x on a box 1024 a side with
// `nodes` nodes across (range 0), and
// the same on inverse distance weighting of 10^5 points. Each iteration
// starts with an empty point cache. Counters: the nodes the model was asked
// for, their share of the lattice, and the time relative to gdal_contour on
// the same samples as a square GeoTIFF (QE_GDAL_CONTOUR_SECONDS, else the
// 0.3 s measured for 1025 x 1025 nodes with one thread; see
// bench/contour_peers.py).
#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <string>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "qeengine/contour_builder.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/idw2_2d.h"
#include "qeengine/in_w_approximator.h"

namespace {

// Times isoline building on a cheap formula and on inverse distance weighting, and can write
// isolines of simple surfaces for comparison with other programs. ContourBuilder pulls values from
// a model through InPointFunc; FreeSurface counts those calls itself, and Counting wraps another
// model to do so. A builder is given its model, extents, quality and breaks, then Build and
// CollectIsolines run in that order, and only afterwards are its isolines and tiles read. Seconds,
// calls and node counts add up over the iterations, and Report turns the totals into counters.
class FreeSurface final : public InWApproximator {
 public:
  explicit FreeSurface(double side) : side_(side) {}
  // The digest is the same for every FreeSurface, whatever its side: byte i is i * 11 + 3, from 3
  // to 168, which fits a byte.
  int getCurState(unsigned char (&digest)[16]) const override {
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i * 11 + 3);
    return 0;
  }
  // The largest 32-bit value, so the model sets no practical limit on threads. That holds because
  // InPointFunc changes nothing shared except the atomic counter.
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  // The formula remembers nothing between calls, so a plain base status will do.
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override { return new sb_ns::BaseClassStatus(); }
  double InPointFunc(sb_ns::BaseClassStatus*, const double* xy, int& err, bool) override {
    // Threads may add at the same time; only the total is used, so relaxed order suffices.
    calls.fetch_add(1, std::memory_order_relaxed);
    err = 0;
    return std::sin(xy[0] / 40.0) * std::cos(xy[1] / 55.0) + 0.001 * xy[0];
  }
  int GetResultType() override { return 0; }
  // Fixed bounds that enclose the surface on the 1024 box: the product stays within -1 and 1, the
  // slope adds at most 1.024, and the highest crest, near x = 942, reaches about 1.94.
  int GetMinMax(double* min, double* max) override {
    *min = -1.0;
    *max = 2.0;
    return 0;
  }
  // Row 0 of the box is the low corner and row 1 the high corner, each as x, y.
  int QueryOriginalDataBox(double (*const box)[2]) const override {
    box[0][0] = box[0][1] = 0.0;
    box[1][0] = box[1][1] = side_;
    return 0;
  }
  // Leaves the vector untouched and returns a nonzero code, unlike the queries above that return 0
  // on success.
  int FillSamples(std::vector<double>&, unsigned, const volatile int32_t&) override { return 1; }

  // Never reset, so it holds the calls of all iterations made with this model.
  std::atomic<int64_t> calls{0};

 private:
  double side_;
};

std::vector<double> Levels() {
  std::vector<double> levels;
  // Each level is divided from an integer rather than reached by adding 0.1, so rounding errors do
  // not pile up. The loop gives 29 levels.
  for (int k = -9; k <= 19; ++k) levels.push_back(k / 10.0);
  return levels;
}

// The isolines of the last build: their count, their points and a 32-bit
// FNV-1a digest of every point's bits in order, so that a change of the
// search shows in the printed counters.
struct LinesDigest {
  uint32_t hash = 2166136261u;
  int64_t lines = 0;
  int64_t points = 0;

  // Starts again from a fresh digest, so the result describes the builder passed last. Line and
  // level boundaries do not enter the hash; the line count shows a change in how points are split
  // into lines.
  void Take(const ContourBuilder& builder) {
    *this = LinesDigest{};
    for (const ContourPolylines& level : builder.isolines) {
      for (const ContourPolyline& line : level) {
        ++lines;
        for (const R8Point& p : line) {
          ++points;
          for (const double v : {p.x, p.y}) {
            // The raw bits are hashed, so a change in the last binary digit, or between 0.0 and
            // -0.0, alters the digest.
            uint64_t bits = std::bit_cast<uint64_t>(v);
            // Bytes are taken from the low end by shifting, which makes the digest independent of
            // the machine's byte order. The unsigned product wraps modulo 2^32, as the hash
            // requires.
            for (int k = 0; k < 8; ++k, bits >>= 8) hash = (hash ^ static_cast<uint32_t>(bits & 0xFF)) * 16777619u;
          }
        }
      }
    }
  }
};

double GdalSeconds() {
  const char* text = std::getenv("QE_GDAL_CONTOUR_SECONDS");
  return text != nullptr ? std::atof(text) : 0.3;
}

// One build and collection with a fresh cache, timed without the builder's
// set-up and destruction (as IdwContours); the lattice's node count.
int64_t BuildOnce(InWApproximator& model, double side, double quality, const std::vector<double>& levels,
                  LinesDigest& digest, double& seconds) {
  // A new builder per call, so no points are carried over from the previous iteration.
  ContourBuilder builder(false);
  builder.SetMethod(&model);
  builder.SetOriginalExtent({0, 0, side, side});
  builder.SetOutputExtent({0, 0, side, side});
  builder.SetQuality(quality, false, false, false);  // node spacing side / 1024 * quality
  // The number of breaks is set first, then each one is filled in by its index.
  builder.SetBreakCount(static_cast<unsigned>(levels.size()));
  for (unsigned k = 0; k < levels.size(); ++k) builder.SetBreak(k, levels[k]);
  const auto start = std::chrono::steady_clock::now();
  // CollectIsolines runs only if Build returned 0; a failure of either ends the program rather
  // than reporting a meaningless time.
  if (builder.Build() != 0 || builder.CollectIsolines() != 0) std::abort();
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int64_t nodes = 0;
  // Sums the lattice over the tiles, asked for or not; the share of nodes asked is measured
  // against this.
  for (const ContourTile& t : builder.tiles) nodes += t.nodes->count;
  digest.Take(builder);
  return nodes;
}

void Report(benchmark::State& state, double seconds, int64_t asked, int64_t nodes, const LinesDigest& digest) {
  // Seconds are a total over the iterations and are averaged here. Calls and nodes are both
  // totals, so their ratio needs no such division, while lines, points and digest describe the
  // last build alone.
  const double per = seconds / static_cast<double>(state.iterations());
  state.counters["lines"] = static_cast<double>(digest.lines);
  state.counters["points"] = static_cast<double>(digest.points);
  // A double holds any 32-bit integer exactly, so the digest loses nothing as a counter.
  state.counters["digest"] = static_cast<double>(digest.hash);
  state.counters["nodes_asked"] = static_cast<double>(asked) / static_cast<double>(state.iterations());
  state.counters["share_asked"] = static_cast<double>(asked) / static_cast<double>(nodes);
  // A ratio of times: 0.6 s per build against the default 0.3 s gives 2, and below 1 is faster
  // than gdal_contour.
  state.counters["vs_gdal_contour"] = per / GdalSeconds();
}

void FreeSurfaceContours(benchmark::State& state) {
  const double width = 1024.0;
  // Turns nodes across into the builder's quality: 129 nodes give 1024 / 128 = 8, a spacing of 8
  // on this box, and 1025 nodes give 1.
  const double quality = 1024.0 / static_cast<double>(state.range(0) - 1);
  FreeSurface model(width);
  const std::vector<double> levels = Levels();
  int64_t nodes = 0;
  double seconds = 0.0;
  LinesDigest digest;
  for (auto _ : state) nodes += BuildOnce(model, width, quality, levels, digest, seconds);
  Report(state, seconds, model.calls.load(), nodes, digest);
}
// Wall time is reported because the model allows the builder many threads, whose work the main
// thread's CPU time would miss.
BENCHMARK(FreeSurfaceContours)->Arg(129)->Arg(257)->Arg(513)->Unit(benchmark::kMillisecond)->UseRealTime();
// The size of the comparison with gdal_contour: one build takes seconds.
BENCHMARK(FreeSurfaceContours)->Arg(1025)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

using F = share_ns::FieldStorageBase;

qe_ns::DataStorage2D& Points() {
  // Built on the first call and shared by later runs. The seed is fixed, so each process works on
  // the same points.
  static std::unique_ptr<qe_ns::DataStorage2D> storage = [] {
    auto s = std::make_unique<qe_ns::DataStorage2D>(true);
    const F::eFieldID ids[] = {F::kValue};
    const int64_t n = 100000;
    // All records are created at once and then filled by index.
    if (!s->Init(1, ids, nullptr) || !s->SetnRecords(n, true)) std::abort();
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int64_t i = 0; i < n; ++i) {
      const double xy[2] = {1000.0 * unit(rng), 1000.0 * unit(rng)};
      // The formula of FreeSurface sampled at scattered points, so that the same levels suit both
      // benchmarks.
      const double z = std::sin(xy[0] / 40.0) * std::cos(xy[1] / 55.0) + 0.001 * xy[0];
      if (!s->SetCoordinates(i, xy, 0) || !s->SetField(i, F::kValue, &z, 0)) std::abort();
    }
    // The tree is built once every point has its coordinates and value.
    if (!s->BuildNodes(nullptr)) std::abort();
    return s;
  }();
  return *storage;
}

// The model's calls counted on the way through.
class Counting final : public InWApproximator {
 public:
  // Keeps a reference only, so the wrapped model has to outlive this object.
  explicit Counting(InWApproximator& inner) : inner_(inner) {}
  // Passes on the inner model's digest, so the wrapper is indistinguishable from it by state.
  int getCurState(unsigned char (&digest)[16]) const override { return inner_.getCurState(digest); }
  uint32_t GetMaxThreads() const override { return inner_.GetMaxThreads(); }
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override { return inner_.CreateNeighborWeightsStatus(); }
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override {
    // Counted before the call is forwarded, so predictions that end in an error are included.
    calls.fetch_add(1, std::memory_order_relaxed);
    return inner_.InPointFunc(status, xy, err, flag);
  }
  int GetResultType() override { return inner_.GetResultType(); }
  int GetMinMax(double* min, double* max) override { return inner_.GetMinMax(min, max); }
  int QueryOriginalDataBox(double (*const box)[2]) const override { return inner_.QueryOriginalDataBox(box); }
  int FillSamples(std::vector<double>& out, unsigned n, const volatile int32_t& cancel) override {
    return inner_.FillSamples(out, n, cancel);
  }
  std::atomic<int64_t> calls{0};

 private:
  InWApproximator& inner_;
};

void IdwContours(benchmark::State& state) {
  qe_ns::IDW2_2D idw;
  idw.SetData(&Points());
  NeighboursSearchParam p;
  p.a = p.b = 10.0;
  // Equal lower and upper limits ask for the same 15 neighbours at each node.
  p.minNeighbours = p.maxNeighbours = 15;
  // The cast is unchecked and relies on finder 0 of this model being a configurable one.
  if (static_cast<ConfigurableNeighbourFinder*>(idw.GetNeighborFinder(0))->SetParam(&p) != 0) std::abort();
  Counting model(idw);
  double box[2][2];
  // The extent is the box of the random points themselves, which need not fill 0 to 1000 exactly.
  if (model.QueryOriginalDataBox(box) != 0) std::abort();
  const std::vector<double> levels = Levels();
  int64_t nodes = 0;
  double seconds = 0.0;
  LinesDigest digest;
  for (auto _ : state) {
    // Made anew in each iteration, as in BuildOnce, and likewise kept out of the measured seconds
    // together with its settings.
    ContourBuilder builder(false);
    builder.SetMethod(&model);
    builder.SetOriginalExtent({box[0][0], box[0][1], box[1][0], box[1][1]});
    builder.SetOutputExtent({box[0][0], box[0][1], box[1][0], box[1][1]});
    builder.SetQuality(1024.0 / static_cast<double>(state.range(0) - 1), false, false, false);
    builder.SetBreakCount(static_cast<unsigned>(levels.size()));
    for (unsigned k = 0; k < levels.size(); ++k) builder.SetBreak(k, levels[k]);
    const auto start = std::chrono::steady_clock::now();
    if (builder.Build() != 0 || builder.CollectIsolines() != 0) std::abort();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const ContourTile& t : builder.tiles) nodes += t.nodes->count;
    digest.Take(builder);
  }
  Report(state, seconds, model.calls.load(), nodes, digest);
}
BENCHMARK(IdwContours)->Arg(129)->Arg(257)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IdwContours)->Arg(1025)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// Not a timing: with QE_CONTOUR_PEER_DIR set, writes the isolines of the
// three surfaces of bench/contour_peers.py (node spacing 1 over 0..100) to
// <dir>/ours_<surface>.csv as "level,line,x,y" rows, for the comparison with
// gdal_contour and R's contourLines.
class AnalyticSurface final : public InWApproximator {
 public:
  explicit AnalyticSurface(int kind) : kind_(kind) {}
  int getCurState(unsigned char (&digest)[16]) const override {
    // The kind moves the bytes by 100, so the surfaces have different digests: 0 to 15, 100 to 115
    // and 200 to 215.
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i + 100 * kind_);
    return 0;
  }
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override { return new sb_ns::BaseClassStatus(); }
  double InPointFunc(sb_ns::BaseClassStatus*, const double* xy, int& err, bool) override {
    err = 0;
    const double x = xy[0], y = xy[1];
    // Kind 0 is a tilted plane, kind 1 a cone with its tip at (50, 50), and any other value gives
    // the product of waves.
    if (kind_ == 0) return x + 2.0 * y;
    if (kind_ == 1) return std::hypot(x - 50.0, y - 50.0);
    return std::sin(x / 9.0) * std::cos(y / 13.0);
  }
  int GetResultType() override { return 0; }
  int GetMinMax(double* min, double* max) override {
    *min = 0.0;
    *max = 1.0;
    return 0;
  }
  int QueryOriginalDataBox(double (*const box)[2]) const override {
    box[0][0] = box[0][1] = 0.0;
    box[1][0] = box[1][1] = 100.0;
    return 0;
  }
  int FillSamples(std::vector<double>&, unsigned, const volatile int32_t&) override { return 1; }

 private:
  int kind_;
};

void PeerLines(benchmark::State& state) {
  const char* dir = std::getenv("QE_CONTOUR_PEER_DIR");
  for (auto _ : state) {
    // Without a directory the benchmark is marked as skipped, and the break leaves the loop before
    // a path is formed from the null pointer.
    if (dir == nullptr) {
      state.SkipWithError("set QE_CONTOUR_PEER_DIR to write the peer comparison's lines");
      break;
    }
    const char* names[3] = {"plane", "cone", "sincos"};
    // Indexed by kind like the names, so both arrays must keep the order of AnalyticSurface's
    // cases.
    const std::vector<double> levels[3] = {
        {50, 100, 150, 200, 250}, {10, 20, 30, 40}, {-0.75, -0.25, 0.25, 0.75}};
    for (int kind = 0; kind < 3; ++kind) {
      AnalyticSurface model(kind);
      ContourBuilder builder(false);
      builder.SetMethod(&model);
      builder.SetOriginalExtent({0, 0, 100, 100});
      builder.SetOutputExtent({0, 0, 100, 100});
      builder.SetQuality(10.24, false, false, false);  // node spacing 1
      builder.SetBreakCount(static_cast<unsigned>(levels[kind].size()));
      for (unsigned k = 0; k < levels[kind].size(); ++k) builder.SetBreak(k, levels[kind][k]);
      if (builder.Build() != 0 || builder.CollectIsolines() != 0) std::abort();
      const std::string path = std::string(dir) + "/ours_" + names[kind] + ".csv";
      FILE* out = std::fopen(path.c_str(), "w");
      if (out == nullptr) std::abort();
      // Line numbers run on through the levels of one surface and start at 0 for the next, so
      // within a file a number identifies one isoline.
      int line = 0;
      for (size_t k = 0; k < builder.isolines.size(); ++k) {
        for (const ContourPolyline& l : builder.isolines[k]) {
          // Isolines are stored per break in the order the breaks were set, so k also picks the
          // level for the first column. Seventeen digits keep the coordinates exact.
          for (const R8Point& p : l) std::fprintf(out, "%.17g,%d,%.17g,%.17g\n", levels[kind][k], line, p.x, p.y);
          ++line;
        }
      }
      std::fclose(out);
    }
  }
}
// One iteration is enough, as another would only write the same files again.
BENCHMARK(PeerLines)->Iterations(1);

}  // namespace
