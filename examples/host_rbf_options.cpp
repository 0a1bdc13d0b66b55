/*
 * Recognises the three radial-basis options one argument at a time and stores their checked values
 * in RbfOptions. The caller's loop passes its index by reference; it moves on to the value that is
 * consumed, so the loop's own step then reaches the next option. An argument that is not one of
 * the three comes back as success with handled false.
 */
#include "host_rbf_options.h"

#include <cmath>
#include <string_view>

#include "host_options.h"

namespace host {

namespace {

// The position in this table is the number kept in RbfOptions::kernel, so "mq" gives 2. The
// captions below must keep the same order, and the search loop in ParseRbfOption counts the same
// five entries.
constexpr const char* kNames[] = {"crs", "tension", "mq", "imq", "tps"};
constexpr const char* kCaptions[] = {"completely regularized spline", "spline with tension", "multiquadric",
                                     "inverse multiquadric", "thin-plate spline"};

bool Value(int argc, const char* const* argv, int& i, std::string& out, std::string& error) {
  if (i + 1 >= argc) {
    error = std::string(argv[i]) + " needs a value";
    return false;
  }
  out = argv[++i];
  return true;
}

}  // namespace

// Indexes without a range check: kernel must be 0 to 4, as ParseRbfOption stores it.
const char* RbfKernelName(int kernel) { return kNames[kernel]; }
const char* RbfKernelCaption(int kernel) { return kCaptions[kernel]; }

bool ParseRbfOption(int argc, const char* const* argv, int& i, RbfOptions& o, bool& handled, std::string& error) {
  const std::string arg = argv[i];
  handled = arg == "--kernel" || arg == "--kappa" || arg == "--rbf-anisotropy";
  if (!handled) return true;
  o.given = true;
  std::string text;
  if (!Value(argc, argv, i, text, error)) return false;
  if (arg == "--kernel") {
    for (int k = 0; k < 5; ++k) {
      if (text == kNames[k]) {
        o.kernel = k;
        return true;
      }
    }
    error = "--kernel must be crs, tension, mq, imq or tps, not '" + text + "'";
    return false;
  }
  if (arg == "--kappa") {
    // NaN would pass the comparison with zero, so the finite test has to catch it.
    if (!ParseDouble(text, o.kappa) || !std::isfinite(o.kappa) || o.kappa <= 0.0) {
      error = "--kappa must be a positive number, not '" + text + "'";
      return false;
    }
    o.kappaGiven = true;
    return true;
  }
  const size_t colon = text.find(':');
  // Exactly one colon is accepted: "2:30" splits into ratio "2" and angle "30", while "2" and
  // "2:30:1" are refused.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    error = "--rbf-anisotropy needs RATIO:ANGLE (two parts), not '" + text + "'";
    return false;
  }
  // Both views point into text, which outlives them.
  const std::string_view ratio(text.data(), colon), angle(text.data() + colon + 1, text.size() - colon - 1);
  // The model keeps both in single precision.
  if (!ParseDouble(ratio, o.ratio) || !std::isfinite(o.ratio) || o.ratio < 1e-30 || o.ratio > 1e30) {
    error = "--rbf-anisotropy: the ratio '" + std::string(ratio) + "' must be a number from 1e-30 to 1e30";
    return false;
  }
  if (!ParseDouble(angle, o.angleDegrees) || !std::isfinite(o.angleDegrees) || o.angleDegrees < -360.0 ||
      o.angleDegrees > 360.0) {
    error = "--rbf-anisotropy: the angle '" + std::string(angle) + "' must be a number of degrees from -360 to 360";
    return false;
  }
  o.anisotropic = true;
  return true;
}

}  // namespace host
