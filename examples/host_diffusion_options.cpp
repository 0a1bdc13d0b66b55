/*
 * Reads the whole command line of the diffusion kernel in one pass and then checks what only the
 * complete line can show: that the points file and the bandwidth are there, that the grid is sized
 * in one way, and that an outside value comes with a raster. Numbers are converted and
 * range-checked as they are met. The first problem ends the parsing with its message and leaves
 * the options partly filled, so they are usable only after a true result.
 */
#include "host_diffusion_options.h"


#include "host_options.h"
#include "option_values.h"

namespace host {
namespace {

// A whole number option that fits the 32-bit setting it goes to.
bool Whole(const std::string& arg, const std::string& text, int64_t lo, int64_t hi, int32_t& out, std::string& error) {
  int64_t v = 0;
  if (!IntegerIn(arg, text, lo, hi, v, error)) return false;
  // The cast loses nothing as long as hi fits 32 bits; the callers below pass 1000 and 100000.
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool IsDiffusionCommandLine(int argc, const char* const* argv) { return NamesModel(argc, argv, "diffusion"); }

const char* DiffusionUsageText() {
  return "Diffusion kernel (--model diffusion): a CSV row is x,y,value; the points'\n"
         "values (or density) spread by a random walk that barriers stop and costs slow.\n"
         "  --bandwidth W    the kernel's bandwidth, a Gaussian of variance W^2 / 2 in\n"
         "                   open country (required)\n"
         "  --iterations N   walk steps per axis, 1 to 1000 (default 100)\n"
         "  --cutting P      no value where the spread weight is below P times a lone\n"
         "                   point's peak, 0 to 1 (default 0.05)\n"
         "  --density        the points' density instead of their values\n"
         "  --barriers LINES a line layer nothing crosses (any OGR format)\n"
         "  --cost RASTER    resistance per unit distance (a single-band raster, any\n"
         "                   GDAL format; no-data cells are impassable)\n"
         "  --cost-cumulative RASTER, --cost-flow RASTER\n"
         "                   the absolute change, or only the rise, along a step added\n"
         "  --outside-value V the cost beyond the rasters, 1 or more (default impassable)\n"
         "  --cells N, --cell-size C, --output FILE (x,y,value)\n";
}

bool ParseDiffusionOptions(int argc, const char* const* argv, DiffusionOptions& o, std::string& error) {
  // Whether an option appeared is kept apart from its value, since the defaults in
  // DiffusionOptions do not tell.
  bool sawCells = false, sawCellSize = false, sawBandwidth = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string text;
    if (arg == "--model") {
      // The model's name is consumed and dropped; left in place, it would be taken for the points
      // file.
      if (!NeedValue(argc, argv, i, text, error)) return false;
      continue;
    }
    // Has to come before the general reading of values: this option has none and would swallow the
    // next argument.
    if (arg == "--density") {
      o.density = true;
      continue;
    }
    // Any other argument with a leading dash gets its value here, before its name is known, so the
    // branches below find text filled. An unknown option at the end of the line is therefore
    // reported as lacking a value, not as unknown.
    if (!arg.empty() && arg[0] == '-' && !NeedValue(argc, argv, i, text, error)) return false;
    if (arg == "--bandwidth") {
      if (!PositiveNumber(arg, text, o.bandwidth, error)) return false;
      sawBandwidth = true;
    } else if (arg == "--iterations") {
      if (!Whole(arg, text, 1, 1000, o.iterations, error)) return false;
    } else if (arg == "--cutting") {
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // too.
      if (!ParseDouble(text, o.cutting) || !(o.cutting >= 0.0 && o.cutting <= 1.0)) {
        error = "--cutting must be a number from 0 to 1, not '" + text + "'";
        return false;
      }
    } else if (arg == "--barriers") {
      o.barriersPath = text;
    } else if (arg == "--cost") {
      o.costPath = text;
    } else if (arg == "--cost-cumulative") {
      o.cumulativePath = text;
    } else if (arg == "--cost-flow") {
      o.flowPath = text;
    } else if (arg == "--outside-value") {
      double v = 0.0;
      // Below 1 a step off the rasters costs less than its length and the
      // walk diverges.
      if (!ParseDouble(text, v) || !std::isfinite(v) || v < 1.0 || v > 3.4e38) {
        error = "--outside-value must be a number of 1 or more, not '" + text + "'";
        return false;
      }
      // v is at most 3.4e38, just under the largest float of about 3.4028e38, so the cast stays
      // finite.
      o.outside = static_cast<float>(v);
    } else if (arg == "--cells") {
      if (!Whole(arg, text, 2, 100000, o.cells, error)) return false;
      sawCells = true;
    } else if (arg == "--cell-size") {
      if (!PositiveNumber(arg, text, o.cellSize, error)) return false;
      sawCellSize = true;
    } else if (arg == "--output" || arg == "-o") {
      o.outputPath = text;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg + " for --model diffusion";
      return false;
    } else if (o.pointsPath.empty()) {
      // The first argument without a dash is the points file, wherever it stands among the
      // options; a second one is an error.
      o.pointsPath = arg;
    } else {
      error = "more than one points file: " + o.pointsPath + " and " + arg;
      return false;
    }
  }
  if (o.pointsPath.empty()) {
    error = "no points file given";
    return false;
  }
  if (!sawBandwidth) {
    error = "--model diffusion needs --bandwidth";
    return false;
  }
  if (sawCells && sawCellSize) {
    error = "give --cell-size or --cells, not both";
    return false;
  }
  // The default is set here and not in DiffusionOptions, where a cells of 0 means that --cell-size
  // rules.
  if (!sawCells && !sawCellSize) o.cells = 100;
  // NaN is the mark for "not given"; the parser accepts only finite values, so a given one never
  // looks like it. --barriers alone is not enough, as lines have no raster extent to be outside
  // of.
  if (!std::isnan(o.outside) && o.costPath.empty() && o.cumulativePath.empty() && o.flowPath.empty()) {
    error = "--outside-value is for the cost rasters (--cost, --cost-cumulative, --cost-flow)";
    return false;
  }
  return true;
}

}  // namespace host
