// Empirical Bayesian kriging: the build of 10^4 and 10^5 points, the merge
// of the subset models at a location (with its parameter density), and
// prediction: one location on one thread, a 100 x 100 grid on 1, 4 or the
// capped number of threads, and build plus grid for the goal against
// gstat's fit.variogram + krige in bench/compare_ebk_gstat.R.
//
// The worker pool's size is fixed per process: run the program once per
// worker count, e.g.
//   for w in 1 2 4 8 15; do QE_SMP_MAX_THREADS=$w build/release/bench/bench_ebk_build; done
// Each program uses a temporary folder of its own. The builds are warm: the
// pool runs and the subset division is loaded from its saved state; only
// the saved fit is removed before each timed build, so every build fits
// every subset again.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ebk_bench_data.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/empirical_bayesian_kriging.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/static_thread_pool.h"

namespace {

using Field = share_ns::FieldStorageBase;

std::string g_folder;  // the program's temporary folder

using bench_ebk::Configure;
using bench_ebk::MakeData;

// Removes the saved fits ("-e2"), keeping the saved subset divisions.
void ForgetFits() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(g_folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-e2.") != std::string::npos) std::filesystem::remove(entry.path(), error);
  }
}

struct BuiltData {
  std::unique_ptr<qe_ns::DataStorage2D> data;
  std::unique_ptr<qe_ns::EmpiricalBayesianKriging_2D> model;
};

// One built model per point count, shared by the merge and prediction
// benchmarks.
BuiltData& Built(int64_t n) {
  static BuiltData small, large;
  BuiltData& b = n <= 10000 ? small : large;
  if (b.model == nullptr) {
    b.data = MakeData(n, 7);
    b.model = std::make_unique<qe_ns::EmpiricalBayesianKriging_2D>();
    Configure(*b.model);
    const volatile int32_t noCancel = 0;
    if (b.data == nullptr || b.model->Build(b.data.get(), noCancel, nullptr) != 0) b.model.reset();
  }
  return b;
}

void SetWorkerCounter(benchmark::State& state) {
  state.counters["workers"] = static_cast<double>(qe_ns::static_thread_pool<qe_ns::static_thread_poolT>::GetNumberOfThreads());
}

void BM_Build(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::unique_ptr<qe_ns::DataStorage2D> data = MakeData(n, 7);
  if (data == nullptr) {
    state.SkipWithError("the data set could not be built");
    return;
  }
  const volatile int32_t noCancel = 0;
  {
    // Warm: the pool started, the subset division saved.
    qe_ns::EmpiricalBayesianKriging_2D model;
    Configure(model);
    if (int code = model.Build(data.get(), noCancel, nullptr); code != 0) {
      state.SkipWithError(("the warm-up build failed with code " + std::to_string(code)).c_str());
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    ForgetFits();
    qe_ns::EmpiricalBayesianKriging_2D model;
    Configure(model);
    state.ResumeTiming();
    if (int code = model.Build(data.get(), noCancel, nullptr); code != 0) {
      state.SkipWithError(("the build failed with code " + std::to_string(code)).c_str());
      return;
    }
  }
  SetWorkerCounter(state);
}
BENCHMARK(BM_Build)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Build)->Arg(100000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// A second build of the same data and settings loads the saved fit.
void BM_BuildLoaded(benchmark::State& state) {
  BuiltData& built = Built(state.range(0));
  if (built.model == nullptr) {
    state.SkipWithError("the build failed");
    return;
  }
  const volatile int32_t noCancel = 0;
  for (auto _ : state) {
    qe_ns::EmpiricalBayesianKriging_2D model;
    Configure(model);
    if (model.Build(built.data.get(), noCancel, nullptr) != 0) {
      state.SkipWithError("the build failed");
      return;
    }
  }
}
BENCHMARK(BM_BuildLoaded)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One location after another on one thread, each with a new neighbourhood
// (the status keeps the whitening states of the subsets still in use).
void PredictLocations(benchmark::State& state, int32_t outputType) {
  BuiltData& built = Built(state.range(0));
  if (built.model == nullptr) {
    state.SkipWithError("the build failed");
    return;
  }
  qe_ns::EmpiricalBayesianKriging_2D model(*built.model);
  model.m_nOutputType = outputType;
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  for (auto _ : state) {
    const double at[2] = {unit(rng), unit(rng)};
    int code = 0;
    benchmark::DoNotOptimize(model.InPointFunc(status.get(), at, code, false));
    if (code != 0) {
      state.SkipWithError(("the prediction failed with code " + std::to_string(code)).c_str());
      return;
    }
  }
}
void BM_Predict(benchmark::State& state) { PredictLocations(state, 16); }
void BM_PredictStandardError(benchmark::State& state) { PredictLocations(state, 512); }
BENCHMARK(BM_Predict)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PredictStandardError)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The merge alone, through the parameter density at a location, which is
// one merge and a small density estimate.
void BM_MergeAndGraph(benchmark::State& state) {
  BuiltData& built = Built(state.range(0));
  if (built.model == nullptr) {
    state.SkipWithError("the build failed");
    return;
  }
  std::vector<std::pair<double, double>> graph(3);
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  const volatile int32_t noCancel = 0;
  for (auto _ : state) {
    const double at[2] = {unit(rng), unit(rng)};
    if (int code = built.model->BuildGraph(graph, at, 0, noCancel); code != 0) {
      state.SkipWithError(("the graph failed with code " + std::to_string(code)).c_str());
      return;
    }
  }
}
BENCHMARK(BM_MergeAndGraph)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Predicts a 100 x 100 grid over the unit square on `threads` threads, one
// status each. 0 or the first failure code.
int PredictGrid(qe_ns::EmpiricalBayesianKriging_2D& model, uint32_t threads, std::vector<double>& grid) {
  grid.assign(100 * 100, 0.0);
  return bench_ebk::PredictGrid(model, threads, 100, grid.data());
}

// Threads for prediction: the pool's workers, at most the model's cap.
uint32_t PredictionThreads(const qe_ns::EmpiricalBayesianKriging_2D& model) {
  const uint32_t workers = std::max(1u, qe_ns::static_thread_pool<qe_ns::static_thread_poolT>::GetNumberOfThreads());
  return std::min(workers, std::max(1u, model.GetMaxThreads()));
}

// The grid alone on a built model, on the given number of threads (0: as
// many as PredictionThreads).
void BM_Grid(benchmark::State& state) {
  BuiltData& built = Built(10000);
  if (built.model == nullptr) {
    state.SkipWithError("the build failed");
    return;
  }
  const uint32_t threads =
      state.range(0) > 0 ? static_cast<uint32_t>(state.range(0)) : PredictionThreads(*built.model);
  std::vector<double> grid;
  for (auto _ : state) {
    if (int code = PredictGrid(*built.model, threads, grid); code != 0) {
      state.SkipWithError(("a prediction failed with code " + std::to_string(code)).c_str());
      return;
    }
    benchmark::DoNotOptimize(grid.data());
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_Grid)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// The goal's case: build from 10^4 points, then predict a 100 x 100 grid on
// the pool's workers (at most the model's cap).
void BM_BuildAndGrid(benchmark::State& state) {
  std::unique_ptr<qe_ns::DataStorage2D> data = MakeData(10000, 11);
  const volatile int32_t noCancel = 0;
  std::vector<double> grid;
  uint32_t threads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ForgetFits();
    qe_ns::EmpiricalBayesianKriging_2D model;
    Configure(model);
    state.ResumeTiming();
    if (int code = model.Build(data.get(), noCancel, nullptr); code != 0) {
      state.SkipWithError(("the build failed with code " + std::to_string(code)).c_str());
      return;
    }
    threads = PredictionThreads(model);
    if (int code = PredictGrid(model, threads, grid); code != 0) {
      state.SkipWithError(("a prediction failed with code " + std::to_string(code)).c_str());
      return;
    }
    benchmark::DoNotOptimize(grid.data());
  }
  SetWorkerCounter(state);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_BuildAndGrid)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // A temporary folder of the program's own, so that no saved build of
  // another run is loaded.
  std::string pattern = (std::filesystem::temp_directory_path() / "qe-ebk-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = pattern;
  setenv("QE_TMP", g_folder.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code error;
  std::filesystem::remove_all(g_folder, error);
  return 0;
}
