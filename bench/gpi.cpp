// Global polynomial interpolation: how fast a trend surface is fitted,
// predicted with its standard errors and cross-validated.
//
//  - Fit/N/power: InitGPI2 over N planar points (10^4, 10^6), powers 1 to 3,
//    one thread; the residual variance (CalculateError) as fit_error_ms.
//  - GridWithErrors/workers: the 1025 x 1025 grid of the power-2 surface of
//    10^6 points with the standard error of every node, rows spread over a
//    pool of 1 to 15 workers (each worker with one status per model: the
//    result type, value or standard error, is the model's).
//  - CalculateCVAll/workers: the leave-one-out sum over the 1,000 process
//    records of the same model, on the same pools.
//  - GridVsGstat: the grid above on 15 workers against R's gstat trend
//    surface (gstat(z ~ 1, locations = ~x+y, degree = 2), predict with
//    variances) on the same points and nodes, when R and gstat are
//    installed; seconds and the ratio are counters. bench/compare_gpi.R
//    runs the comparison through the example host and checks the numbers.
//
// The 10^6-point data set is built once and kept for the whole run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/gpi2_2d.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"
#include "qeengine/data_modificator.h"

namespace {

using F = share_ns::FieldStorageBase;
constexpr double kExtent = 1000.0;
constexpr int kGrid = 1025;
const int32_t kNoCancel = 0;

struct Point {
  double x, y, z;
};

Point MakePoint(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Point p;
  p.x = kExtent * unit(rng);
  p.y = kExtent * unit(rng);
  const double u = p.x / kExtent, v = p.y / kExtent;
  p.z = 100.0 + 20.0 * u - 15.0 * v + 30.0 * u * v - 25.0 * u * u + 5.0 * std::sin(9.0 * u) + unit(rng);
  return p;
}

// Values of field 1 of a planar data set, as the host's value view reads
// them.
class StorageValues final : public qe_ns::DataModificator {
 public:
  explicit StorageValues(const qe_ns::DataStorage2D* data) : data_(data) {}
  void AddState(qe_ns::StreamSaverKeeper*) const override {}
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return data_->GetnRecords(); }
  double GetValue(int64_t record) const override {
    double v = std::numeric_limits<double>::quiet_NaN();
    data_->GetField(record, F::kValue, &v, 0);
    return v;
  }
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
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override {
    return 0;
  }
  int Operation10(int32_t, int32_t) const override { return 0; }

 private:
  const qe_ns::DataStorage2D* data_;
};

struct DataSet {
  std::vector<Point> points;  // kept for the comparison with gstat
  std::unique_ptr<qe_ns::DataStorage2D> storage;
  std::unique_ptr<StorageValues> values;
};

DataSet& Data(int64_t n) {
  static std::map<int64_t, std::unique_ptr<DataSet>> sets;
  auto& set = sets[n];
  if (set == nullptr) {
    set = std::make_unique<DataSet>();
    set->storage = std::make_unique<qe_ns::DataStorage2D>(true);
    qe_ns::DataStorage2D& s = *set->storage;
    const F::eFieldID ids[] = {F::kValue};
    if (!s.Init(1, ids, nullptr) || !s.SetnRecords(n, true)) std::abort();
    std::mt19937_64 rng(20261227 + static_cast<uint64_t>(n));
    set->points.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const Point p = MakePoint(rng);
      set->points[static_cast<size_t>(i)] = p;
      const double xy[2] = {p.x, p.y};
      if (!s.SetCoordinates(i, xy, 0) || !s.SetField(i, F::kValue, &p.z, 0)) std::abort();
    }
    set->values = std::make_unique<StorageValues>(&s);
  }
  return *set;
}

// A fitted model of the data with its residual variance.
void Fitted(qe_ns::GPI2_2D& model, DataSet& data, int power) {
  model.SetData(data.storage.get(), data.values.get());
  model.SetPower(power);
  if (model.InitGPI2(kNoCancel) != 0 || model.CalculateError(kNoCancel) != 0) std::abort();
}

void Fit(benchmark::State& state) {
  DataSet& data = Data(state.range(0));
  qe_ns::GPI2_2D model;
  model.SetData(data.storage.get(), data.values.get());
  model.SetPower(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    if (model.InitGPI2(kNoCancel) != 0) std::abort();
  }
  const auto start = std::chrono::steady_clock::now();
  if (model.CalculateError(kNoCancel) != 0) std::abort();
  state.counters["fit_error_ms"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e3;
  state.SetItemsProcessed(state.iterations() * state.range(0));  // records per second
}
BENCHMARK(Fit)
    ->ArgNames({"N", "power"})
    ->ArgsProduct({{10000, 1000000}, {1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The value and the standard error of every node of the 1025 x 1025 grid
// over [0, extent]^2, one task per row; the sums of both (a checksum).
std::pair<double, double> PredictGrid(qe_ns::GPI2_2D& values, qe_ns::GPI2_2D& errors, qe_ns::WorkerPool& pool) {
  struct State {
    std::unique_ptr<sb_ns::BaseClassStatus> value, error;
  };
  using Slot = qe_ns::TaskSlot<int, State>;
  std::vector<double> rowValues(kGrid, 0.0), rowErrors(kGrid, 0.0);
  auto task = [&](Slot& slot, qe_ns::CancelPointer volatile&) -> int32_t {
    if (slot.state == nullptr) {
      slot.state = std::make_unique<State>();
      slot.state->value.reset(values.CreateNeighborWeightsStatus());
      slot.state->error.reset(errors.CreateNeighborWeightsStatus());
    }
    const double y = kExtent * slot.payload / (kGrid - 1);
    double sum = 0, sumErrors = 0;
    for (int i = 0; i < kGrid; ++i) {
      const double xy[2] = {kExtent * i / (kGrid - 1), y};
      int err = 0;
      sum += values.InPointFunc(slot.state->value.get(), xy, err, false);
      if (err != 0) return err;
      sumErrors += errors.InPointFunc(slot.state->error.get(), xy, err, false);
      if (err != 0) return err;
    }
    rowValues[static_cast<size_t>(slot.payload)] = sum;
    rowErrors[static_cast<size_t>(slot.payload)] = sumErrors;
    return 0;
  };
  qe_ns::ThreadTaskGroup<Slot> group(pool);
  for (int j = 0; j < kGrid; ++j) {
    if (group.Run(j, task) != 0) std::abort();
  }
  if (group.Wait() != 0) std::abort();
  double total = 0, totalErrors = 0;
  for (int j = 0; j < kGrid; ++j) total += rowValues[static_cast<size_t>(j)], totalErrors += rowErrors[static_cast<size_t>(j)];
  return {total, totalErrors};
}

void GridWithErrors(benchmark::State& state) {
  DataSet& data = Data(1000000);
  qe_ns::GPI2_2D values;
  Fitted(values, data, 2);
  qe_ns::GPI2_2D errors(values);
  errors.SetResultType(1);
  qe_ns::WorkerPool pool;
  pool.Start(static_cast<uint32_t>(state.range(0)));
  std::pair<double, double> checksum;
  for (auto _ : state) checksum = PredictGrid(values, errors, pool);
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
  pool.Stop(1000);
}
BENCHMARK(GridWithErrors)->ArgName("workers")->DenseRange(1, 15)->Unit(benchmark::kMillisecond)->UseRealTime();

void CalculateCVAll(benchmark::State& state) {
  DataSet& data = Data(1000000);
  qe_ns::GPI2_2D model;
  Fitted(model, data, 2);
  qe_ns::WorkerPool pool;
  pool.Start(static_cast<uint32_t>(state.range(0)));
  double sum = 0;
  for (auto _ : state) {
    if (model.CalculateCVAll(sum, nullptr, pool) != 0) std::abort();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 1000);  // records per second
  pool.Stop(1000);
}
BENCHMARK(CalculateCVAll)->ArgName("workers")->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- gstat on the same work -------------------------------------------------------------------

bool Runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Seconds of gstat's degree-2 trend surface with variances on the grid
// (the fit and the prediction), or -1 when R or gstat is missing.
double GstatSeconds(const std::vector<Point>& points) {
  if (::access("/usr/bin/Rscript", X_OK) != 0 || !Runs("/usr/bin/Rscript -e 'library(gstat)'")) return -1.0;
  char folder[] = "/tmp/qe-bench-gpi-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return -1.0;
  const std::string dir = folder;
  {
    std::ofstream out(dir + "/points.csv");
    out << "x,y,z\n";
    char line[96];
    for (const Point& p : points) {
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", p.x, p.y, p.z);
      out << line;
    }
    std::ofstream r(dir + "/trend.R");
    r << "suppressMessages(library(gstat))\n"
      << "d <- read.csv('" << dir << "/points.csv')\n"
      << "s <- (0:" << kGrid - 1 << ") * " << kExtent / (kGrid - 1) << "\n"
      << "g <- expand.grid(x = s, y = s)\n"
      << "t <- system.time({m <- gstat(formula = z ~ 1, locations = ~x+y, data = d, degree = 2);"
      << " p <- predict(m, newdata = g, debug.level = 0)})\n"
      << "writeLines(sprintf('%.6f', t[['elapsed']]), '" << dir << "/gstat.txt')\n";
  }
  double seconds = -1.0;
  if (Runs("/usr/bin/Rscript " + dir + "/trend.R")) std::ifstream(dir + "/gstat.txt") >> seconds;
  Runs("rm -rf " + dir);
  return seconds;
}

void GridVsGstat(benchmark::State& state) {
  DataSet& data = Data(1000000);
  qe_ns::WorkerPool pool;
  pool.Start(15);
  double ours = 0.0;
  std::pair<double, double> checksum;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    qe_ns::GPI2_2D values;
    Fitted(values, data, 2);
    qe_ns::GPI2_2D errors(values);
    errors.SetResultType(1);
    checksum = PredictGrid(values, errors, pool);
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  benchmark::DoNotOptimize(checksum);
  pool.Stop(1000);
  const double gstat = GstatSeconds(data.points);
  state.counters["ours_s"] = ours;
  state.counters["gstat_s"] = gstat;
  if (gstat > 0) state.counters["gstat_over_ours"] = gstat / ours;
}
BENCHMARK(GridVsGstat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
