// Local polynomial interpolation: the local plane's grid and how it compares
// with R's gstat local trend surface on the same work.
//
//  - Grid/workers: a 300 x 300 grid from 10^5 planar points, order 1 with the
//    uniform kernel, no stabilisation and no taper, the 20 nearest points
//    (the neighbourhood distance beyond the extent), rows spread over a pool
//    of 1 to 15 workers.
//  - Predict: single-thread predictions per second with a warm status, with
//    and without the standard-error request.
//  - CalculateError, CalculateCV: the whole-data sums (1,000 records), time
//    per record, on all workers.
//  - GridVsGstat: the grid on one worker against gstat(z ~ 1, locations =
//    ~x+y, degree = 1, nmax = 20) without a variogram (single-threaded) when
//    R and gstat are installed; the seconds and their ratio per core are
//    counters, and the largest relative difference of the two grids
//    (max_rel_diff) checks that both computed the same planes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "local_trend_data.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/li.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace {

using namespace bench_local_trend;

// Order 1, uniform kernel, no stabilisation, no taper, the 20 nearest.
void Configure(qe_ns::LI& model) {
  model.SetWeightFunction(eWeightFunction8, 0.0);
  model.SetOrder(1);
  model.SetStabilityProportion(0.0);
  const volatile int32_t go = 0;
  if (model.Init2(Data().storage.get(), nullptr, 4.0 * kExtent, 0.0, go, nullptr) != 0) std::abort();
  auto* finder = static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0));
  NeighboursSearchParam p;
  finder->GetParam(&p);
  p.minNeighbours = p.maxNeighbours = kNearest;
  if (finder->SetParam(&p) != 0) std::abort();
}

double GridX(int i) { return kExtent * i / (kGrid - 1); }

// The grid, one task per row; the values row after row.
void PredictGrid(qe_ns::LI& model, qe_ns::WorkerPool& pool, std::vector<double>& values) {
  using Slot = qe_ns::TaskSlot<int, sb_ns::BaseClassStatus>;
  values.assign(static_cast<size_t>(kGrid) * kGrid, 0.0);
  auto task = [&](Slot& slot, qe_ns::CancelPointer volatile&) -> int32_t {
    if (slot.state == nullptr) slot.state.reset(model.CreateNeighborWeightsStatus());
    const double y = GridX(slot.payload);
    for (int i = 0; i < kGrid; ++i) {
      const double xy[2] = {GridX(i), y};
      double v = 0.0;
      if (int code = model.InPointFuncInternal(slot.state.get(), &v, false, false, false, xy, -1, -1); code != 0)
        return code;
      values[static_cast<size_t>(slot.payload) * kGrid + static_cast<size_t>(i)] = v;
    }
    return 0;
  };
  qe_ns::ThreadTaskGroup<Slot> group(pool);
  for (int j = 0; j < kGrid; ++j) {
    if (group.Run(j, task) != 0) std::abort();
  }
  if (group.Wait() != 0) std::abort();
}

void Grid(benchmark::State& state) {
  qe_ns::LI model;
  Configure(model);
  qe_ns::WorkerPool pool;
  pool.Start(static_cast<uint32_t>(state.range(0)));
  std::vector<double> values;
  for (auto _ : state) PredictGrid(model, pool, values);
  benchmark::DoNotOptimize(values.data());
  state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
  pool.Stop(1000);
}
BENCHMARK(Grid)->ArgName("workers")->DenseRange(1, 15)->Unit(benchmark::kMillisecond)->UseRealTime();

void Predict(benchmark::State& state) {
  qe_ns::LI model;
  Configure(model);
  const bool errors = state.range(0) != 0;
  if (errors && model.CalculateError(nullptr) != 0) std::abort();
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> at(0.0, kExtent);
  std::vector<std::array<double, 2>> locations(4096);
  for (auto& xy : locations) xy = {at(rng), at(rng)};
  size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    double v = 0.0;
    model.InPointFuncInternal(status.get(), &v, false, errors, errors, locations[i++ & 4095].data(), -1, -1);
    sum += v;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Predict)->ArgName("standard_error")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void CalculateError(benchmark::State& state) {
  qe_ns::LI model;
  Configure(model);
  for (auto _ : state) {
    if (model.CalculateError(nullptr) != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(CalculateError)->Unit(benchmark::kMillisecond)->UseRealTime();

void CalculateCV(benchmark::State& state) {
  qe_ns::LI model;
  Configure(model);
  double cv = 0;
  for (auto _ : state) {
    if (model.CalculateCV(cv, nullptr) != 0) std::abort();
  }
  benchmark::DoNotOptimize(cv);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(CalculateCV)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- gstat on the same work --------------------------------------------------------------

bool Runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// gstat's seconds for the grid (single-threaded), its values row after row
// in values; -1 when R or gstat is missing or fails.
double GstatSeconds(const std::string& folder, std::vector<double>& values) {
  if (::access("/usr/bin/Rscript", X_OK) != 0 || !Runs("/usr/bin/Rscript -e 'library(gstat)'")) return -1.0;
  const std::string csv = folder + "/points.csv";
  {
    std::ofstream out(csv);
    out << "x,y,z\n";
    char line[96];
    for (const Point& p : Data().points) {
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", p.x, p.y, p.z);
      out << line;
    }
  }
  const std::string script = folder + "/trend.R";
  {
    std::ofstream r(script);
    r << "suppressMessages(library(gstat))\n"
      << "d <- read.csv('" << csv << "')\n"
      << "s <- (0:" << kGrid - 1 << ") * " << kExtent << " / " << kGrid - 1 << "\n"
      << "g <- expand.grid(x = s, y = s)\n"
      << "m <- gstat(formula = z ~ 1, locations = ~x+y, data = d, degree = 1, nmax = " << kNearest << ")\n"
      << "t <- system.time(p <- predict(m, newdata = g, debug.level = 0))\n"
      << "writeLines(sprintf('%.6f', t[['elapsed']]), '" << folder << "/gstat.txt')\n"
      << "write.table(format(p$var1.pred, digits = 17), '" << folder
      << "/values.txt', row.names = FALSE, col.names = FALSE, quote = FALSE)\n";
  }
  if (!Runs("/usr/bin/Rscript " + script)) return -1.0;
  double seconds = -1.0;
  std::ifstream(folder + "/gstat.txt") >> seconds;
  values.clear();
  std::ifstream in(folder + "/values.txt");
  double v;
  while (in >> v) values.push_back(v);
  return seconds;
}

void GridVsGstat(benchmark::State& state) {
  qe_ns::LI model;
  Configure(model);
  qe_ns::WorkerPool pool;
  pool.Start(1);
  std::vector<double> ours;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    PredictGrid(model, pool, ours);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  pool.Stop(1000);
  char folder[] = "/tmp/qe-bench-lpi-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return;
  std::vector<double> theirs;
  const double gstat = GstatSeconds(folder, theirs);
  Runs(std::string("rm -rf ") + folder);
  state.counters["ours_1worker_s"] = seconds;
  if (gstat > 0 && theirs.size() == ours.size()) {
    // expand.grid runs x fastest, as our rows do.
    double worst = 0.0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - theirs[i]) / std::fabs(theirs[i]));
    state.counters["gstat_s"] = gstat;
    state.counters["gstat_ratio_per_core"] = gstat / seconds;
    state.counters["max_rel_diff"] = worst;
  }
}
BENCHMARK(GridVsGstat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
