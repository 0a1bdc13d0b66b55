// Geographically weighted regression: how fast the whole-data sums and the
// bandwidth optimiser run.
//
//  - Sums/m/N/workers: CalculateCV and CalcualateErrorAndAICc (both sums,
//    one after the other) on 10^4 records with m = 2 to 6 coefficients
//    (m - 1 explanatory variables and the intercept), the N = 50 or 500
//    nearest neighbours (adaptive bisquare), on a pool of 1 to 15 workers;
//    one run each (the process's first benchmark after one untimed run).
//    fits_per_second counts the local fits (two per record).
//  - Optimize: one fixed-bandwidth optimisation by leave-one-out error on
//    2,000 records, m = 3, Gaussian kernel, on the process pool.
//
// bench/time_lm_wfit.R times R's lm.wfit at every location of the same
// sizes for comparison.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <utility>

#include "qeengine/data_storage_2d.h"
#include "qeengine/gwr_2d.h"
#include "qeengine/gwr_optimize_parameter.h"
#include "runtime/thread_pool.h"

namespace {

using Field = share_ns::FieldStorageBase;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One built data set per (records, explanatory count), kept for the run.
qe_ns::DataStorage2D& Data(int n, int explanatory) {
  static std::map<std::pair<int, int>, std::unique_ptr<qe_ns::DataStorage2D>> sets;
  auto& set = sets[{n, explanatory}];
  if (set == nullptr) {
    set = std::make_unique<qe_ns::DataStorage2D>(true);
    std::mt19937_64 rng(77 + static_cast<uint64_t>(n) + static_cast<uint64_t>(explanatory));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Field::eFieldID ids[] = {Field::kValue, Field::kRegressionExplanatory};
    const unsigned counts[] = {1, static_cast<unsigned>(explanatory)};
    set->Init(explanatory > 0 ? 2 : 1, ids, counts);
    set->SetnRecords(n, true);
    for (int i = 0; i < n; ++i) {
      const double xy[2] = {1000.0 * u(rng), 1000.0 * u(rng)};
      double value = 1.0 + xy[0] / 1000.0;
      for (int j = 0; j < explanatory; ++j) {
        const double e = 4.0 * u(rng) - 2.0;
        value += (1.0 + j + xy[1] / 1000.0) * e;
        set->SetField(i, Field::kRegressionExplanatory, &e, static_cast<unsigned>(j));
      }
      value += 0.3 * (u(rng) - 0.5);
      set->SetCoordinates(i, xy, 0);
      set->SetField(i, Field::kValue, &value, 0);
    }
    set->BuildNodes(nullptr);
  }
  return *set;
}

qe_ns::WorkerPool& Pool(int workers) {
  static std::map<int, std::unique_ptr<qe_ns::WorkerPool>> pools;
  auto& pool = pools[workers];
  if (pool == nullptr) {
    pool = std::make_unique<qe_ns::WorkerPool>();
    pool->Start(static_cast<uint32_t>(workers));
  }
  return *pool;
}

void Sums(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int neighbours = static_cast<int>(state.range(1));
  const int workers = static_cast<int>(state.range(2));
  constexpr int kRecords = 10000;
  qe_ns::DataStorage2D& data = Data(kRecords, m - 1);
  qe_ns::WorkerPool& pool = Pool(workers);
  qe_ns::GWR2D model;
  model.UseConditionNumberLimit(false);
  model.SetWeightFunction(eWeightFunction3, kNaN);
  const int32_t never = 0;
  if (model.InitGWR(&data, nullptr, 0.0, 0.0, neighbours, neighbours, never) != 0) {
    state.SkipWithError("InitGWR failed");
    return;
  }
  const auto both = [&]() {
    double cv = 0, aicc = 0;
    const bool ok =
        model.CalculateCV(cv, nullptr, pool) == 0 && model.CalcualateErrorAndAICc(aicc, false, nullptr, pool) == 0;
    benchmark::DoNotOptimize(cv);
    benchmark::DoNotOptimize(aicc);
    return ok;
  };
  // The process's first run measured 30-90 % slower than the same run
  // repeated, with the same instruction count, the same simulated cache
  // misses and a few hundred page faults in all: what warms up lies outside
  // the library (the processor or its host). One untimed run of the first
  // benchmark absorbs it.
  static bool warmed = false;
  if (!warmed) {
    warmed = true;
    if (!both()) {
      state.SkipWithError("a sum failed");
      return;
    }
  }
  for (auto _ : state) {
    if (!both()) {
      state.SkipWithError("a sum failed");
      return;
    }
  }
  state.counters["fits_per_second"] =
      benchmark::Counter(2.0 * kRecords * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Optimize(benchmark::State& state) {
  qe_ns::DataStorage2D& data = Data(2000, 2);
  for (auto _ : state) {
    qe_ns::GWROptimizeParameter2D optimizer;
    optimizer.SetData(&data);
    optimizer.SetWeightFunction(eWeightFunction2);
    optimizer.UseConditionNumberLimit(false);
    double bandwidth = 0, second = 0;
    if (optimizer.Optimize(bandwidth, second, nullptr) != 0) {
      state.SkipWithError("Optimize failed");
      return;
    }
    state.counters["bandwidth"] = bandwidth;
  }
}

void SumsArguments(benchmark::internal::Benchmark* b) {
  for (int m = 2; m <= 6; ++m) {
    for (int neighbours : {50, 500}) {
      for (int workers : {1, 4, 15}) b->Args({m, neighbours, workers});
    }
  }
}

}  // namespace

BENCHMARK(Sums)->Apply(SumsArguments)->ArgNames({"m", "N", "workers"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Optimize)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
