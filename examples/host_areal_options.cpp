/*
 * Turns the command line of areal kriging into ArealOptions in two stages. ParseArealOption is
 * offered one argument at a time and either claims it or leaves it to the caller;
 * CheckArealOptions runs after the last argument, since it compares options that may come in any
 * order. The second stage also parses the semivariogram and the anisotropy into the HostOptions,
 * so it changes them as well as checking them. Both stop at the first problem and hand back its
 * message without printing it.
 */
#include "host_areal_options.h"

#include <cmath>

#include "host_options.h"

namespace host {

const char* ArealUsageText() {
  return "\n"
         "Areal kriging (--model areal --polygons FILE --variogram ...): data "
         "attached\n"
         "to polygons, predicted at grid nodes or over target polygons:\n"
         "  --polygons FILE  a polygon layer of any vector source GDAL opens, "
         "with a\n"
         "                   field 'value' (measurements), or 'count' with "
         "'population'\n"
         "                   (rates) or 'time' (events)\n"
         "  --value FIELD, --count FIELD, --population FIELD, --time FIELD\n"
         "                   other names of those fields\n"
         "  --id FIELD       a numeric field naming the polygons in the "
         "output\n"
         "                   (default: the feature id)\n"
         "  --areal-cell C   the cell size the polygons are resolved at "
         "(default: from\n"
         "                   the polygon areas, printed)\n"
         "  --neighbours K   nearest polygons used (default 15)\n"
         "  --overdispersion R  counts: the extra variation of the counts "
         "(default 0)\n"
         "  --targets FILE   a polygon layer: writes one row per target "
         "polygon (id,\n"
         "                   prediction, standard error) instead of the grid\n";
}

bool ParseArealOption(int argc, const char* const* argv, int& i, ArealOptions& o, bool& handled, std::string& error) {
  const std::string arg = argv[i];
  // Points at the string that receives the value. It stays null for a name that is not in the
  // chain, which includes --value and --neighbours although the usage text lists them.
  std::string* text = nullptr;
  std::string number;
  if (arg == "--polygons") {
    text = &o.polygonsPath;
  } else if (arg == "--targets") {
    text = &o.targetsPath;
  } else if (arg == "--id") {
    text = &o.idField;
  } else if (arg == "--count") {
    text = &o.countField;
  } else if (arg == "--population") {
    text = &o.populationField;
  } else if (arg == "--time") {
    text = &o.timeField;
  } else if (arg == "--areal-cell" || arg == "--overdispersion") {
    text = &number;
  }
  // A true result covers both "not one of these" and "read well", so the caller has to look at
  // handled as well. False comes only with handled set.
  handled = text != nullptr;
  if (!handled) return true;
  o.given = true;
  if (i + 1 >= argc) {
    error = arg + " needs a value";
    return false;
  }
  *text = argv[++i];
  // An empty string stands for "not given" in CheckArealOptions, so an empty value has to be
  // refused here.
  if (text->empty()) {
    error = arg + " needs a value";
    return false;
  }
  if (arg == "--areal-cell") {
    // 0 is refused because a cellSize of 0 already means the library's default.
    if (!ParseDouble(number, o.cellSize) || !std::isfinite(o.cellSize) || o.cellSize <= 0.0) {
      error = "--areal-cell must be a positive number, not '" + number + "'";
      return false;
    }
  } else if (arg == "--overdispersion") {
    if (!ParseDouble(number, o.overdispersion) || !std::isfinite(o.overdispersion) || o.overdispersion < 0.0) {
      error = "--overdispersion must be a number of 0 or more, not '" + number + "'";
      return false;
    }
    // The value alone cannot show that the option appeared, since 0 is both the default and a
    // valid input.
    o.overdispersionGiven = true;
  }
  return true;
}

bool CheckArealOptions(HostOptions& options, bool sawPower, bool others, const std::string& variogramText,
                       const std::string& anisotropyText, std::string& error) {
  const ArealOptions& a = options.areal;
  // With another model this call always fails, so it must be made only if one of the options
  // listed in the message appeared.
  if (options.model != ModelKind::kAreal) {
    error =
        "--polygons, --targets, --areal-cell, --overdispersion, --id, "
        "--count, --population and --time are for "
        "--model areal";
    return false;
  }
  if (a.polygonsPath.empty()) {
    error = "--model areal needs --polygons FILE";
    return false;
  }
  if (options.generate) {
    error = "--generate is not for --model areal";
    return false;
  }
  if (!options.pointsPath.empty()) {
    error = "--model areal reads --polygons FILE, not a points file ('" + options.pointsPath + "')";
    return false;
  }
  if (sawPower || others) {
    error = std::string(sawPower ? "--power" : "an option of lpi, gwr or rbf") + " is not for --model areal";
    return false;
  }
  // 1 sector and radius 0 stand for "not given", so an explicit --sectors 1 passes.
  if (options.sphere || options.sectors != 1 || options.radius > 0.0) {
    error = std::string(options.sphere         ? "--sphere"
                        : options.sectors != 1 ? "--sectors"
                                               : "--radius") +
            " is not for --model areal";
    return false;
  }
  if (options.contours.Requested()) {
    error = "--contours is not for --model areal";
    return false;
  }
  // One of the three fields is enough to mark the data as counts: --time together with --value is
  // refused even without --count.
  const bool counts = !a.countField.empty() || !a.populationField.empty() || !a.timeField.empty();
  if (counts && !options.valueField.empty()) {
    error =
        "give --value or the fields of counts (--count, --population, "
        "--time), not both";
    return false;
  }
  if (!a.populationField.empty() && !a.timeField.empty()) {
    error = "give --population (rates) or --time (events), not both";
    return false;
  }
  if (a.overdispersionGiven && !options.valueField.empty()) {
    error = "--overdispersion is for counts, not for --value";
    return false;
  }
  if (variogramText.empty()) {
    error = "--model areal needs --variogram KIND:NUGGET:PARTIAL_SILL:RANGE";
    return false;
  }
  // Both parsers write to options.variogram, the semivariogram first and the anisotropy on top of
  // it. Without an anisotropy text the semivariogram alone is a success.
  if (!ParseVariogram(variogramText, options.variogram, error)) return false;
  return anisotropyText.empty() || ParseAnisotropy(anisotropyText, options.variogram, error);
}

}  // namespace host
