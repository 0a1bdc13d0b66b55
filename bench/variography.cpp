// Variogram model fitting: the number of sill fits (lattice points) and the time of one fit with 1, 3 and 6 free non-linear
// parameters, on semivariograms made from a known model with a small
// deterministic perturbation (so that no lattice point fits exactly):
//   1: the range of an isotropic spherical model with a nugget;
//   3: the major range, minor range and azimuth of an anisotropic one;
//   6: two nested anisotropic structures, three values each.
// The sills are free in every case (they are fitted by least squares at
// each point, not searched).
//
//   ./build/release/bench/bench_variography
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>

#include "models/kriging/variogram_fit.h"
// The reference host components and variogram sets, compiled into this
// program.
#include "tests/support/empirical_variogram_sets.cpp"
#include "tests/support/reference_covariance_components.cpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Problem {
  qe_test::VariogramSet data{1};
  qe_ns::CombinedSillModels initial;
};

void FreeAnisotropy(qe_ns::CovarianceModelComponent* m) {
  m->range = kNaN;
  m->inverseRange = kNaN;
  m->azimuth = kNaN;
}

void MakeProblem(int freeParameters, Problem* p) {
  qe_ns::CombinedSillModels truth;
  if (freeParameters == 1) {
    truth = qe_test::UnivariateModel(0.3, 1.5, new qe_test::IsotropicComponent(qe_ns::Spherical, 37.3));
  } else {
    truth = qe_test::UnivariateModel(0.3, 1.5,
                                     new qe_test::AnisotropicComponent(qe_ns::Spherical, 47.0, 21.0, 33.0));
    if (freeParameters == 6) {
      qe_ns::SillModel second(new qe_test::AnisotropicComponent(qe_ns::Exponential, 12.0, 6.0, 110.0));
      second.sill[0][0] = 0.7;
      truth.components.push_back(std::move(second));
    }
  }
  qe_test::FillFromModel(p->data.Add(1, 0, 0), truth, 0, 0, false, qe_test::PolarLags(15, 6, 70.0, 0.05),
                         qe_test::UnitWeight);
  int n = 0;
  for (auto& point : p->data.set.variograms[0]->points) point.value *= 1.0 + 0.03 * std::sin(1.7 * ++n);
  p->initial = truth;
  for (auto& component : p->initial.components) component.sill[0][0] = kNaN;
  if (freeParameters == 1) {
    p->initial.components[1].model->range = kNaN;
    p->initial.components[1].model->inverseRange = kNaN;
  } else {
    for (size_t c = 1; c < p->initial.components.size(); ++c) FreeAnisotropy(p->initial.components[c].model);
  }
}

void BM_Fit(benchmark::State& state) {
  Problem problem;
  MakeProblem(static_cast<int>(state.range(0)), &problem);
  size_t evaluations = 0;
  for (auto _ : state) {
    qe_ns::CombinedSillModels fitted;
    const int32_t code =
        qe_ns::FitVariogramModel(problem.data.set, problem.initial, 1.0, 100.0, nullptr, &fitted, &evaluations);
    if (code != 0) {
      state.SkipWithError("fit failed");
      return;
    }
    benchmark::DoNotOptimize(fitted.components.data());
  }
  state.counters["evaluations"] = static_cast<double>(evaluations);
  // Seconds per sill fit (shown with an SI prefix: u = microseconds).
  state.counters["seconds_per_evaluation"] =
      benchmark::Counter(static_cast<double>(evaluations) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Fit)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace
