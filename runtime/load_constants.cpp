#include "runtime/load_constants.h"

#include <cctype>
#include <cfloat>
#include <limits>

#include "platform/environment.h"

namespace qe_ns {
namespace {

LogBinTableConstants ComputeLogBinTable() {
  LogBinTableConstants t{};
  t.base = std::pow(2.0, 1.0 / 64.0);
  t.log_base = std::log(t.base);
  t.inv_log_base = 1.0 / t.log_base;
  t.c = 0.5 / t.log_base;
  t.lowest = static_cast<int32_t>(std::floor(std::log(std::numeric_limits<double>::denorm_min()) * t.c)) - 3;
  t.highest = static_cast<int32_t>(std::floor(std::log(DBL_MAX) * t.c)) + 4;
  t.count = t.highest - t.lowest + 1;
  return t;
}

const LogBinTableConstants g_log_bin_table = ComputeLogBinTable();
const bool g_use_prior =
    ParseUsePriorFlag(qe_platform::GetEnvironmentVariable("QE_EMPIRICAL_BAYESIAN_KRIGING_USE_PRIOR_DISTRIBUTION"));

}  // namespace

const LogBinTableConstants& LogBinTable() { return g_log_bin_table; }

bool ParseUsePriorFlag(const std::optional<std::string>& value) {
  return value && !value->empty() && std::toupper(static_cast<unsigned char>((*value)[0])) == 'Y';
}

bool UsePriorDistribution() { return g_use_prior; }

}  // namespace qe_ns
