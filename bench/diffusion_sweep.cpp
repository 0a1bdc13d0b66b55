// Speed of the exact diffusion walk: nanoseconds per cell update of the line
// sweep over 1000 x 1000 data cells with n = 100 iterations, on 1, 4 and 15
// workers, with the grids in memory pages and in paged files; beside it a
// plain row-major sweep of the same update over bare arrays (the floor), and
// the step prices the kernel asks for its rates: the integrated cost of a
// step over three rasters, the barrier test of a step among 1,000 segments,
// and the guarded "-c" build of a cost surface cold against restored.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "framework/neighbors_shortest_path_int.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "models/diffusion/simulation_window.h"
#include "qeengine/cost_surface.h"
#include "qeengine/file_storage2.h"
#include "qeengine/raster_storage_2d.h"
#include "qeengine/runtime_services.h"
#include "runtime/thread_pool.h"
#include "storage/page_based_array.h"

namespace {

// The data cells per side and the passes of one sweep. The sweep, its plain floor and the update
// count all read these two, so their per-cell times stay comparable.
constexpr int32_t kCells = 1000;
constexpr int32_t kIterations = 100;
const volatile int32_t kNoCancel = 0;

// Returns an owned field of n elements, all equal to value, in a paged file or in memory pages. A
// failed step aborts the program, so callers never get null.
std::unique_ptr<qe_ns::DiffusionField> MakeField(bool inFile, int64_t n, float value) {
  std::unique_ptr<qe_ns::DiffusionField> f;
  if (inFile) {
    auto file = std::make_unique<share_ns::FileStorage2<float, int64_t, 1>>();
    if (!file->InitFile(share_ns::FileStorageMode::kReadWrite, nullptr, nullptr, nullptr)) std::abort();
    f = std::move(file);
  } else {
    f = std::make_unique<qe_ns::page_based_array<float, 65536>>();
  }
  if (!f->ResizeAndZero(n)) std::abort();
  // ResizeAndZero already leaves zeros, so only another start value needs the element-by-element
  // fill.
  if (value != 0.0f) {
    for (int64_t i = 0; i < n; ++i) f->SetValue(i, value);
  }
  return f;
}

// Cell updates of one sweep: the active box grows by one cell per side and
// pass from the data cells.
int64_t Updates() {
  // The x pass widens w first and still covers the old h; the y pass then covers the widened w.
  // The first iteration gives 1002 * 1000 + 1002 * 1002 = 2,006,004 updates, and all 100 give
  // 242,886,600.
  int64_t total = 0;
  int64_t w = kCells;
  int64_t h = kCells;
  for (int i = 0; i < kIterations; ++i) {
    w += 2;
    total += w * h;
    h += 2;
    total += w * h;
  }
  return total;
}

// FNV-1a over the bits of every element: the label pins the sweep's result,
// which no speed work may change.
std::string Digest(const qe_ns::DiffusionField& f) {
  uint64_t h = 14695981039346656037ull;
  for (int64_t i = 0; i < f.size(); ++i) {
    // Hashing the bit pattern rather than the number makes any rounding difference show, even 0.0
    // against -0.0.
    const float v = f.GetValue(i);
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    // Shifts take the bytes from the lowest up, so the digest does not depend on the host's byte
    // order.
    for (int b = 0; b < 4; ++b) {
      h ^= (bits >> (8 * b)) & 0xFFu;
      h *= 1099511628211ull;
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "%016" PRIx64, h);
  return text;
}

// Arguments: workers, file-backed.
void BM_Sweep(benchmark::State& state) {
  const auto workers = static_cast<uint32_t>(state.range(0));
  const bool inFile = state.range(1) != 0;
  qe_ns::WorkerPool pool;
  pool.Start(workers);
  qe_ns::GridWindow window;
  const int32_t inner[2] = {kCells, kCells};
  if (!window.Init(inner, kIterations, kIterations)) std::abort();
  const int64_t n = window.IndexCount();
  auto field = MakeField(inFile, n, 0.0f);
  auto rx = MakeField(inFile, n, 0.25f);
  auto ry = MakeField(inFile, n, 0.25f);
  const qe_ns::DiffusionField* rates[2] = {rx.get(), ry.get()};
  // Ones on every 7th row and 5th column, 143 * 200 = 28,600 cells, over a zero field. Cells are
  // addressed through IndexOf because the window decides where a cell lies in the field.
  for (int32_t y = 0; y < kCells; y += 7)
    for (int32_t x = 0; x < kCells; x += 5) field->SetValue(window.IndexOf(x, y), 1.0f);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!window.SweepLines(*field, rates, false, kNoCancel, nullptr, &pool)) std::abort();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Updates() counts a single sweep, so the summed time is divided by it once per benchmark
  // iteration.
  state.counters["ns_per_cell"] =
      seconds * 1e9 / (static_cast<double>(Updates()) * static_cast<double>(state.iterations()));
  state.SetLabel(Digest(*field));
}
// One iteration on purpose: the sweep works in place and the field is not reset, so a second would
// start from the diffused result and change the digest in the label. Wall time is reported because
// pool workers share the job.
BENCHMARK(BM_Sweep)
    ->ArgsProduct({{1, 4, 15}, {0, 1}})
    ->ArgNames({"workers", "file"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The same update over bare row-major arrays on one thread.
void BM_PlainSweep(benchmark::State& state) {
  // The margin is 101 cells a side, giving 1202. After 100 widenings the box is [1, 1201), so the
  // neighbour reads reach indices 0 and 1201, the first and last of a line; a smaller margin would
  // read outside the array.
  const int64_t side = kCells + 2 * (kIterations + 1);
  std::vector<float> u(static_cast<size_t>(side * side), 0.0f);
  std::vector<float> p(u.size(), 0.25f);
  for (int64_t y = kIterations + 1; y < kIterations + 1 + kCells; y += 7)
    for (int64_t x = kIterations + 1; x < kIterations + 1 + kCells; x += 5) u[static_cast<size_t>(y * side + x)] = 1;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int64_t lo[2] = {kIterations + 1, kIterations + 1};
    int64_t hi[2] = {kIterations + 1 + kCells, kIterations + 1 + kCells};
    for (int i = 0; i < kIterations; ++i) {
      // d = 0 runs along x and d = 1 along y. The box is widened in d just before its pass, so the
      // y pass also covers the columns the x pass has just added.
      for (int d = 0; d < 2; ++d) {
        lo[d] -= 1;
        hi[d] += 1;
        const int64_t stride = d == 0 ? 1 : side;
        const int other = 1 - d;
        for (int64_t line = lo[other]; line < hi[other]; ++line) {
          int64_t cur = d == 0 ? line * side + lo[0] : lo[1] * side + line;
          // The array is overwritten in place, so the old values of the previous and current
          // cells, and the rate between them, travel in locals. Reading u[cur - stride] inside the
          // loop would give the already updated value.
          float up = u[static_cast<size_t>(cur - stride)];
          float uc = u[static_cast<size_t>(cur)];
          float pp = p[static_cast<size_t>(cur - stride)];
          for (int64_t j = lo[d]; j < hi[d]; ++j) {
            const float un = u[static_cast<size_t>(cur + stride)];
            const float pc = p[static_cast<size_t>(cur)];
            u[static_cast<size_t>(cur)] = (1.0f - (pc + pp)) * uc + pp * up + pc * un;
            up = uc;
            uc = un;
            pp = pc;
            cur += stride;
          }
        }
      }
    }
    benchmark::DoNotOptimize(u.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ns_per_cell"] =
      seconds * 1e9 / (static_cast<double>(Updates()) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlainSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A 512 x 512 raster of random values from 0.5 to 4. The generator comes by reference and
// advances, so successive calls give different rasters.
std::unique_ptr<qe_ns::RasterStorage2D> Raster(std::mt19937& random) {
  auto r = std::make_unique<qe_ns::RasterStorage2D>();
  r->cellSize[0] = r->cellSize[1] = 1;
  r->cellBox[1][0] = r->cellBox[1][1] = 512;
  if (!r->InitRaster(true)) std::abort();
  std::uniform_real_distribution<float> v(0.5f, 4.0f);
  for (int32_t y = 0; y < 512; ++y)
    for (int32_t x = 0; x < 512; ++x) {
      const int32_t cell[2] = {x, y};
      r->SetValue(cell, v(random));
    }
  return r;
}

void BM_CalculateValue2b(benchmark::State& state) {
  std::mt19937 random(1);
  auto a = Raster(random);
  auto c = Raster(random);
  auto f = Raster(random);
  qe_ns::cost_surface2D surface;
  surface.SetCostSurface1(a.get());
  surface.SetCostSurface2(c.get());
  surface.SetCostSurfaceFlow(f.get());
  surface.SetCostSurfaceOutsideValue(1.0f);
  // Positions are drawn before the timed loop, so random number generation stays out of the
  // measurement.
  std::vector<std::array<double, 2>> index(4096);
  std::uniform_real_distribution<double> u(0.5, 500.5);
  // Snaps each draw to a cell centre: 37.8 becomes 37.5. Centres end at 500.5, so a unit step
  // stays inside the 512-cell rasters.
  for (auto& i : index) i = {std::floor(u(random)) + 0.5, std::floor(u(random)) + 0.5};
  const double step[2] = {1.0, 1.0};
  for (auto _ : state) {
    double sum = 0;
    // k & 1 alternates the third argument between 0 and 1, so both cases share the reported time
    // equally.
    for (size_t k = 0; k < index.size(); ++k) sum += surface.CalculateValue2b(index[k].data(), step, int(k & 1), 1);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(index.size()));
}
BENCHMARK(BM_CalculateValue2b);

// Times the barrier test against 1,000 random segments with an empty point storage. Both storages
// are filled and have their nodes built before the finder receives them.
void BM_IsStepFree(benchmark::State& state) {
  std::mt19937 random(2);
  qe_ns::CellPoints points;
  qe_ns::CellSegments segments;
  if (!points.Init(0, nullptr, nullptr) || !segments.Init(0, nullptr, nullptr)) std::abort();
  std::uniform_int_distribution<int32_t> at(0, 100000);
  std::uniform_int_distribution<int32_t> len(-2000, 2000);
  for (int i = 0; i < 1000; ++i) {
    const int32_t a[2] = {at(random), at(random)};
    // Each end lies within 2000 units of its start on either axis, so segments may reach past the
    // 0 to 100000 range.
    const int32_t b[2] = {a[0] + len(random), a[1] + len(random)};
    const int64_t r = segments.AddRecord(false);
    if (r < 0 || !segments.SetCoordinates(r, a, 0) || !segments.SetCoordinates(r, b, 1)) std::abort();
  }
  if (!points.BuildNodes(nullptr) || !segments.BuildNodes(nullptr)) std::abort();
  qe_ns::NeighborsShortestPathInt finder;
  finder.SetStorages(&points, &segments);
  // Steps of one lattice cell (100 units) in random places.
  std::vector<std::array<qe_ns::IntPoint, 2>> steps(4096);
  for (auto& s : steps) {
    const qe_ns::IntPoint p{at(random), at(random)};
    s = {p, qe_ns::IntPoint{p.x + 100, p.y}};
  }
  // The count of free steps runs on through all iterations and is consumed after the loop, which
  // keeps the calls from being dropped as unused.
  int64_t free = 0;
  for (auto _ : state) {
    for (const auto& s : steps) free += finder.IsStepFree(s[0], s[1]) ? 1 : 0;
  }
  benchmark::DoNotOptimize(free);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps.size()));
}
BENCHMARK(BM_IsStepFree);

// A 512 x 512 raster with scattered no-data cells; each cold build takes a
// new outside value (a new cache name) and its files are removed after it.
void BM_CombinedBarrierBuild(benchmark::State& state) {
  const bool restored = state.range(0) != 0;
  std::mt19937 random(4);
  auto raster = Raster(random);
  std::uniform_int_distribution<int32_t> at(0, 511);
  // Draws may hit the same cell twice, so at most 2000 cells lose their value.
  for (int i = 0; i < 2000; ++i) {
    const int32_t cell[2] = {at(random), at(random)};
    raster->SetValue(cell, std::numeric_limits<float>::quiet_NaN());
  }
  qe_ns::cost_surface2D surface;
  surface.SetCostSurface1(raster.get());
  const std::string folder = qe_platform::ToUtf8(GetTemporaryPath());
  // Deletes the files of the surface's current cache name. It must run before the outside value
  // changes, or the name would no longer match the files just built.
  const auto remove = [&](qe_ns::cost_surface2D& s) {
    std::wstring name;
    if (s.CacheName(name) != 0) std::abort();
    for (const char* part : {".ds00", ".ds01", ".ds02", ".ds03"})
      qe_platform::DeleteFile(folder + "/" + qe_platform::ToUtf8(name) + part);
  };
  // A random whole start from 1 to 1000 makes it unlikely that a cold build meets files left by
  // another run; the raster itself is the same each time.
  float outside = 1.0f + static_cast<float>(std::random_device{}() % 1000);
  surface.SetCostSurfaceOutsideValue(outside);
  // The restored case builds once untimed, so the timed builds find its files.
  if (restored && surface.CostSurfaceBuild(kNoCancel) != 0) std::abort();
  for (auto _ : state) {
    if (surface.CostSurfaceBuild(kNoCancel) != 0 || !surface.IsVector()) std::abort();
    if (!restored) {
      // Removal and the new outside value stay off the clock, leaving only the build in the cold
      // time.
      state.PauseTiming();
      remove(surface);
      outside += 0.5f;
      surface.SetCostSurfaceOutsideValue(outside);
      state.ResumeTiming();
    }
  }
  // In the restored case the loop deletes nothing, so the set built ahead of it is cleared here.
  remove(surface);
}
BENCHMARK(BM_CombinedBarrierBuild)->Arg(0)->Arg(1)->ArgNames({"restored"})->Unit(benchmark::kMillisecond);

}  // namespace
