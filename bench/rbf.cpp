// Radial basis functions: how fast the model predicts and how long the
// kernel-parameter optimisation takes.
//
//  - Predict/kernel/k: single-thread predictions per second (InPointFunc) on
//    10^5 planar points with the k nearest (16, 32, 64), for each kernel
//    (0 crs, 1 tension, 2 mq, 3 imq, 4 tps) at a kappa of about the point
//    spacing.
//  - OptimizeKappa/N/k: optimizeKappa on N points (10^3, 10^5, 10^6) with
//    the k nearest (16, 32, 64), the inverse multiquadric kernel; the
//    validation points and the evaluations of the cross-validation error
//    are counters.
//
// bench/compare_rbf.py times SciPy's RBFInterpolator(neighbors=k) on the
// same kind of data for the ratio.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "qeengine/rbf.h"
#include "qeengine/search_neighbours_2d.h"

namespace {

constexpr double kExtent = 1000.0;

struct Point {
  double x, y, z;
};

class Points final : public DataVectArr2d {
 public:
  explicit Points(int64_t n, uint64_t seed) : points_(static_cast<size_t>(n)) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (Point& p : points_) {
      p.x = kExtent * unit(rng);
      p.y = kExtent * unit(rng);
      p.z = 100.0 + 20.0 * std::sin(6.0 * p.x / kExtent) * std::cos(4.0 * p.y / kExtent) + unit(rng);
    }
  }
  uint32_t GetCount() const override { return static_cast<uint32_t>(points_.size()); }
  double GetValue(uint32_t i) const override { return points_[i].z; }
  int GetnRecords() const override { return static_cast<int>(points_.size()); }
  void GetLocation(int i, double* xy) const override {
    xy[0] = points_[static_cast<size_t>(i)].x;
    xy[1] = points_[static_cast<size_t>(i)].y;
  }
  void QueryExtent(double* xmin, double* ymin, double* xmax, double* ymax) const override {
    *xmin = *ymin = 0.0;
    *xmax = *ymax = kExtent;
  }

 private:
  std::vector<Point> points_;
};

// The model over N points with the k nearest.
struct Setup {
  Setup(int64_t n, int k, int kernel, double kappa) : data(n, 20261227) {
    finder.SetDataSet(&data, 0.0);
    finder.Init();
    NeighboursSearchParam s;
    s.a = s.b = kExtent * std::sqrt(2.0);  // the data's diagonal, as the example host sets it
    s.minNeighbours = s.maxNeighbours = k;
    finder.SetParam(&s);
    RbfParams p;
    p.flags = kRbfKernelType | kRbfData | kRbfFinder | kRbfKappa;
    p.kernelType = kernel;
    p.kappa = kappa;
    p.data = &data;
    p.finder = &finder;
    model.init(&p);
  }
  Points data;
  SearchNeighbours2D finder;
  Rbf model;
};

// Counts the evaluations of the cross-validation error.
class CountingRbf final : public Rbf {
 public:
  double fminF(double t, const volatile int32_t& cancel) override {
    ++evaluations;
    return Rbf::fminF(t, cancel);
  }
  int64_t evaluations = 0;
};

void Predict(benchmark::State& state) {
  const int kernel = static_cast<int>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  const int64_t n = 100000;
  const double spacing = kExtent / std::sqrt(static_cast<double>(n));
  // crs, tension and tps scale distances by kappa; mq and imq add it.
  const double kappa = kernel == 2 || kernel == 3 ? spacing : 1.0 / spacing;
  static std::map<std::pair<int, int>, std::unique_ptr<Setup>> setups;
  auto& setup = setups[{kernel, k}];
  if (setup == nullptr) setup = std::make_unique<Setup>(n, k, kernel, kappa);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, kExtent);
  std::vector<std::array<double, 2>> at(4096);
  for (auto& q : at) q = {u(rng), u(rng)};
  size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    int err;
    sum += setup->model.InPointFunc(nullptr, at[i++ & 4095].data(), err, false);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Predict)->ArgNames({"kernel", "k"})->ArgsProduct({{0, 1, 2, 3, 4}, {16, 32, 64}});

void OptimizeKappa(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int k = static_cast<int>(state.range(1));
  Points data(n, 20261228);
  SearchNeighbours2D finder;
  finder.SetDataSet(&data, 0.0);
  finder.Init();
  NeighboursSearchParam s;
  s.a = s.b = 1.0;
  s.minNeighbours = s.maxNeighbours = k;
  finder.SetParam(&s);
  int64_t evaluations = 0;
  int32_t validation = 0;
  double kappa = 0;
  for (auto _ : state) {
    CountingRbf model;
    RbfParams p;
    p.flags = kRbfKernelType | kRbfData | kRbfFinder;
    p.kernelType = kRbfInverseMultiquadric;
    p.data = &data;
    p.finder = &finder;
    model.init(&p);
    const int32_t noCancel = 0;
    if (model.optimizeKappa(kappa, noCancel) != 0) state.SkipWithError("optimizeKappa failed");
    evaluations = model.evaluations;
    validation = model.GetnValidation();
  }
  state.counters["validation"] = validation;
  state.counters["evaluations"] = static_cast<double>(evaluations);
  state.counters["kappa"] = kappa;
}
BENCHMARK(OptimizeKappa)
    ->ArgNames({"n", "k"})
    ->ArgsProduct({{1000, 100000, 1000000}, {16, 32, 64}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
