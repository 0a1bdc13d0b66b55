/*
 * Both values are built by this file's static initialisers during load and are only read
 * afterwards. A static initialiser in another file cannot count on them being ready, and a later
 * change of the environment variable has no effect.
 */
#include "runtime/load_constants.h"

#include <cctype>
#include <cfloat>

#include "platform/environment.h"

namespace qe_ns {
namespace {

LogBinRange ComputeLogBinRange() {
  LogBinRange r{};
  r.base = std::pow(2.0, 1.0 / 64.0);
  r.logBase = std::log(r.base);
  r.inverseLogBase = 1.0 / r.logBase;
  // This equals 32 / ln 2, so ln(v) * indexScale is 32 log2(v): v = 2^-1074 gives -34368, to which
  // the margin of 3 is added.
  r.indexScale = 0.5 * r.inverseLogBase;
  // DBL_MIN * 2^-52 is the smallest positive subnormal double, 2^-1074.
  const double smallest = DBL_MIN * std::ldexp(1.0, -52);
  r.lowIndex = static_cast<int32_t>(std::floor(std::log(smallest) * r.indexScale)) - 3;
  r.highIndex = static_cast<int32_t>(std::floor(std::log(DBL_MAX) * r.indexScale)) + 4;
  r.binCount = static_cast<uint32_t>(r.highIndex - r.lowIndex + 1);
  return r;
}

const LogBinRange g_log_bin_range = ComputeLogBinRange();
const bool g_use_prior =
    ParseUsePriorFlag(qe_platform::GetEnvironmentVariable("QE_EMPIRICAL_BAYESIAN_KRIGING_USE_PRIOR_DISTRIBUTION"));

}  // namespace

const LogBinRange& LogBinRange::Instance() { return g_log_bin_range; }

bool ParseUsePriorFlag(const std::optional<std::string>& value) {
  return value && !value->empty() && std::toupper(static_cast<unsigned char>((*value)[0])) == 'Y';
}

bool UsePriorDistribution() { return g_use_prior; }

}  // namespace qe_ns
