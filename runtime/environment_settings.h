// Numbers read from environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qe_ns {

// A decimal integer as the C runtime's atoi reads it (leading blanks and sign,
// digits up to the first other character, 0 when there are none), but range
// checked: values beyond int32 saturate instead of overflowing.
int32_t ParseEnvironmentInteger(const std::string& text);

// The variable's value parsed as above, or nothing when it is unset.
std::optional<int32_t> ReadEnvironmentInteger(const char* name);

}  // namespace qe_ns
