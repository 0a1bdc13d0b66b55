/*
 * Wraps the C library's process environment, returning values as owned strings.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace qe_platform {

std::optional<std::string> GetEnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  // Unset gives nullopt, whereas set but empty gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool SetEnvironmentVariable(const char* name, const std::string& value) {
  // The 1 makes setenv overwrite an existing value.
  return ::setenv(name, value.c_str(), 1) == 0;
}

bool RemoveEnvironmentVariable(const char* name) { return ::unsetenv(name) == 0; }

}  // namespace qe_platform
