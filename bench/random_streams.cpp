// Draws per second of the random streams: Gaussian values by the inverse
// distribution function in single and double precision (the empirical
// Bayesian simulations and standard normal table), uniform words and
// exponential values, against the scalar Box-Muller generator.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/random_streams.h"
#include "qeengine/mersenne_twister.h"

namespace {

using namespace qe_platform;

// Times four bulk generators that fill a whole array from a RandomStream on each iteration, and
// one scalar generator that returns one value per iteration. The fixture opens its stream before
// the timed loop and deletes it when the benchmark returns, so neither is timed. Nothing resets
// the stream between iterations, so the calls in a run share its advancing state. Items are
// counted as values, which makes the array and scalar rates comparable.
class StreamFixture {
 public:
  // Each fixture passes the same constant, so every benchmark run starts from the same stream
  // state.
  StreamFixture() { vslNewStream(&stream_, kBrngSfmt19937, 98723); }
  ~StreamFixture() { vslDeleteStream(&stream_); }
  RandomStream* get() { return stream_; }

 private:
  RandomStream* stream_ = nullptr;
};

void BM_GaussianFloat(benchmark::State& state) {
  StreamFixture stream;
  // Allocated once outside the loop, so the timing covers generation and the writes into this
  // buffer, not allocation.
  std::vector<float> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    vsRngGaussian(kMethodGaussianInverseCdf, stream.get(), state.range(0), out.data(), 0.0f, 1.0f);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts values rather than calls: 1000 iterations at 64 values report 64000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 64 values (one simulated subset), the 2^21-value standard normal table.
BENCHMARK(BM_GaussianFloat)->Arg(64)->Arg(1 << 21);

void BM_GaussianDouble(benchmark::State& state) {
  StreamFixture stream;
  std::vector<double> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    vdRngGaussian(kMethodGaussianInverseCdf, stream.get(), state.range(0), out.data(), 0.0, 1.0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GaussianDouble)->Arg(64)->Arg(1 << 21);

void BM_UniformBits(benchmark::State& state) {
  StreamFixture stream;
  std::vector<uint32_t> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    viRngUniformBits32(kMethodUniformBitsStandard, stream.get(), state.range(0), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UniformBits)->Arg(1 << 20);

void BM_Exponential(benchmark::State& state) {
  StreamFixture stream;
  std::vector<float> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    vsRngExponential(kMethodExponentialInverseCdfAccurate, stream.get(), state.range(0), out.data(), 0.0f, 2.0f);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Exponential)->Arg(1 << 20);

void BM_MersenneTwisterNormal(benchmark::State& state) {
  qe_dependency::rnd_MersenneTwister generator;
  // Passing the result to DoNotOptimize keeps the compiler from dropping an otherwise unused draw.
  for (auto _ : state) benchmark::DoNotOptimize(generator.Normal());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MersenneTwisterNormal);

}  // namespace
