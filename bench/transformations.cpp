// The normal-score tables in their hot uses: the kriging predictor builds a
// direct table from its neighbours at every prediction and reads a quantile
// from it; predictions on transformed data look values up in a
// 10,000-breakpoint table and back-transform a Gaussian through it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qeengine/asin.h"
#include "qeengine/box_cox.h"
#include "qeengine/normalizer_direct.h"

namespace {

// n neighbours: skewed values with uneven kriging weights.
std::vector<NormalizerDirect_ZP> Neighbours(size_t n) {
  std::mt19937_64 engine(99);
  std::lognormal_distribution<double> value(0.0, 1.0);
  std::uniform_real_distribution<double> weight(0.1, 1.0);
  std::vector<NormalizerDirect_ZP> pairs(n);
  for (auto& p : pairs) p = {value(engine), weight(engine)};
  return pairs;
}

void BM_DirectTablePerPrediction(benchmark::State& state) {
  const std::vector<NormalizerDirect_ZP> pairs = Neighbours(static_cast<size_t>(state.range(0)));
  const volatile int32_t cancel = 0;
  size_t breakpoints = 0;
  for (auto _ : state) {
    NormalizerDirectLine table;
    if (table.NormalizerDirectLineInit(static_cast<unsigned>(pairs.size()), pairs.data(), cancel) != 0) {
      state.SkipWithError("build failed");
      break;
    }
    benchmark::DoNotOptimize(table.GetDf_1(0.9));
    breakpoints = table.massiveZ.size();
  }
  state.counters["breakpoints"] = static_cast<double>(breakpoints);
}
BENCHMARK(BM_DirectTablePerPrediction)->Arg(8)->Arg(24)->Arg(64)->Arg(256);

void BM_TableLookup(benchmark::State& state) {
  ASin table;
  table.ASinInit();
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> x(4096);
  for (double& v : x) v = unit(engine);
  size_t i = 0;
  for (auto _ : state) {
    // The base class's table lookup, not the closed form.
    benchmark::DoNotOptimize(table.Transformation::Normalize(x[i++ & 4095], nullptr));
  }
}
BENCHMARK(BM_TableLookup);

void BM_TableBackTransformation(benchmark::State& state) {
  BoxCox table;
  table.BoxCoxInit(0.5, 1.0, 100.0);
  double mean = 0, sd = 0;
  for (auto _ : state) {
    table.CalculateMeanOrVariation(&mean, &sd, 8.0, 2.0);
    benchmark::DoNotOptimize(mean);
    benchmark::DoNotOptimize(sd);
  }
}
BENCHMARK(BM_TableBackTransformation);

}  // namespace
