/*
 * Reads the options that belong to local polynomial interpolation and checks them against the rest
 * of the command line. ParseLpiOption is called for one argument at a time and answers with 1, 0
 * or -1; CheckLpiOptions runs once after the last argument. Between them, initial values that
 * cannot be typed in (-1 and NaN) stand for options not given.
 */
#include "host_lpi_options.h"

#include <cmath>
#include <vector>

#include "host_options.h"
#include "option_values.h"

namespace host {

int ParseLpiOption(int argc, const char* const* argv, int& i, LpiOptions& lpi, std::string& error) {
  const std::string arg = argv[i];
  // The name is looked up before a value is fetched, so a foreign option returns 0 with i unmoved
  // and the caller can try elsewhere.
  static const std::vector<std::string> kOptions = {"--order", "--kernel", "--bandwidth", "--taper", "--stability",
                                                    "--barriers"};
  bool known = false;
  for (const std::string& name : kOptions) known = known || arg == name;
  if (!known) return 0;
  // Set before the value is checked. ParseHostOptions restores the old text after --bandwidth and
  // --kernel, which gwr shares.
  if (lpi.firstGiven.empty()) lpi.firstGiven = arg;
  std::string text;
  if (!NeedValue(argc, argv, i, text, error)) return -1;
  // Numbers are read into locals, so a refused value never reaches lpi.
  int64_t whole = 0;
  double number = 0.0;
  if (arg == "--order") {
    if (!ParseInt64(text, whole) || (whole != 0 && whole != 1)) {
      error = "--order must be 0 or 1, not '" + text + "'";
      return -1;
    }
    lpi.order = static_cast<int32_t>(whole);
  } else if (arg == "--kernel") {
    if (!ParseInt64(text, whole) || whole < 1 || whole > 10) {
      error = "--kernel must be a kernel number from 1 to 10, not '" + text + "'";
      return -1;
    }
    lpi.kernel = static_cast<int32_t>(whole);
  } else if (arg == "--bandwidth") {
    if (!ParseDouble(text, number) || !std::isfinite(number) || number <= 0.0) {
      error = "--bandwidth must be a positive number, not '" + text + "'";
      return -1;
    }
    lpi.bandwidth = number;
  } else if (arg == "--taper") {
    if (!ParseDouble(text, number) || !std::isfinite(number) || number < 0.0 || number > 1.0) {
      error = "--taper must be a number from 0 to 1, not '" + text + "'";
      return -1;
    }
    lpi.taper = number;
  } else if (arg == "--stability") {
    if (!ParseDouble(text, number) || !std::isfinite(number) || number < 0.0) {
      error = "--stability must be a number of 0 or more, not '" + text + "'";
      return -1;
    }
    lpi.stability = number;
  } else {
    // Just --barriers is left here. An empty path would later read as no barriers at all, so it is
    // refused.
    if (text.empty()) {
      error = "--barriers needs a line layer";
      return -1;
    }
    lpi.barriersPath = text;
  }
  return 1;
}

bool CheckLpiOptions(const HostOptions& options, bool sawPower, bool sawVariogram, std::string& error) {
  const LpiOptions& lpi = options.lpi;
  // For another model the one concern is whether an lpi option was given; the rules below do not
  // apply to it.
  if (options.model != ModelKind::kLpi) {
    if (!lpi.firstGiven.empty()) {
      error = lpi.firstGiven + " is for --model lpi";
      return false;
    }
    return true;
  }
  if (sawPower) {
    error = "--power is for --model idw or gpi";
    return false;
  }
  if (sawVariogram) {
    error = "--variogram and --anisotropy are for --model kriging";
    return false;
  }
  if (lpi.order < 0) {
    error = "--model lpi needs --order 0 or 1";
    return false;
  }
  if (lpi.kernel < 0) {
    error = "--model lpi needs --kernel ID (1 to 10)";
    return false;
  }
  // ParseLpiOption refuses "nan", so a NaN here can only be the initial value.
  if (std::isnan(lpi.bandwidth)) {
    error = "--model lpi needs --bandwidth H";
    return false;
  }
  if (!(options.radius > 0.0)) {
    error = "--model lpi needs --radius D, the neighbourhood distance";
    return false;
  }
  if (options.sectors != 1) {
    error = "--sectors is not for --model lpi (its neighbourhood is a circle)";
    return false;
  }
  // Tests the flag, not the count, because the count has a default even when the option is absent.
  if (lpi.neighboursGiven && !lpi.barriersPath.empty()) {
    error = "--neighbours is not for --barriers (the barrier search takes every point within --radius)";
    return false;
  }
  return true;
}

}  // namespace host
