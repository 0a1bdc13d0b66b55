// Reference covariance components, the kind a host supplies: a nugget, an
// isotropic component with a range and an anisotropic component with a major
// range, a minor range and an azimuth. Tests, benchmarks and the example host
// build covariance models from them.
//
// Nugget semantics at lag (0, 0): option 2 (same location) gives 1, option 1
// (two distinct locations) gives the micro-scale share w, option 0 gives 0;
// any other lag gives 0. The ranged components scale the lag length (in the
// anisotropy metric for the anisotropic one) and evaluate
// CalcCovarianceModel; they are continuous at zero, so the option and w do not
// matter to them. Correlations evaluates a row of lags at once with the
// library's helpers, to the same bits. All evaluation is const and
// thread-safe.
#pragma once

#include <cstdint>
#include <limits>

#include "qeengine/combined_sill_models.h"
#include "qeengine/covariance_model.h"

namespace qe_test {

inline constexpr double kNoParameter = std::numeric_limits<double>::quiet_NaN();

class NuggetComponent final : public qe_ns::CovarianceModelComponent {
 public:
  NuggetComponent();
  int32_t GetRangeKind() const override { return 0; }
  CovarianceModelComponent* Clone() const override;
  double CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum option, double w) const override;
  double Correlation(const double* lag, qe_ns::NuggetOptionEnum option, double w) const override;
  double CorrelationAtZero(qe_ns::NuggetOptionEnum option, double w) const override;
  bool IsIsotropic(int32_t) const override { return true; }
  void Correlations(const double* lags, const double* w, uint32_t count, qe_ns::NuggetOptionEnum option,
                    double* out) const override;
};

class IsotropicComponent final : public qe_ns::CovarianceModelComponent {
 public:
  // parameter: the shape of kinds 9 and 10 or the power of kind 11.
  IsotropicComponent(int32_t kind, double range, double parameter = kNoParameter);
  int32_t GetRangeKind() const override { return 1; }
  CovarianceModelComponent* Clone() const override;
  double CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum option, double w) const override;
  double Correlation(const double* lag, qe_ns::NuggetOptionEnum option, double w) const override;
  double CorrelationAtZero(qe_ns::NuggetOptionEnum option, double w) const override;
  bool IsIsotropic(int32_t) const override { return true; }
  void Correlations(const double* lags, const double* w, uint32_t count, qe_ns::NuggetOptionEnum option,
                    double* out) const override;
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
};

class AnisotropicComponent final : public qe_ns::CovarianceModelComponent {
 public:
  AnisotropicComponent(int32_t kind, double majorRange, double minorRange, double azimuthDegrees,
                       double parameter = kNoParameter);
  int32_t GetRangeKind() const override { return 2; }
  CovarianceModelComponent* Clone() const override;
  double CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum option, double w) const override;
  double Correlation(const double* lag, qe_ns::NuggetOptionEnum option, double w) const override;
  double CorrelationAtZero(qe_ns::NuggetOptionEnum option, double w) const override;
  bool IsIsotropic(int32_t) const override { return range == inverseRange; }
  void Correlations(const double* lags, const double* w, uint32_t count, qe_ns::NuggetOptionEnum option,
                    double* out) const override;
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;
};

// A one-variable model: a nugget of the given sill (none when 0) plus one
// component with partial sill psill; measurementErrorPercent of the nugget is
// measurement error.
qe_ns::CombinedSillModels UnivariateModel(double nugget, double psill, qe_ns::CovarianceModelComponent* component,
                                          double measurementErrorPercent = 0.0);

// A model of n variables in one group each (groups 0..n-1): a nugget with the
// sill matrix nuggetSills (n x n, row-major; skipped when null) and one
// component with the sill matrix sills.
qe_ns::CombinedSillModels MultivariateModel(uint32_t n, const double* nuggetSills, const double* sills,
                                            qe_ns::CovarianceModelComponent* component,
                                            double measurementErrorPercent = 0.0);

}  // namespace qe_test
