/*
 * Turns a kriging type and an output flag into the settings, result type and cross-validation
 * columns of a request, and judges a cross-validation by its count of failures.
 * DeriveOutputSettings resets the settings, then chooses the rules by type; types 0 and 1, and
 * type 5 when it falls back, share TransformedVariableRules. No state is kept between calls. A
 * call that returns a failure code may leave the settings partly filled.
 */
#include "models/kriging/kriging_settings.h"

#include <cmath>
#include <limits>

#include "qeengine/normal_distribution.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN fails both comparisons, so it is refused along with 0 and 1.
bool IsLevel(double p) { return p > 0.0 && p < 1.0; }

// The rules of the kriging of the (transformed) variable, types 0 and 1.
int TransformedVariableRules(int32_t flags, double level, double threshold, KrigingOutputSettings* s) {
  switch (flags) {
    case 16:
    case 512:
      return kSuccess;
    case 32:
    case 64: {
      if (!IsLevel(level)) return kInputValueOutOfRange;
      const double z = Laplace_1(level);
      if (!std::isfinite(z)) return kInputValueOutOfRange;
      // Written only after both tests pass, so a refused level leaves the two values at NaN.
      s->quantileProbability = level;
      s->thresholdOrScore = z;
      return kSuccess;
    }
    case 128:
    case 256:
      if (!std::isfinite(threshold)) return kInputValueOutOfRange;
      s->thresholdOrScore = threshold;
      return kSuccess;
    default:
      return kInputValueOutOfRange;
  }
}

}  // namespace

int DeriveOutputSettings(int32_t type, int32_t flags, double level, double threshold,
                         const KrigingModifierFacts& facts, KrigingOutputSettings* s) {
  *s = KrigingOutputSettings();
  // The struct's defaults of 0.0 could pass for real values; NaN marks them as not set.
  s->thresholdOrScore = kNaN;
  s->quantileProbability = kNaN;
  s->krigingType = type;
  switch (type) {
    case 0:
    case 1:
      s->estimateTrend = facts.variable0TransformsValues && facts.someVariableHasTrend;
      return TransformedVariableRules(flags, level, threshold, s);
    case 2:
    case 4:
      s->nuggetInBlockVariance = true;
      // The threshold of indicator kriging is the indicator modifier's.
      return flags == 128 || flags == 256 || flags == 1024 ? kSuccess : kInputValueOutOfRange;
    case 3:
      s->nuggetInBlockVariance = true;
      switch (flags) {
        case 16:
        case 512:
          return kSuccess;
        case 32:
        case 64:
          if (!IsLevel(level)) return kInputValueOutOfRange;
          // Unlike types 0 and 1, no score is derived here: thresholdOrScore stays NaN.
          s->quantileProbability = level;
          return kSuccess;
        case 128:
        case 256:
          if (!std::isfinite(threshold)) return kInputValueOutOfRange;
          s->thresholdOrScore = threshold;
          return kSuccess;
        default:
          return kInputValueOutOfRange;
      }
    case 5:
      s->nuggetInBlockVariance = true;
      if (flags == 128 || flags == 256 || flags == 1024) {
        s->indicatorOutput = true;
        return kSuccess;
      }
      // Flags 32 and 64 are not listed, so they take the fallback below even when a Hermite
      // modifier is present.
      if ((flags == 16 || flags == 512) && facts.variable0HasHermite) {
        s->hermiteFromModifier = true;
        return kSuccess;
      }
      // Without a Hermite modifier disjunctive kriging is the kriging of the
      // transformed variable with its trend.
      s->krigingType = 1;
      // Undoes the setting made on entry to this case, so the result matches a request of type 1.
      s->nuggetInBlockVariance = false;
      s->estimateTrend = facts.variable0TransformsValues && facts.someVariableHasTrend;
      return TransformedVariableRules(flags, level, threshold, s);
    default:
      return kUnspecifiedError;
  }
}

int KrigingResultType(int32_t flags) {
  switch (flags) {
    case 16:
      return 0;
    case 32:
    case 64:
      return 1;
    case 128:
    case 256:
      return 2;
    case 512:
      return 3;
    case 1024:
      return 4;
    default:
      return -1;
  }
}

void BuildCrossValidationColumns(int32_t type, int32_t flags, KrigingCvColumns* c) {
  *c = KrigingCvColumns();
  // Columns keep the order of the calls. The field also indexes present, so it must stay below
  // kCvFieldCount.
  auto add = [c](int32_t field, int32_t result) {
    c->field[c->count] = field;
    c->result[c->count] = result;
    c->present[field] = true;
    c->resultFlags |= result;
    ++c->count;
  };
  // Copied from the data.
  add(26, 0);  // "Included"
  add(0, 0);   // "Source_ID"
  add(27, 0);  // "X"
  add(28, 0);  // "Y"
  add(30, 0);  // "Measured"
  const bool transformed = type == 0 || type == 1;
  // 96 is 32 | 64 and 0x210 is 512 | 16. Type 0 with flag 32 gets fields 43, 47 and 52 and
  // resultFlags 560; type 3 with flag 32 gets only field 47.
  const bool predicted = (transformed && (flags & 96) != 0) || (flags & 0x210) != 0;
  if (predicted) add(43, 16);                   // "Predicted"
  if ((flags & 32) != 0) add(47, 32);           // "Quantile Estimate"
  if ((flags & 64) != 0) add(48, 64);           // "Quantile Estimate"
  // 0x580 is 128 | 256 | 1024; all three are filled from result 128.
  if ((flags & 0x580) != 0) add(45, 128);       // "Indicator Prediction"
  if (predicted) add(52, 512);                  // "Standard Error"
  if (!transformed && type != 3 && (flags & 0x580) != 0) add(53, 1024);  // "Standard Error"
  c->indicatorOutput = (flags & 0x580) != 0;
}

int GoodnessOfFitVerdict(uint32_t n, uint32_t failures, double sumOfSquares, double* rms) {
  // With n = 25 the limit is 2, so a third failure is refused; below n = 10 a single failure is.
  // The refusal leaves rms untouched.
  if (failures > n / 10) return kCrossValidationMostlyFailed;
  *rms = std::sqrt(sumOfSquares / static_cast<double>(n));
  return kSuccess;
}

}  // namespace qe_ns
