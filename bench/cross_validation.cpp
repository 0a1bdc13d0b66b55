// Building a leave-one-out cross-validation table over 10^6 records on 1, 2,
// 4, 8 and 15 workers (capped through the model's thread limit on the
// process-wide pool); items per second are rows per second.
//
//  - Build2Trivial/workers: a model whose prediction is trivial (it writes
//    its record, a status and a prediction), so the time is the table's own
//    work: column reset, the pool, the derived columns, the numbers, three
//    regression lines and the normal scores. s_per_row is the per-row
//    overhead of the table.
//  - Build2Idw/workers: inverse distance weighting (16 nearest, power 2) on
//    10^6 generated points held in memory.
//  - IdwThreads/threads: the same model's predictions at every record's
//    position from plain threads that claim runs of 64 rows from one
//    counter and share nothing else: no table, no pool. Its ratio of 15
//    threads to one is what the machine allows the predictions themselves;
//    read Build2Idw's ratio against it, from runs close in time (a lone
//    thread's speed here changes from minute to minute, all threads' much
//    less).
//
//   ./build/release/bench/bench_cross_validation
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qeengine/cross_validation.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_table.h"
#include "qeengine/idw2_2d.h"

namespace {

using share_ns::FieldStorageBase;
constexpr int64_t kRecords = 1000000;

class TrivialModel final : public CrossValidation {
 public:
  TrivialModel(int64_t records, uint32_t threads) : records_(records), threads_(threads) {}
  uint32_t GetCrossValidationMaxThreads() const override { return threads_; }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return new sb_ns::BaseClassStatus(); }
  int64_t GetnCrossValidationPoints() override { return records_; }
  bool IsCrossValidationColumn(ValidationType, int id, int& count) override {
    count = 1;
    return id == 26 || id == 0 || id == 27 || id == 28 || id == 30 || id == 43 || id == 52;
  }
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus*, ValidationType, int64_t row,
                                  share_ns::DataTable<double, 0, 2>* table) override {
    const auto source = static_cast<int32_t>(row);
    const double x = static_cast<double>(row % 1000);
    const double y = static_cast<double>(row / 1000);
    const double measured = std::sin(x * 0.01) + y * 0.001;
    const double predicted = measured + 0.01 * std::cos(x + y);
    const double standard_error = 0.1;
    const uint8_t status = 0;
    bool ok = table->SetField(row, FieldStorageBase::kSourceId, &source, 0);
    ok = ok && table->SetField(row, FieldStorageBase::kX, &x, 0) && table->SetField(row, FieldStorageBase::kY, &y, 0);
    ok = ok && table->SetField(row, FieldStorageBase::kMeasured, &measured, 0);
    ok = ok && table->SetField(row, FieldStorageBase::kIncluded, &status, 0);
    ok = ok && table->SetField(row, FieldStorageBase::kPredicted, &predicted, 0);
    ok = ok && table->SetField(row, FieldStorageBase::kStandardError, &standard_error, 0);
    return ok ? 0 : 2;
  }

 private:
  int64_t records_;
  uint32_t threads_;
};

// A model's cross-validation with its thread limit replaced.
class CappedModel final : public CrossValidation {
 public:
  CappedModel(CrossValidation& model, uint32_t threads) : model_(model), threads_(threads) {}
  uint32_t GetCrossValidationMaxThreads() const override { return threads_; }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return model_.CreateCrossValidationStatus(); }
  bool IsExplanatoryVariableVariablesSupported() override { return model_.IsExplanatoryVariableVariablesSupported(); }
  int64_t GetnCrossValidationPoints() override { return model_.GetnCrossValidationPoints(); }
  bool IsCrossValidationColumn(ValidationType type, int id, int& count) override {
    return model_.IsCrossValidationColumn(type, id, count);
  }
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                  share_ns::DataTable<double, 0, 2>* table) override {
    return model_.DoCrossValidationPrediction(status, type, row, table);
  }
  int GetValue(int id, double& value) override { return model_.GetValue(id, value); }

 private:
  CrossValidation& model_;
  uint32_t threads_;
};

void BuildTable(benchmark::State& state, CrossValidation& model) {
  const volatile int32_t cancel = 0;
  for (auto _ : state) {
    std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
    if (!table || !table->Init(CrossValidation::eLeaveOneOut)) {
      state.SkipWithError("no table");
      break;
    }
    if (const int code = table->Build2(&model, cancel, nullptr); code != 0) {
      state.SkipWithError(("build failed with code " + std::to_string(code)).c_str());
      break;
    }
    benchmark::DoNotOptimize(table->GetRowCount());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["workers"] = static_cast<double>(state.range(0));
  // Seconds per row, printed with an SI prefix (u: microseconds).
  state.counters["s_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * kRecords),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Build2Trivial(benchmark::State& state) {
  TrivialModel model(kRecords, static_cast<uint32_t>(state.range(0)));
  BuildTable(state, model);
}
BENCHMARK(Build2Trivial)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 10^6 uniformly spread points with a smooth value, in memory, tree built.
qe_ns::DataStorage2D& Points() {
  static std::unique_ptr<qe_ns::DataStorage2D> storage = [] {
    auto s = std::make_unique<qe_ns::DataStorage2D>(true);
    const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kValue};
    if (!s->Init(1, ids, nullptr) || !s->SetnRecords(kRecords, true)) std::abort();
    std::mt19937_64 rng(20270127);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int64_t i = 0; i < kRecords; ++i) {
      const double xy[2] = {1000.0 * unit(rng), 1000.0 * unit(rng)};
      const double z = 100.0 + 20.0 * std::sin(xy[0] / 150.0) * std::cos(xy[1] / 250.0) + unit(rng);
      if (!s->SetCoordinates(i, xy, 0) || !s->SetField(i, FieldStorageBase::kValue, &z, 0)) std::abort();
    }
    if (!s->BuildNodes(nullptr)) std::abort();
    return s;
  }();
  return *storage;
}

// Inverse distance weighting over Points(): 16 nearest, power 2.
void ConfigureIdw(qe_ns::IDW2_2D& idw) {
  idw.SetData(&Points());
  idw.power = 2.0;
  NeighboursSearchParam p;
  p.a = p.b = 10.0;
  p.minNeighbours = p.maxNeighbours = 16;
  if (static_cast<ConfigurableNeighbourFinder*>(idw.GetNeighborFinder(0))->SetParam(&p) != 0) std::abort();
}

void Build2Idw(benchmark::State& state) {
  qe_ns::IDW2_2D idw;
  ConfigureIdw(idw);
  CappedModel model(idw, static_cast<uint32_t>(state.range(0)));
  BuildTable(state, model);
}
BENCHMARK(Build2Idw)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void IdwThreads(benchmark::State& state) {
  qe_ns::IDW2_2D idw;
  ConfigureIdw(idw);
  qe_ns::DataStorage2D& points = Points();
  constexpr int64_t kRun = 64;
  for (auto _ : state) {
    std::atomic<int64_t> next{0};
    std::vector<std::thread> threads;
    for (int64_t t = 0; t < state.range(0); ++t) {
      threads.emplace_back([&] {
        std::unique_ptr<sb_ns::BaseClassStatus> status(idw.CreateNeighborWeightsStatus());
        double sum = 0.0;
        for (int64_t first; (first = next.fetch_add(kRun, std::memory_order_relaxed)) < kRecords;) {
          for (int64_t r = first; r < std::min(kRecords, first + kRun); ++r) {
            double xy[2];
            points.GetCoordinates(r, xy, 0);
            int error = 0;
            sum += idw.InPointFunc(status.get(), xy, error, false);
          }
        }
        benchmark::DoNotOptimize(sum);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(IdwThreads)->ArgName("threads")->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
