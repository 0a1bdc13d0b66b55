// The second-generation regression: the grid of local polynomials, its
// measures and both searches, and how the grid compares with R's gstat local
// trend surface on the same work.
//
//  - Grid/power/workers: a 300 x 300 grid from 10^5 planar points, power 1
//    and 2, the uniform kernel, no condition-number limit, no smoothing, the
//    20 nearest points, rows spread over a pool of 1 to 15 workers.
//  - Measures/workers: CalculateCVFixed, CalculateCV and CalculateError over
//    the 1,000 process records on 1 to 15 workers (power 1, kernel 3 within
//    a radius of 25, the condition limit at its maximum).
//  - OptimizeParameter/workers, OptimizeConditionNumber/workers: both
//    searches (each iteration under another cutting proportion, so that the
//    result cache never answers).
//  - GridVsGstat/power: the grid on one worker against gstat(z ~ 1,
//    locations = ~x+y, degree = p, nmax = 20) without a variogram
//    (single-threaded) when R and gstat are installed; the seconds and their
//    ratio per core are counters, and the largest relative difference of the
//    two grids (max_rel_diff) checks that both computed the same surfaces.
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

#include "qeengine/data_modificator.h"
#include "local_trend_data.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/gwr2_2d.h"
#include "qeengine/gwr2_optimize_condition_number.h"
#include "qeengine/gwr2_optimize_parameter.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace {

using namespace bench_local_trend;

// An identity modificator: both transform directions copy the value, so the model works on the
// stored values as they are. The pointer is borrowed, so the storage must outlive every object of
// this class.
class FieldValues final : public qe_ns::DataModificator {
 public:
  explicit FieldValues(const qe_ns::DataStorage2D* data) : data_(data) {}
  // The class has no settings, so one fixed tag is its entire state; the record values do not
  // enter it.
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override { keeper->AddTag("bench_gwr2"); }
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return data_->GetnRecords(); }
  double GetValue(int64_t record) const override {
    double v = 0.0;
    data_->GetField(record, F::kValue, &v, 0);
    return v;
  }
  // Status and the last argument are ignored, because an untransformed value needs neither; 0
  // means success throughout.
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override {
    value = GetValue(record);
    return 0;
  }
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override {
    out = value;
    return 0;
  }
  // Leaves the prediction record untouched, which is the identity again: there is no transform to
  // undo.
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override {
    return 0;
  }
  int Operation10(int32_t, int32_t) const override { return 0; }

 private:
  const qe_ns::DataStorage2D* data_;
};

// Built on the first call, when Data() supplies the storage, then shared by every model here, so
// the pointer handed to SetData stays valid until the process ends.
const FieldValues& Values() {
  static const FieldValues values(Data().storage.get());
  return values;
}

// The given power, uniform kernel, no limit, the 20 nearest.
void Configure(qe_ns::GWR22D& model, int power) {
  model.SetData(Data().storage.get(), &Values());
  NeighboursSearchParam p;
  // The radius of 4 * kExtent exceeds the grid's diagonal (about 1.41 * kExtent), so from any node
  // the whole square lies within reach and the neighbour count, not the distance, limits the
  // choice.
  p.a = p.b = 4.0 * kExtent;
  // Equal minimum and maximum fix the count at kNearest, the number the R script passes as nmax;
  // changing one side alone would make the two grids differ.
  p.minNeighbours = p.maxNeighbours = kNearest;
  // The cast is unchecked and relies on finder 0 being a ConfigurableNeighbourFinder. A refused
  // setting aborts, since timing another neighbourhood would give a misleading figure.
  if (static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p) != 0) std::abort();
  model.SetPower(power);
  // The bandwidth equals the search radius, so the uniform kernel drops none of the points found;
  // the gstat call gives no weights either.
  model.SetWeightFunction(eWeightFunction8, 4.0 * kExtent);
  model.UseConditionNumberLimit(false);
  const volatile int32_t go = 0;
  if (model.InitGWR2(go) != 0) std::abort();
}

// A circle is the ellipse with equal axes. The cap of 1000 equals the number of process records,
// so it cannot cut points inside the radius; a larger data set would need a larger cap.
NeighboursSearchParam Circle(double radius) {
  NeighboursSearchParam p;
  p.a = p.b = radius;
  p.maxNeighbours = 1000;
  return p;
}

// Power 1, kernel 3 within 25, the condition limit at its maximum.
void ConfigureMeasures(qe_ns::GWR22D& model) {
  model.SetData(Data().storage.get(), &Values());
  // Search radius and kernel bandwidth are both 25 and should change together: kernel 3, (1 -
  // (d/b)^2)^2, falls to 0 at d = 25, so points farther out would add nothing.
  const NeighboursSearchParam p = Circle(25.0);
  if (static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p) != 0) std::abort();
  model.SetPower(1);
  model.SetWeightFunction(eWeightFunction3, 25.0);
  model.SetMaxConditionNumberLimit();
  const volatile int32_t go = 0;
  if (model.InitGWR2(go) != 0) std::abort();
}

// Maps 0 to kGrid - 1 onto 0 to kExtent and serves both axes. The R script builds its nodes by the
// same formula, so the two grids can be compared value by value.
double GridX(int i) { return kExtent * i / (kGrid - 1); }

// Runs one task per row. The model is shared by the workers, while the mutable working state
// belongs to the slot, and each task writes only its own row, so the vector needs no lock.
void PredictGrid(qe_ns::GWR22D& model, qe_ns::WorkerPool& pool, std::vector<double>& values) {
  using Slot = qe_ns::TaskSlot<int, sb_ns::BaseClassStatus>;
  // Sized before any task starts, because growing it later would move the memory under the
  // workers. Values lie row after row: with kGrid = 300, row 2 and column 5 go to 2 * 300 + 5 =
  // 605.
  values.assign(static_cast<size_t>(kGrid) * kGrid, 0.0);
  auto task = [&](Slot& slot, qe_ns::CancelPointer volatile&) -> int32_t {
    // Created only when the slot has none, so a slot used again for another row keeps its state
    // and saves the allocation.
    if (slot.state == nullptr) slot.state.reset(model.CreateNeighborWeightsStatus());
    const double y = GridX(slot.payload);
    for (int i = 0; i < kGrid; ++i) {
      const double xy[2] = {GridX(i), y};
      double v = 0.0;
      if (int code = model.InPointFuncInternalImpl(slot.state.get(), xy, v, -1); code != 0) return code;
      values[static_cast<size_t>(slot.payload) * kGrid + static_cast<size_t>(i)] = v;
    }
    return 0;
  };
  qe_ns::ThreadTaskGroup<Slot> group(pool);
  for (int j = 0; j < kGrid; ++j) {
    if (group.Run(j, task) != 0) std::abort();
  }
  // The tasks hold references to locals and to values, so Wait has to finish before this function
  // returns; only then is the grid complete.
  if (group.Wait() != 0) std::abort();
}

// Model setup and pool start come before the loop and the stop after it, so only the predictions
// are timed.
void Grid(benchmark::State& state) {
  qe_ns::GWR22D model;
  Configure(model, static_cast<int>(state.range(0)));
  qe_ns::WorkerPool pool;
  pool.Start(static_cast<uint32_t>(state.range(1)));
  std::vector<double> values;
  for (auto _ : state) PredictGrid(model, pool, values);
  benchmark::DoNotOptimize(values.data());
  state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
  pool.Stop(1000);
}
// Real time is used because the pool's threads do the work; the CPU time of the calling thread
// would miss most of it.
BENCHMARK(Grid)
    ->ArgNames({"power", "workers"})
    ->ArgsProduct({{1, 2}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Both cross-validation calls write to sum and valid, so only the second call's values remain
// after an iteration. They serve to keep the work alive, not as results.
void Measures(benchmark::State& state) {
  qe_ns::GWR22D model;
  ConfigureMeasures(model);
  qe_ns::WorkerPool pool;
  pool.Start(static_cast<uint32_t>(state.range(0)));
  const volatile int32_t go = 0;
  double sum = 0, limit = 0;
  uint32_t valid = 0;
  for (auto _ : state) {
    if (model.CalculateCVFixed(sum, valid, nullptr, pool) != 0) std::abort();
    if (model.CalculateCV(sum, limit, valid, nullptr, pool) != 0) std::abort();
    if (model.CalculateError(false, go, pool) != 0) std::abort();
  }
  benchmark::DoNotOptimize(sum);
  // Three measures over 1,000 records make 3,000 items per iteration.
  state.SetItemsProcessed(state.iterations() * 3000);
  pool.Stop(1000);
}
BENCHMARK(Measures)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void OptimizeParameter(benchmark::State& state) {
  qe_ns::WorkerPool pool;
  pool.Start(static_cast<uint32_t>(state.range(0)));
  qe_ns::GWR2OptimizeParameter2D search;
  search.SetData(Data().storage.get(), &Values());
  search.SetPower(1);
  search.SetWeightFunction(eWeightFunction3);
  search.OptimizeNSP(qe_ns::GWR2Support2D::ePlainSearch);
  const volatile int32_t go = 0;
  int iteration = 0;
  for (auto _ : state) {
    // The first iteration uses 0.050000001, the second 0.050000002: distinct settings, yet so
    // close that the amount of work should stay comparable.
    search.SetCuttingProportion(0.05 + 1e-9 * ++iteration);
    bool found = false;
    qe_ns::GWR2OptimizeParameter2D::OptimumParameters optimum{};
    // The bounds are logarithms: log(10) = 2.303 to log(60) = 4.094 stands for 10 to 60. The code
    // and found are tested separately, since a zero code alone does not say that an optimum
    // exists.
    if (search.Optimize(found, optimum, std::log(10.0), std::log(60.0), go, pool) != 0 || !found) std::abort();
    benchmark::DoNotOptimize(optimum.cv);
  }
  pool.Stop(1000);
}
BENCHMARK(OptimizeParameter)->ArgName("workers")->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// Kernel bandwidth and neighbourhood stay fixed at 25, leaving the limit as the output. Optimize
// is given no pool, hence no worker argument.
void OptimizeConditionNumber(benchmark::State& state) {
  qe_ns::GWR2OptimizeConditionNumber2D search;
  search.SetData(Data().storage.get(), &Values());
  search.SetPower(1);
  search.SetWeightFunction(eWeightFunction3, 25.0);
  search.SetNSP(Circle(25.0));
  int iteration = 0;
  for (auto _ : state) {
    search.SetCuttingProportion(0.05 + 1e-9 * ++iteration);
    double limit = 0.0;
    if (search.Optimize(limit, nullptr) != 0) std::abort();
    benchmark::DoNotOptimize(limit);
  }
}
BENCHMARK(OptimizeConditionNumber)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- gstat on the same work --------------------------------------------------------------

bool Runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// gstat's seconds for the grid (single-threaded), its values row after row
// in values; -1 when R or gstat is missing or fails.
double GstatSeconds(const std::string& folder, int power, std::vector<double>& values) {
  // The cheap file test comes first, so no shell starts when Rscript is absent.
  if (::access("/usr/bin/Rscript", X_OK) != 0 || !Runs("/usr/bin/Rscript -e 'library(gstat)'")) return -1.0;
  const std::string csv = folder + "/points.csv";
  {
    // The enclosing block closes the stream, which flushes the file before R reads it.
    std::ofstream out(csv);
    out << "x,y,z\n";
    char line[96];
    for (const Point& p : Data().points) {
      // 17 significant digits restore each double exactly, so both sides fit the same numbers.
      // Three numbers of up to 24 characters, two commas, the newline and the terminator need 76
      // of the 96 bytes.
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", p.x, p.y, p.z);
      out << line;
    }
  }
  const std::string script = folder + "/trend" + std::to_string(power) + ".R";
  {
    std::ofstream r(script);
    // expand.grid varies x fastest, which gives the row order of PredictGrid. Only predict sits
    // inside system.time, so starting R, loading gstat and reading the points are not counted.
    r << "suppressMessages(library(gstat))\n"
      << "d <- read.csv('" << csv << "')\n"
      << "s <- (0:" << kGrid - 1 << ") * " << kExtent << " / " << kGrid - 1 << "\n"
      << "g <- expand.grid(x = s, y = s)\n"
      << "m <- gstat(formula = z ~ 1, locations = ~x+y, data = d, degree = " << power << ", nmax = " << kNearest << ")\n"
      << "t <- system.time(p <- predict(m, newdata = g, debug.level = 0))\n"
      << "writeLines(sprintf('%.6f', t[['elapsed']]), '" << folder << "/gstat.txt')\n"
      << "write.table(format(p$var1.pred, digits = 17), '" << folder
      << "/values.txt', row.names = FALSE, col.names = FALSE, quote = FALSE)\n";
  }
  if (!Runs("/usr/bin/Rscript " + script)) return -1.0;
  double seconds = -1.0;
  // A missing file leaves -1 and unreadable text gives 0; the caller accepts only positive
  // seconds.
  std::ifstream(folder + "/gstat.txt") >> seconds;
  values.clear();
  // Reading stops at the first token that is not a number, such as NA, leaving the vector short so
  // that the caller's size test rejects the comparison.
  std::ifstream in(folder + "/values.txt");
  double v;
  while (in >> v) values.push_back(v);
  return seconds;
}

// Our side runs on one worker to match single-threaded gstat, which starts only after the timed
// loop and the pool have ended, so the two never compete for the processor.
void GridVsGstat(benchmark::State& state) {
  const int power = static_cast<int>(state.range(0));
  qe_ns::GWR22D model;
  Configure(model, power);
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
  // mkdtemp overwrites the X's in place, so this must be a writable array; afterwards it holds the
  // real folder name.
  char folder[] = "/tmp/qe-bench-gwr2-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return;
  std::vector<double> theirs;
  const double gstat = GstatSeconds(folder, power, theirs);
  // The results are already in memory, so the folder can go whether or not gstat succeeded.
  Runs(std::string("rm -rf ") + folder);
  state.counters["ours_1worker_s"] = seconds;
  if (gstat > 0 && theirs.size() == ours.size()) {
    double worst = 0.0;
    // The difference is relative to gstat's value: 2.002 against 2.0 gives 0.001.
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - theirs[i]) / std::fabs(theirs[i]));
    state.counters["gstat_s"] = gstat;
    // Above 1 means that this library is faster: 12 s against 3 s gives 4.
    state.counters["gstat_ratio_per_core"] = gstat / seconds;
    state.counters["max_rel_diff"] = worst;
  }
}
BENCHMARK(GridVsGstat)->ArgName("power")->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
