/*
 * Accepts or refuses the parsed options for the global polynomial model, stopping at the first
 * rule broken and describing it in error. For other models it only refuses --robust.
 */
#include "host_gpi_options.h"

#include <cmath>
#include <cstdio>

namespace host {

bool CheckGpiOptions(const HostOptions& options, bool sawPower, bool sawVariogram, std::string& error) {
  if (options.model != ModelKind::kGpi) {
    if (options.robust) {
      error = "--robust is for --model gpi";
      return false;
    }
    return true;
  }
  if (!sawPower) {
    error = "--model gpi needs --power P (the degree of the polynomial)";
    return false;
  }
  // The floor test refuses 2.5, and also NaN, which never equals itself; infinity fails the upper
  // bound.
  if (options.power != std::floor(options.power) || options.power > kMaxGpiPower) {
    char power[32];
    std::snprintf(power, sizeof power, "%.9g", options.power);
    error = std::string("--power for --model gpi must be a whole number from 0 to ") + std::to_string(kMaxGpiPower) +
            ", not " + power;
    return false;
  }
  if (sawVariogram) {
    error = "--variogram and --anisotropy are for --model kriging";
    return false;
  }
  // The surface takes every point: a search setting would be ignored.
  if (options.neighbours != HostOptions().neighbours || options.sectors != 1 || options.radius > 0.0) {
    error = "--neighbours, --sectors and --radius are not for --model gpi (the surface uses every point)";
    return false;
  }
  return true;
}

}  // namespace host
