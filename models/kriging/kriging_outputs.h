// The output kinds of the kriging predictor computed from one kernel result:
// probabilities and quantile arguments of the kriging of a transformed
// variable (types 0 and 1), the indicator outputs (types 2 and 4) and the
// weight distribution (type 3).
//
// Output kinds are single bits of a flag word; a result sits in the results
// array (11 doubles) at the position of its bit. What needs the data
// modifiers (forward transformation of a threshold, back-transformation of a
// prediction or a quantile) is the caller's: these functions take and give
// values on the scale the kriging ran on. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>

namespace qe_ns {

inline constexpr uint32_t kOutputPrediction = 16;
inline constexpr uint32_t kOutputQuantile = 32;
inline constexpr uint32_t kOutputQuantileComplement = 64;
inline constexpr uint32_t kOutputProbabilityAbove = 128;
inline constexpr uint32_t kOutputProbabilityAtOrBelow = 256;
inline constexpr uint32_t kOutputStandardError = 512;
inline constexpr uint32_t kOutputIndicatorStandardError = 1024;
inline constexpr int kResultSlots = 11;

// The position of an output flag's lowest set bit (16 -> 4, 1024 -> 10); -1
// for 0.
int ResultPosition(uint32_t flag);

// Types 0 and 1: position 7 = Phi((prediction - t) / s), position 8 =
// Phi((t - prediction) / s) for s above FLT_MIN; with a smaller s, 1, 0.5 or
// 0 (and the mirror) as the prediction is above, at or below t. t is the
// threshold already transformed forward.
void NormalProbabilities(double prediction, double t, double s, double* results);

// Types 2 and 4: the prediction limited to [0, 1] at position 7, its
// complement at 8, the standard error at 10.
void IndicatorOutputs(double prediction, double standardError, double* results);

// Type 3: the kriging weights as a distribution of the neighbours' values.
// Negative weights become 0 and the weights are divided by their sum (in
// place). Flag 16: the weighted mean at position 4; 512: the square root of
// the weighted variance about it at 9 (0 when not positive); 128/256: P = the
// weight of values strictly above t at 7, 1 - P at 8; 32/64: the quantile of
// level p (64: 1 - p) of the weighted normal-score table of the values at 5
// (6). When the values that carry weight are all equal (one neighbour among
// them), every quantile is that value; when no value carries weight the
// outputs are NaN. Returns 0, or the code of the table construction.
int WeightDistributionOutputs(double* weights, const double* values, uint32_t n, uint32_t flags, double p, double t,
                              double* results);

}  // namespace qe_ns
