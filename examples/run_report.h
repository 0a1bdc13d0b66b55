// What the host tells of a model's results beyond the numbers: the
// library's message of a code, the records or grid nodes left without a
// value and why, and the leave-one-out summary with the records it could
// not take in. Messages are for the user; nothing here decides an exit
// code.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "qeengine/cross_validation_class.h"
#include "qeengine/in_w_approximator.h"

namespace host {

// The library's message of a code ("Weight parameter is too small.").
std::string CodeMessage(InWApproximator& model, int code);

// Records (or grid nodes) without a value, by the code that left them so.
using MissingCodes = std::map<int, int64_t>;

// "3 with code 6 (Not enough neighbors. ...); 1 with code 7 (...)".
std::string MissingText(InWApproximator& model, const MissingCodes& missing);

// What the rows of a built cross-validation table tell beyond its summary:
// the records without a prediction (by code), those whose error is not a
// number (measured and predicted too far apart for a double), those with a
// standard error of 0, which have no standardised error, and the largest
// measured value in size.
struct CrossValidationRows {
  int64_t records = 0;
  MissingCodes unpredicted;
  int64_t unpredictedCount = 0;
  int64_t errorBeyondRange = 0;
  int64_t zeroStandardError = 0;
  double largestValue = 0.0;

  // The records with a prediction and a finite error.
  int64_t Validated() const { return records - unpredictedCount - errorBeyondRange; }
};

CrossValidationRows ReadRows(const CrossValidationClass& table);

// "3 of 600 records could not be cross-validated: ..." and why (with a
// note on values too large to square when there are such).
std::string NotValidatedText(InWApproximator& model, const CrossValidationRows& rows);

// Prints the count, mean error and root-mean-square error; with standard
// errors (kriging) also the mean and root-mean-square of the standardised
// errors and the average standard error; a number that is not finite with
// its cause instead; then the records that could not be cross-validated,
// when there are any.
void PrintSummary(InWApproximator& model, CrossValidationClass& table, const CrossValidationRows& rows);

}  // namespace host
