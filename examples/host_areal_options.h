// The example host's options of areal kriging (--model areal): the polygon
// layer and the fields it takes its data from, the grid cell of the areal
// data, the overdispersion of counts and the target polygons. Parsing
// only; nothing of the library.
#pragma once

#include <string>

namespace host {

struct HostOptions;

struct ArealOptions {
  bool given = false;        // any of the options below appeared
  std::string polygonsPath;  // --polygons
  std::string targetsPath;   // --targets: predict these polygons instead of a grid
  double cellSize = 0.0;     // --areal-cell; 0: the library's default
  bool overdispersionGiven = false;
  double overdispersion = 0.0;  // --overdispersion, counts only
  std::string idField;          // --id: a numeric field naming the polygons in the output
  std::string countField;       // --count
  std::string populationField;  // --population: counts are rates
  std::string timeField;        // --time: counts are events
};

// When argv[i] is one of the options above: consumes its value, fills o and
// sets handled; false with a message for a bad value.
bool ParseArealOption(int argc, const char* const* argv, int& i, ArealOptions& o, bool& handled, std::string& error);

// The checks of a command line with --model areal or one of the options
// above, once the whole line is read: the polygons and the semivariogram
// are needed (variogramText and anisotropyText are parsed into the
// options), the options of points and of the other models refused. others:
// an option of lpi, gwr or rbf appeared. False with a message.
bool CheckArealOptions(HostOptions& options, bool sawPower, bool others, const std::string& variogramText,
                       const std::string& anisotropyText, std::string& error);

// Usage lines of the options above.
const char* ArealUsageText();

}  // namespace host
