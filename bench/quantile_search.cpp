// The exact quartile search on values in memory: counting passes and time
// against the spread of the values, next to a copy-and-select baseline.
//
// The values are log-uniform over [1, 10^spread] (spread 0: uniform on
// [1, 2)). Each counting pass narrows a gap to a thirty-second of its value
// width, so the passes grow with the number of binades the data span.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/quantile_search.h"
#include "runtime/value_accessors.h"

namespace {

std::vector<double> SpreadValues(size_t n, int spread) {
  std::mt19937_64 engine(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> values(n);
  for (double& v : values) v = spread == 0 ? 1.0 + unit(engine) : std::pow(10.0, spread * unit(engine));
  return values;
}

void BM_QuantileSearch(benchmark::State& state) {
  const std::vector<double> values = SpreadValues(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
  int64_t passes = 0;
  for (auto _ : state) {
    qe_ns::QuantileSearch<qe_ns::ArrayValues> search(qe_ns::ArrayValues{values.data()}, 0,
                                                     static_cast<int64_t>(values.size()));
    search.Init(nullptr);
    double q[3];
    search.Quartiles(nullptr, q, nullptr);
    benchmark::DoNotOptimize(q);
    passes = search.CountingPasses();
  }
  state.counters["passes"] = static_cast<double>(passes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QuantileSearch)
    ->ArgsProduct({{1 << 20}, {0, 1, 3, 10, 30, 100, 300}})
    ->ArgNames({"n", "spread"})
    ->Unit(benchmark::kMillisecond);

// What sorting-based code would pay: a copy and three selections.
void BM_CopyAndSelect(benchmark::State& state) {
  const std::vector<double> values = SpreadValues(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<double> copy;
  for (auto _ : state) {
    copy = values;
    const size_t n = copy.size();
    for (size_t rank : {n / 4, n / 2, 3 * n / 4}) std::nth_element(copy.begin(), copy.begin() + rank, copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyAndSelect)->ArgsProduct({{1 << 20}, {0, 300}})->ArgNames({"n", "spread"})->Unit(benchmark::kMillisecond);

}  // namespace
