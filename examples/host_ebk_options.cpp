/*
 * Parses the empirical Bayesian kriging options one argument at a time and checks them against the
 * rest of the command line. ParseEbkOption is offered an argument and either leaves it alone or
 * consumes it with its value, storing the result only when it is in range. CheckEbkOptions runs
 * after all arguments are read, using the firstGiven text the parser recorded to name an option
 * that does not fit the chosen model.
 */
#include "host_ebk_options.h"

#include <cmath>

#include "host_options.h"

namespace host {

namespace {

constexpr const char* kKindCaptions[] = {
    "nugget",   "linear",      "power",   "thin plate", "linear with thin plate", "power with thin plate",
    "exponential", "Whittle",  "K-Bessel", "exponential (half-value scale)", "Whittle (half-value scale)",
    "K-Bessel (half-value scale)"};
// The position is the number stored in EbkOptions::transformation. The parser's loop and the bound
// in EbkTransformationName both count three entries, so they must change with this table.
constexpr const char* kTransformations[] = {"none", "empirical", "log"};

}  // namespace

const char* EbkKindCaption(int32_t kind) { return kind >= 0 && kind <= 11 ? kKindCaptions[kind] : "?"; }

const char* EbkTransformationName(int32_t transformation) {
  return transformation >= 0 && transformation <= 2 ? kTransformations[transformation] : "?";
}

bool ParseEbkOption(int argc, const char* const* argv, int& i, EbkOptions& o, bool& handled, std::string& error) {
  const std::string arg = argv[i];
  handled = arg == "--subset-size" || arg == "--overlap" || arg == "--simulations" || arg == "--semivariogram" ||
            arg == "--transformation";
  // Returning true with handled false means "not one of these options", which is no error; i has
  // not moved.
  if (!handled) return true;
  if (o.firstGiven.empty()) o.firstGiven = arg;
  if (i + 1 >= argc) {
    error = arg + " needs a value";
    return false;
  }
  // Leaves i on the value, not past it.
  const std::string text = argv[++i];
  int64_t whole = 0;
  if (arg == "--transformation") {
    for (int32_t t = 0; t < 3; ++t) {
      if (text == kTransformations[t]) {
        o.transformation = t;
        return true;
      }
    }
    error = "--transformation must be none, empirical or log, not '" + text + "'";
    return false;
  }
  if (arg == "--overlap") {
    // The builder divides the subset size by it.
    if (!ParseDouble(text, o.overlap) || !std::isfinite(o.overlap) || o.overlap < 0.01 || o.overlap > 100.0) {
      error = "--overlap must be a number from 0.01 to 100, not '" + text + "'";
      return false;
    }
    return true;
  }
  if (arg == "--semivariogram") {
    // Kind 0 (a nugget alone) has nothing to fit.
    if (!ParseInt64(text, whole) || whole < 1 || whole > 11) {
      error = "--semivariogram must be a kind from 1 to 11, not '" + text + "'";
      return false;
    }
    o.semivariogram = static_cast<int32_t>(whole);
    return true;
  }
  // A subset needs a few points to fit a semivariogram to.
  const int64_t lo = arg == "--subset-size" ? 20 : 1;
  // Only --subset-size and --simulations get this far, so one range check serves both. The text is
  // parsed as 64 bits and checked before the cast to 32: 4294967396 is refused here, where a bare
  // cast would turn it into 100.
  const int64_t hi = arg == "--subset-size" ? 100000 : 10000;
  if (!ParseInt64(text, whole) || whole < lo || whole > hi) {
    error = arg + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
            text + "'";
    return false;
  }
  (arg == "--subset-size" ? o.subsetSize : o.simulations) = static_cast<uint32_t>(whole);
  return true;
}

bool CheckEbkOptions(const HostOptions& options, bool sawPower, bool sawVariogram, std::string& error) {
  if (options.model != ModelKind::kEbk) {
    // A non-empty firstGiven is the only trace that an option was typed, since the other fields
    // hold defaults either way.
    if (!options.ebk.firstGiven.empty()) {
      error = options.ebk.firstGiven + " is for --model ebk";
      return false;
    }
    return true;
  }
  if (sawPower || sawVariogram) {
    error = std::string(sawPower ? "--power is" : "--variogram and --anisotropy are") +
            " not for --model ebk (it fits its own semivariograms; --semivariogram chooses their kind)";
    return false;
  }
  return true;
}

}  // namespace host
