// The fixed texts of the cross-validation result table: the short name and
// caption identifier of every column id, the short name and caption
// identifier of every summary number, and the caption identifier of every
// row status code that has a text.
//
// Short names are fixed texts; captions are string-table identifiers (0:
// none), loaded and possibly localized at the point of use. Pure constant
// tables, safe from any thread.
#pragma once

#include <cstdint>

namespace qe_ns {

// Column ids of the table (the record table's field ids) that the
// cross-validation code names.
namespace cv_column {
inline constexpr int32_t kSourceId = 0;
inline constexpr int32_t kIncluded = 26;
inline constexpr int32_t kX = 27;
inline constexpr int32_t kY = 28;
inline constexpr int32_t kZ = 29;
inline constexpr int32_t kMeasured = 30;
inline constexpr int32_t kObserved = 34;
inline constexpr int32_t kWeight = 35;
inline constexpr int32_t kExplanatory = 36;
inline constexpr int32_t kIndicator = 37;
inline constexpr int32_t kPredicted = 43;
inline constexpr int32_t kDensity = 44;
inline constexpr int32_t kIndicatorPrediction = 45;
inline constexpr int32_t kCoefficient = 46;
inline constexpr int32_t kError = 49;
inline constexpr int32_t kResidual = 50;
inline constexpr int32_t kIndicatorError = 51;
inline constexpr int32_t kStandardError = 52;
inline constexpr int32_t kIndicatorStandardError = 53;
inline constexpr int32_t kCoefficientStandardError = 54;
inline constexpr int32_t kStandardizedError = 55;
inline constexpr int32_t kStandardizedResidual = 56;
inline constexpr int32_t kIndicatorStandardizedError = 57;
inline constexpr int32_t kCoefficientStandardizedError = 58;
inline constexpr int32_t kNormalScore = 62;
inline constexpr int32_t kCount = 75;
}  // namespace cv_column

// Summary number ids.
namespace cv_number {
inline constexpr int32_t kCount = 0;
inline constexpr int32_t kMean = 1;
inline constexpr int32_t kLeastSquares = 2;
inline constexpr int32_t kLikelihood = 3;
inline constexpr int32_t kRootMeanSquare = 4;
inline constexpr int32_t kMeanStandardized = 5;
inline constexpr int32_t kRootMeanSquareStandardized = 6;
inline constexpr int32_t kIndicator = 7;
inline constexpr int32_t kIsExceed = 8;
inline constexpr int32_t kAverageStandardError = 9;
inline constexpr int32_t kIntegralSquareEstimatedDensity = 10;
inline constexpr int32_t kGlobalMoransIIndex = 11;
inline constexpr int32_t kGlobalMoransIPValue = 12;
inline constexpr int32_t kGlobalGearysCIndex = 13;
inline constexpr int32_t kGlobalGearysCIndexPValue = 14;
// Room for this many number ids and positions.
inline constexpr int32_t kSlots = 32;
}  // namespace cv_number

// The status byte a row carries before it is predicted: no text ("-"), not
// included.
inline constexpr uint8_t kRowNotPredicted = 0xFF;

// Short name of a column id ("" for ids without one, also outside 0..74).
const wchar_t* ColumnShortName(int32_t id);
// Caption identifier of a column id; 0 when it has none.
uint32_t ColumnCaptionId(int32_t id);
// Short name of a number id ("" for ids without one).
const wchar_t* NumberShortName(int32_t id);
// Caption identifier of a number id; 0 when it has none.
uint32_t NumberCaptionId(int32_t id);
// Caption identifier of the text of a row status code; 0 when the code has
// none (it shows as "-").
uint32_t StatusCaptionId(uint32_t status);

}  // namespace qe_ns
