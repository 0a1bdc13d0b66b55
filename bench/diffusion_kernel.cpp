// Speed of the diffusion kernel's processing and cross-validation: Process
// cold (cell table, nearest cells, rates, deposits, walk and save) against
// restored from its state file, for 10^4 records whose grid is about
// 1000 x 1000 cells at n = 100 iterations; and leave-one-out per record (one
// walk on a window around the record's cell; goal at most 2 ms at n = 100);
// and predictions per second at random points of the data box from the two
// local fits of the lattice grid, on 1 to 15 threads with a status each.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/diffusion_kernel.h"
#include "qeengine/runtime_services.h"

namespace {

using F = share_ns::FieldStorageBase;
const volatile int32_t kGo = 0;
constexpr int32_t kIterations = 100;
constexpr double kBandwidth = 1.0;

// Records spread so that the data cells span about 800 cells a side: with
// the walk's 101 cells on each side the grid is about 1000 wide.
std::unique_ptr<qe_ns::DataStorage2D> Records(int n, double offset) {
  auto data = std::make_unique<qe_ns::DataStorage2D>(true);
  const F::eFieldID ids[] = {F::kValue};
  if (!data->Init(1, ids, nullptr)) std::abort();
  const double h = std::sqrt(3.0 * (kBandwidth * kBandwidth / 2.0) / (2.0 * kIterations));
  const double side = 795.0 * h;
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> u(0.0, side);
  for (int i = 0; i < n; ++i) {
    const int64_t r = data->AddRecord(true);
    const double p[2] = {offset + u(random), u(random)};
    const double z = std::sin(p[0]) + std::cos(p[1]);
    if (!data->SetCoordinates(r, p, 0) || !data->SetField(r, F::kValue, &z, 0)) std::abort();
  }
  if (!data->BuildNodes(nullptr)) std::abort();
  return data;
}

void RemoveParts(const std::wstring& name) {
  const std::string stem = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(name);
  for (const char* ext :
       {".ds00", ".ds01", ".ds02", ".ds03", ".ds04", ".ds05", ".ds18", ".ds19-0", ".ds19-1", ".ds20", ".ds21"}) {
    qe_platform::DeleteFile(stem + ext);
  }
}

// The set, the cell table's and the lattice grid's own parts.
void RemoveSet(const std::wstring& name) {
  RemoveParts(name);
  RemoveParts(name + L"-0");
  RemoveParts(name + L"-1");
}

void Configure(qe_ns::DiffusionKernel2D& model, qe_ns::DataStorage2D& data) {
  model.SetWeight(kBandwidth);
  model.SetnIterations(kIterations);
  model.SetData(&data);
}

void BM_ProcessCold(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto data = Records(10000, 1e6 + 1000.0 * round++);
    qe_ns::DiffusionKernel2D model;
    Configure(model, *data);
    state.ResumeTiming();
    if (model.Process(true, kGo, nullptr).Code() != 0) state.SkipWithError("Process failed");
    state.PauseTiming();
    std::wstring name;
    model.ProcessName(name);
    state.counters["cells"] = static_cast<double>(model.GetGridIndex().GetCellCount());
    RemoveSet(name);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProcessCold)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ProcessRestored(benchmark::State& state) {
  auto data = Records(10000, 2e6);
  std::wstring name;
  {
    qe_ns::DiffusionKernel2D first;
    Configure(first, *data);
    if (first.Process(true, kGo, nullptr).Code() != 0) state.SkipWithError("Process failed");
    first.ProcessName(name);
  }
  for (auto _ : state) {
    qe_ns::DiffusionKernel2D model;
    Configure(model, *data);
    if (model.Process(true, kGo, nullptr).Code() != 0 || !model.WasRestored()) state.SkipWithError("not restored");
  }
  RemoveSet(name);
}
BENCHMARK(BM_ProcessRestored)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LeaveOneOut(benchmark::State& state) {
  auto data = Records(2000, 3e6);
  qe_ns::DiffusionKernel2D model;
  Configure(model, *data);
  if (model.Process(true, kGo, nullptr).Code() != 0) state.SkipWithError("Process failed");
  share_ns::DataTable<double, 0, 2> table(true);
  const F::eFieldID ids[] = {F::kSourceId, F::kIncluded, F::kX, F::kY, F::kMeasured, F::kPredicted};
  if (!table.Init(6, ids, nullptr)) std::abort();
  for (int64_t i = 0; i < 2000; ++i) table.AddRecord(true);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateCrossValidationStatus());
  int64_t record = 0;
  for (auto _ : state) {
    model.DoCrossValidationPrediction(status.get(), CrossValidation::eLeaveOneOut, record, &table);
    record = (record + 1) % 2000;
  }
  std::wstring name;
  model.ProcessName(name);
  RemoveSet(name);
}
BENCHMARK(BM_LeaveOneOut)->Unit(benchmark::kMicrosecond);

// Value mode: the weight fit, the cutting threshold and the value fit per
// point; each thread predicts its share of the points with its own status.
void BM_Predictions(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  auto data = Records(10000, 4e6);
  qe_ns::DiffusionKernel2D model;
  Configure(model, *data);
  if (model.Process(true, kGo, nullptr).Code() != 0) state.SkipWithError("Process failed");
  double box[2][2];
  model.QueryOriginalDataBox(box);
  constexpr int kPoints = 60000;
  std::vector<double> points(2 * kPoints);
  std::mt19937_64 random(3);
  for (int i = 0; i < kPoints; ++i) {
    points[2 * i] = std::uniform_real_distribution<double>(box[0][0], box[1][0])(random);
    points[2 * i + 1] = std::uniform_real_distribution<double>(box[0][1], box[1][1])(random);
  }
  std::vector<std::unique_ptr<sb_ns::BaseClassStatus>> statuses;
  for (int t = 0; t < threads; ++t) statuses.emplace_back(model.CreateNeighborWeightsStatus());
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        double sum = 0.0;
        for (int i = t; i < kPoints; i += threads) {
          int err = 0;
          sum += model.InPointFunc(statuses[static_cast<size_t>(t)].get(), &points[2 * static_cast<size_t>(i)], err,
                                   false);
        }
        benchmark::DoNotOptimize(sum);
      });
    }
    for (std::thread& t : pool) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  std::wstring name;
  model.ProcessName(name);
  RemoveSet(name);
}
BENCHMARK(BM_Predictions)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
