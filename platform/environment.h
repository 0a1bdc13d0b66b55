// Process environment variables.
#pragma once

#include <optional>
#include <string>

namespace qe_platform {

// The value of a variable, or nothing when it is unset.
std::optional<std::string> GetEnvironmentVariable(const char* name);
// Sets (replacing) or removes a variable; false on failure.
bool SetEnvironmentVariable(const char* name, const std::string& value);
bool RemoveEnvironmentVariable(const char* name);

}  // namespace qe_platform
