#include "host_options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace host {

const char* UsageText() {
  return "usage: qeengine_host [options] POINTS.csv\n"
         "       qeengine_host --generate FILE N [--sphere] [--seed S]\n"
         "\n"
         "Reads measured points (x,y,value; with --sphere longitude,latitude,value in\n"
         "degrees on WGS 84), cross-validates inverse distance weighting (leave one\n"
         "out), prints the summary and writes the predicted grid over the data's\n"
         "extent as CSV. A first line that is not numeric is taken as a header.\n"
         "\n"
         "  --power P        exponent of the distance ratio (default 2)\n"
         "  --neighbours K   nearest points used (per sector; default 15)\n"
         "  --sectors S      1, 4 or 8 sectors around each location (default 1)\n"
         "  --radius R       only points within R (degrees with --sphere); cells\n"
         "                   with none are left empty (default: no limit)\n"
         "  --cell-size C    grid spacing in data units\n"
         "  --cells N        grid nodes along the longer side (default 100)\n"
         "  --output FILE    the grid CSV (default grid.csv)\n"
         "  --threads T      prediction threads (default: one per processor, at most 16)\n"
         "  --quiet          no progress display on standard error\n"
         "  --times          print the seconds each step took\n"
         "  --generate FILE N  write N reproducible synthetic points to FILE and stop\n"
         "  --seed S         the generator's seed\n"
         "\n"
         "Exit codes: 0 done, 1 the library refused a step, 2 bad command line,\n"
         "3 bad points file, 4 an output file could not be written.\n";
}

bool ParseDouble(const std::string& text, double& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && first != last;
}

bool ParseInt64(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last;
}

namespace {

bool NeedValue(int argc, const char* const* argv, int& i, std::string& out, std::string& error) {
  if (i + 1 >= argc) {
    error = std::string(argv[i]) + " needs a value";
    return false;
  }
  out = argv[++i];
  return true;
}

bool PositiveNumber(const std::string& name, const std::string& text, double& value, std::string& error) {
  if (!ParseDouble(text, value) || !std::isfinite(value) || value <= 0.0) {
    error = name + " must be a positive number, not '" + text + "'";
    return false;
  }
  return true;
}

bool IntegerIn(const std::string& name, const std::string& text, int64_t lo, int64_t hi, int64_t& value,
               std::string& error) {
  if (!ParseInt64(text, value) || value < lo || value > hi) {
    error = name + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
            text + "'";
    return false;
  }
  return true;
}

}  // namespace

bool ParseHostOptions(int argc, const char* const* argv, HostOptions& options, std::string& error) {
  bool sawCellSize = false, sawCells = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string text;
    int64_t whole = 0;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--sphere") {
      options.sphere = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--times") {
      options.times = true;
    } else if (arg == "--power") {
      if (!NeedValue(argc, argv, i, text, error)) return false;
      if (!ParseDouble(text, options.power) || !std::isfinite(options.power) || options.power < 0.0) {
        error = "--power must be a number of 0 or more, not '" + text + "'";
        return false;
      }
    } else if (arg == "--neighbours" || arg == "--neighbors") {
      if (!NeedValue(argc, argv, i, text, error) || !IntegerIn(arg, text, 1, 100000, whole, error)) return false;
      options.neighbours = static_cast<int32_t>(whole);
    } else if (arg == "--sectors") {
      if (!NeedValue(argc, argv, i, text, error)) return false;
      if (!ParseInt64(text, whole) || (whole != 1 && whole != 4 && whole != 8)) {
        error = "--sectors must be 1, 4 or 8, not '" + text + "'";
        return false;
      }
      options.sectors = static_cast<int32_t>(whole);
    } else if (arg == "--radius") {
      if (!NeedValue(argc, argv, i, text, error) || !PositiveNumber(arg, text, options.radius, error)) return false;
    } else if (arg == "--cell-size") {
      if (!NeedValue(argc, argv, i, text, error) || !PositiveNumber(arg, text, options.cellSize, error)) return false;
      sawCellSize = true;
    } else if (arg == "--cells") {
      if (!NeedValue(argc, argv, i, text, error) || !IntegerIn(arg, text, 2, 100000, whole, error)) return false;
      options.cells = static_cast<int32_t>(whole);
      sawCells = true;
    } else if (arg == "--output" || arg == "-o") {
      if (!NeedValue(argc, argv, i, options.outputPath, error)) return false;
    } else if (arg == "--threads") {
      if (!NeedValue(argc, argv, i, text, error) || !IntegerIn(arg, text, 1, 256, whole, error)) return false;
      options.threads = static_cast<int32_t>(whole);
    } else if (arg == "--seed") {
      if (!NeedValue(argc, argv, i, text, error) ||
          !IntegerIn(arg, text, 0, std::numeric_limits<int64_t>::max(), whole, error)) {
        return false;
      }
      options.seed = static_cast<uint64_t>(whole);
    } else if (arg == "--generate") {
      if (!NeedValue(argc, argv, i, options.pointsPath, error)) return false;
      if (!NeedValue(argc, argv, i, text, error) || !IntegerIn("the point count of --generate", text, 1,
                                                              int64_t{100000000}, options.generateCount, error)) {
        return false;
      }
      options.generate = true;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (options.pointsPath.empty()) {
      options.pointsPath = arg;
    } else {
      error = "more than one points file: " + options.pointsPath + " and " + arg;
      return false;
    }
  }
  if (options.help) return true;
  if (sawCellSize && sawCells) {
    error = "give --cell-size or --cells, not both";
    return false;
  }
  if (!sawCellSize && !sawCells) options.cells = 100;
  if (options.pointsPath.empty()) {
    error = "no points file given";
    return false;
  }
  if (options.sphere && options.sectors != 1) {
    error = "--sectors is for planar points only (on the sphere the search has one sector)";
    return false;
  }
  return true;
}

}  // namespace host
