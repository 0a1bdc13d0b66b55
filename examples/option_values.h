// The values of command-line options as every part of the host reads them:
// the next argument, a positive number, a whole number in a range, with the
// same message for the same fault whichever model's option it is.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// The argument after argv[i] into out (i moves on to it); false with
// "OPTION needs a value" when there is none.
bool NeedValue(int argc, const char* const* argv, int& i, std::string& out, std::string& error);

// text as a finite number above 0; false with "NAME must be a positive
// number, not 'TEXT'".
bool PositiveNumber(const std::string& name, const std::string& text, double& value, std::string& error);

// text as a whole number in lo..hi; false with "NAME must be a whole number
// from LO to HI, not 'TEXT'".
bool IntegerIn(const std::string& name, const std::string& text, int64_t lo, int64_t hi, int64_t& value,
               std::string& error);

// True when the command line holds "--model NAME": models with a command
// line of their own are told apart before the shared options are parsed.
bool NamesModel(int argc, const char* const* argv, const char* name);

}  // namespace host
