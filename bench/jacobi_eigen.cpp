// Jacobi eigen-decomposition of random symmetric matrices through one reused
// workspace, as a model's per-thread status does. Each iteration restores the
// matrix (the decomposition overwrites its lower triangle).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "runtime/dense_matrix.h"
#include "runtime/jacobi_eigen.h"

namespace {

void BM_JacobiEigenDecompose(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  double** original = qe_ns::AllocRowMatrix(n, n);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j <= i; ++j) original[i][j] = original[j][i] = value(rng);
  }
  double** a = qe_ns::AllocRowMatrix(n, n);
  double** v = qe_ns::AllocRowMatrix(n, n);
  std::vector<double> d(n);
  std::unique_ptr<qe_ns::JacobiWorkspace> workspace(qe_ns::JacobiWorkspace::Create());
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j <= i; ++j) a[i][j] = original[i][j];
    }
    state.ResumeTiming();
    if (!qe_ns::JacobiEigenDecompose(workspace.get(), a, d.data(), v, n)) {
      state.SkipWithError("decomposition failed");
    }
    benchmark::DoNotOptimize(d.data());
  }
  delete[] original;
  delete[] a;
  delete[] v;
}

BENCHMARK(BM_JacobiEigenDecompose)->Arg(3)->Arg(6)->Arg(10)->Arg(20)->Arg(50)->Arg(100);

}  // namespace
