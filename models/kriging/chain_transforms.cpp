/*
 * Connects the kriging kernel to a chain of modificators by finding the right link and forwarding
 * the request with that link's status. Modificators and statuses form two parallel lists, so a
 * link's status is found by counting steps down the first and walking as many down the second.
 * Transformations of plain values go to the value modificator, while trend and Hermite requests
 * search the chain from its head. The Hermite expansion is built in the thread's status, and the
 * kernel receives pointers into it.
 */
#include "models/kriging/chain_transforms.h"

#include "models/kriging/hermite_decomposition.h"
#include "runtime/result_codes.h"

namespace qe_ns {

// For a chain A, trend, B this gives B. When the trend is the last link there is nothing after it,
// and the trend itself is returned.
const DataModificator* ValueModifierOf(const DataModificator* head) {
  const DataModificator* trend = DataModificator::FindByTypeMask(head, kTrendKind);
  if (trend == nullptr) return head;
  return trend->next != nullptr ? trend->next : trend;
}

// The head itself is 0 steps away. A null m gives -1, because the loop ends before comparing it.
int StepsTo(const DataModificator* head, const DataModificator* m) {
  int steps = 0;
  for (const DataModificator* p = head; p != nullptr; p = p->next, ++steps)
    if (p == m) return steps;
  return -1;
}

// Zero steps return the head unchecked; the cast matters only when a further link is needed.
sb_ns::BaseClassStatus* StatusAt(sb_ns::BaseClassStatus* head, int steps) {
  sb_ns::BaseClassStatus* s = head;
  for (int i = 0; i < steps && s != nullptr; ++i) {
    auto* chain = dynamic_cast<DataModificatorStatus*>(s);
    s = chain != nullptr ? chain->nextStatus : nullptr;
  }
  return s;
}

// Without a trend, or with one that has no description, degree is left untouched.
int ChainTransforms::TrendDegree(int32_t* degree) {
  const DataModificator* trend = DataModificator::FindByTypeMask(head_, kTrendKind);
  const ModificatorTrendDescription* d = trend != nullptr ? trend->GetTrendDescription() : nullptr;
  if (d == nullptr) return kUnspecifiedError;
  *degree = d->GetDegree();
  return kSuccess;
}

int ChainTransforms::ForwardTransform(double value, const CoKrigingPredictionParameters& request, double* out) {
  const ModificatorBlock block{request.blockOrigin, request.blockStep, request.blockCount};
  // The record left out belongs to cvVariable, and these transformations serve variable 0, so for
  // another variable nothing is left out here.
  const int64_t leftOut = request.cvVariable == 0 ? request.cvRecord : -1;
  return value_->ForwardTransform(status_, value, block_ ? &block : nullptr, leftOut, *out);
}

int ChainTransforms::BackTransformValue(double value, double* out) {
  return value_->BackTransformValue(status_, value, *out);
}

int ChainTransforms::BackTransformPrediction(ModificatorPredictionRecord& record) {
  return value_->BackTransformPrediction(status_, record);
}

int ChainTransforms::HermiteDecomposition(const CoKrigingPredictionParameters& request, HermiteTerms* terms) {
  // The context is null for kriging types other than disjunctive, which have no expansion to
  // build.
  if (hermite_ == nullptr || hermite_->status == nullptr) return kUnspecifiedError;
  Geostat2InWApproximator::Status& s = *hermite_->status;
  const ModificatorBlock block{request.blockOrigin, request.blockStep, request.blockCount};
  HermiteDecompositionInput in;
  in.head = head_;
  in.headStatus = hermite_->headStatus;
  in.threshold = hermite_->threshold;
  in.standardDeviation = hermite_->standardDeviation;
  in.indicatorOutput = hermite_->indicatorOutput;
  in.hermiteFromModifier = hermite_->hermiteFromModifier;
  in.block = block_ ? &block : nullptr;
  in.leftOut = request.cvVariable == 0 ? request.cvRecord : -1;
  if (int code = ConstructHermiteDecomposition(
          in, HermiteExpansionState{s.hermiteTermCount, s.hermiteCoefficients, s.hermiteResidual, s.hermiteReady})) {
    return code;
  }
  terms->count = s.hermiteTermCount;
  // The coefficients are lent, not copied: the pointer holds only until the status's vector is
  // changed or destroyed.
  terms->coefficients = s.hermiteCoefficients.empty() ? nullptr : s.hermiteCoefficients.data();
  terms->residual = s.hermiteResidual;
  return kSuccess;
}

int ChainTransforms::BackTransformHermite(double value, double* out) {
  const DataModificator* local = DataModificator::FindByTypeMask(head_, kLocalTransformKind);
  if (local == nullptr) {
    *out = value;
    return kSuccess;
  }
  sb_ns::BaseClassStatus* headStatus = hermite_ != nullptr ? hermite_->headStatus : nullptr;
  // The local transformation may sit anywhere on the chain, so its status is looked up from the
  // head and not taken from status_.
  return local->BackTransformValue(StatusAt(headStatus, StepsTo(head_, local)), value, *out);
}

}  // namespace qe_ns
