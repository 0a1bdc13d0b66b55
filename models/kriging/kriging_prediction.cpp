#include "models/kriging/kriging_prediction.h"

#include <limits>
#include <new>
#include <vector>

#include "models/kriging/kriging_outputs.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Types 0 and 1: kriging of the (transformed) variable.
int TransformedVariable(KrigingWorkspace& work, const KrigingSystemModel& model, const KrigingOutputSettings& s,
                        KrigingTransforms* transforms, uint32_t flags, CoKrigingPredictionParameters& request,
                        double* results) {
  request.hermiteOrder = -1;
  request.keepCorrelations = false;
  double trend = kNaN;
  if (s.estimateTrend) {
    int32_t degree = 0;
    if (int code = transforms->TrendDegree(&degree)) return code;
    trend = 0.0;
    if (degree != 0) {
      request.trendOnly = true;
      request.wantPrediction = true;
      request.wantVariance = false;
      if (int code = CalculateCoKrigingPass(work, model, request)) return code;
      trend = request.prediction;
    }
  }
  request.trendOnly = false;
  request.wantPrediction = true;
  request.wantVariance = true;
  if (int code = CalculateCoKrigingPass(work, model, request)) return code;

  if ((flags & (kOutputPrediction | kOutputStandardError)) != 0) {
    ModificatorPredictionRecord record;
    record.flags = flags & (kOutputPrediction | kOutputStandardError);
    record.prediction = request.prediction;
    record.standardError = request.standardError;
    record.blockOrigin = request.blockOrigin;
    record.blockStep = request.blockStep;
    record.blockCount = request.blockCount;
    record.leftOut = request.cvVariable == 0 ? request.cvRecord : -1;
    record.estimateTrend = s.estimateTrend;
    record.trendValue = trend;
    record.auxStandardError = request.auxStandardError;
    record.blockVariance = request.blockVariance;
    record.lambdaC = request.lambdaC;
    record.muF = request.muF;
    record.smoothingCorrection = request.smoothingCorrection;
    // A transformation that leaves them alone is the identity.
    record.backPrediction = record.prediction;
    record.backStandardError = record.standardError;
    if (int code = transforms->BackTransformPrediction(record)) return code;
    results[4] = record.backPrediction;
    results[9] = record.backStandardError;
  }
  const double z = s.thresholdOrScore;
  if ((flags & kOutputQuantile) != 0) {
    if (int code = transforms->BackTransformValue(request.prediction + z * request.auxStandardError, &results[5])) {
      return code;
    }
  }
  if ((flags & kOutputQuantileComplement) != 0) {
    if (int code = transforms->BackTransformValue(request.prediction - z * request.auxStandardError, &results[6])) {
      return code;
    }
  }
  if ((flags & (kOutputProbabilityAbove | kOutputProbabilityAtOrBelow)) != 0) {
    double t = 0.0;
    if (int code = transforms->ForwardTransform(s.thresholdOrScore, request, &t)) return code;
    NormalProbabilities(request.prediction, t, request.auxStandardError, results);
  }
  return kSuccess;
}

// Types 2 and 4: indicator and probability kriging.
int Indicator(KrigingWorkspace& work, const KrigingSystemModel& model, uint32_t flags,
              CoKrigingPredictionParameters& request, double* results) {
  const uint32_t wanted = kOutputProbabilityAbove | kOutputProbabilityAtOrBelow | kOutputIndicatorStandardError;
  if ((flags & wanted) == 0) return kSuccess;
  request.hermiteOrder = -1;
  request.keepCorrelations = false;
  request.trendOnly = false;
  request.wantPrediction = true;
  request.wantVariance = (flags & kOutputIndicatorStandardError) != 0;
  request.standardError = kNaN;
  if (int code = CalculateCoKrigingPass(work, model, request)) return code;
  IndicatorOutputs(request.prediction, request.standardError, results);
  return kSuccess;
}

// Type 3: the weights as a distribution of the neighbours' values.
int WeightDistribution(KrigingWorkspace& work, const KrigingSystemModel& model, const KrigingOutputSettings& s,
                       const double* rawValues, uint32_t flags, CoKrigingPredictionParameters& request,
                       double* results) {
  request.hermiteOrder = -1;
  request.keepCorrelations = false;
  request.trendOnly = false;
  request.wantPrediction = false;
  request.wantVariance = false;
  if (int code = CalculateCoKrigingPass(work, model, request)) return code;
  const uint32_t n = static_cast<uint32_t>(work.nData);
  std::vector<double> weights;
  try {
    weights.assign(work.weights, work.weights + n);
  } catch (...) {
    return kNotEnoughMemory;
  }
  return WeightDistributionOutputs(weights.data(), rawValues, n, flags, s.quantileProbability, s.thresholdOrScore,
                                   results);
}

}  // namespace

int CalculatePrediction(KrigingWorkspace& work, const KrigingSystemModel& model,
                        const KrigingOutputSettings& settings, KrigingTransforms* transforms, const double* rawValues,
                        uint32_t flags, CoKrigingPredictionParameters& request, double* results) {
  if (int code = PrepareKrigingData(work, model)) return code;
  switch (settings.krigingType) {
    case 0:
    case 1:
      return TransformedVariable(work, model, settings, transforms, flags, request, results);
    case 2:
    case 4:
      return Indicator(work, model, flags, request, results);
    case 3:
      return WeightDistribution(work, model, settings, rawValues, flags, request, results);
    default:
      return kUnspecifiedError;
  }
}

}  // namespace qe_ns
