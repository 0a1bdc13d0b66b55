// The host's covariance components and the kriging model they make from the
// user's semivariogram: a nugget (1 at the same location, the micro-scale
// share w between two distinct locations at one place, 0 elsewhere) and a
// structure with a range, isotropic or with a major range, a minor range and
// the azimuth of the major axis. A structure scales the lag (through the
// anisotropy metric when it has one) and evaluates the library's
// correlation function, which is continuous at zero. Evaluation is const and
// safe from several threads at once.
#pragma once

#include <cstdint>

#include "host_options.h"
#include "qeengine/combined_sill_models.h"
#include "qeengine/covariance_model.h"

namespace host {

class NuggetComponent final : public qe_ns::CovarianceModelComponent {
 public:
  NuggetComponent() { kind = qe_ns::Nugget; }
  int32_t GetRangeKind() const override { return 0; }
  CovarianceModelComponent* Clone() const override;
  double CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum option, double w) const override;
  double Correlation(const double* lag, qe_ns::NuggetOptionEnum option, double w) const override;
  double CorrelationAtZero(qe_ns::NuggetOptionEnum option, double w) const override;
  bool IsIsotropic(int32_t) const override { return true; }
  void Correlations(const double* lags, const double* w, uint32_t count, qe_ns::NuggetOptionEnum option,
                    double* out) const override;
};

class StructureComponent final : public qe_ns::CovarianceModelComponent {
 public:
  // Isotropic: one range.
  StructureComponent(int32_t kind, double range);
  // Anisotropic: the range along the major axis at azimuth (degrees
  // clockwise from north) and the minor range across it.
  StructureComponent(int32_t kind, double majorRange, double minorRange, double azimuthDegrees);

  int32_t GetRangeKind() const override { return anisotropic_ ? 2 : 1; }
  CovarianceModelComponent* Clone() const override;
  // Along the major axis when anisotropic.
  double CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum, double) const override;
  double Correlation(const double* lag, qe_ns::NuggetOptionEnum, double) const override;
  double CorrelationAtZero(qe_ns::NuggetOptionEnum, double) const override;
  bool IsIsotropic(int32_t) const override { return !anisotropic_ || range == inverseRange; }
  // A row of lags at once, with the library's helpers: Correlation's values.
  void Correlations(const double* lags, const double* w, uint32_t count, qe_ns::NuggetOptionEnum option,
                    double* out) const override;
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override;

 private:
  bool anisotropic_;
};

// The library's kind of a semivariogram kind name ("spherical",
// "exponential", "gaussian"); -1 for another name.
int32_t CorrelationKind(const std::string& name);

// One variable: the nugget (left out when 0) and the structure with its
// partial sill. The nugget is micro-scale variation (no measurement error),
// so kriging honours the data at their locations.
qe_ns::CombinedSillModels MakeCovarianceModel(const Semivariogram& variogram);

}  // namespace host
