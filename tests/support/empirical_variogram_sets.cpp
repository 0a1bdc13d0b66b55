// Included by its own directory so that the benchmarks can compile this file
// into their program as well.
#include "empirical_variogram_sets.h"

#include <cmath>

namespace qe_test {

VariogramSet::VariogramSet(int32_t nVariables) { set.nVariables = nVariables; }

// Each variogram has its own heap allocation, so the borrowed pointers and the returned reference
// stay valid when the lists grow. Modes, pairs and variograms are parallel lists and must be
// extended together.
qe_ns::EmpiricalVariogram& VariogramSet::Add(int32_t mode, int32_t i, int32_t j) {
  owned_.push_back(std::make_unique<qe_ns::EmpiricalVariogram>());
  set.modes.push_back(mode);
  set.pairs.push_back({i, j});
  set.variograms.push_back(owned_.back().get());
  return *owned_.back();
}

std::vector<Lag> PolarLags(int count, int directions, double maxLag, double angle0) {
  std::vector<Lag> lags;
  for (int d = 0; d < directions; ++d) {
    // The half turn itself is left out, as it would repeat the first direction reversed. Two
    // directions from 0 lie at 0 and π/2.
    const double angle = angle0 + 3.141592653589793 * d / directions;
    for (int t = 0; t < count; ++t) {
      // Lag 0 is not produced: count 2 and maxLag 10 give 5 and 10.
      const double h = maxLag * (t + 1) / count;
      lags.push_back({h * std::cos(angle), h * std::sin(angle)});
    }
  }
  return lags;
}

double UnitWeight(const Lag&) { return 1.0; }

void FillFromModel(qe_ns::EmpiricalVariogram& variogram, const qe_ns::CombinedSillModels& model, uint32_t i,
                   uint32_t j, bool covariance, const std::vector<Lag>& lags, double (*weight)(const Lag&)) {
  double shift[2];
  model.PairShift(i, j, shift);
  const double w = model.PairMicroScaleWeight(i, j);
  for (const Lag& lag : lags) {
    qe_ns::EmpiricalVariogramPoint p;
    p.lagX = lag[0];
    p.lagY = lag[1];
    p.weight = weight(lag);
    // The point stores the raw lag while the model is evaluated at the shifted one, so the pair's
    // shift shows up in the values.
    const double shifted[2] = {lag[0] - shift[0], lag[1] - shift[1]};
    p.value = covariance ? model.Covariance(i, j, shifted, qe_ns::NuggetOptionNone, w)
                         : model.Semivariogram(i, j, shifted, w);
    variogram.points.push_back(p);
  }
  // A cross pair leaves the variance as it was.
  if (i == j) variogram.variance = model.Variance(i, i, qe_ns::NuggetOptionFull);
  variogram.zeroLag.value = covariance ? model.Variance(i, j, qe_ns::NuggetOptionFull) : 0.0;
}

}  // namespace qe_test
