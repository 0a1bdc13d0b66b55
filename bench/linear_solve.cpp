// The copying solver on kriging-like systems: a symmetric positive definite
// covariance block eliminated without pivoting, bordered by one row and
// column of ones (the unbiasedness condition) that is pivoted.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/dense_matrix.h"
#include "runtime/linear_solve.h"

namespace {

void BM_LinearSolveCopy(benchmark::State& state) {
  const uint32_t data = static_cast<uint32_t>(state.range(0));
  const uint32_t n = data + 1;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> coordinate(0.0, 100.0);
  std::vector<double> x(data), y(data);
  for (uint32_t i = 0; i < data; ++i) {
    x[i] = coordinate(rng);
    y[i] = coordinate(rng);
  }
  double** a = qe_ns::AllocRowMatrix(n, n);
  for (uint32_t i = 0; i < data; ++i) {
    for (uint32_t j = 0; j < data; ++j) {
      a[i][j] = std::exp(-std::hypot(x[i] - x[j], y[i] - y[j]) / 30.0);
    }
    a[i][data] = a[data][i] = 1.0;
  }
  a[data][data] = 0.0;
  std::vector<double> b(n, 0.5);
  b[data] = 1.0;
  for (auto _ : state) {
    int error = 0;
    double* solution =
        qe_ns::LinearSolveCopy(a, b.data(), data, n, &error, qe_ns::kLinearSolvePivotThreshold);
    benchmark::DoNotOptimize(solution);
    if (solution == nullptr) state.SkipWithError("solve failed");
    delete[] solution;
  }
  delete[] a;
}

BENCHMARK(BM_LinearSolveCopy)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->Arg(200);

}  // namespace
