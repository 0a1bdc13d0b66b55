// Constants computed once at load for other subsystems, and the one setting
// read at load.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace qe_ns {

// The logarithmic bin table of the empirical Bayesian method: bins of ratio
// 2^(1/64), indexed from floor(ln(2^-1074) * c) - 3 to floor(ln(DBL_MAX) * c) + 4.
struct LogBinTableConstants {
  double base;         // 2^(1/64)
  double log_base;     // ln(base)
  double inv_log_base; // 1 / ln(base)
  double c;            // 0.5 / ln(base)
  int32_t lowest;      // -34371
  int32_t highest;     // 32771
  int32_t count;       // 67143
};
const LogBinTableConstants& LogBinTable();

// 2^51 - 1: the bound on the magnitude of values the areal-data builder tests.
inline constexpr double kArealValueBound = 2251799813685247.0;
// Hexagon geometry of the contour builder.
inline const double kSqrt3Over2 = std::sqrt(3.0) / 2.0;
inline const double kTwoOverSqrt3 = 2.0 / std::sqrt(3.0);

// QE_EMPIRICAL_BAYESIAN_KRIGING_USE_PRIOR_DISTRIBUTION as read at load: on
// when it is set and its first character, upper-cased, is 'Y'.
bool UsePriorDistribution();
bool ParseUsePriorFlag(const std::optional<std::string>& value);

}  // namespace qe_ns
