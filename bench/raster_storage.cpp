// Speed of the rasters and their cell index: index operations, walks over
// whole boxes and sub-blocks, point reads at 1 and 15 threads, and the
// area-weighted sum resampling an 8192 x 8192 raster onto 1024 x 1024 cells.
//
// The program also serves bench/raster_sum_peer.py, which compares the sums
// with gdalwarp -r sum:
//   bench_raster_storage --peer-make out.f32 W H seed
//     writes a W x H float32 raster (rows top down) of positive values with
//     NaN no-data patches;
//   bench_raster_storage --peer-sum in.f32 W H ox oy sx sy out.f64 TW TH tox toy tsx tsy
//     loads it as a raster with origin (ox, oy) and cell sizes (sx, sy), sums
//     it over each cell of the TW x TH target grid (origin (tox, toy), sizes
//     (tsx, tsy)), writes the float64 sums row by row and prints the seconds.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qeengine/raster_storage_2d.h"

namespace {

using Converter = qe_ns::RasterIndexConverter;

Converter MakeConverter(int32_t w, int32_t h) {
  Converter c;
  const int32_t box[2][2] = {{0, 0}, {w, h}};
  if (!c.Init(box)) std::abort();
  return c;
}

std::vector<std::array<int32_t, 2>> RandomCells(int32_t w, int32_t h, size_t n) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int32_t> ux(0, w - 1);
  std::uniform_int_distribution<int32_t> uy(0, h - 1);
  std::vector<std::array<int32_t, 2>> cells(n);
  for (auto& c : cells) c = {ux(random), uy(random)};
  return cells;
}

void BM_CellToIndex(benchmark::State& state) {
  const Converter c = MakeConverter(8000, 6000);
  const auto cells = RandomCells(8000, 6000, 4096);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const auto& cell : cells) sum += c.CellToIndex(cell.data());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cells.size()));
}
BENCHMARK(BM_CellToIndex);

void BM_IndexToCell(benchmark::State& state) {
  const Converter c = MakeConverter(8000, 6000);
  std::vector<int64_t> indices;
  for (const auto& cell : RandomCells(8000, 6000, 4096)) indices.push_back(c.CellToIndex(cell.data()));
  for (auto _ : state) {
    int64_t sum = 0;
    for (const int64_t index : indices) {
      int32_t out[2];
      sum += c.IndexToCell(out, index) ? out[0] + out[1] : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(indices.size()));
}
BENCHMARK(BM_IndexToCell);

void BM_AxisSteps(benchmark::State& state) {
  const Converter c = MakeConverter(8000, 6000);
  std::vector<int64_t> indices;
  for (const auto& cell : RandomCells(8000, 6000, 4096)) indices.push_back(c.CellToIndex(cell.data()));
  for (auto _ : state) {
    int64_t sum = 0;
    for (const int64_t index : indices) sum += c.NextAlongAxis(index, 0) ^ c.PrevAlongAxis(index, 1);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(indices.size()) * 2);
}
BENCHMARK(BM_AxisSteps);

// Walked cells of a whole box whose sides are not powers of two.
void BM_WalkWholeBox(benchmark::State& state) {
  const Converter c = MakeConverter(1000, 700);
  for (auto _ : state) {
    int64_t index;
    int32_t cell[2];
    int64_t n = 0;
    c.First(&index, cell);
    do {
      ++n;
    } while (c.Next(&index, cell));
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * c.GetCellCount());
}
BENCHMARK(BM_WalkWholeBox);

// Walked cells of 37 x 29 sub-blocks at random places of a large box.
void BM_WalkSubBlocks(benchmark::State& state) {
  const Converter c = MakeConverter(8000, 6000);
  const auto corners = RandomCells(8000 - 37, 6000 - 29, 256);
  int64_t cells = 0;
  for (auto _ : state) {
    for (const auto& corner : corners) {
      const int32_t sub[2][2] = {{corner[0], corner[1]}, {corner[0] + 37, corner[1] + 29}};
      int32_t cell[2] = {sub[0][0], sub[0][1]};
      int64_t index = c.CellToIndex(cell);
      do {
        ++cells;
      } while (c.NextInBox(&index, cell, sub, -1));
    }
  }
  benchmark::DoNotOptimize(cells);
  state.SetItemsProcessed(cells);
}
BENCHMARK(BM_WalkSubBlocks);

// value(x, y) of the test rasters: positive, with NaN no-data patches.
float TestValue(int32_t x, int32_t y) {
  if (((x / 97) + (y / 61)) % 11 == 3) return std::nanf("");
  return static_cast<float>(1.0 + ((x * 7919 + y * 104729) % 1000) * 0.01);
}

// Fills a raster over [0, w) x [0, h) in index order, value(x, y) per cell.
template <class Value>
std::unique_ptr<qe_ns::RasterStorage2D> MakeRaster(int32_t w, int32_t h, double ox, double oy, double sx, double sy,
                                                   Value value) {
  auto r = std::make_unique<qe_ns::RasterStorage2D>();
  r->origin[0] = ox;
  r->origin[1] = oy;
  r->cellSize[0] = sx;
  r->cellSize[1] = sy;
  r->cellBox[1][0] = w;
  r->cellBox[1][1] = h;
  if (!r->InitRaster(true)) std::abort();
  const Converter& c = *r->GetIndexConverter();
  share_ns::AbstractStorage<float, int64_t>::iterator it(r.get(), 0);
  int64_t index;
  int32_t cell[2];
  c.First(&index, cell);
  do {
    it.set_position(index);
    *it = value(cell[0], cell[1]);
  } while (c.Next(&index, cell));
  return r;
}

const qe_ns::RasterStorage2D& ReadRaster() {
  static const auto raster = MakeRaster(4096, 4096, 0, 4096, 1, -1, TestValue);
  return *raster;
}

void BM_PointReads(benchmark::State& state) {
  const qe_ns::RasterStorage2D& r = ReadRaster();
  std::mt19937_64 random(static_cast<uint64_t>(state.thread_index()) + 1);
  std::uniform_real_distribution<double> u(-10, 4106);
  std::vector<std::array<double, 2>> points(4096);
  for (auto& p : points) p = {u(random), u(random)};
  for (auto _ : state) {
    double sum = 0;
    for (const auto& p : points) sum += r.GetValue(p.data(), -1.0f);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(points.size()));
}
BENCHMARK(BM_PointReads)->Threads(1)->Threads(15)->UseRealTime();

// Every cell of a 1024 x 1024 grid of cells eight times as wide, summed over
// an 8192 x 8192 raster.
void BM_CalculateSumResample(benchmark::State& state) {
  static const auto raster = MakeRaster(8192, 8192, 0, 8192, 1, -1, TestValue);
  for (auto _ : state) {
    double total = 0;
    for (int32_t j = 0; j < 1024; ++j) {
      for (int32_t i = 0; i < 1024; ++i) {
        const double box[2][2] = {{i * 8.0, 8192 - j * 8.0}, {(i + 1) * 8.0, 8192 - (j + 1) * 8.0}};
        total += raster->CalculateSum(box);
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_CalculateSumResample)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the peer comparison ----------------------------------------------------------

int PeerMake(char** argv) {
  const int32_t w = std::atoi(argv[3]);
  const int32_t h = std::atoi(argv[4]);
  const uint32_t seed = static_cast<uint32_t>(std::atoi(argv[5]));
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 2;
  std::vector<float> row(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) row[static_cast<size_t>(x)] = TestValue(x + static_cast<int32_t>(seed), y);
    if (std::fwrite(row.data(), sizeof(float), row.size(), out) != row.size()) return 2;
  }
  return std::fclose(out) == 0 ? 0 : 2;
}

int PeerSum(char** argv) {
  const std::string in = argv[2];
  const int32_t w = std::atoi(argv[3]);
  const int32_t h = std::atoi(argv[4]);
  const double ox = std::atof(argv[5]), oy = std::atof(argv[6]), sx = std::atof(argv[7]), sy = std::atof(argv[8]);
  const std::string out_path = argv[9];
  const int32_t tw = std::atoi(argv[10]);
  const int32_t th = std::atoi(argv[11]);
  const double tox = std::atof(argv[12]), toy = std::atof(argv[13]), tsx = std::atof(argv[14]),
               tsy = std::atof(argv[15]);
  std::vector<float> values(static_cast<size_t>(w) * static_cast<size_t>(h));
  std::FILE* f = std::fopen(in.c_str(), "rb");
  if (f == nullptr || std::fread(values.data(), sizeof(float), values.size(), f) != values.size()) return 2;
  std::fclose(f);
  const auto t0 = std::chrono::steady_clock::now();
  const auto raster = MakeRaster(w, h, ox, oy, sx, sy, [&](int32_t x, int32_t y) {
    return values[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
  });
  const auto t1 = std::chrono::steady_clock::now();
  std::vector<double> sums(static_cast<size_t>(tw) * static_cast<size_t>(th));
  for (int32_t j = 0; j < th; ++j) {
    for (int32_t i = 0; i < tw; ++i) {
      const double box[2][2] = {{tox + i * tsx, toy + j * tsy}, {tox + (i + 1) * tsx, toy + (j + 1) * tsy}};
      sums[static_cast<size_t>(j) * static_cast<size_t>(tw) + static_cast<size_t>(i)] = raster->CalculateSum(box);
    }
  }
  const auto t2 = std::chrono::steady_clock::now();
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (out == nullptr || std::fwrite(sums.data(), sizeof(double), sums.size(), out) != sums.size()) return 2;
  std::fclose(out);
  std::printf("fill_seconds=%.6f sum_seconds=%.6f\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--peer-make") == 0) return PeerMake(argv);
  if (argc == 16 && std::strcmp(argv[1], "--peer-sum") == 0) return PeerSum(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
