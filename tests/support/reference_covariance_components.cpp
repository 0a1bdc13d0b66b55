// Included by its own directory so that the benchmarks can compile this file
// into their program as well.
#include "reference_covariance_components.h"

#include <cmath>
#include <cstddef>
#include <new>

#include "qeengine/stream_saver_keeper.h"

namespace qe_test {

namespace {

// Shared by the three scalar methods of NuggetComponent, which differ only in how they decide that
// the lag is zero. They compare exactly with 0.0, so even a tiny nonzero lag gets no nugget.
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

// The parameter is stored only for the kinds that use it. For the others it is dropped, so the NaN
// default of the constructors does not reach the model.
void SetModel(qe_ns::CovarianceModel& model, int32_t kind, double parameter) {
  model.kind = kind;
  if (kind == qe_ns::KBessel || kind == qe_ns::JBessel) model.shape = parameter;
  if (kind == qe_ns::Stable) model.power = parameter;
}

}  // namespace

NuggetComponent::NuggetComponent() { kind = qe_ns::Nugget; }

// With nothrow a failed allocation returns null instead of throwing, so the result needs a check.
// The other two Clone methods do the same.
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

IsotropicComponent::IsotropicComponent(int32_t kindValue, double rangeValue, double parameter) {
  SetModel(*this, kindValue, parameter);
  range = rangeValue;
  // A true reciprocal here, whereas AnisotropicComponent keeps its minor range in the same field.
  // Code that reads inverseRange must know which component it has.
  inverseRange = 1.0 / rangeValue;
}

qe_ns::CovarianceModelComponent* IsotropicComponent::Clone() const {
  return new (std::nothrow) IsotropicComponent(*this);
}

double IsotropicComponent::CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum, double) const {
  // Divides by range rather than multiplying by inverseRange: the two can differ in the last bit,
  // and Correlation must scale in the same way to agree with it.
  return CalcCovarianceModel(distance / range);
}

double IsotropicComponent::Correlation(const double* lag, qe_ns::NuggetOptionEnum, double) const {
  return CalcCovarianceModel(std::sqrt(lag[0] * lag[0] + lag[1] * lag[1]) / range);
}

double IsotropicComponent::CorrelationAtZero(qe_ns::NuggetOptionEnum, double) const {
  return CalcCovarianceModel(0.0);
}

void IsotropicComponent::Correlations(const double* lags, const double*, uint32_t count, qe_ns::NuggetOptionEnum,
                                      double* out) const {
  // The first argument is false for the isotropic form and true for the anisotropic one, the only
  // difference between the two calls.
  RangedCorrelations(false, lags, count, out);
}

void IsotropicComponent::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  CovarianceModel::AddState(keeper);
  // The tag equals GetRangeKind() and separates this state from an anisotropic one, which writes
  // 2. inverseRange is left out because it follows from range.
  keeper->AddInt32(1);
  keeper->AddDouble(range);
}

AnisotropicComponent::AnisotropicComponent(int32_t kindValue, double majorRange, double minorRange,
                                           double azimuthDegrees, double parameter) {
  SetModel(*this, kindValue, parameter);
  range = majorRange;
  // The field holds the minor range itself, not a reciprocal. IsIsotropic relies on that when it
  // compares range with inverseRange.
  inverseRange = minorRange;
  azimuth = azimuthDegrees;
  // The metric is computed once, from the arguments. Changing range, inverseRange or azimuth later
  // would leave Correlation working with the old metric.
  qe_ns::ComputeAnisotropyMetric(majorRange, minorRange, azimuthDegrees, metric);
}

qe_ns::CovarianceModelComponent* AnisotropicComponent::Clone() const {
  return new (std::nothrow) AnisotropicComponent(*this);
}

double AnisotropicComponent::CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum, double) const {
  // Along the major axis.
  return CalcCovarianceModel(distance / range);
}

double AnisotropicComponent::Correlation(const double* lag, qe_ns::NuggetOptionEnum, double) const {
  const double x = lag[0];
  const double y = lag[1];
  // Quadratic form of the symmetric 2 x 2 metric. The doubled metric[1] stands for both
  // off-diagonal entries, so metric[2] is not read. The ranges are already in the metric, hence no
  // division by range afterwards.
  const double q = metric[0] * x * x + 2.0 * metric[1] * x * y + metric[3] * y * y;
  // Rounding can push a form near zero slightly below it, and the square root would then be NaN.
  return CalcCovarianceModel(std::sqrt(q > 0.0 ? q : 0.0));
}

double AnisotropicComponent::CorrelationAtZero(qe_ns::NuggetOptionEnum, double) const {
  return CalcCovarianceModel(0.0);
}

void AnisotropicComponent::Correlations(const double* lags, const double*, uint32_t count,
                                        qe_ns::NuggetOptionEnum, double* out) const {
  RangedCorrelations(true, lags, count, out);
}

void AnisotropicComponent::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  CovarianceModel::AddState(keeper);
  keeper->AddInt32(2);
  keeper->AddDouble(range);
  // Writes the minor range, which this component keeps in inverseRange. The metric is not written
  // because it follows from the three values.
  keeper->AddDouble(inverseRange);
  keeper->AddDouble(azimuth);
}

qe_ns::CombinedSillModels UnivariateModel(double nugget, double psill, qe_ns::CovarianceModelComponent* component,
                                          double measurementErrorPercent) {
  // The scalars serve as 1 x 1 matrices, and their addresses need to last only for this call
  // because the sills are copied out. A zero nugget becomes null, so the model gets no nugget
  // component at all rather than one with sill 0.
  return MultivariateModel(1, nugget != 0.0 ? &nugget : nullptr, &psill, component, measurementErrorPercent);
}

qe_ns::CombinedSillModels MultivariateModel(uint32_t n, const double* nuggetSills, const double* sills,
                                            qe_ns::CovarianceModelComponent* component,
                                            double measurementErrorPercent) {
  qe_ns::CombinedSillModels model;
  model.nVariables = n;
  model.nGroups = n;
  for (uint32_t v = 0; v < n; ++v) {
    model.groupOfVariable[v] = static_cast<int32_t>(v);
    model.measurementErrorPercent[v] = measurementErrorPercent;
  }
  // The nugget goes in first, so it is component 0 and the structured one component 1. Without
  // nugget sills the structured one moves to index 0.
  if (nuggetSills != nullptr) {
    qe_ns::SillModel nugget(new NuggetComponent());
    for (uint32_t i = 0; i < n; ++i) {
      // Row-major: for n = 2, entry (1, 0) is read from index 2.
      for (uint32_t j = 0; j < n; ++j) nugget.sill[i][j] = nuggetSills[i * n + j];
    }
    model.components.push_back(std::move(nugget));
  }
  // sills is read only inside this branch, so it may be null when component is null.
  if (component != nullptr) {
    qe_ns::SillModel structured(component);
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < n; ++j) structured.sill[i][j] = sills[i * n + j];
    }
    model.components.push_back(std::move(structured));
  }
  return model;
}

}  // namespace qe_test
