// Constants computed once at load for other subsystems, and the one setting
// read at load.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace qe_ns {

// The range of the logarithmic distance bins of the empirical Bayesian
// method: bins of ratio 2^(1/64) on the lag scale, indexed from the smallest
// positive subnormal double to DBL_MAX with a margin of a few bins. Computed
// once at load, in field order; read-only afterwards.
struct LogBinRange {
  double base;            // 2^(1/64)
  double logBase;         // ln(base)
  double inverseLogBase;  // 1 / logBase
  double indexScale;      // 0.5 * inverseLogBase
  int32_t lowIndex;       // floor(ln(2^-1074) * indexScale) - 3 = -34371
  int32_t highIndex;      // floor(ln(DBL_MAX) * indexScale) + 4 = 32771
  uint32_t binCount;      // highIndex - lowIndex + 1 = 67143

  static const LogBinRange& Instance();
};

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
