// Reading a decimal number as std::from_chars reads it, faster for the
// common forms of a CSV file.
//
// ReadDecimal(first, last, value) has the contract of std::from_chars(first,
// last, value) in the general format: the same double (correctly rounded),
// the same end of the number, the same error and the value left untouched on
// an error. Numbers of at most 19 significant digits (leading zeros count)
// whose exponent lies within ±128 of the digits are converted here; every
// other text (no digits, "inf", "nan", longer digit strings, far exponents,
// the rare values too close to the middle between two doubles to decide
// cheaply) is handed to std::from_chars itself. Thread-safe: no state.
#pragma once

#include <charconv>

namespace host {

std::from_chars_result ReadDecimal(const char* first, const char* last, double& value);

}  // namespace host
