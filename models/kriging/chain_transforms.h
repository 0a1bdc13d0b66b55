// The kriging predictor's view of a variable's modificator chain: the
// kinds it looks for, the value modificator (the one whose values are
// kriged) with its status, and the transformations of variable 0 that the
// kriging kernel asks for (KrigingTransforms), disjunctive kriging's
// Hermite expansion included.
//
// A ChainTransforms lives for one prediction on the predicting thread; it
// borrows the chain, the statuses and the thread's expansion.
#pragma once

#include <cstdint>

#include "models/kriging/kriging_prediction.h"
#include "qeengine/data_modificator.h"
#include "qeengine/geostat2_in_w_approximator.h"

namespace qe_ns {

// Modificator kinds the predictor looks for.
inline constexpr uint32_t kValueKind = 1;
inline constexpr uint32_t kTransformKinds = 2 | 4 | 8;
inline constexpr uint32_t kLocalTransformKind = 0x10;
inline constexpr uint32_t kTrendKind = 0x20;
inline constexpr uint32_t kHermiteKind = 0x80;
inline constexpr uint32_t kIndicatorKind = 0x200;

// The modificator whose values variable v krigs: the one after the chain's
// first trend modificator, else the chain head.
const DataModificator* ValueModifierOf(const DataModificator* head);

// The links from head down to m; -1 when m is not on the chain.
int StepsTo(const DataModificator* head, const DataModificator* m);

// The status of the modificator `steps` links down the chain, following the
// status chain CreateStatus built; null where a host status is not a chain
// status.
sb_ns::BaseClassStatus* StatusAt(sb_ns::BaseClassStatus* head, int steps);

// What disjunctive kriging needs beyond the value modificator: the chain
// head with its status, the predictor's threshold and scale, and the
// thread's expansion.
struct HermiteContext {
  sb_ns::BaseClassStatus* headStatus = nullptr;
  double threshold = 0.0;
  double standardDeviation = 1.0;
  bool indicatorOutput = false;
  bool hermiteFromModifier = false;
  Geostat2InWApproximator::Status* status = nullptr;
};

// The transformations of variable 0, through its value modificator.
class ChainTransforms final : public KrigingTransforms {
 public:
  // block: the request is a block (its description is passed on); hermite:
  // what disjunctive kriging needs, null for the other types.
  ChainTransforms(const DataModificator* head, const DataModificator* value, sb_ns::BaseClassStatus* valueStatus,
                  bool block, const HermiteContext* hermite = nullptr)
      : head_(head), value_(value), status_(valueStatus), block_(block), hermite_(hermite) {}

  int TrendDegree(int32_t* degree) override;
  int ForwardTransform(double value, const CoKrigingPredictionParameters& request, double* out) override;
  int BackTransformValue(double value, double* out) override;
  int BackTransformPrediction(ModificatorPredictionRecord& record) override;
  int HermiteDecomposition(const CoKrigingPredictionParameters& request, HermiteTerms* terms) override;
  int BackTransformHermite(double value, double* out) override;

 private:
  const DataModificator* head_;
  const DataModificator* value_;
  sb_ns::BaseClassStatus* status_;
  bool block_;
  const HermiteContext* hermite_;
};

}  // namespace qe_ns
