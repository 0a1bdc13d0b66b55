// Result codes with a library-wide meaning. Functions return 0 on success and
// one of these (or a model's own code) on failure.
#pragma once

#include <cstdint>

namespace qe_ns {

inline constexpr int32_t kSuccess = 0;
// Empty or unusable input (numeric routines).
inline constexpr int32_t kUnusableInput = 1;
// Not enough memory; also what every catch-all handler returns.
inline constexpr int32_t kNotEnoughMemory = 2;
// Loaded parameters rejected.
inline constexpr int32_t kLoadedParametersRejected = 5;
// Soft per-point failures: no value, code 0 to the caller.
inline constexpr int32_t kNotEnoughNeighbours = 6;
inline constexpr int32_t kWeightParameterTooSmall = 7;
inline constexpr int32_t kImproperGeographicCoordinates = 202;
inline constexpr int32_t kCancelled = 25;
// A save/load tag or version did not match.
inline constexpr int32_t kStreamMismatch = 29;
// Further warnings of one code were suppressed.
inline constexpr int32_t kWarningsSuppressed = 109;
// Creating or drawing from a random-number stream failed.
inline constexpr int32_t kRandomStreamFailed = 201;

}  // namespace qe_ns
