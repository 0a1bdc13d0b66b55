/*
 * Turns the results of a finished kriging pass into output values, each stored in the slot whose
 * index is the bit number of its flag. Probabilities come from a normal distribution, from a
 * clamped indicator prediction, or from the weights read as a discrete distribution. That last
 * route cleans and normalises the weights first, because its mean, variance, probabilities and
 * quantiles all read the same array afterwards. It alone looks at the flags; the other two routes
 * fill their slots unconditionally.
 */
#include "models/kriging/kriging_outputs.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "qeengine/normal_distribution.h"
#include "qeengine/normalizer_direct.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The score of a quantile level; a level whose score is not finite is taken
// to the largest float of its side.
double LevelScore(double level) {
  const double z = Laplace_1(level);
  if (std::isfinite(z)) return z;
  return level >= 0.5 ? static_cast<double>(FLT_MAX) : -static_cast<double>(FLT_MAX);
}

}  // namespace

int ResultPosition(uint32_t flag) {
  // Shifting 0 never brings up a set bit, so without this return the loop below would not end.
  if (flag == 0) return -1;
  int position = 0;
  while ((flag & 1u) == 0) {
    flag >>= 1;
    ++position;
  }
  return position;
}

void NormalProbabilities(double prediction, double t, double s, double* results) {
  if (s > static_cast<double>(FLT_MIN)) {
    // For prediction 12, t 10 and s 2 this is Phi(1), about 0.841, and slot 8 gets Phi(-1), about
    // 0.159. Each side has its own call because 1 minus a value close to 1 would lose the digits
    // of a small tail.
    results[7] = Laplace((prediction - t) / s);
    results[8] = Laplace((t - prediction) / s);
    return;
  }
  const double above = prediction > t ? 1.0 : (prediction == t ? 0.5 : 0.0);
  const double below = prediction < t ? 1.0 : (prediction == t ? 0.5 : 0.0);
  results[7] = above;
  results[8] = below;
}

void IndicatorOutputs(double prediction, double standardError, double* results) {
  double p = prediction;
  // A prediction of 1.08 gives 1 and 0, one of -0.03 gives 0 and 1. NaN fails both tests and so
  // stays NaN in slots 7 and 8.
  if (p < 0.0) p = 0.0;
  if (p > 1.0) p = 1.0;
  results[7] = p;
  results[8] = 1.0 - p;
  results[10] = standardError;
}

int WeightDistributionOutputs(double* weights, const double* values, uint32_t n, uint32_t flags, double p, double t,
                              double* results) {
  double sum = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    // The negated test also turns a NaN weight into 0. Weights 0.7, 0.5 and -0.2 become 0.7, 0.5
    // and 0, and after division by 1.2 about 0.583, 0.417 and 0.
    if (!(weights[i] > 0.0)) weights[i] = 0.0;
    sum += weights[i];
  }
  for (uint32_t i = 0; i < n; ++i) weights[i] /= sum;
  // With no positive weight the division above was 0 / 0 and left NaN weights, so each output
  // below checks this flag.
  const bool carried = sum > 0.0;

  if ((flags & (kOutputPrediction | kOutputStandardError)) != 0) {
    double mean = 0.0;
    for (uint32_t i = 0; i < n; ++i) mean += weights[i] * values[i];
    if (!carried) mean = kNaN;
    if ((flags & kOutputPrediction) != 0) results[4] = mean;
    if ((flags & kOutputStandardError) != 0) {
      double variance = 0.0;
      for (uint32_t i = 0; i < n; ++i) {
        const double d = values[i] - mean;
        variance += weights[i] * (d * d);
      }
      // The case without weight is tested first because a NaN variance fails the comparison and
      // would come out as 0.
      results[9] = !carried ? kNaN : (variance > 0.0 ? std::sqrt(variance) : 0.0);
    }
  }
  if ((flags & (kOutputProbabilityAbove | kOutputProbabilityAtOrBelow)) != 0) {
    double above = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      if (values[i] > t) above += weights[i];
    }
    if (!carried) above = kNaN;
    results[7] = above;
    results[8] = 1.0 - above;
  }
  if ((flags & (kOutputQuantile | kOutputQuantileComplement)) != 0) {
    const double level = (flags & kOutputQuantile) != 0 ? p : 1.0 - p;
    const int position = (flags & kOutputQuantile) != 0 ? 5 : 6;
    // One value carrying all the weight (a single neighbour, or equal
    // values) is its own quantile at every level; the normal-score table
    // cannot be built on it, and that is no reason to fail the location.
    double common = kNaN;
    bool single = true;
    for (uint32_t i = 0; i < n; ++i) {
      if (!(weights[i] > 0.0)) continue;
      // NaN means that no weighted value has been met yet; values without weight are skipped and
      // cannot spoil the equality.
      if (std::isnan(common)) {
        common = values[i];
      } else if (values[i] != common) {
        single = false;
        break;
      }
    }
    if (!carried || single) {
      results[position] = common;
      return kSuccess;
    }
    std::vector<NormalizerDirect_ZP> pairs;
    try {
      pairs.resize(n);
    } catch (...) {
      return kNotEnoughMemory;
    }
    for (uint32_t i = 0; i < n; ++i) pairs[i] = NormalizerDirect_ZP{values[i], weights[i]};
    NormalizerDirectLine line;
    const volatile int32_t notCancelled = 0;
    if (int code = line.NormalizerDirectLineInit(n, pairs.data(), notCancelled)) return code;
    bool outOfRange = false;
    // The table is entered by normal score, so the level is converted to one first.
    results[position] = line.Normalize_1(LevelScore(level), &outOfRange);
  }
  return kSuccess;
}

}  // namespace qe_ns
