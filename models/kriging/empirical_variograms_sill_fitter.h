// The sill fitter over a host's set of empirical variograms
// (Geostat2EmpiricalVariogramsBase<2>), and the check that a set can be
// fitted at all.
//
// Each variogram k is read as its listed points followed by its zero-lag
// point. The lag of a point is corrected by the shift between the data sets
// of its two variables (taken from the fixed model of the fit). Covariance
// variograms are fitted with the components' correlations, semivariograms
// with one minus them. The fitter borrows the set, which must outlive it and
// stay unchanged; it belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "models/kriging/sill_fitter.h"
#include "qeengine/empirical_variograms.h"

namespace qe_ns {

// 0 when the set can be fitted, else 8 (kInputValueOutOfRange): nVariables
// outside 1..4; modes, pairs and variograms of different sizes, or none, or
// more than 10; a null variogram; a pair with a variable outside
// [0, nVariables); a pair i <= j of the variables without a variogram; an
// auto-variogram whose variance is not finite and positive; a point (the
// zero-lag point included) with a non-finite lag, weight or value, or a
// negative weight.
int32_t CheckEmpiricalVariograms(const Geostat2EmpiricalVariogramsBase<2>& set);

class EmpiricalVariogramsSillFitter final : public SillFitter {
 public:
  explicit EmpiricalVariogramsSillFitter(const Geostat2EmpiricalVariogramsBase<2>& set);

  int32_t GetnVariables() override;
  int32_t GetnVariograms() override;
  int32_t GetFirstVariable(int32_t k) override;
  int32_t GetSecondVariable(int32_t k) override;
  double GetVariance(int32_t k) override;
  bool BeginVariogram(int32_t k) override;
  bool NextPoint() override;
  bool GetCurrentPoint(double* weight, double* value, double* fixedPart, double* basis,
                       const CombinedSillModels& freeModel, const CombinedSillModels& fixedModel) override;
  // Sum over variograms of weight x (value - model)^2 over the listed points
  // (the lag shifted by the model, the micro-scale weight of the pair from
  // its measurement-error percentage), plus, for covariance variograms with
  // a zero-lag weight other than 0, the zero-lag term against
  // model.Variance(i, j, 2).
  bool GetWeightedMisfit(double* misfit, const CombinedSillModels& model, const double* variableWeights) override;

 private:
  const Geostat2EmpiricalVariogramsBase<2>* set_;
  int32_t k_ = 0;
  int32_t i_ = 0;
  int32_t j_ = 0;
  bool covarianceMode_ = false;
  const EmpiricalVariogram* variogram_ = nullptr;
  size_t n_ = 0;
  size_t cursor_ = 0;
};

}  // namespace qe_ns
