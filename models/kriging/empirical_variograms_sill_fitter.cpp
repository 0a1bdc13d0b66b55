/*
 * Checks a set of empirical variograms and hands it to the sill fit one observation at a time,
 * together with the model values at that observation. CheckEmpiricalVariograms has to succeed
 * first, because the fitter indexes modes, pairs and variograms and follows their pointers without
 * testing them again. BeginVariogram selects a variogram and the cursor state that NextPoint and
 * GetCurrentPoint share. GetWeightedMisfit walks the whole set by itself and leaves that cursor
 * alone.
 */
#include "models/kriging/empirical_variograms_sill_fitter.h"

#include <cmath>

#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

// Also demands a non-negative weight; a weight of zero passes, so a point can be present without
// counting.
bool IsFinitePoint(const EmpiricalVariogramPoint& p) {
  return std::isfinite(p.lagX) && std::isfinite(p.lagY) && std::isfinite(p.value) && std::isfinite(p.weight) &&
         p.weight >= 0.0;
}

}  // namespace

int32_t CheckEmpiricalVariograms(const Geostat2EmpiricalVariogramsBase<2>& set) {
  const int32_t nV = set.nVariables;
  if (nV < 1 || nV > kMaxSillFitVariables) return kInputValueOutOfRange;
  const size_t nK = set.modes.size();
  if (nK == 0 || nK > static_cast<size_t>(kMaxSillFitVariograms) || set.pairs.size() != nK ||
      set.variograms.size() != nK) {
    return kInputValueOutOfRange;
  }
  // The limit on nV above and the range test on i and j below keep every index inside this table.
  bool covered[4][4] = {};
  for (size_t k = 0; k < nK; ++k) {
    const EmpiricalVariogram* variogram = set.variograms[k];
    const int32_t i = set.pairs[k].first;
    const int32_t j = set.pairs[k].second;
    if (variogram == nullptr || i < 0 || i >= nV || j < 0 || j >= nV) return kInputValueOutOfRange;
    covered[i][j] = covered[j][i] = true;
    // Only a variable paired with itself needs a positive variance; the variance of a cross pair
    // is not tested.
    if (i == j && !(std::isfinite(variogram->variance) && variogram->variance > 0.0)) return kInputValueOutOfRange;
    for (const EmpiricalVariogramPoint& p : variogram->points) {
      if (!IsFinitePoint(p)) return kInputValueOutOfRange;
    }
    if (!IsFinitePoint(variogram->zeroLag)) return kInputValueOutOfRange;
  }
  // Every sill matrix is projected as a whole, so every entry needs data.
  for (int32_t i = 0; i < nV; ++i) {
    // The table is filled symmetrically, so the upper triangle is enough: two variables need the
    // pairs (0,0), (0,1) and (1,1), the cross pair in either order.
    for (int32_t j = i; j < nV; ++j) {
      if (!covered[i][j]) return kInputValueOutOfRange;
    }
  }
  return kSuccess;
}

EmpiricalVariogramsSillFitter::EmpiricalVariogramsSillFitter(const Geostat2EmpiricalVariogramsBase<2>& set)
    : set_(&set) {}

int32_t EmpiricalVariogramsSillFitter::GetnVariables() { return set_->nVariables; }

int32_t EmpiricalVariogramsSillFitter::GetnVariograms() { return static_cast<int32_t>(set_->modes.size()); }

int32_t EmpiricalVariogramsSillFitter::GetFirstVariable(int32_t k) { return set_->pairs[k].first; }

int32_t EmpiricalVariogramsSillFitter::GetSecondVariable(int32_t k) { return set_->pairs[k].second; }

double EmpiricalVariogramsSillFitter::GetVariance(int32_t k) { return set_->variograms[k]->variance; }

// Leaves the cursor on the first observation, so the caller reads before it calls NextPoint;
// advancing first would skip that observation.
bool EmpiricalVariogramsSillFitter::BeginVariogram(int32_t k) {
  k_ = k;
  i_ = set_->pairs[k].first;
  j_ = set_->pairs[k].second;
  covarianceMode_ = set_->modes[k] == 0;
  variogram_ = set_->variograms[k];
  n_ = variogram_->points.size();
  cursor_ = 0;
  return true;
}

// With three listed points the cursor reads them at 0, 1 and 2 and the zero-lag point at 3; the
// next call moves it to 4 and returns false. A variogram without listed points still yields its
// zero-lag point.
bool EmpiricalVariogramsSillFitter::NextPoint() {
  ++cursor_;
  return cursor_ <= n_;
}

// Gives the observation, the contribution of the fixed model and one basis value for each free
// component, taken before any sill is applied. The basis array must have room for
// freeModel.components.size() values.
bool EmpiricalVariogramsSillFitter::GetCurrentPoint(double* weight, double* value, double* fixedPart, double* basis,
                                                    const CombinedSillModels& freeModel,
                                                    const CombinedSillModels& fixedModel) {
  const bool atZero = cursor_ == n_;
  const EmpiricalVariogramPoint& p = atZero ? variogram_->zeroLag : variogram_->points[cursor_];
  // The zero-lag observation is a datum with itself: the whole nugget.
  const NuggetOptionEnum option = atZero ? NuggetOptionFull : NuggetOptionNone;
  const double w = atZero ? 1.0 : 0.0;
  *weight = p.weight;
  *value = p.value;
  double s[2];
  fixedModel.PairShift(static_cast<uint32_t>(i_), static_cast<uint32_t>(j_), s);
  const double lag[2] = {p.lagX - s[0], p.lagY - s[1]};
  const uint32_t i = static_cast<uint32_t>(i_);
  const uint32_t j = static_cast<uint32_t>(j_);
  const size_t f = freeModel.components.size();
  if (covarianceMode_) {
    *fixedPart = fixedModel.Covariance(i, j, lag, option, w);
    for (size_t r = 0; r < f; ++r) basis[r] = freeModel.components[r].model->Correlation(lag, option, w);
  } else {
    *fixedPart = fixedModel.Semivariogram(i, j, lag, 0.0);
    for (size_t r = 0; r < f; ++r) {
      // One minus the correlation turns a component into its semivariogram shape at unit sill: a
      // correlation of 0.75 gives 0.25.
      basis[r] = 1.0 - freeModel.components[r].model->Correlation(lag, NuggetOptionNone, 0.0);
    }
  }
  return true;
}

bool EmpiricalVariogramsSillFitter::GetWeightedMisfit(double* misfit, const CombinedSillModels& model,
                                                      const double* variableWeights) {
  double total = 0.0;
  for (size_t k = 0; k < set_->modes.size(); ++k) {
    const uint32_t i = static_cast<uint32_t>(set_->pairs[k].first);
    const uint32_t j = static_cast<uint32_t>(set_->pairs[k].second);
    const bool covariance = set_->modes[k] == 0;
    const EmpiricalVariogram& variogram = *set_->variograms[k];
    double s = 0.0;
    if (covariance && variogram.zeroLag.weight != 0.0) {
      const double d = variogram.zeroLag.value - model.Variance(i, j, NuggetOptionFull);
      s = d * d * variogram.zeroLag.weight;
    }
    double shift[2];
    model.PairShift(i, j, shift);
    const int32_t gi = model.groupOfVariable[i];
    // The micro-scale share applies only to two variables of the same group without a single
    // shift: an error percentage of 25 gives 0.75, other pairs get 0. The range test on gi guards
    // the array index.
    const double w = (!model.singleShift && gi == model.groupOfVariable[j] && gi >= 0 && gi < 4)
                         ? 1.0 - model.measurementErrorPercent[gi] / 100.0
                         : 0.0;
    for (const EmpiricalVariogramPoint& p : variogram.points) {
      const double lag[2] = {p.lagX - shift[0], p.lagY - shift[1]};
      const double m = covariance ? model.Covariance(i, j, lag, NuggetOptionNone, w) : model.Semivariogram(i, j, lag, w);
      const double d = p.value - m;
      s += d * d * p.weight;
    }
    // Multiplying by the weights of both variables scales an auto-variogram by the square of its
    // variable's weight; a null pointer leaves the sum unscaled.
    if (variableWeights != nullptr) s *= variableWeights[i] * variableWeights[j];
    total += s;
  }
  *misfit = total;
  return true;
}

}  // namespace qe_ns
