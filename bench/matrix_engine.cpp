// The matrix engine against the linear algebra library called directly, on
// one core (the library is held at one thread): the eigen-based positive
// solve and eigen-decomposition misses against ?syev (plus two ?gemv), the
// memoised matrix product against ?gemm, hits and misses of the memo tables,
// and the resident bytes of a context's tables. Reference lines: the
// Cholesky solve (?potrf + ?potrs) and the divide-and-conquer ?syevd, which
// the engine does not use.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <lapacke.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "matrix/dense_operations.h"
#include "matrix/shared_matrix.h"

namespace {

// The C allocator adapts its mmap and trim thresholds to the first large
// blocks freed; until then blocks of a few hundred KiB are returned to the
// system and faulted in again on every call, which would favour whichever
// benchmark runs after the first large one. Settle the thresholds first, as
// they are in a long-running process.
[[maybe_unused]] const bool g_allocator_settled = [] {
  void* block = std::malloc(size_t{16} << 20);
  std::memset(block, 0, 1);
  std::free(block);
  return true;
}();

using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;

template <class T>
std::vector<T> Uniform(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> v(count);
  for (T& x : v) x = static_cast<T>(u(rng));
  return v;
}

// A well-conditioned SPD matrix, full row-major: G Gᵀ / n + I.
std::vector<float> SpdFull(uint32_t n, uint64_t seed) {
  const std::vector<float> g = Uniform<float>(size_t{n} * n, seed);
  std::vector<float> s(size_t{n} * n);
  cblas_ssyrk(CblasRowMajor, CblasLower, CblasNoTrans, static_cast<int>(n), static_cast<int>(n), 1.0f / n, g.data(),
              static_cast<int>(n), 0.0f, s.data(), static_cast<int>(n));
  for (uint32_t i = 0; i < n; ++i) {
    s[size_t{i} * n + i] += 1.0f;
    for (uint32_t j = 0; j < i; ++j) s[size_t{j} * n + i] = s[size_t{i} * n + j];
  }
  return s;
}

SharedMatrix PackedFromFull(qe_ns::ContextSlot& slot, const std::vector<float>& full, uint32_t n) {
  SharedMatrix s;
  s.CreatePackedNode<float>(slot);
  s.Packed<float>().Resize(n);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(s.Packed<float>()[i], &full[size_t{i} * n], (size_t{i} + 1) * 4);
  return s;
}

template <class T>
SharedMatrix MatrixOf(qe_ns::ContextSlot& slot, uint32_t rows, uint32_t cols, const std::vector<T>& values) {
  SharedMatrix m;
  m.CreateMatrixNode<T>(slot);
  m.Matrix<T>().Resize(rows, cols);
  std::memcpy(m.Matrix<T>().Values(), values.data(), values.size() * sizeof(T));
  return m;
}

template <class T>
SharedMatrix VectorOf(qe_ns::ContextSlot& slot, const std::vector<T>& values) {
  SharedMatrix v;
  v.CreateVectorNode<T>(slot);
  v.Vector<T>().Assign(static_cast<uint32_t>(values.size()), values.data());
  return v;
}

size_t ContextTableBytes(const qe_ns::ContextSlot& slot) {
  return qe_ns::MultiplyMatrixVectorMemo<float>::TableOf(slot).ResidentBytes() +
         qe_ns::MultiplyMatrixVectorMemo<double>::TableOf(slot).ResidentBytes() +
         qe_ns::MultiplyMatricesMemo<float>::TableOf(slot).ResidentBytes() +
         qe_ns::MultiplyMatricesMemo<double>::TableOf(slot).ResidentBytes() +
         qe_ns::SymmetricEigenMemo<float>::TableOf(slot).ResidentBytes() +
         qe_ns::SymmetricEigenMemo<double>::TableOf(slot).ResidentBytes();
}

// --- Positive solve: the engine's eigen route against the library's. ---

void BM_SolveSymmetricPositive(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  qe_ns::ContextSlotHolder holder;
  SharedMatrix s = PackedFromFull(holder.Slot(), SpdFull(n, 1), n);
  SharedMatrix b = VectorOf<float>(holder.Slot(), Uniform<float>(n, 2));
  for (auto _ : state) {
    SharedMatrix x;
    uint8_t ok = 0;
    ops::SolveSymmetricPositive<float>(x, ok, s, b, 1e6f);
    if (ok != 1) state.SkipWithError("not solved");
    benchmark::DoNotOptimize(x.Vector<float>().Data());
  }
  state.counters["solves/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same mathematics called directly: ssyev on a copy, two sgemv, the quotient.
void BM_DirectSyevTwoGemv(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> s = SpdFull(static_cast<uint32_t>(n), 1);
  const std::vector<float> b = Uniform<float>(static_cast<size_t>(n), 2);
  std::vector<float> v(s.size()), w(static_cast<size_t>(n)), y(static_cast<size_t>(n)), x(static_cast<size_t>(n));
  for (auto _ : state) {
    std::memcpy(v.data(), s.data(), s.size() * 4);
    if (LAPACKE_ssyev(LAPACK_ROW_MAJOR, 'V', 'L', n, v.data(), n, w.data()) != 0) state.SkipWithError("ssyev");
    cblas_sgemv(CblasRowMajor, CblasTrans, n, n, 1.0f, v.data(), n, b.data(), 1, 0.0f, y.data(), 1);
    for (int i = 0; i < n; ++i) y[static_cast<size_t>(i)] /= w[static_cast<size_t>(i)];
    cblas_sgemv(CblasRowMajor, CblasNoTrans, n, n, 1.0f, v.data(), n, y.data(), 1, 0.0f, x.data(), 1);
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["solves/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Reference: Cholesky factor and solve.
void BM_ReferenceSpotrfSpotrs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> s = SpdFull(static_cast<uint32_t>(n), 1);
  const std::vector<float> b = Uniform<float>(static_cast<size_t>(n), 2);
  std::vector<float> f(s.size()), x(b.size());
  for (auto _ : state) {
    std::memcpy(f.data(), s.data(), s.size() * 4);
    std::memcpy(x.data(), b.data(), b.size() * 4);
    if (LAPACKE_spotrf(LAPACK_ROW_MAJOR, 'L', n, f.data(), n) != 0 ||
        LAPACKE_spotrs(LAPACK_ROW_MAJOR, 'L', n, 1, f.data(), n, x.data(), 1) != 0) {
      state.SkipWithError("potrf");
    }
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["solves/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// --- Eigen-decomposition misses. ---

void BM_SymmetricEigenMiss(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  qe_ns::ContextSlotHolder holder;
  SharedMatrix s = PackedFromFull(holder.Slot(), SpdFull(n, 1), n);
  for (auto _ : state) {
    SharedMatrix v, w;
    cache::SymmetricEigen<float>(v, w, s, holder.Slot());
    benchmark::DoNotOptimize(w.Vector<float>().Data());
    ops::EraseCachedEigen<float>(s);  // the next call misses again
  }
}

void BM_DirectSsyev(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> s = SpdFull(static_cast<uint32_t>(n), 1);
  std::vector<float> v(s.size()), w(static_cast<size_t>(n));
  for (auto _ : state) {
    std::memcpy(v.data(), s.data(), s.size() * 4);
    if (LAPACKE_ssyev(LAPACK_ROW_MAJOR, 'V', 'L', n, v.data(), n, w.data()) != 0) state.SkipWithError("ssyev");
    benchmark::DoNotOptimize(v.data());
  }
}

void BM_ReferenceSsyevd(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> s = SpdFull(static_cast<uint32_t>(n), 1);
  std::vector<float> v(s.size()), w(static_cast<size_t>(n));
  for (auto _ : state) {
    std::memcpy(v.data(), s.data(), s.size() * 4);
    if (LAPACKE_ssyevd(LAPACK_ROW_MAJOR, 'V', 'L', n, v.data(), n, w.data()) != 0) state.SkipWithError("ssyevd");
    benchmark::DoNotOptimize(v.data());
  }
}

void EigenSizes(benchmark::internal::Benchmark* b) {
  for (int n : {100, 200, 500, 1000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SolveSymmetricPositive)->Apply(EigenSizes);
BENCHMARK(BM_DirectSyevTwoGemv)->Apply(EigenSizes);
BENCHMARK(BM_ReferenceSpotrfSpotrs)->Apply(EigenSizes);
BENCHMARK(BM_SymmetricEigenMiss)->Apply(EigenSizes);
BENCHMARK(BM_DirectSsyev)->Apply(EigenSizes);
BENCHMARK(BM_ReferenceSsyevd)->Apply(EigenSizes);

// --- Matrix products at n³: a miss of the memoised product against ?gemm. ---

template <class T>
void SetFlops(benchmark::State& state, double n) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * n * n * n * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

template <class T>
void BM_MultiplyMatricesMiss(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  qe_ns::ContextSlotHolder holder;
  SharedMatrix a = MatrixOf<T>(holder.Slot(), n, n, Uniform<T>(size_t{n} * n, 1));
  SharedMatrix b = MatrixOf<T>(holder.Slot(), n, n, Uniform<T>(size_t{n} * n, 2));
  const T alpha = 1;
  for (auto _ : state) {
    SharedMatrix c = ops::MultiplyMatrices<T>(a, 0, b, 1, alpha);
    benchmark::DoNotOptimize(c.Matrix<T>().Values());
    state.PauseTiming();
    c.Reset();
    SharedMatrix fresh = MatrixOf<T>(holder.Slot(), n, n, Uniform<T>(1, 0));  // a cheap new key: B's node dies
    fresh.Matrix<T>().Resize(n, n);
    std::memcpy(fresh.Matrix<T>().Values(), b.Matrix<T>().Values(), size_t{n} * n * sizeof(T));
    b = std::move(fresh);
    state.ResumeTiming();
  }
  SetFlops<T>(state, n);
}

template <class T>
void BM_DirectGemm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<T> a = Uniform<T>(static_cast<size_t>(n) * n, 1);
  const std::vector<T> b = Uniform<T>(static_cast<size_t>(n) * n, 2);
  std::vector<T> c(static_cast<size_t>(n) * n);
  for (auto _ : state) {
    if constexpr (std::is_same_v<T, float>) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    } else {
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n);
    }
    benchmark::DoNotOptimize(c.data());
  }
  SetFlops<T>(state, n);
}

BENCHMARK_TEMPLATE(BM_MultiplyMatricesMiss, float)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DirectGemm, float)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MultiplyMatricesMiss, double)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DirectGemm, double)->Arg(1000)->Unit(benchmark::kMillisecond);

// --- Memo hits and misses against the direct forms. ---

void BM_SymmetricEigenHit(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  qe_ns::ContextSlotHolder holder;
  SharedMatrix s = PackedFromFull(holder.Slot(), SpdFull(n, 1), n);
  SharedMatrix v, w;
  cache::SymmetricEigen<float>(v, w, s, holder.Slot());
  for (auto _ : state) {
    cache::SymmetricEigen<float>(v, w, s, holder.Slot());
    benchmark::DoNotOptimize(w.Node());
  }
}
BENCHMARK(BM_SymmetricEigenHit)->Arg(100);

// y = A x for n × n A. Each iteration of a miss and of the direct form makes a
// new x (the same copy for both), so that the memoised call cannot hit; the
// old x's death erases the memoised entry, part of a miss's cost.
template <int kMode>  // 0 direct, 1 memoised miss, 2 memoised hit
void BM_MatrixVector(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  qe_ns::ContextSlotHolder holder;
  SharedMatrix a = MatrixOf<float>(holder.Slot(), n, n, Uniform<float>(size_t{n} * n, 1));
  const std::vector<float> values = Uniform<float>(n, 2);
  SharedMatrix x = VectorOf<float>(holder.Slot(), values);
  SharedMatrix y;
  for (auto _ : state) {
    if (kMode != 2) x = VectorOf<float>(holder.Slot(), values);
    if (kMode == 0) {
      y = ops::MultiplyMatrixVectorDirect<float>(a, 0, x, 1.0f);
    } else {
      cache::MultiplyMatrixVector<float>(y, a, 0, x, 1.0f, holder.Slot());
    }
    benchmark::DoNotOptimize(y.Node());
  }
  state.counters["table bytes"] = static_cast<double>(ContextTableBytes(holder.Slot()));
}
BENCHMARK_TEMPLATE(BM_MatrixVector, 0)->Name("BM_MultiplyMatrixVectorDirect")->Arg(10)->Arg(100);
BENCHMARK_TEMPLATE(BM_MatrixVector, 1)->Name("BM_MultiplyMatrixVectorMiss")->Arg(10)->Arg(100);
BENCHMARK_TEMPLATE(BM_MatrixVector, 2)->Name("BM_MultiplyMatrixVectorHit")->Arg(10)->Arg(100);

// The heap bytes a context's six tables hold after typical use: one live
// entry in each.
void BM_ResidentBytesPerContext(benchmark::State& state) {
  qe_ns::ContextSlotHolder holder;
  qe_ns::ContextSlot& slot = holder.Slot();
  SharedMatrix af = MatrixOf<float>(slot, 2, 2, {1, 0, 0, 1});
  SharedMatrix ad = MatrixOf<double>(slot, 2, 2, {1, 0, 0, 1});
  SharedMatrix xf = VectorOf<float>(slot, {1, 1});
  SharedMatrix xd = VectorOf<double>(slot, {1, 1});
  SharedMatrix sf;
  sf.CreatePackedNode<float>(slot);
  sf.Packed<float>().Resize(1);
  sf.Packed<float>()[0][0] = 1;
  SharedMatrix sd;
  sd.CreatePackedNode<double>(slot);
  sd.Packed<double>().Resize(1);
  sd.Packed<double>()[0][0] = 1;
  std::vector<SharedMatrix> kept = {ops::MultiplyMatrixVector<float>(af, 0, xf, 1.0f),
                                    ops::MultiplyMatrixVector<double>(ad, 0, xd, 1.0),
                                    ops::MultiplyMatrices<float>(af, 0, af, 1, 1.0f),
                                    ops::MultiplyMatrices<double>(ad, 0, ad, 1, 1.0)};
  SharedMatrix v, w;
  cache::SymmetricEigen<float>(v, w, sf, slot);
  cache::SymmetricEigen<double>(v, w, sd, slot);
  for (auto _ : state) benchmark::DoNotOptimize(ContextTableBytes(slot));
  state.counters["bytes"] = static_cast<double>(ContextTableBytes(slot));
}
BENCHMARK(BM_ResidentBytesPerContext);

}  // namespace
