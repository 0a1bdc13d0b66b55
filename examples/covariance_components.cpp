/*
 * Supplies the nugget and structure components of a covariance model and assembles them from a
 * semivariogram. The components return correlations only; the sills sit beside them in the model.
 * The nugget depends on whether the lag is exactly zero and on the nugget option, while the
 * structure ignores that option and depends on the lag scaled by its range or metric. The
 * single-lag and row methods of a component must agree.
 */
#include "covariance_components.h"

#include <cmath>
#include <cstddef>
#include <new>
#include <string>

#include "qeengine/stream_saver_keeper.h"

namespace host {

namespace {

// The test for zero is made by the caller and is exact, so the smallest separation already gives
// 0. At zero, w counts only under the micro-scale option: w = 0.3 gives 0.3 there, but 1 under the
// full option.
double NuggetAt(bool atZero, qe_ns::NuggetOptionEnum option, double w) {
  if (!atZero) return 0.0;
  switch (option) {
    case qe_ns::NuggetOptionFull:
      return 1.0;
    case qe_ns::NuggetOptionMicroScale:
      return w;
    default:
      return 0.0;
  }
}

}  // namespace

// A failed allocation gives null instead of an exception, so the caller has to test the result.
qe_ns::CovarianceModelComponent* NuggetComponent::Clone() const { return new (std::nothrow) NuggetComponent(*this); }

double NuggetComponent::CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum option, double w) const {
  return NuggetAt(distance == 0.0, option, w);
}

double NuggetComponent::Correlation(const double* lag, qe_ns::NuggetOptionEnum option, double w) const {
  return NuggetAt(lag[0] == 0.0 && lag[1] == 0.0, option, w);
}

double NuggetComponent::CorrelationAtZero(qe_ns::NuggetOptionEnum option, double w) const {
  return NuggetAt(true, option, w);
}

void NuggetComponent::Correlations(const double* lags, const double* w, uint32_t count,
                                   qe_ns::NuggetOptionEnum option, double* out) const {
  NuggetCorrelations(lags, w, count, option, out);
}

// The range must not be zero, as it is a divisor here and in the evaluation.
StructureComponent::StructureComponent(int32_t kindValue, double rangeValue) : anisotropic_(false) {
  kind = kindValue;
  range = rangeValue;
  inverseRange = 1.0 / rangeValue;
}

StructureComponent::StructureComponent(int32_t kindValue, double majorRange, double minorRange, double azimuthDegrees)
    : anisotropic_(true) {
  kind = kindValue;
  range = majorRange;
  inverseRange = minorRange;  // the field holds the minor range of an anisotropic component
  azimuth = azimuthDegrees;
  // The metric already contains both ranges and the azimuth, so changing one of those fields later
  // would leave it stale.
  qe_ns::ComputeAnisotropyMetric(majorRange, minorRange, azimuthDegrees, metric);
}

qe_ns::CovarianceModelComponent* StructureComponent::Clone() const {
  return new (std::nothrow) StructureComponent(*this);
}

double StructureComponent::CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum, double) const {
  return CalcCovarianceModel(distance / range);
}

double StructureComponent::Correlation(const double* lag, qe_ns::NuggetOptionEnum, double) const {
  const double x = lag[0], y = lag[1];
  // Divided by the range here, whereas the anisotropic branch must not divide again: its metric
  // has the ranges built in.
  if (!anisotropic_) return CalcCovarianceModel(std::sqrt(x * x + y * y) / range);
  // The quadratic form of a symmetric 2 x 2 matrix; the factor 2 covers both off-diagonal terms.
  const double q = metric[0] * x * x + 2.0 * metric[1] * x * y + metric[3] * y * y;
  // Rounding can push q slightly below zero, where the square root would be NaN.
  return CalcCovarianceModel(std::sqrt(q > 0.0 ? q : 0.0));
}

double StructureComponent::CorrelationAtZero(qe_ns::NuggetOptionEnum, double) const { return CalcCovarianceModel(0.0); }

void StructureComponent::Correlations(const double* lags, const double*, uint32_t count, qe_ns::NuggetOptionEnum,
                                      double* out) const {
  RangedCorrelations(anisotropic_, lags, count, out);
}

void StructureComponent::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  CovarianceModel::AddState(keeper);
  // The leading 2 or 1 tells the two forms apart before their different numbers of values follow.
  // An isotropic component leaves out inverseRange, which follows from the range.
  keeper->AddInt32(anisotropic_ ? 2 : 1);
  keeper->AddDouble(range);
  if (anisotropic_) {
    keeper->AddDouble(inverseRange);
    keeper->AddDouble(azimuth);
  }
}

int32_t CorrelationKind(const std::string& name) {
  if (name == "spherical") return qe_ns::Spherical;
  if (name == "exponential") return qe_ns::Exponential;
  if (name == "gaussian") return qe_ns::Gaussian;
  return -1;
}

qe_ns::CombinedSillModels MakeCovarianceModel(const Semivariogram& v) {
  qe_ns::CombinedSillModels model;
  model.nVariables = 1;
  model.nGroups = 1;
  model.groupOfVariable[0] = 0;
  model.measurementErrorPercent[0] = 0.0;
  // A nugget of zero adds no component, so the structure is then the first and only one. A nugget
  // of 2 with a partial sill of 8 gives two components, with sills 2 and 8.
  if (v.nugget > 0.0) {
    qe_ns::SillModel nugget(new NuggetComponent());
    nugget.sill[0][0] = v.nugget;
    model.components.push_back(std::move(nugget));
  }
  const int32_t kind = CorrelationKind(v.kind);
  qe_ns::SillModel structure(v.anisotropic ? new StructureComponent(kind, v.range, v.minorRange, v.azimuth)
                                           : new StructureComponent(kind, v.range));
  structure.sill[0][0] = v.partialSill;
  model.components.push_back(std::move(structure));
  return model;
}

}  // namespace host
