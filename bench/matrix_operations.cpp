// The element-wise, covariance-model and reflection-chain operations of the
// matrix engine against the plain loops they wrap, on one core:
//  - Scale<double> and MultiplyElements<double> misses against a bare loop
//    into a ready vector (goal <= 1.3x), hits against the Direct form
//    (goal <= 0.05x), at n = 10^3 and 10^6;
//  - exponential and closed-form Matérn models on a packed n = 500 lag
//    against a bare exp loop (goal <= 1.2x), the general smoothness against
//    a bare correlation loop (goal <= 1.1x);
//  - a k-step two-sided reflection chain at n = 500 against 4k packed
//    MultiplySymmetricVector<double> products (goal: not slower).
// A miss needs an operand the table has not seen: the old operand is replaced
// by a fresh copy with the timer paused, and its death erases the entry. At
// n = 10^3 a pause would cost as much as the operation, so each iteration
// runs a batch of operations on a batch of fresh operands; every line of a
// group runs the same batch, so their times compare directly.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "matrix/covariance_operations.h"
#include "matrix/elementwise_binary.h"
#include "matrix/reductions.h"
#include "matrix/reflection_chain.h"
#include "matrix/shared_matrix.h"
#include "runtime/matern_correlation.h"

namespace {

// Settle the C allocator's mmap and trim thresholds before timing (see
// matrix_engine.cpp): otherwise large results are faulted in on every call.
[[maybe_unused]] const bool g_allocator_settled = [] {
  void* block = std::malloc(size_t{16} << 20);
  std::memset(block, 0, 1);
  std::free(block);
  return true;
}();

using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;

std::vector<double> Uniform(size_t count, uint64_t seed, double lo, double hi) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(count);
  for (double& x : v) x = u(rng);
  return v;
}

template <class T>
SharedMatrix VectorOf(qe_ns::ContextSlot& slot, const std::vector<T>& values) {
  SharedMatrix v;
  v.CreateVectorNode<T>(slot);
  v.Vector<T>().Assign(static_cast<uint32_t>(values.size()), values.data());
  return v;
}

// Packed lower triangle from row-major triangle values (row i holds i + 1).
template <class T>
SharedMatrix PackedOf(qe_ns::ContextSlot& slot, uint32_t n, const std::vector<T>& triangle) {
  SharedMatrix s;
  s.CreatePackedNode<T>(slot);
  s.Packed<T>().Resize(n);
  size_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(s.Packed<T>()[i], &triangle[at], (size_t{i} + 1) * sizeof(T));
    at += size_t{i} + 1;
  }
  return s;
}

size_t TriangleSize(uint32_t n) { return size_t{n} * (n + 1) / 2; }

// Distances in [0, 2a] with a = 1, zero diagonal: the lags of a model fit.
template <class T>
std::vector<T> Lags(uint32_t n) {
  const std::vector<double> u = Uniform(TriangleSize(n), 7, 0.0, 2.0);
  std::vector<T> lags(u.size());
  size_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j <= i; ++j, ++at) lags[at] = j == i ? T{0} : static_cast<T>(u[at]);
  }
  return lags;
}

// --- Scale<double> and MultiplyElements<double>. ---

uint32_t BatchOf(uint32_t n) { return n <= 1000 ? 64 : 1; }

enum Mode { kBare, kMiss, kHit, kDirect };

template <Mode kMode>
void BM_Scale(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const uint32_t batch = BatchOf(n);
  qe_ns::ContextSlotHolder holder;
  const std::vector<double> values = Uniform(n, 1, -1.0, 1.0);
  std::vector<SharedMatrix> xs(batch), outs(batch);
  for (SharedMatrix& x : xs) x = VectorOf(holder.Slot(), values);
  std::vector<double> bare(n);
  const double c = 0.75;
  if (kMode == kHit) {
    for (uint32_t b = 0; b < batch; ++b) cache::Scale<double>(outs[b], xs[b], holder.Slot(), c);
  }
  for (auto _ : state) {
    if (kMode == kMiss) {
      state.PauseTiming();
      for (SharedMatrix& o : outs) o.Reset();
      for (SharedMatrix& x : xs) x = VectorOf(holder.Slot(), values);
      state.ResumeTiming();
    }
    for (uint32_t b = 0; b < batch; ++b) {
      if constexpr (kMode == kBare) {
        const double* in = values.data();
        for (uint32_t i = 0; i < n; ++i) bare[i] = in[i] * c;
        benchmark::DoNotOptimize(bare.data());
        benchmark::ClobberMemory();
      } else if constexpr (kMode == kDirect) {
        outs[b] = ops::ScaleDirect<double>(xs[b], c);
        benchmark::DoNotOptimize(outs[b].Node());
      } else {
        cache::Scale<double>(outs[b], xs[b], holder.Slot(), c);
        benchmark::DoNotOptimize(outs[b].Node());
      }
    }
  }
  state.counters["batch"] = batch;
}

template <Mode kMode>
void BM_MultiplyElements(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const uint32_t batch = BatchOf(n);
  qe_ns::ContextSlotHolder holder;
  const std::vector<double> av = Uniform(n, 1, -1.0, 1.0);
  const std::vector<double> bv = Uniform(n, 2, -1.0, 1.0);
  SharedMatrix a = VectorOf(holder.Slot(), av);
  std::vector<SharedMatrix> bs(batch), outs(batch);
  for (SharedMatrix& b : bs) b = VectorOf(holder.Slot(), bv);
  std::vector<double> bare(n);
  if (kMode == kHit) {
    for (uint32_t k = 0; k < batch; ++k) cache::MultiplyElements<double>(outs[k], a, bs[k], holder.Slot());
  }
  for (auto _ : state) {
    if (kMode == kMiss) {
      state.PauseTiming();
      for (SharedMatrix& o : outs) o.Reset();
      for (SharedMatrix& b : bs) b = VectorOf(holder.Slot(), bv);
      state.ResumeTiming();
    }
    for (uint32_t k = 0; k < batch; ++k) {
      if constexpr (kMode == kBare) {
        const double* x = av.data();
        const double* y = bv.data();
        for (uint32_t i = 0; i < n; ++i) bare[i] = x[i] * y[i];
        benchmark::DoNotOptimize(bare.data());
        benchmark::ClobberMemory();
      } else if constexpr (kMode == kDirect) {
        outs[k] = ops::MultiplyElementsDirect<double>(a, bs[k]);
        benchmark::DoNotOptimize(outs[k].Node());
      } else {
        cache::MultiplyElements<double>(outs[k], a, bs[k], holder.Slot());
        benchmark::DoNotOptimize(outs[k].Node());
      }
    }
  }
  state.counters["batch"] = batch;
}

void ElementSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_Scale, kBare)->Name("BM_ScaleBareLoop")->Apply(ElementSizes);
BENCHMARK_TEMPLATE(BM_Scale, kMiss)->Name("BM_ScaleMiss")->Apply(ElementSizes);
BENCHMARK_TEMPLATE(BM_Scale, kDirect)->Name("BM_ScaleDirect")->Apply(ElementSizes);
BENCHMARK_TEMPLATE(BM_Scale, kHit)->Name("BM_ScaleHit")->Apply(ElementSizes);
BENCHMARK_TEMPLATE(BM_MultiplyElements, kBare)->Name("BM_MultiplyElementsBareLoop")->Apply(ElementSizes);
BENCHMARK_TEMPLATE(BM_MultiplyElements, kMiss)->Name("BM_MultiplyElementsMiss")->Apply(ElementSizes);
BENCHMARK_TEMPLATE(BM_MultiplyElements, kDirect)->Name("BM_MultiplyElementsDirect")->Apply(ElementSizes);
BENCHMARK_TEMPLATE(BM_MultiplyElements, kHit)->Name("BM_MultiplyElementsHit")->Apply(ElementSizes);

// --- Covariance models on a packed n = 500 lag matrix, misses. ---

constexpr uint32_t kModelOrder = 500;

// Model 0 exponential, 1..4 Matérn nu = 0.5, 1.5, 2.5, 3.5, 5 general nu = 1,
// 6 general nu = 2.2 (all with practical range a = 1).
constexpr double kSmoothness[7] = {0, 0.5, 1.5, 2.5, 3.5, 1.0, 2.2};

template <class T>
void BM_ModelMiss(benchmark::State& state) {
  const int model = static_cast<int>(state.range(0));
  qe_ns::ContextSlotHolder holder;
  const std::vector<T> lags = Lags<T>(kModelOrder);
  SharedMatrix lag = PackedOf(holder.Slot(), kModelOrder, lags);
  const T a = 1;
  const T nu = static_cast<T>(kSmoothness[model]);
  for (auto _ : state) {
    state.PauseTiming();
    lag = PackedOf(holder.Slot(), kModelOrder, lags);
    state.ResumeTiming();
    SharedMatrix r = model == 0 ? ops::ExponentialModelSymmetric<T>(lag, a) : ops::MaternRangeModelSymmetric<T>(lag, a, nu);
    benchmark::DoNotOptimize(r.Node());
  }
}

// exp(x c) over the packed values, the widened exp rounded once, as the
// models evaluate it.
template <class T>
void BM_BareExpLoop(benchmark::State& state) {
  const std::vector<T> lags = Lags<T>(kModelOrder);
  std::vector<T> out(lags.size());
  const T c = T{-3} / T{1};
  for (auto _ : state) {
    for (size_t i = 0; i < lags.size(); ++i) out[i] = static_cast<T>(std::exp(static_cast<double>(lags[i] * c)));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

template <class T>
void BM_BareCorrelationLoop(benchmark::State& state) {
  const T nu = static_cast<T>(kSmoothness[state.range(0)]);
  const std::vector<T> lags = Lags<T>(kModelOrder);
  std::vector<T> out(lags.size());
  const T c = T{1} / T{1};
  for (auto _ : state) {
    for (size_t i = 0; i < lags.size(); ++i) out[i] = qe_ns::MaternRangeCorrelation(lags[i] * c, nu);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void ClosedModels(benchmark::internal::Benchmark* b) {
  b->ArgName("model")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
}
void GeneralModels(benchmark::internal::Benchmark* b) {
  b->ArgName("model")->DenseRange(5, 6)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_BareExpLoop, double)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ModelMiss, double)->Apply(ClosedModels);
BENCHMARK_TEMPLATE(BM_BareExpLoop, float)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ModelMiss, float)->Apply(ClosedModels);
BENCHMARK_TEMPLATE(BM_BareCorrelationLoop, double)->Apply(GeneralModels);
BENCHMARK_TEMPLATE(BM_ModelMiss, double)->Apply(GeneralModels);
BENCHMARK_TEMPLATE(BM_BareCorrelationLoop, float)->Apply(GeneralModels);
BENCHMARK_TEMPLATE(BM_ModelMiss, float)->Apply(GeneralModels);

// --- Two-sided reflection chain at n = 500 against 4k symmetric products. ---

constexpr uint32_t kChainOrder = 500;

// n × k with orthonormal columns (Gram-Schmidt of random columns).
std::vector<double> OrthonormalColumns(uint32_t n, uint32_t k) {
  std::vector<double> m = Uniform(size_t{n} * k, 3, -1.0, 1.0);
  for (uint32_t c = 0; c < k; ++c) {
    for (uint32_t p = 0; p < c; ++p) {
      double dot = 0;
      for (uint32_t i = 0; i < n; ++i) dot += m[size_t{i} * k + c] * m[size_t{i} * k + p];
      for (uint32_t i = 0; i < n; ++i) m[size_t{i} * k + c] -= dot * m[size_t{i} * k + p];
    }
    double norm = 0;
    for (uint32_t i = 0; i < n; ++i) norm += m[size_t{i} * k + c] * m[size_t{i} * k + c];
    norm = std::sqrt(norm);
    for (uint32_t i = 0; i < n; ++i) m[size_t{i} * k + c] /= norm;
  }
  return m;
}

void BM_ChainSymmetricMiss(benchmark::State& state) {
  const uint32_t k = static_cast<uint32_t>(state.range(0));
  qe_ns::ContextSlotHolder holder;
  SharedMatrix data;
  data.CreateMatrixNode<double>(holder.Slot());
  data.Matrix<double>().Resize(kChainOrder, k);
  const std::vector<double> columns = OrthonormalColumns(kChainOrder, k);
  std::memcpy(data.Matrix<double>().Values(), columns.data(), columns.size() * sizeof(double));
  SharedMatrix chain = ops::ReflectionChainFromData<double>(data);
  const std::vector<double> triangle = Uniform(TriangleSize(kChainOrder), 4, -1.0, 1.0);
  SharedMatrix a = PackedOf(holder.Slot(), kChainOrder, triangle);
  for (auto _ : state) {
    state.PauseTiming();
    a = PackedOf(holder.Slot(), kChainOrder, triangle);
    state.ResumeTiming();
    SharedMatrix r = ops::ApplyReflectionChainSymmetric<double>(chain, a);
    benchmark::DoNotOptimize(r.Node());
  }
}

// 4k misses of the memoised packed product y = A x, each on a fresh x.
void BM_SymmetricProducts(benchmark::State& state) {
  const uint32_t count = 4 * static_cast<uint32_t>(state.range(0));
  qe_ns::ContextSlotHolder holder;
  const std::vector<double> triangle = Uniform(TriangleSize(kChainOrder), 4, -1.0, 1.0);
  SharedMatrix a = PackedOf(holder.Slot(), kChainOrder, triangle);
  const std::vector<double> values = Uniform(kChainOrder, 5, -1.0, 1.0);
  std::vector<SharedMatrix> xs(count), ys(count);
  for (auto _ : state) {
    state.PauseTiming();
    for (SharedMatrix& y : ys) y.Reset();
    for (SharedMatrix& x : xs) x = VectorOf(holder.Slot(), values);
    state.ResumeTiming();
    for (uint32_t i = 0; i < count; ++i) {
      cache::MultiplySymmetricVector<double>(ys[i], a, xs[i], holder.Slot());
      benchmark::DoNotOptimize(ys[i].Node());
    }
  }
}

void ChainSteps(benchmark::internal::Benchmark* b) {
  b->ArgName("k")->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_ChainSymmetricMiss)->Apply(ChainSteps);
BENCHMARK(BM_SymmetricProducts)->Apply(ChainSteps);

}  // namespace
