// Included by its own directory so that the benchmarks can compile this file
// into their program as well.
#include "reference_covariance_components.h"

#include <cmath>
#include <cstddef>
#include <new>

#include "platform/vector_clones.h"
#include "qeengine/stream_saver_keeper.h"

namespace qe_test {

namespace {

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

// NuggetAt over a set of lags without branches on the lag (most lags are
// not zero), four lags at a time: a lag is (0, 0), either zero signed, when
// the bits of its two coordinates, or-ed, are zero apart from the sign (a
// NaN or any other value leaves some bit set), the test the scalar
// comparisons make.
QE_AVX2_CLONES void NuggetCorrelations(const double* lags, const double* w, uint32_t count,
                                       qe_ns::NuggetOptionEnum option, double* out) {
  typedef double Four __attribute__((vector_size(32), aligned(8)));
  typedef uint64_t Bits __attribute__((vector_size(32)));
  const bool full = option == qe_ns::NuggetOptionFull;
  const bool microScale = option == qe_ns::NuggetOptionMicroScale;
  uint32_t p = 0;
  if (full || microScale) {
    const Four one = {1.0, 1.0, 1.0, 1.0};
    for (; p + 4 <= count; p += 4) {
      const Four a = *reinterpret_cast<const Four*>(lags + 2 * static_cast<size_t>(p));
      const Four b = *reinterpret_cast<const Four*>(lags + 2 * static_cast<size_t>(p) + 4);
      // The x and the y of lags 0, 2, 1, 3 (one unpacking each), or-ed, then
      // put in order.
      const Bits x = (Bits)__builtin_shufflevector(a, b, 0, 4, 2, 6);
      const Bits y = (Bits)__builtin_shufflevector(a, b, 1, 5, 3, 7);
      const Bits both = x | y;
      const Bits ordered = __builtin_shufflevector(both, both, 0, 2, 1, 3);
      const Bits zero = (Bits)((ordered << 1) == 0);
      const Four atZero = full ? one : *reinterpret_cast<const Four*>(w + p);
      *reinterpret_cast<Four*>(out + p) = (Four)(zero & (Bits)atZero);
    }
  } else {
    for (; p < count; ++p) out[p] = 0.0;
  }
  for (; p < count; ++p) {
    const double* lag = lags + 2 * static_cast<size_t>(p);
    const double atZero = full ? 1.0 : microScale ? w[p] : 0.0;
    const bool zero = (lag[0] == 0.0) & (lag[1] == 0.0);
    out[p] = zero ? atZero : 0.0;
  }
}

// A ranged component's correlations: the scaled lag lengths, then the model
// at them, a few dozen lags at a time, so that the processor can run the
// model's work on one chunk (the exps) beside the square roots and
// divisions of the next, which wait on the divider (faster than one pass of
// each over all the lags of a fill).
void CorrelationsInChunks(const qe_ns::CovarianceModelComponent& component, bool metric, const double* lags,
                          uint32_t count, double* out) {
  constexpr uint32_t kChunk = 32;
  for (uint32_t start = 0; start < count; start += kChunk) {
    const uint32_t n = count - start < kChunk ? count - start : kChunk;
    const double* chunkLags = lags + 2 * static_cast<size_t>(start);
    if (metric) {
      component.MetricLagLengths(chunkLags, n, out + start);
    } else {
      component.IsotropicLagLengths(chunkLags, n, out + start);
    }
    component.CalcCovarianceModels(out + start, n, out + start);
  }
}

void SetModel(qe_ns::CovarianceModel& model, int32_t kind, double parameter) {
  model.kind = kind;
  if (kind == qe_ns::KBessel || kind == qe_ns::JBessel) model.shape = parameter;
  if (kind == qe_ns::Stable) model.power = parameter;
}

}  // namespace

NuggetComponent::NuggetComponent() { kind = qe_ns::Nugget; }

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
  inverseRange = 1.0 / rangeValue;
}

qe_ns::CovarianceModelComponent* IsotropicComponent::Clone() const {
  return new (std::nothrow) IsotropicComponent(*this);
}

double IsotropicComponent::CorrelationAtDistance(double distance, qe_ns::NuggetOptionEnum, double) const {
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
  CorrelationsInChunks(*this, false, lags, count, out);
}

void IsotropicComponent::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  CovarianceModel::AddState(keeper);
  keeper->AddInt32(1);
  keeper->AddDouble(range);
}

AnisotropicComponent::AnisotropicComponent(int32_t kindValue, double majorRange, double minorRange,
                                           double azimuthDegrees, double parameter) {
  SetModel(*this, kindValue, parameter);
  range = majorRange;
  inverseRange = minorRange;
  azimuth = azimuthDegrees;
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
  const double q = metric[0] * x * x + 2.0 * metric[1] * x * y + metric[3] * y * y;
  return CalcCovarianceModel(std::sqrt(q > 0.0 ? q : 0.0));
}

double AnisotropicComponent::CorrelationAtZero(qe_ns::NuggetOptionEnum, double) const {
  return CalcCovarianceModel(0.0);
}

void AnisotropicComponent::Correlations(const double* lags, const double*, uint32_t count,
                                        qe_ns::NuggetOptionEnum, double* out) const {
  CorrelationsInChunks(*this, true, lags, count, out);
}

void AnisotropicComponent::AddState(qe_ns::StreamSaverKeeper* keeper) const {
  CovarianceModel::AddState(keeper);
  keeper->AddInt32(2);
  keeper->AddDouble(range);
  keeper->AddDouble(inverseRange);
  keeper->AddDouble(azimuth);
}

qe_ns::CombinedSillModels UnivariateModel(double nugget, double psill, qe_ns::CovarianceModelComponent* component,
                                          double measurementErrorPercent) {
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
  if (nuggetSills != nullptr) {
    qe_ns::SillModel nugget(new NuggetComponent());
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < n; ++j) nugget.sill[i][j] = nuggetSills[i * n + j];
    }
    model.components.push_back(std::move(nugget));
  }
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
