// Fitting time of the Gaussian-kernel and multi-skew normalizers on skewed
// data (log-normal with about 2 % far outliers, three decimals, declustering
// weights) of 10^3 and 10^5 values. The multi-skew fit runs its model
// search on a private pool of the given number of workers (1: every
// candidate on the calling thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qeengine/normalizer_gaussian.h"
#include "qeengine/normalizer_multi_skew.h"
#include "runtime/thread_pool.h"
#include "transform/normalizer_multi_skew_access.h"

namespace {

// Owns the two arrays, while Data() only lends raw pointers into them. The Sample must stay alive
// and unchanged for as long as the returned data is in use, which is why both benchmarks hold it
// as a const local around the timing loop.
struct Sample {
  std::vector<double> values;
  std::vector<double> weights;
  NormalizerSampleData Data() const {
    NormalizerSampleData d;
    d.sampleSize = static_cast<uint32_t>(values.size());
    d.count = static_cast<uint32_t>(values.size());
    d.values = values.data();
    d.weights = weights.data();
    return d;
  }
};

// Returns n distinct values in ascending order with positive weights that sum to 1. The seed is
// fixed, so runs with the same n fit identical data whatever the number of workers.
Sample SkewedSample(size_t n) {
  std::mt19937_64 rng(20240601);
  std::lognormal_distribution<double> body(1.0, 0.6);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Sample s;
  // Rounding to three decimals creates equal values, and dropping them can leave fewer than n. The
  // outer loop then tops the sample up: 990 left of 1000 means ten more draws and another sort. It
  // ends only right after a sort and unique, so the order and distinctness hold on return.
  while (s.values.size() < n) {
    while (s.values.size() < n) {
      // An outlier lies at 10 to 40 times e, about 27 to 109, where e (about 2.72) is the median
      // of the body.
      double v = u(rng) < 0.02 ? std::exp(1.0) * (10.0 + 30.0 * u(rng)) : body(rng);
      s.values.push_back(std::round(v * 1000.0) / 1000.0);
    }
    std::sort(s.values.begin(), s.values.end());
    s.values.erase(std::unique(s.values.begin(), s.values.end()), s.values.end());
  }
  double total = 0.0;
  // Raw weights lie between 0.5 and 1.5, so after the division by their total the largest is still
  // at most about three times the smallest.
  for (size_t i = 0; i < n; ++i) total += s.weights.emplace_back(0.5 + u(rng));
  for (double& w : s.weights) w /= total;
  return s;
}

const int32_t kNoCancel = 0;

void BM_GaussianKernelFit(benchmark::State& state) {
  const Sample s = SkewedSample(static_cast<size_t>(state.range(0)));
  const NormalizerSampleData data = s.Data();
  NormalizerGaussianParameters p;
  p.data = &data;
  p.numberOfKernels = -1;
  unsigned kernels = 0;
  size_t breakpoints = 0;
  for (auto _ : state) {
    // A new object per iteration makes each timed fit start from nothing. The counters are copied
    // out before it goes out of scope.
    NormalizerGaussian g;
    if (g.NormalizerGaussianInit(p, kNoCancel) != 0) state.SkipWithError("fit failed");
    kernels = g.GetNumberOfKernels();
    breakpoints = g.massiveZ.size();
  }
  state.counters["kernels"] = kernels;
  state.counters["breakpoints"] = static_cast<double>(breakpoints);
}
BENCHMARK(BM_GaussianKernelFit)->Arg(1000)->Arg(100000)->ArgName("n")->Unit(benchmark::kMillisecond);

void BM_MultiSkewFit(benchmark::State& state) {
  const Sample s = SkewedSample(static_cast<size_t>(state.range(0)));
  const NormalizerSampleData data = s.Data();
  NormalizerMultiSkewParameters p;
  p.data = &data;
  qe_ns::WorkerPool pool;
  // Started before the timing loop, so that creating the threads is not measured.
  pool.Start(static_cast<uint32_t>(state.range(1)));
  int32_t base = -1;
  unsigned components = 0;
  for (auto _ : state) {
    NormalizerMultiSkew g;
    if (qe_ns::NormalizerMultiSkewAccess::Fit(g, p, kNoCancel, &pool) != 0) state.SkipWithError("fit failed");
    base = g.GetBaseDistribution();
    components = g.GetNumberOfComponents();
  }
  state.counters["base"] = base;
  state.counters["components"] = components;
}
// Measured in wall time, since work done on the pool's threads would not show in the CPU time of
// the calling thread.
BENCHMARK(BM_MultiSkewFit)
    ->ArgsProduct({{1000, 100000}, {1, 8}})
    ->ArgNames({"n", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
