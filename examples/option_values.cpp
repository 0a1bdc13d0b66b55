/*
 * Small readers for option values that return false with a ready message in error, plus an early
 * look through the command line for a model's name.
 */
#include "option_values.h"

#include <cmath>
#include <cstring>

#include "host_options.h"

namespace host {

bool NeedValue(int argc, const char* const* argv, int& i, std::string& out, std::string& error) {
  if (i + 1 >= argc) {
    error = std::string(argv[i]) + " needs a value";
    return false;
  }
  out = argv[++i];
  return true;
}

bool PositiveNumber(const std::string& name, const std::string& text, double& value, std::string& error) {
  // The finite test also stops NaN, for which value <= 0.0 is false.
  if (!ParseDouble(text, value) || !std::isfinite(value) || value <= 0.0) {
    error = name + " must be a positive number, not '" + text + "'";
    return false;
  }
  return true;
}

bool IntegerIn(const std::string& name, const std::string& text, int64_t lo, int64_t hi, int64_t& value,
               std::string& error) {
  // Both bounds are allowed values.
  if (!ParseInt64(text, value) || value < lo || value > hi) {
    error = name + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
            text + "'";
    return false;
  }
  return true;
}

bool NamesModel(int argc, const char* const* argv, const char* name) {
  // Starts after the program name and stops one short of the end, so argv[i + 1] exists; a
  // trailing "--model" without a name matches nothing.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0 && std::strcmp(argv[i + 1], name) == 0) return true;
  }
  return false;
}

}  // namespace host
