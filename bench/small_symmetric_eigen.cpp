// The small symmetric eigen-decomposition against the linear algebra
// library's ?syev on the same random matrices, one thread, for choosing the
// order up to which the engine uses its own routine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "matrix/small_symmetric_eigen.h"
#include "platform/blas.h"

namespace {

// Times two symmetric eigen-solvers on identical input, with kOwn picking the solver at compile
// time. RandomLower builds the source matrix once per run, and each iteration solves a fresh copy
// of it, so the reported time includes that copy.
template <class T>
std::vector<T> RandomLower(uint32_t n) {
  // Seeding with the order gives both solvers the same matrix for a given n; the float matrix is
  // the double one rounded.
  std::mt19937_64 rng(n);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<T> a(size_t{n} * n, T{0});
  for (uint32_t i = 0; i < n; ++i) {
    // Fills only entries with j <= i and leaves the rest zero: n = 3 sets indices 0, 3, 4, 6, 7
    // and 8.
    for (uint32_t j = 0; j <= i; ++j) a[i * n + j] = static_cast<T>(normal(rng));
  }
  return a;
}

template <class T, bool kOwn>
void BM_Eigen(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<T> source = RandomLower<T>(n);
  std::vector<T> a(source.size());
  std::vector<T> w(n);
  for (auto _ : state) {
    // The solver works in place on a, so it must be restored each time; the sizes match, so no
    // reallocation occurs.
    a = source;
    const int32_t info = kOwn ? qe_ns::SmallSymmetricEigen<T>(n, a.data(), n, w.data())
                              : qe_platform::LapackSymmetricEigen(true, static_cast<int32_t>(n), a.data(),
                                                                  static_cast<int32_t>(n), w.data());
    if (info != 0) state.SkipWithError("the decomposition failed");
    benchmark::DoNotOptimize(w.data());
  }
}
BENCHMARK(BM_Eigen<double, true>)->Arg(8)->Arg(14)->Arg(16)->Arg(32)->Arg(64)->Arg(99)->Arg(128);
BENCHMARK(BM_Eigen<double, false>)->Arg(8)->Arg(14)->Arg(16)->Arg(32)->Arg(64)->Arg(99)->Arg(128);
BENCHMARK(BM_Eigen<float, true>)->Arg(8)->Arg(14)->Arg(16)->Arg(32)->Arg(64)->Arg(99)->Arg(128);
BENCHMARK(BM_Eigen<float, false>)->Arg(8)->Arg(14)->Arg(16)->Arg(32)->Arg(64)->Arg(99)->Arg(128);

}  // namespace
