// Empirical variogram sets for the variography tests and benchmarks: an
// owning wrapper around the host structure, and points computed from a known
// covariance model (so that a fit must recover it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "qeengine/combined_sill_models.h"
#include "qeengine/empirical_variograms.h"

namespace qe_test {

// A set that owns its variograms (the host structure only borrows them).
class VariogramSet {
 public:
  explicit VariogramSet(int32_t nVariables);
  VariogramSet(const VariogramSet&) = delete;
  VariogramSet& operator=(const VariogramSet&) = delete;

  // Appends a variogram of pair (i, j); mode 0: covariances, 1:
  // semivariances. The zero-lag point has weight 0.
  qe_ns::EmpiricalVariogram& Add(int32_t mode, int32_t i, int32_t j);

  qe_ns::Geostat2EmpiricalVariogramsBase<2> set;

 private:
  std::vector<std::unique_ptr<qe_ns::EmpiricalVariogram>> owned_;
};

using Lag = std::array<double, 2>;

// count lags per direction in `directions` directions spread over half a
// turn (starting at `angle0` radians), lengths maxLag * (t + 1) / count.
std::vector<Lag> PolarLags(int count, int directions, double maxLag, double angle0 = 0.0);

// Points of the pair (i, j) of the model at the lags, each with the weight
// weight(lag): semivariances (model.Semivariogram with the pair's shift and
// micro-scale weight) or covariances (model.Covariance, option 0).
// The variance of an auto-variogram is model.Variance(i, i, 2).
void FillFromModel(qe_ns::EmpiricalVariogram& variogram, const qe_ns::CombinedSillModels& model, uint32_t i,
                   uint32_t j, bool covariance, const std::vector<Lag>& lags, double (*weight)(const Lag&));

double UnitWeight(const Lag&);

}  // namespace qe_test
