// Prediction, neighbour listing, cross-validation and the merge of the
// empirical Bayesian model. Placeholders until the prediction lands: every
// call answers as an unbuilt model does.
#include <limits>

#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/ebk_prediction_status.h"
#include "runtime/result_codes.h"

namespace qe_ns {

template <class S, class B, int R, int D>
sb_ns::BaseClassStatus* EmpiricalBayesianKriging<S, B, R, D>::CreateNeighborWeightsStatus() const {
  return nullptr;
}

template <class S, class B, int R, int D>
double EmpiricalBayesianKriging<S, B, R, D>::InPointFunc(sb_ns::BaseClassStatus*, const double*, int& err, bool) {
  err = kUnspecifiedError;
  return kNaN;
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::InPointFuncInternal(EmpiricalBayesianKrigingResults&, const double*,
                                                              int64_t, bool, bool, Status&) {
  return kUnspecifiedError;
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::MergeVariograms(const double*, EBK_DataBase<double>&, int64_t, Status&,
                                                          bool) {
  return kUnspecifiedError;
}

template <class S, class B, int R, int D>
int32_t EmpiricalBayesianKriging<S, B, R, D>::SetNeighboursAtStart(sb_ns::BaseClassStatus*, int) {
  return 0;
}

template <class S, class B, int R, int D>
double EmpiricalBayesianKriging<S, B, R, D>::NextNeighbourWeight(sb_ns::BaseClassStatus*, double*, int64_t*,
                                                                 int32_t*) {
  return kNaN;
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::GetMinMax(double*, double*) {
  return kUnspecifiedError;
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::QueryOriginalDataBox(double (*const)[2]) const {
  return kUnspecifiedError;
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::FillSamples(std::vector<double>&, unsigned, const volatile int32_t&) {
  return kUnspecifiedError;
}

template <class S, class B, int R, int D>
int64_t EmpiricalBayesianKriging<S, B, R, D>::GetnCrossValidationPoints() {
  return 0;
}

template <class S, class B, int R, int D>
bool EmpiricalBayesianKriging<S, B, R, D>::IsCrossValidationColumn(ValidationType, int, int&) {
  return false;
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::DoCrossValidationPrediction(sb_ns::BaseClassStatus*, ValidationType,
                                                                      int64_t, share_ns::DataTable<double, 0, 2>*) {
  return kUnspecifiedError;
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::GetValue(int, double& value) {
  value = kNaN;
  return kUnspecifiedError;
}

#define QE_EBK_PREDICTION_MEMBERS(C)                                                                              \
  template class C::Status;                                                                                       \
  template sb_ns::BaseClassStatus* C::CreateNeighborWeightsStatus() const;                                        \
  template double C::InPointFunc(sb_ns::BaseClassStatus*, const double*, int&, bool);                             \
  template int C::InPointFuncInternal(EmpiricalBayesianKrigingResults&, const double*, int64_t, bool, bool,       \
                                      C::Status&);                                                                \
  template int C::MergeVariograms(const double*, EBK_DataBase<double>&, int64_t, C::Status&, bool);               \
  template int32_t C::SetNeighboursAtStart(sb_ns::BaseClassStatus*, int);                                         \
  template double C::NextNeighbourWeight(sb_ns::BaseClassStatus*, double*, int64_t*, int32_t*);                   \
  template int C::GetMinMax(double*, double*);                                                                    \
  template int C::QueryOriginalDataBox(double (*const)[2]) const;                                                 \
  template int C::FillSamples(std::vector<double>&, unsigned, const volatile int32_t&);                           \
  template int64_t C::GetnCrossValidationPoints();                                                                \
  template bool C::IsCrossValidationColumn(C::ValidationType, int, int&);                                         \
  template int C::DoCrossValidationPrediction(sb_ns::BaseClassStatus*, C::ValidationType, int64_t,                \
                                              share_ns::DataTable<double, 0, 2>*);                                \
  template int C::GetValue(int, double&);

QE_EBK_PREDICTION_MEMBERS(EbkPlanar)
QE_EBK_PREDICTION_MEMBERS(EbkGeodesic)

}  // namespace qe_ns
