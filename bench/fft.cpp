// Two-dimensional single- and double-precision transforms of square grids,
// the size range of the areal convolution cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qeengine/fft.h"

namespace {

template <class T>
void BM_FFTn2D(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int dims[2] = {side, side};
  std::vector<T> data(2 * static_cast<size_t>(side) * side);
  std::mt19937 rng(1);
  std::uniform_real_distribution<T> value(-1, 1);
  for (T& x : data) x = value(rng);
  const volatile int32_t cancel = 0;
  int isign = 1;
  for (auto _ : state) {
    // Alternating directions keep the magnitudes bounded across iterations.
    if (!FFTn(data.data(), 2, dims, isign, &cancel)) state.SkipWithError("transform failed");
    isign = -isign;
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(side) * side);
}

BENCHMARK(BM_FFTn2D<float>)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFTn2D<double>)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
