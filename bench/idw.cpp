// Inverse distance weighting: how fast the first complete model predicts and
// cross-validates, and how it compares with other packages on one machine.
//
//  - Predict/N/k/p10: single-thread predictions per second (InPointFunc with
//    a warm status) on N planar points (10^4, 10^6, 10^7) with the k nearest
//    (8, 15, 32, 100), power p10 / 10 (2 and 2.5); the split between the
//    neighbour query and the weighting is reported per prediction as
//    query_us and weighting_us, and as query_share (the fraction of the time
//    FindNeighbors alone takes).
//  - PredictWorkers/N/k/workers: predictions per second on a pool of 1 to 15
//    workers, each with its own status (power 2).
//  - Grid/workers: a 1025 x 1025 grid from 10^5 points, k = 15, p = 2, rows
//    spread over a pool of that many workers (goal: 0.2 s on all workers,
//    2 s on one). The bits of every predicted value are hashed and must be
//    the pinned ones (kGridBits); the label shows the hash.
//  - CalculateCV/N: the weighted leave-one-out sum (1,000 records), time per
//    record; CrossValidationTable/N: the leave-one-out table, per record.
//  - GridVsOthers: the grid above on all workers against R's gstat (idw with
//    nmax = 15) and GDAL's gdal_grid (invdistnn, max_points = 15) when they
//    are installed; their seconds and the ratios are counters.
//    bench/compare_idw.sh runs the same comparison through the example host
//    and checks that the three agree.
//
// The data sets are built once per size and kept for the whole run; the
// 10^7-point set takes about 0.5 GB (records and tree, no copy of the points).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qeengine/cross_validation_class.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/idw2_2d.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace {

using F = share_ns::FieldStorageBase;
constexpr double kExtent = 1000.0;

struct Point {
  double x, y, z;
};

std::vector<Point> MakePoints(int64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Point> points(static_cast<size_t>(n));
  for (Point& p : points) {
    p.x = kExtent * unit(rng);
    p.y = kExtent * unit(rng);
    p.z = 100.0 + 20.0 * std::sin(6.0 * p.x / kExtent) * std::cos(4.0 * p.y / kExtent) + unit(rng);
  }
  return points;
}

// One built in-memory data set per size, kept for the whole run. The points
// themselves are kept only for the sizes that other packages are given.
struct DataSet {
  std::vector<Point> points;
  std::unique_ptr<qe_ns::DataStorage2D> storage;
};

constexpr int64_t kKeepPointsUpTo = 100000;

DataSet& Data(int64_t n) {
  static std::map<int64_t, std::unique_ptr<DataSet>> sets;
  auto& set = sets[n];
  if (set == nullptr) {
    set = std::make_unique<DataSet>();
    set->storage = std::make_unique<qe_ns::DataStorage2D>(true);
    qe_ns::DataStorage2D& s = *set->storage;
    const F::eFieldID ids[] = {F::kValue};
    if (!s.Init(1, ids, nullptr) || !s.SetnRecords(n, true)) std::abort();
    // Generated in slices so that the largest sets hold no second copy.
    const uint64_t seed = 20261226 + static_cast<uint64_t>(n);
    if (n <= kKeepPointsUpTo) {
      set->points = MakePoints(n, seed);
    }
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int64_t i = 0; i < n; ++i) {
      Point p;
      p.x = kExtent * unit(rng);
      p.y = kExtent * unit(rng);
      p.z = 100.0 + 20.0 * std::sin(6.0 * p.x / kExtent) * std::cos(4.0 * p.y / kExtent) + unit(rng);
      const double xy[2] = {p.x, p.y};
      if (!s.SetCoordinates(i, xy, 0) || !s.SetField(i, F::kValue, &p.z, 0)) std::abort();
    }
    if (!s.BuildNodes(nullptr)) std::abort();
  }
  return *set;
}

void Configure(qe_ns::IDW2_2D& model, DataSet& data, int k, double power) {
  model.SetData(data.storage.get());
  model.power = power;
  NeighboursSearchParam p;
  p.a = p.b = kExtent / 100;
  p.minNeighbours = p.maxNeighbours = k;
  if (static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p) != 0) std::abort();
}

std::vector<std::array<double, 2>> Locations(size_t n) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> at(0.0, kExtent);
  std::vector<std::array<double, 2>> out(n);
  for (auto& xy : out) xy = {at(rng), at(rng)};
  return out;
}

void Predict(benchmark::State& state) {
  DataSet& data = Data(state.range(0));
  qe_ns::IDW2_2D model;
  Configure(model, data, static_cast<int>(state.range(1)), static_cast<double>(state.range(2)) / 10.0);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  const auto locations = Locations(4096);
  size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    int err = 0;
    sum += model.InPointFunc(status.get(), locations[i++ & 4095].data(), err, false);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());

  // The neighbour query alone, on the same locations and a finder status.
  NeighbourFinderParam* finder = model.GetNeighborFinder(0);
  std::unique_ptr<sb_ns::BaseClassStatus> finderStatus(finder->CreateNeighborFinderStatus());
  const int32_t never = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t j = 0; j < 20000; ++j) finder->FindNeighbors(finderStatus.get(), locations[j & 4095].data(), -1, false, &never);
  const double query = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20000;
  const auto start2 = std::chrono::steady_clock::now();
  for (size_t j = 0; j < 20000; ++j) {
    int err = 0;
    sum += model.InPointFunc(status.get(), locations[j & 4095].data(), err, false);
  }
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start2).count() / 20000;
  benchmark::DoNotOptimize(sum);
  state.counters["query_us"] = query * 1e6;
  state.counters["weighting_us"] = (whole - query) * 1e6;
  state.counters["query_share"] = query / whole;
}
BENCHMARK(Predict)
    ->ArgNames({"N", "k", "p10"})
    ->ArgsProduct({{10000, 1000000, 10000000}, {8, 15, 32, 100}, {20, 25}})
    ->Unit(benchmark::kMicrosecond);

// Batches of 1024 predictions, one task each, over a pool of that many
// workers; every worker keeps one status.
void PredictWorkers(benchmark::State& state) {
  DataSet& data = Data(state.range(0));
  qe_ns::IDW2_2D model;
  Configure(model, data, static_cast<int>(state.range(1)), 2.0);
  qe_ns::WorkerPool pool;
  pool.Start(static_cast<uint32_t>(state.range(2)));
  const auto locations = Locations(1 << 16);
  constexpr int kBatch = 1024, kBatches = (1 << 16) / kBatch;
  std::vector<double> sums(kBatches, 0.0);
  using Slot = qe_ns::TaskSlot<int, sb_ns::BaseClassStatus>;
  auto task = [&](Slot& slot, qe_ns::CancelPointer volatile&) -> int32_t {
    if (slot.state == nullptr) slot.state.reset(model.CreateNeighborWeightsStatus());
    double sum = 0;
    for (int i = 0; i < kBatch; ++i) {
      int err = 0;
      sum += model.InPointFunc(slot.state.get(), locations[static_cast<size_t>(slot.payload * kBatch + i)].data(), err,
                               false);
      if (err != 0) return err;
    }
    sums[static_cast<size_t>(slot.payload)] = sum;
    return 0;
  };
  qe_ns::ThreadTaskGroup<Slot> group(pool);
  for (auto _ : state) {
    for (int b = 0; b < kBatches; ++b) {
      if (group.Run(b, task) != 0) std::abort();
    }
    if (group.Wait() != 0) std::abort();
  }
  benchmark::DoNotOptimize(sums.data());
  state.SetItemsProcessed(state.iterations() * (1 << 16));
  pool.Stop(1000);
}
BENCHMARK(PredictWorkers)
    ->ArgNames({"N", "k", "workers"})
    ->ArgsProduct({{10000, 1000000, 10000000}, {15, 100}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kGrid = 1025;

// FNV-1a over the bytes of a 64-bit word.
uint64_t HashWord(uint64_t hash, uint64_t word) {
  for (int b = 0; b < 8; ++b) {
    hash ^= (word >> (8 * b)) & 0xFF;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

constexpr uint64_t kHashStart = 0xCBF29CE484222325ull;

// The bits of every value of the 1025 x 1025 grid below (k = 15, p = 2 on
// the 10^5-point set), hashed row by row: any change of a predicted bit,
// by a faster search or weighting, shows as a failed benchmark.
constexpr uint64_t kGridBits = 0xCBFCC87C6E0BCF2Dull;

// Predicts the 1025 x 1025 grid over [0, extent]^2, one task per row; the
// sum of the values (a checksum), and in *bits the hash of their bits in
// grid order.
double PredictGrid(qe_ns::IDW2_2D& model, qe_ns::WorkerPool& pool, uint64_t* bits = nullptr) {
  using Slot = qe_ns::TaskSlot<int, sb_ns::BaseClassStatus>;
  std::vector<double> rows(kGrid, 0.0);
  std::vector<uint64_t> rowBits(kGrid, 0);
  auto task = [&](Slot& slot, qe_ns::CancelPointer volatile&) -> int32_t {
    if (slot.state == nullptr) slot.state.reset(model.CreateNeighborWeightsStatus());
    const double y = kExtent * slot.payload / (kGrid - 1);
    double sum = 0;
    uint64_t hash = kHashStart;
    for (int i = 0; i < kGrid; ++i) {
      const double xy[2] = {kExtent * i / (kGrid - 1), y};
      int err = 0;
      const double value = model.InPointFunc(slot.state.get(), xy, err, false);
      if (err != 0) return err;
      sum += value;
      uint64_t word;
      std::memcpy(&word, &value, sizeof word);
      hash = HashWord(hash, word);
    }
    rows[static_cast<size_t>(slot.payload)] = sum;
    rowBits[static_cast<size_t>(slot.payload)] = hash;
    return 0;
  };
  qe_ns::ThreadTaskGroup<Slot> group(pool);
  for (int j = 0; j < kGrid; ++j) {
    if (group.Run(j, task) != 0) std::abort();
  }
  if (group.Wait() != 0) std::abort();
  double total = 0;
  for (double r : rows) total += r;
  if (bits != nullptr) {
    *bits = kHashStart;
    for (uint64_t h : rowBits) *bits = HashWord(*bits, h);
  }
  return total;
}

// Fails the benchmark when the grid's bits are not those pinned above.
bool SameGridBits(benchmark::State& state, uint64_t bits) {
  char text[80];
  std::snprintf(text, sizeof text, "bits %016llx", static_cast<unsigned long long>(bits));
  if (bits == kGridBits) {
    state.SetLabel(text);
    return true;
  }
  std::snprintf(text, sizeof text, "the predicted grid's bits changed: %016llx", static_cast<unsigned long long>(bits));
  state.SkipWithError(text);
  return false;
}

void Grid(benchmark::State& state) {
  DataSet& data = Data(100000);
  qe_ns::IDW2_2D model;
  Configure(model, data, 15, 2.0);
  qe_ns::WorkerPool pool;
  pool.Start(static_cast<uint32_t>(state.range(0)));
  double checksum = 0;
  uint64_t bits = 0;
  for (auto _ : state) checksum = PredictGrid(model, pool, &bits);
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
  pool.Stop(1000);
  SameGridBits(state, bits);
}
BENCHMARK(Grid)->ArgName("workers")->DenseRange(1, 15)->Unit(benchmark::kMillisecond)->UseRealTime();

void CalculateCV(benchmark::State& state) {
  DataSet& data = Data(state.range(0));
  qe_ns::IDW2_2D model;
  Configure(model, data, 15, 2.0);
  double result = 0;
  for (auto _ : state) {
    if (model.CalculateCV(result, nullptr) != 0) std::abort();
  }
  benchmark::DoNotOptimize(result);
  state.SetItemsProcessed(state.iterations() * 1000);  // records per second
}
BENCHMARK(CalculateCV)->ArgName("N")->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void CrossValidationTable(benchmark::State& state) {
  DataSet& data = Data(state.range(0));
  qe_ns::IDW2_2D model;
  Configure(model, data, 15, 2.0);
  const int32_t noCancel = 0;
  for (auto _ : state) {
    std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
    if (!table->Init(CrossValidation::eLeaveOneOut) || table->Build2(&model, noCancel, nullptr) != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // records per second
}
BENCHMARK(CrossValidationTable)->ArgName("N")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- other packages on the same work ----------------------------------------------------

bool Runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string WritePoints(const std::string& folder, const std::vector<Point>& points) {
  const std::string path = folder + "/points.csv";
  std::ofstream out(path);
  out << "x,y,z\n";
  char line[96];
  for (const Point& p : points) {
    std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", p.x, p.y, p.z);
    out << line;
  }
  return path;
}

// Seconds of gstat's idw on the grid (nmax = 15, idp = 2), or -1.
double GstatSeconds(const std::string& folder, const std::string& csv) {
  if (::access("/usr/bin/Rscript", X_OK) != 0 || !Runs("/usr/bin/Rscript -e 'library(gstat); library(sp)'")) {
    return -1.0;
  }
  const std::string script = folder + "/idw.R";
  std::ofstream r(script);
  r << "suppressMessages(library(gstat)); suppressMessages(library(sp))\n"
    << "d <- read.csv('" << csv << "'); coordinates(d) <- ~x+y\n"
    << "s <- (0:" << kGrid - 1 << ") * " << kExtent / (kGrid - 1) << "\n"
    << "g <- expand.grid(x = s, y = s); coordinates(g) <- ~x+y\n"
    << "t <- system.time(p <- idw(z ~ 1, d, g, nmax = 15, idp = 2, debug.level = 0))\n"
    << "writeLines(sprintf('%.6f', t[['elapsed']]), '" << folder << "/gstat.txt')\n";
  r.close();
  if (!Runs("/usr/bin/Rscript " + script)) return -1.0;
  double seconds = -1.0;
  std::ifstream(folder + "/gstat.txt") >> seconds;
  return seconds;
}

// Seconds of gdal_grid's invdistnn on the grid, or -1.
double GdalSeconds(const std::string& folder, const std::string& csv) {
  if (!Runs("gdal_grid --version")) return -1.0;
  std::ofstream vrt(folder + "/points.vrt");
  vrt << "<OGRVRTDataSource><OGRVRTLayer name=\"points\"><SrcDataSource>" << csv
      << "</SrcDataSource><GeometryType>wkbPoint</GeometryType>"
      << "<GeometryField encoding=\"PointFromColumns\" x=\"x\" y=\"y\" z=\"z\"/></OGRVRTLayer></OGRVRTDataSource>\n";
  vrt.close();
  const double half = kExtent / (kGrid - 1) / 2;
  // gdal_grid gathers every point within the radius before it keeps the
  // nearest: a radius holding about 16 x 15 points at the mean density.
  const double radius = 4.0 * std::sqrt(15.0 * kExtent * kExtent / (3.141592653589793 * 100000.0));
  char command[1024];
  std::snprintf(command, sizeof command,
                "gdal_grid -q --config GDAL_NUM_THREADS ALL_CPUS -zfield z "
                "-a invdistnn:power=2.0:smoothing=0:radius=%g:max_points=15:min_points=1 "
                "-txe %g %g -tye %g %g -outsize %d %d -ot Float64 -of GTiff %s/points.vrt %s/out.tif",
                radius, -half, kExtent + half, -half, kExtent + half, kGrid, kGrid, folder.c_str(), folder.c_str());
  const auto start = std::chrono::steady_clock::now();
  if (!Runs(command)) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void GridVsOthers(benchmark::State& state) {
  DataSet& data = Data(100000);
  qe_ns::IDW2_2D model;
  Configure(model, data, 15, 2.0);
  qe_ns::WorkerPool pool;
  const uint32_t workers = pool.Start(std::max(1u, static_cast<uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN))));
  double ours = 0;
  uint64_t bits = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(PredictGrid(model, pool, &bits));
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  pool.Stop(1000);
  if (!SameGridBits(state, bits)) return;
  char folder[] = "/tmp/qe-bench-idw-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return;
  const std::string csv = WritePoints(folder, data.points);
  const double gstat = GstatSeconds(folder, csv);
  const double gdal = GdalSeconds(folder, csv);
  Runs(std::string("rm -rf ") + folder);
  state.counters["workers"] = workers;
  state.counters["ours_s"] = ours;
  if (gstat > 0) {
    state.counters["gstat_s"] = gstat;
    state.counters["gstat_ratio"] = gstat / ours;
  }
  if (gdal > 0) {
    state.counters["gdal_s"] = gdal;
    state.counters["gdal_ratio"] = gdal / ours;
  }
}
BENCHMARK(GridVsOthers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
