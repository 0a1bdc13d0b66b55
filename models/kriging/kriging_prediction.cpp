/*
 * Prepares the data buffer once, runs the kriging passes that the kriging type needs and turns
 * them into outputs. The request carries data both ways: a branch sets the pass switches, calls
 * CalculateCoKrigingPass and reads the prediction and errors back before the next pass replaces
 * them. Types 0 and 1 then go through the transforms, types 2, 3 and 4 through the output
 * functions, and type 5 sums one pass per Hermite order. The first nonzero code ends the
 * prediction and is returned unchanged, so results may then be partly written.
 */
#include "models/kriging/kriging_prediction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "models/kriging/hermite_expansion.h"
#include "models/kriging/kriging_outputs.h"
#include "runtime/result_codes.h"

namespace qe_ns {

// A transforms class that does not override this makes type 5 fail before its first kriging pass.
int KrigingTransforms::HermiteDecomposition(const CoKrigingPredictionParameters&, HermiteTerms*) {
  return kUnspecifiedError;
}

int KrigingTransforms::BackTransformHermite(double value, double* out) {
  *out = value;
  return kSuccess;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The share of the expanded variance below which further Hermite terms are
// not kriged.
constexpr double kHermiteTolerance = 1e-06;

// Types 0 and 1: kriging of the (transformed) variable.
int TransformedVariable(KrigingWorkspace& work, const KrigingSystemModel& model, const KrigingOutputSettings& s,
                        KrigingTransforms* transforms, uint32_t flags, CoKrigingPredictionParameters& request,
                        double* results) {
  // -1 marks a pass without a Hermite order, in contrast to the orders from 1 upwards that
  // Disjunctive sets. The switches are set afresh because the request may still hold those of an
  // earlier use.
  request.hermiteOrder = -1;
  request.keepCorrelations = false;
  // Stays NaN when no trend is estimated, is 0 for degree 0, which needs no extra pass, and
  // otherwise comes from a pass for the prediction alone.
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
      // Saved here because the main pass below puts its own result into request.prediction.
      trend = request.prediction;
    }
  }
  // Has to be cleared after a trend pass, or the main pass would repeat it instead of kriging the
  // variable.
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
    // The transforms are those of variable 0, so a record left out of another variable does not
    // concern them and -1 is passed.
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
    // Both slots are written even if one flag is set; record.flags tells the transformation which
    // of the two is wanted.
    results[4] = record.backPrediction;
    results[9] = record.backStandardError;
  }
  // The setting is a normal score for the quantiles here but a threshold for the probabilities
  // further down, so its meaning depends on the output asked for. With prediction 5,
  // auxStandardError 2 and z 1.28 the quantile is 7.56 and its complement 2.44. The sum is formed
  // on the kriging's scale and only then transformed back, since the error belongs to that scale.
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
    // The threshold is brought to the scale of the prediction and auxStandardError, because
    // NormalProbabilities compares them directly.
    if (int code = transforms->ForwardTransform(s.thresholdOrScore, request, &t)) return code;
    NormalProbabilities(request.prediction, t, request.auxStandardError, results);
  }
  return kSuccess;
}

// Types 2 and 4: indicator and probability kriging.
int Indicator(KrigingWorkspace& work, const KrigingSystemModel& model, uint32_t flags,
              CoKrigingPredictionParameters& request, double* results) {
  const uint32_t wanted = kOutputProbabilityAbove | kOutputProbabilityAtOrBelow | kOutputIndicatorStandardError;
  // Without a supported output no pass is run and results stays untouched.
  if ((flags & wanted) == 0) return kSuccess;
  request.hermiteOrder = -1;
  request.keepCorrelations = false;
  request.trendOnly = false;
  request.wantPrediction = true;
  request.wantVariance = (flags & kOutputIndicatorStandardError) != 0;
  // IndicatorOutputs copies this into slot 10 whether or not the variance was asked for, so NaN is
  // put in first to keep an error from an earlier pass from showing up there.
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
  // Only the weights of the pass are used, so neither the prediction nor the variance is
  // requested.
  request.wantPrediction = false;
  request.wantVariance = false;
  if (int code = CalculateCoKrigingPass(work, model, request)) return code;
  const uint32_t n = static_cast<uint32_t>(work.nData);
  std::vector<double> weights;
  try {
    // A copy is taken because WeightDistributionOutputs clips and rescales its weights in place,
    // while the workspace keeps those of the pass. Entry i must belong to rawValues[i], so
    // rawValues needs at least n entries in buffer order.
    weights.assign(work.weights, work.weights + n);
  } catch (...) {
    return kNotEnoughMemory;
  }
  return WeightDistributionOutputs(weights.data(), rawValues, n, flags, s.quantileProbability, s.thresholdOrScore,
                                   results);
}

// Type 5: disjunctive kriging. Every Hermite polynomial of the scores is
// kriged on its own, with the correlations raised to its order, and the
// kriged terms are summed with the coefficients of the expansion.
int Disjunctive(KrigingWorkspace& work, const KrigingSystemModel& model, KrigingTransforms* transforms,
                uint32_t flags, CoKrigingPredictionParameters& request, double* results) {
  HermiteTerms terms;
  // Fetched before the flags are looked at, so a failing expansion is reported even when no
  // supported output is wanted.
  if (int code = transforms->HermiteDecomposition(request, &terms)) return code;
  const uint32_t wanted = kOutputPrediction | kOutputProbabilityAbove | kOutputProbabilityAtOrBelow |
                          kOutputStandardError | kOutputIndicatorStandardError;
  if ((flags & wanted) == 0) return kSuccess;
  if (terms.count < 1 || terms.coefficients == nullptr || model.hermite == nullptr) return kUnspecifiedError;
  // A local mean or trend has no place here: the expansion is that of a
  // score with mean 0, and centring the data would change the polynomials'
  // argument while adding the mean back would add it once per order.
  if (work.nTrend > 0) return kInputValueOutOfRange;
  const double* c = terms.coefficients;
  request.trendOnly = false;
  request.wantPrediction = true;
  request.wantVariance = true;
  request.hermiteOrder = 1;
  // HermiteTermCount below needs the correlations of this order-1 pass along with its matrix and
  // right-hand side, so it has to run before a further pass.
  request.keepCorrelations = true;
  if (int code = CalculateCoKrigingPass(work, model, request)) return code;
  int32_t count = terms.count;
  // Lowers count to the orders worth kriging. With a residual of 0.25 the terms stop once the
  // variance they could still explain is bound to be below 0.25 x 1e-06 = 2.5e-07.
  if (int code = HermiteTermCount(&count, work.matrix, work.rhs, work.correlationMatrix, work.correlationVector,
                                  work.nData, c, terms.count, terms.residual, kHermiteTolerance)) {
    return code;
  }
  request.keepCorrelations = false;
  double prediction = c[0];
  // Starts from the whole variance beyond the mean. Each kriged order n then exchanges its share
  // c_n^2 for se^2 c_n^2, while orders left out keep their full share. With residual 0.25, c_1 =
  // 0.4 and se = 0.5 the first step gives 0.25 - 0.75 x 0.16 = 0.13.
  double variance = terms.residual;
  // The order-1 pass has already been run, so its term is added even if count came back as 1. The
  // test on terms.count protects c[1], which a single-term expansion does not have.
  if (count >= 1 && terms.count > 1) {
    const double se = request.standardError;
    prediction += request.prediction * c[1];
    variance += (se * se - 1.0) * (c[1] * c[1]);
  }
  // Orders 0 and 1 are already in the sums; a count of 4 adds orders 2 and 3, each with its own
  // kriging system.
  for (int32_t n = 2; n < count; ++n) {
    request.hermiteOrder = n;
    if (int code = CalculateCoKrigingPass(work, model, request)) return code;
    const double se = request.standardError;
    prediction += request.prediction * c[n];
    variance += (se * se - 1.0) * (c[n] * c[n]);
  }
  request.hermiteOrder = -1;
  // Rounding in the subtractions can leave a tiny negative variance, which is reported as an error
  // of 0.
  const double se = variance > 0.0 ? std::sqrt(variance) : 0.0;
  double back = prediction;
  if (std::isfinite(prediction)) {
    if (int code = transforms->BackTransformHermite(prediction, &back)) return code;
  }
  results[4] = back;
  if (std::isfinite(prediction)) {
    // For probability outputs the expansion is that of the indicator below the threshold, so the
    // sum itself belongs in slot 8 and its complement in slot 7. A truncated sum can leave [0, 1]:
    // 1.02 becomes 1 and 0. Without the finite test a NaN would be clamped to 0 and pass for a
    // real probability.
    const double q = std::min(1.0, std::max(0.0, prediction));
    results[7] = 1.0 - q;
    results[8] = q;
  } else {
    results[7] = kNaN;
    results[8] = kNaN;
  }
  results[9] = se;
  results[10] = se;
  return kSuccess;
}

}  // namespace

// Types 0, 1 and 5 use transforms and type 3 alone reads rawValues; the other types ignore these
// arguments.
int CalculatePrediction(KrigingWorkspace& work, const KrigingSystemModel& model,
                        const KrigingOutputSettings& settings, KrigingTransforms* transforms, const double* rawValues,
                        uint32_t flags, CoKrigingPredictionParameters& request, double* results) {
  // Runs once ahead of every type, since the passes, including the repeated ones of type 5, share
  // the prepared buffer.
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
    case 5:
      return Disjunctive(work, model, transforms, flags, request, results);
    default:
      return kUnspecifiedError;
  }
}

}  // namespace qe_ns
