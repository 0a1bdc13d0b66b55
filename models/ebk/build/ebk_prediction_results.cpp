/*
 * Turns an output type into request flags on a prediction record and reads the matching answer
 * back from it. Both switches work on the same record fields, so a type added to one needs its
 * counterpart in the other. When no subset model contributes, FillWithoutModels writes the answers
 * from the data values alone, guided by the flags RequestOutput set.
 */
#include "models/ebk/build/ebk_prediction_results.h"

#include <limits>

#include "matrix/element_kernels.h"
#include "matrix/elementwise_unary.h"
#include "matrix/reductions.h"
#include "models/ebk/build/ebk_merge.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

using Base = EmpiricalBayesianKrigingBase;

}  // namespace

bool RequestOutput(EmpiricalBayesianKrigingResults& results, int32_t outputType, double quantile, double threshold) {
  switch (outputType) {
    case Base::kOutputPrediction:
      results.wantValue = 1;
      return true;
    case Base::kOutputQuantileB:
      results.wantQuantile2 = 1;
      results.p2 = quantile;
      return true;
    case Base::kOutputQuantileA:
      results.wantQuantile1 = 1;
      results.p1 = quantile;
      return true;
    case Base::kOutputProbabilityExceed:
    case Base::kOutputProbabilityNotExceed:
      // The two probability types share one flag, so both fields get filled and SelectedOutput
      // picks the side asked for.
      results.wantProbability = 1;
      results.threshold = threshold;
      return true;
    case Base::kOutputStandardError:
      results.wantStandardError = 1;
      return true;
    default:
      return false;
  }
}

// The request flags are not checked here: a type that was never requested returns whatever its
// field holds, and an unknown type gives NaN.
double SelectedOutput(const EmpiricalBayesianKrigingResults& results, int32_t outputType) {
  switch (outputType) {
    case Base::kOutputPrediction:
      return results.value;
    case Base::kOutputQuantileB:
      return results.q2;
    case Base::kOutputQuantileA:
      return results.q1;
    case Base::kOutputProbabilityExceed:
      return results.probabilityExceed;
    case Base::kOutputProbabilityNotExceed:
      return results.probabilityNotExceed;
    case Base::kOutputStandardError:
      return results.standardError;
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

bool IsSoftFailure(int code) {
  return code == kNotEnoughNeighbours || code == kWeightParameterTooSmall || code == kImproperGeographicCoordinates ||
         code == kSubsetOnLine || code == kNeighbourBeyondExtent;
}

void FillWithoutModels(EmpiricalBayesianKrigingResults& results, const EBK_DataBase<double>& data, ContextSlot& slot) {
  double sum = 0.0;
  MatrixOperationCache::Sum<double>(sum, data.values, slot);
  IndexedValue<double> lo{};
  IndexedValue<double> hi{};
  MatrixOperationCache::MinMax<double>(lo, hi, data.values, slot);
  double mean = sum / static_cast<double>(data.values.Vector<double>().Size());
  // Rounding can push a mean just past the range. In plain double arithmetic 0.1 three times sums
  // to 0.30000000000000004, a third of which is 0.10000000000000002; the clamp brings it back to
  // 0.1.
  if (mean < lo.value) mean = lo.value;
  if (mean > hi.value) mean = hi.value;
  if (results.wantValue != 0) results.value = mean;
  if (results.wantStandardError != 0) results.standardError = 0.0;
  if (results.wantProbability != 0) {
    results.probabilityExceed = 0.5;
    results.probabilityNotExceed = 0.5;
  }
  if (results.wantQuantile1 != 0) results.q1 = mean;
  if (results.wantQuantile2 != 0) results.q2 = mean;
}

}  // namespace qe_ns
