/*
 * Turns result codes and a cross-validation table into text for the user. ReadRows walks the table
 * once and tallies what the summary numbers alone cannot explain; PrintSummary and
 * NotValidatedText then use those tallies to say why a number is not finite or a record was left
 * out. A caller therefore runs ReadRows on the same built table first. The model is passed along
 * because the wording of each code comes from it.
 */
#include "run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "qeengine/field_storage_base.h"

namespace host {
namespace {

using Field = share_ns::FieldStorageBase;

// The cross-validation table's columns and summary numbers the host reads.
constexpr CrossValidationClass::field kStatusColumn = {Field::kIncluded, 0};
constexpr CrossValidationClass::field kMeasuredColumn = {Field::kMeasured, 0};
constexpr CrossValidationClass::field kErrorColumn = {Field::kError, 0};
constexpr CrossValidationClass::field kStandardErrorColumn = {Field::kStandardError, 0};
// These are matched against the id of each summary item, not its position, so PrintSummary does
// not depend on the order in which FillMetadata lists them.
constexpr int kCountNumber = 0, kMeanNumber = 1, kRootMeanSquareNumber = 4, kMeanStandardizedNumber = 5,
              kRootMeanSquareStandardizedNumber = 6, kAverageStandardErrorNumber = 9;

// Above this size the square of a value is beyond the range of doubles, and
// near the largest double so are sums and differences of values.
constexpr double kLargestSquarable = 1.3407807929942596e154;  // sqrt(DBL_MAX)

// "1 record has" or "3 records have".
std::string RecordsHave(int64_t n) { return std::to_string(n) + (n == 1 ? " record has" : " records have"); }

}  // namespace

std::string CodeMessage(InWApproximator& model, int code) {
  // Filled with zeros, so the text comes out empty if the call writes nothing.
  wchar_t message[512] = L"";
  model.GetErrorString(code, message, 512);
  std::string text;
  // The library's messages are ASCII text.
  for (const wchar_t* c = message; *c != L'\0'; ++c) text.push_back(*c < 128 ? static_cast<char>(*c) : '?');
  return text;
}

std::string MissingText(InWApproximator& model, const MissingCodes& missing) {
  std::string text;
  // The map is sorted by key, so codes are listed in ascending order whatever order the rows had.
  for (const auto& [code, count] : missing) {
    if (!text.empty()) text += "; ";
    text += std::to_string(count) + " with code " + std::to_string(code) + " (" + CodeMessage(model, code) + ")";
  }
  return text;
}

CrossValidationRows ReadRows(const CrossValidationClass& table) {
  CrossValidationRows rows;
  rows.records = table.GetRowCount();
  for (unsigned r = 0; r < static_cast<unsigned>(rows.records); ++r) {
    double measured = 0.0;
    // Taken before the status test, so the measured value of a record without a prediction counts
    // too and NotValidatedText can point to its size.
    if (table.GetCell(r, kMeasuredColumn, measured)) {
      rows.largestValue = std::max(rows.largestValue, std::fabs(measured));
    }
    int32_t status = 0;
    // A record with a status is counted here and skipped below. No record is then in both
    // unpredictedCount and errorBeyondRange, which lets Validated() subtract the two.
    if (table.GetCell(r, kStatusColumn, status) && status != 0) {
      ++rows.unpredicted[status];
      ++rows.unpredictedCount;
      continue;
    }
    double error = 0.0, standardError = std::numeric_limits<double>::quiet_NaN();
    if (table.GetCell(r, kErrorColumn, error) && !std::isfinite(error)) ++rows.errorBeyondRange;
    if (table.GetCell(r, kStandardErrorColumn, standardError) && standardError == 0.0) ++rows.zeroStandardError;
  }
  return rows;
}

std::string NotValidatedText(InWApproximator& model, const CrossValidationRows& rows) {
  // With 600 records, 2 without a prediction and 1 with an infinite error, Validated() is 597 and
  // the text begins "3 of 600".
  std::string text = std::to_string(rows.records - rows.Validated()) + " of " + std::to_string(rows.records) +
                     " records could not be cross-validated: ";
  if (rows.unpredictedCount > 0) text += "no prediction for " + MissingText(model, rows.unpredicted);
  if (rows.errorBeyondRange > 0) {
    if (rows.unpredictedCount > 0) text += "; ";
    text += std::to_string(rows.errorBeyondRange) + " with an error beyond the range of doubles";
  }
  // largestValue holds magnitudes, so a measured value of -1e200 passes this test and is shown as
  // 1e+200.
  if (rows.largestValue > kLargestSquarable) {
    char largest[32];
    std::snprintf(largest, sizeof largest, "%.3g", rows.largestValue);
    text += std::string(" (values as large as ") + largest +
            " make weighted means, errors or their squares exceed the range of doubles)";
  }
  return text;
}

void PrintSummary(InWApproximator& model, CrossValidationClass& table, const CrossValidationRows& rows) {
  std::vector<CrossValidationClass::meta_item> numbers;
  table.FillMetadata(numbers);
  std::printf("Cross-validation (leave one out):\n");
  for (const auto& number : numbers) {
    const int id = number.id;
    if (id != kCountNumber && id != kMeanNumber && id != kRootMeanSquareNumber && id != kMeanStandardizedNumber &&
        id != kRootMeanSquareStandardizedNumber && id != kAverageStandardErrorNumber) {
      continue;
    }
    if (std::isfinite(number.value)) {
      std::printf("  %-30ls %.9g", number.caption.c_str(), number.value);
      if (id == kAverageStandardErrorNumber && rows.zeroStandardError > 0) {
        std::printf(" (%s a standard error of 0)", RecordsHave(rows.zeroStandardError).c_str());
      }
      std::printf("\n");
      continue;
    }
    // The library leaves a number NaN when a record's error is not finite,
    // infinite when the sums overflow.
    const bool standardized = id == kMeanStandardizedNumber || id == kRootMeanSquareStandardizedNumber;
    std::string cause = "beyond the range of doubles (the errors or their squares overflow)";
    // An error beyond the range is named first because it can be the cause for whichever number is
    // printed, while a standard error of 0 is given as the cause only for the two standardized
    // ones.
    if (rows.errorBeyondRange > 0) {
      cause = "not computed: " + RecordsHave(rows.errorBeyondRange) + " an error beyond the range of doubles";
    } else if (standardized && rows.zeroStandardError > 0) {
      cause = "not computed: " + RecordsHave(rows.zeroStandardError) + " a standard error of 0";
    }
    std::printf("  %-30ls %s\n", number.caption.c_str(), cause.c_str());
  }
  if (rows.Validated() < rows.records) std::printf("  %s\n", NotValidatedText(model, rows).c_str());
}

}  // namespace host
