/*
 * Turns the command line of one model into a filled Gwr2Options or a one-line message. A single
 * pass over argv fetches the value of each option through NeedValue, checks it and stores it at
 * once, so the last of a repeated option wins. Rules that join several options wait until the loop
 * has ended, because the options may come in any order. A failed parse can leave some fields
 * already changed, so the options are meaningful after true only.
 */
#include "host_gwr2_options.h"

#include <cmath>

#include "host_options.h"
#include "option_values.h"

namespace host {
namespace {

// A whole number option that fits the 32-bit setting it goes to.
bool Whole(const std::string& arg, const std::string& text, int64_t lo, int64_t hi, int32_t& out, std::string& error) {
  // IntegerIn fills a 64-bit number. The largest bound passed in below is 100000, so the narrowing
  // cast keeps the value; on a refusal out stays as it was.
  int64_t v = 0;
  if (!IntegerIn(arg, text, lo, hi, v, error)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool IsGwr2CommandLine(int argc, const char* const* argv) { return NamesModel(argc, argv, "gwr2"); }

const char* Gwr2UsageText() {
  return "Second-generation geographically weighted regression (--model gwr2): a CSV\n"
         "row is x,y,value; a local polynomial of the coordinates at every node.\n"
         "  --power P        the polynomial's degree, 0 to 6 (default 1)\n"
         "  --kernel ID      the distance kernel 1..10 (default 3, (1 - (d/H)^2)^2)\n"
         "  --bandwidth H    the kernel's bandwidth (needed unless --optimise)\n"
         "  --radius R       the search radius (default the bandwidth)\n"
         "  --neighbours N   at most N neighbours per sector (default 1000)\n"
         "  --min-neighbours N, --sectors 1|4|8\n"
         "  --smoothing S    taper the search between (1 - S) R and (1 + S) R, 0 < S < 1\n"
         "  --condition-limit L|off|best\n"
         "                   refuse nodes whose local condition number exceeds L\n"
         "                   (default 30); best: the limit of least leave-one-out error\n"
         "  --optimise LO:HI the bandwidth of least leave-one-out error in [LO, HI]\n"
         "  --cells N, --cell-size C, --output FILE (x,y,value,standard_error)\n";
}

bool ParseGwr2Options(int argc, const char* const* argv, Gwr2Options& o, std::string& error) {
  bool sawCells = false, sawCellSize = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string text;
    // The model's name is stepped over unread here; IsGwr2CommandLine is what looks at it.
    if (arg == "--model") {
      if (!NeedValue(argc, argv, i, text, error)) return false;
      continue;
    }
    // The value is fetched before the option is recognised, so the branches below can use text
    // directly. An argument starting with a dash is therefore never taken as the points file.
    if (!arg.empty() && arg[0] == '-' && !NeedValue(argc, argv, i, text, error)) return false;
    if (arg == "--power") {
      if (!Whole(arg, text, 0, 6, o.power, error)) return false;
    } else if (arg == "--kernel") {
      if (!Whole(arg, text, 1, 10, o.kernel, error)) return false;
    } else if (arg == "--bandwidth") {
      if (!PositiveNumber(arg, text, o.bandwidth, error)) return false;
    } else if (arg == "--radius") {
      if (!PositiveNumber(arg, text, o.radius, error)) return false;
    } else if (arg == "--neighbours" || arg == "--neighbors") {
      if (!Whole(arg, text, 1, 1000, o.neighbours, error)) return false;
    } else if (arg == "--min-neighbours" || arg == "--min-neighbors") {
      if (!Whole(arg, text, 0, 1000, o.minimum, error)) return false;
    } else if (arg == "--sectors") {
      // The range 1 to 8 lets 2, 3, 5, 6 and 7 through, so the list of allowed counts follows. The
      // message set here replaces the one from Whole.
      if (!Whole(arg, text, 1, 8, o.sectors, error) || (o.sectors != 1 && o.sectors != 4 && o.sectors != 8)) {
        error = "--sectors must be 1, 4 or 8, not '" + text + "'";
        return false;
      }
    } else if (arg == "--smoothing") {
      // Written as a negated range so that a NaN, which ParseDouble can read, fails the comparison
      // and is refused.
      if (!ParseDouble(text, o.smoothing) || !(o.smoothing > 0.0 && o.smoothing < 1.0)) {
        error = "--smoothing must be a number between 0 and 1, not '" + text + "'";
        return false;
      }
    } else if (arg == "--condition-limit") {
      // The two words are tried before the number. With "50" and then "off", limitValue stays 50
      // but limit says kOff, so limit must be looked at first.
      if (text == "off") {
        o.limit = Gwr2Limit::kOff;
      } else if (text == "best") {
        o.limit = Gwr2Limit::kBest;
      } else if (!ParseDouble(text, o.limitValue) || !std::isfinite(o.limitValue) || o.limitValue < 1.0) {
        error = "--condition-limit must be a number of 1 or more, off or best, not '" + text + "'";
        return false;
      } else {
        o.limit = Gwr2Limit::kValue;
      }
    } else if (arg == "--optimise" || arg == "--optimize") {
      // For "100:500" the colon is at 3, giving lower 100 and upper 500. The missing colon has to
      // be tested first, since npos + 1 wraps to 0 and the second substr would return the whole
      // text. Equal bounds pass.
      const size_t colon = text.find(':');
      if (colon == std::string::npos || !PositiveNumber(arg, text.substr(0, colon), o.lower, error) ||
          !PositiveNumber(arg, text.substr(colon + 1), o.upper, error) || o.lower > o.upper) {
        error = arg + " must be LO:HI with 0 < LO <= HI, not '" + text + "'";
        return false;
      }
      o.optimise = true;
    } else if (arg == "--cells") {
      if (!Whole(arg, text, 2, 100000, o.cells, error)) return false;
      sawCells = true;
    } else if (arg == "--cell-size") {
      if (!PositiveNumber(arg, text, o.cellSize, error)) return false;
      sawCellSize = true;
    } else if (arg == "--output" || arg == "-o") {
      o.outputPath = text;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg + " for --model gwr2";
      return false;
    } else if (o.pointsPath.empty()) {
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
  if (sawCells && sawCellSize) {
    error = "give --cell-size or --cells, not both";
    return false;
  }
  // The default waits until here so that --cell-size alone leaves cells at 0; just one of the two
  // then sets the grid.
  if (!sawCells && !sawCellSize) o.cells = 100;
  // A bandwidth of 0 is the initial value and means that none was given.
  if (!o.optimise && o.bandwidth <= 0.0) {
    error = "--model gwr2 needs --bandwidth H or --optimise LO:HI";
    return false;
  }
  // Compared after the loop, since either option may come first: a minimum of 20 with at most 12
  // neighbours is refused.
  if (o.minimum > o.neighbours) {
    error = "--min-neighbours must not exceed --neighbours";
    return false;
  }
  return true;
}

}  // namespace host
