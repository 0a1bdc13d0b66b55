/*
 * Turns result codes and floating-point values into text for display. A code is looked up in a
 * sorted table that leads to a string resource; a code without an entry is put into a general
 * format text instead. Numbers are first rounded to decimal digits and an exponent, then laid out
 * in plain or exponent notation with the locale's decimal point. The numeric writer also reports
 * the length it needs, which dtoa uses to measure before it writes.
 */
#include "runtime/error_messages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/locale_text.h"
#include "platform/user_services.h"
#include "qeengine/error_messages.h"
#include "runtime/resource_instance.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// Sorted by code; MessageStringId relies on it.
constexpr ResultCodeMessage kMessages[] = {
    {kSuccess, 2217},
    {kUnspecifiedError, 2200},
    {kNotEnoughMemory, 2214},
    {kInternalResultOutOfRange, 2222},
    {kCovarianceNotPositiveDefinite, 2226},
    {kLoadedParametersRejected, 2216},
    {kNotEnoughNeighbours, 2220},
    {kWeightParameterTooSmall, 2229},
    {kInputValueOutOfRange, 2223},
    {kSourceDatasetsProblem, 2207},
    {kWrongNumberOfDatasets, 2206},
    {kNoValidSemivariogram, 2221},
    {kIncorrectParameters, 2211},
    {kCoincidentDataZeroNugget, 2228},
    {kCancelled, 2201},
    {kIncorrectLags, 2212},
    {kValueNotPositive, 2230},
    {kSillNotPositiveDefinite, 2231},
    {kNuggetBelowMeasurementError, 2234},
    {kTransformationProblem, 2233},
    {kInsideBarrier, 2236},
    {kNotEnoughData, 1242},
    {kDataOnStraightLine, 1254},
    {kValueOutsideUnitInterval, 1255},
    {kNormalScoreZeroWeights, 1284},
    {kCoincidentZeroMeasurementError, 1285},
    {kVarianceNearZero, 1286},
    {kVarianceZero, 1287},
    {kLargeConditionNumber, 1233},
    {kNoOptimumParameters, 1240},
    {kRbfIncludeAllUnsupported, 1244},
    {kZeroCovarianceModel, 1250},
    {kNegativeMeasurementError, 1251},
    {kExtentsDoNotOverlap, 1259},
    {kCrossValidationMostlyFailed, 1260},
    {kTrendRequiredEverywhere, 1261},
    {kTrendRemovalProblem, 1262},
    {kAdditiveBarrierBelowOne, 1267},
    {kStdErrorOrderZeroUnsupported, 1265},
    {kRateDataInvalid, 1288},
    {kEventDataInvalid, 1289},
    {kDasymetricNegative, 1291},
    {kPolygonWithoutDasymetricCell, 1290},
    {kGridCellTooSmall, 1292},
    {kPolygonsIndistinguishable, 1293},
    {kNegativeWeightField, 1294},
    {kVarianceTooSmall, 1295},
    {kCokrigingFieldsSame, 1296},
    {kDistributionNeedsPositiveData, 1297},
    {kSubsetSemivariogramFailed, 1298},
    {kRandomStreamFailed, 1301},
    {kImproperGeographicCoordinates, 1306},
    {kSubsetTooFar, 1304},
    {kSubsetOnLine, 1302},
    {kNeighbourhoodRadiusOutOfRange, 1305},
    {kGeographicRasterUnsupported, 1307},
    {kConditionMapGlobalPolynomial, 1256},
    {kConditionThresholdOrder, 1257},
    {kConditionMapWithoutThreshold, 1258},
    {kConditionMapOrder, 1263},
    {kStdErrorIdwKernel, 1266},
};
static_assert(std::size(kMessages) == 61);

// Formats the code with a format text in which "%i" (or "%d") stands for the
// code and "%%" for a percent sign; other characters are copied.
std::wstring FormatCode(std::wstring_view format, int code) {
  std::wstring text;
  for (size_t i = 0; i < format.size(); ++i) {
    // Pairs are consumed from left to right, so "%%i" gives "%i" and not a number. A percent sign
    // before another character, or at the very end, is copied as it stands.
    if (format[i] == L'%' && i + 1 < format.size()) {
      const wchar_t next = format[i + 1];
      if (next == L'i' || next == L'd') {
        text += std::to_wstring(code);
        ++i;
        continue;
      }
      if (next == L'%') {
        text += L'%';
        ++i;
        continue;
      }
    }
    text += format[i];
  }
  return text;
}

// The digits of a finite value rounded to `digits` significant digits, and
// the decimal exponent of the first digit, as the C runtime's _ecvt_s gives
// them (round to nearest on the exact binary value).
struct DecimalDigits {
  std::string digits;
  int exponent = 0;
  bool negative = false;
};

// For -1234.5 and 3 digits the text is "1.23e+03", which gives digits "123", exponent 3 and
// negative true. Scientific format counts only the digits after the point, hence the precision of
// digits - 1; digits must be at least 1. A failed conversion returns no digits, which _dtoa_s
// shows as 0.
DecimalDigits RoundToDigits(double value, int digits) {
  DecimalDigits result;
  result.negative = std::signbit(value);
  // "d.ddd...e-ddd": at most 15 digits, a point, an exponent of four characters.
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof(text), std::fabs(value),
                                          std::chars_format::scientific, digits - 1);
  if (error != std::errc()) return result;
  const char* p = text;
  for (; p != end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') result.digits += *p;
  }
  if (p != end) {
    ++p;  // past 'e'
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
    std::from_chars(*p == '+' ? p + 1 : p, end, result.exponent);
  }
  return result;
}

}  // namespace

const ResultCodeMessage* ResultCodeMessages(size_t* count) {
  *count = std::size(kMessages);
  return kMessages;
}

std::optional<uint32_t> MessageStringId(int32_t code) {
  const auto* end = std::end(kMessages);
  const auto* it = std::lower_bound(std::begin(kMessages), end, code,
                                    [](const ResultCodeMessage& m, int32_t key) { return m.code < key; });
  // lower_bound stops at the first code not below the one sought, so a code missing from the table
  // lands on its neighbour and needs the equality test.
  if (it == end || it->code != code) return std::nullopt;
  return it->string_id;
}

}  // namespace qe_ns

// A null buffer or a length below 2 gives 0 and leaves the buffer untouched. For a code without a
// message the return value is the number of characters written, without the terminator.
int FillGSErrorString(int code, wchar_t* buffer, int length) {
  if (buffer == nullptr || length < 2) return 0;
  const qe_platform::ModuleHandle module = qe_ns::ResourceInstance();
  if (const auto id = qe_ns::MessageStringId(code)) {
    return qe_platform::LoadStringW(module, *id, buffer, length);
  }
  wchar_t format[256];
  if (qe_platform::LoadStringW(module, qe_ns::kUnknownErrorFormatStringId, format, 256) == 0) {
    // If the format text cannot be loaded, the bare number is still shown.
    std::wcscpy(format, L"%i");
  }
  const std::wstring text = qe_ns::FormatCode(format, code);
  // Cut to the buffer; the result is always terminated.
  const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
  std::copy_n(text.data(), n, buffer);
  buffer[n] = L'\0';
  return static_cast<int>(n);
}

int GetNANString(wchar_t* buffer, int length) {
  return qe_platform::LoadStringW(qe_ns::ResourceInstance(), qe_ns::kNotANumberStringId, buffer,
                                  length);
}

// Returns the length of the whole text without its terminator, even when less was written, so a
// call with a null buffer measures. A number that does not fit leaves an empty string, because cut
// digits would read as a different value; the not-a-number text is cut to the buffer instead. A
// negative digits count gives that text too.
unsigned _dtoa_s(wchar_t* buffer, unsigned length, double value, int digits, int exp_threshold) {
  digits = std::min(digits, 15);
  if (!std::isfinite(value) || digits < 0) {
    const std::wstring_view nan_text = qe_platform::LoadStringView(
        qe_ns::ResourceInstance(), qe_ns::kNotANumberStringId);
    if (buffer != nullptr && length != 0) {
      const size_t n = std::min(nan_text.size(), static_cast<size_t>(length - 1));
      std::copy_n(nan_text.data(), n, buffer);
      buffer[n] = L'\0';
    }
    return static_cast<unsigned>(nan_text.size());
  }

  std::wstring text;
  qe_ns::DecimalDigits decimal;
  if (digits > 0) decimal = qe_ns::RoundToDigits(value, digits);
  while (!decimal.digits.empty() && decimal.digits.back() == '0') decimal.digits.pop_back();
  // Zero arrives here as well, since its digits are all stripped as trailing zeros. Its sign is
  // not written, so -0.0 gives "0", as does a digits count of 0.
  if (decimal.digits.empty()) {
    text = L"0";
  } else {
    const std::wstring point = qe_platform::LocaleDecimalPoint();
    const std::wstring d(decimal.digits.begin(), decimal.digits.end());
    const int e = decimal.exponent;
    if (decimal.negative) text += L'-';
    // A threshold of 0 or less selects this form for every exponent; 15000000 with a threshold of
    // 5 becomes "1.5e7".
    if (std::abs(e) >= exp_threshold) {
      text += d[0];
      if (d.size() > 1) text += point + d.substr(1);
      if (e != 0) text += L'e' + std::to_wstring(e);
    } else if (e < 0) {
      // With digits "123" and exponent -3, two zeros follow the point: 0.00123.
      text += L'0' + point + std::wstring(static_cast<size_t>(-e - 1), L'0') + d;
    } else {
      // The number of digits before the point. Exponent 3 gives 4, so "123" is padded to 1230;
      // exponent 1 gives 2, so "125" is split into 12.5.
      const size_t units = static_cast<size_t>(e) + 1;
      if (d.size() <= units) {
        text += d + std::wstring(units - d.size(), L'0');
      } else {
        text += d.substr(0, units) + point + d.substr(units);
      }
    }
  }

  if (buffer != nullptr && length != 0) {
    // The strict comparison keeps one place for the terminator.
    if (text.size() < length) {
      std::copy(text.begin(), text.end(), buffer);
      buffer[text.size()] = L'\0';
    } else {
      buffer[0] = L'\0';
    }
  }
  return static_cast<unsigned>(text.size());
}

// The buffer must hold 32 characters. A longer text leaves it unchanged: 1e40 with a threshold of
// 100 would need 41 digits.
void dtoa(wchar_t* buffer, double value, int digits, int exp_threshold) {
  if (buffer == nullptr) return;
  if (_dtoa_s(nullptr, 0, value, digits, exp_threshold) > 31) return;
  _dtoa_s(buffer, 32, value, digits, exp_threshold);
}
