// One prediction of the kriging predictor for its kriging type: the passes
// over the prepared data buffer and the outputs asked for, written into the
// results array at the positions of their flags.
//
// What the data modifiers of variable 0 do to values (the trend description,
// the forward transformation of a threshold, the back-transformations) comes
// through KrigingTransforms, which the predictor implements over its
// modifier chain; this keeps the kriging here independent of how modifiers
// are declared. One call per prediction; the workspace is the thread's own.
//
// Codes: those of the kernel (6, 4, 2, 8), 1 for a kriging type outside 0 to
// 5 or a missing trend description, and any code of the transforms. Type 5
// (disjunctive kriging) takes its Hermite expansion from the transforms and
// refuses data with trend terms with 8: its Hermite polynomials are those of
// a stationary standard-normal score, whose mean is known to be 0.
#pragma once

#include <cstdint>
#include <limits>

#include "models/kriging/kriging_settings.h"
#include "models/kriging/kriging_system.h"
#include "qeengine/data_modificator.h"

namespace qe_ns {

// The Hermite expansion of disjunctive kriging: count coefficients c_0 ..
// c_{count - 1} (owned by the transforms) and the variance of the expanded
// function about its mean.
struct HermiteTerms {
  int32_t count = 0;
  const double* coefficients = nullptr;
  double residual = std::numeric_limits<double>::quiet_NaN();
};

class KrigingTransforms {
 public:
  virtual ~KrigingTransforms() = default;
  // The number D of the trend description of variable 0's trend modifier
  // (the trend order is D + 1); 1 when there is no description.
  virtual int TrendDegree(int32_t* degree) = 0;
  // A value (the threshold) onto the kriging's scale, for the request's
  // block and left-out record.
  virtual int ForwardTransform(double value, const CoKrigingPredictionParameters& request, double* out) = 0;
  // One value (a quantile) back onto the data's scale.
  virtual int BackTransformValue(double value, double* out) = 0;
  // The prediction and its standard error back onto the data's scale.
  virtual int BackTransformPrediction(ModificatorPredictionRecord& record) = 0;
  // The expansion of disjunctive kriging for the request (built, or the one
  // kept from an earlier location). 1 without one.
  virtual int HermiteDecomposition(const CoKrigingPredictionParameters& request, HermiteTerms* terms);
  // A disjunctive prediction onto the data's scale, through the first
  // modificator of kind 0x10 of variable 0; the value itself without one.
  virtual int BackTransformHermite(double value, double* out);
};

// Runs kriging type settings.krigingType on the data buffer (filled by the
// caller, not yet prepared) for the output flags. rawValues (type 3) holds
// the untransformed values of the neighbours in buffer order. request
// carries the location, the block and the left-out record; its pass flags
// are set here.
int CalculatePrediction(KrigingWorkspace& work, const KrigingSystemModel& model,
                        const KrigingOutputSettings& settings, KrigingTransforms* transforms, const double* rawValues,
                        uint32_t flags, CoKrigingPredictionParameters& request, double* results);

}  // namespace qe_ns
