// The request rules of the kriging predictor that depend only on its kriging
// type and output kind: which pairs are allowed and what they set
// (PrepareDataForResult), the result type, the cross-validation columns, and
// the goodness-of-fit verdict over the left-out predictions.
//
// Pure functions over plain values; the predictor supplies what it learns
// from its data modifiers (as booleans). Safe from any thread.
#pragma once

#include <cstdint>

namespace qe_ns {

// What PrepareDataForResult derives from the type and the output kind.
struct KrigingOutputSettings {
  int32_t krigingType = 0;  // type 5 without a Hermite modifier runs as 1
  bool nuggetInBlockVariance = false;
  bool estimateTrend = false;
  bool indicatorOutput = false;
  bool hermiteFromModifier = false;
  double thresholdOrScore = 0.0;     // NaN unless set
  double quantileProbability = 0.0;  // NaN unless set
};

// What the predictor knows of its modifier chains.
struct KrigingModifierFacts {
  bool variable0TransformsValues = false;  // chain 0 holds a modifier of kind 2, 4 or 8
  bool someVariableHasTrend = false;       // some chain holds a modifier of kind 0x20
  bool variable0HasHermite = false;        // chain 0 holds a modifier of kind 0x80
};

// 0 and the settings; 1 for a type outside 0..5; 8 for an output kind the
// type does not allow, a quantile level outside (0, 1) (or NaN), a
// non-finite score, or a non-finite threshold of a probability output of
// types 0, 1 and 3 (the indicator types take theirs from their modifiers).
int DeriveOutputSettings(int32_t krigingType, int32_t outputFlags, double quantileLevel, double threshold,
                         const KrigingModifierFacts& facts, KrigingOutputSettings* settings);

// 16 -> 0; 32, 64 -> 1; 128, 256 -> 2; 512 -> 3; 1024 -> 4; else -1.
int KrigingResultType(int32_t outputFlags);

// The cross-validation columns: field identifiers and the output flag whose
// result fills each (0: copied from the data).
inline constexpr int kCvColumnCapacity = 33;
inline constexpr int kCvFieldCount = 75;
struct KrigingCvColumns {
  int32_t count = 0;
  bool present[kCvFieldCount] = {};
  int32_t field[kCvColumnCapacity] = {};
  int32_t result[kCvColumnCapacity] = {};
  bool indicatorOutput = false;  // outputFlags & 0x580
  int32_t resultFlags = 0;       // the union of the results
};
void BuildCrossValidationColumns(int32_t krigingType, int32_t outputFlags, KrigingCvColumns* columns);

// The goodness of fit over n left-out predictions: 54 when more than n / 10
// (integer division) failed, else 0 and rms = sqrt(sum of the squared errors
// of the others / n).
int GoodnessOfFitVerdict(uint32_t n, uint32_t failures, double sumOfSquares, double* rms);

}  // namespace qe_ns
