// Result codes of the library. Functions return 0 on success and one of these
// (or a model's own code) on failure. Every code listed here has a message in
// the string table (FillGSErrorString); any other code is shown as
// "<code> Unknown Error".
#pragma once

#include <cstdint>

namespace qe_ns {

inline constexpr int32_t kSuccess = 0;
// Empty or unusable input (numeric routines); shown as "Unspecified error.".
inline constexpr int32_t kUnusableInput = 1;
inline constexpr int32_t kUnspecifiedError = 1;
// Not enough memory; also what every catch-all handler returns.
inline constexpr int32_t kNotEnoughMemory = 2;
inline constexpr int32_t kInternalResultOutOfRange = 3;
inline constexpr int32_t kCovarianceNotPositiveDefinite = 4;
// Loaded parameters rejected (its message reads "Not enough memory
// (neighbors).").
inline constexpr int32_t kLoadedParametersRejected = 5;
// Soft per-point failures: no value, code 0 to the caller.
inline constexpr int32_t kNotEnoughNeighbours = 6;
inline constexpr int32_t kWeightParameterTooSmall = 7;
inline constexpr int32_t kInputValueOutOfRange = 8;
inline constexpr int32_t kSourceDatasetsProblem = 10;
inline constexpr int32_t kWrongNumberOfDatasets = 21;
inline constexpr int32_t kNoValidSemivariogram = 22;
inline constexpr int32_t kIncorrectParameters = 23;
inline constexpr int32_t kCoincidentDataZeroNugget = 24;
inline constexpr int32_t kCancelled = 25;
inline constexpr int32_t kIncorrectLags = 26;
// A save/load tag or version did not match (no message of its own).
inline constexpr int32_t kStreamMismatch = 29;
inline constexpr int32_t kValueNotPositive = 33;
inline constexpr int32_t kSillNotPositiveDefinite = 34;
inline constexpr int32_t kNuggetBelowMeasurementError = 35;
inline constexpr int32_t kTransformationProblem = 36;
inline constexpr int32_t kInsideBarrier = 37;
inline constexpr int32_t kNotEnoughData = 39;
inline constexpr int32_t kDataOnStraightLine = 40;
inline constexpr int32_t kValueOutsideUnitInterval = 41;
inline constexpr int32_t kNormalScoreZeroWeights = 42;
inline constexpr int32_t kCoincidentZeroMeasurementError = 43;
inline constexpr int32_t kVarianceNearZero = 44;
inline constexpr int32_t kVarianceZero = 45;
inline constexpr int32_t kLargeConditionNumber = 46;
inline constexpr int32_t kNoOptimumParameters = 47;
inline constexpr int32_t kRbfIncludeAllUnsupported = 48;
inline constexpr int32_t kZeroCovarianceModel = 50;
inline constexpr int32_t kNegativeMeasurementError = 51;
inline constexpr int32_t kExtentsDoNotOverlap = 53;
inline constexpr int32_t kCrossValidationMostlyFailed = 54;
inline constexpr int32_t kTrendRequiredEverywhere = 55;
inline constexpr int32_t kTrendRemovalProblem = 56;
inline constexpr int32_t kAdditiveBarrierBelowOne = 57;
inline constexpr int32_t kStdErrorOrderZeroUnsupported = 59;
inline constexpr int32_t kRateDataInvalid = 60;
inline constexpr int32_t kEventDataInvalid = 61;
inline constexpr int32_t kDasymetricNegative = 63;
inline constexpr int32_t kPolygonWithoutDasymetricCell = 64;
inline constexpr int32_t kGridCellTooSmall = 65;
inline constexpr int32_t kPolygonsIndistinguishable = 66;
inline constexpr int32_t kNegativeWeightField = 68;
inline constexpr int32_t kVarianceTooSmall = 69;
inline constexpr int32_t kCokrigingFieldsSame = 70;
inline constexpr int32_t kDistributionNeedsPositiveData = 72;
inline constexpr int32_t kSubsetSemivariogramFailed = 73;
// Further warnings of one code were suppressed (no message of its own).
inline constexpr int32_t kWarningsSuppressed = 109;
// Creating or drawing from a random-number stream failed ("Problem detected in
// internal math function.").
inline constexpr int32_t kRandomStreamFailed = 201;
inline constexpr int32_t kImproperGeographicCoordinates = 202;
// The texts of 205 and 208 keep a "%s" placeholder for the caller to fill.
inline constexpr int32_t kSubsetTooFar = 205;
inline constexpr int32_t kSubsetOnLine = 206;
inline constexpr int32_t kNeighbourhoodRadiusOutOfRange = 208;
inline constexpr int32_t kGeographicRasterUnsupported = 209;
inline constexpr int32_t kConditionMapGlobalPolynomial = 10001;
inline constexpr int32_t kConditionThresholdOrder = 10002;
inline constexpr int32_t kConditionMapWithoutThreshold = 10003;
inline constexpr int32_t kConditionMapOrder = 10004;
inline constexpr int32_t kStdErrorIdwKernel = 10006;

}  // namespace qe_ns
