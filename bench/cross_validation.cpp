// Per-record overhead of building a cross-validation table: Build2 over
// 10^5 records of a model whose prediction is trivial (it writes its record,
// a status and a prediction), so the time is the table's own work (column
// reset, the pool, the derived columns, the numbers, three regression lines
// and the normal scores). Runs for 1 to 15 workers, capped through the
// model's thread limit on the process-wide pool.
//
//   ./build/release/bench/bench_cross_validation
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "qeengine/cross_validation.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/data_table.h"

namespace {

using share_ns::FieldStorageBase;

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

void BM_Build2(benchmark::State& state) {
  constexpr int64_t kRecords = 100000;
  const auto workers = static_cast<uint32_t>(state.range(0));
  TrivialModel model(kRecords, workers);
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
  state.counters["workers"] = workers;
}
BENCHMARK(BM_Build2)->DenseRange(1, 15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
