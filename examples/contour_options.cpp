/*
 * Checks the contour options and turns the level text into either a list or a count. The check
 * runs the parser, so levels and count are filled only once it has succeeded. A count stays a
 * number there, because the levels it stands for need the data's range, which EvenLevels takes.
 */
#include "contour_options.h"

#include <cmath>

#include "contour_layer.h"
#include "host_options.h"
#include "vector_layer_file.h"

namespace host {

// Clears both results first, so after success exactly one is set: "10,20" fills levels, "5." is a
// list of one level, and "5" is a count. After a failure, levels may still hold the parts read
// before the bad one.
bool ParseContourLevels(const std::string& text, ContourOptions& options, std::string& error) {
  options.levels.clear();
  options.count = 0;
  if (text.find(',') != std::string::npos || text.find('.') != std::string::npos) {
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      double level = 0.0;
      if (!ParseDouble(part, level) || !std::isfinite(level)) {
        error = "--contours: the level '" + part + "' is not a number";
        return false;
      }
      // An equal level is refused too, so neighbouring levels always enclose a nonempty interval.
      if (!options.levels.empty() && level <= options.levels.back()) {
        error = "--contours: the levels must increase, '" + part + "' does not";
        return false;
      }
      options.levels.push_back(level);
      if (comma == std::string::npos) return true;
      start = comma + 1;
    }
  }
  int64_t count = 0;
  if (!ParseInt64(text, count) || count < 1 || count > 1000) {
    error = "--contours needs a list of levels (with a comma or a point) or a count from 1 to 1000, not '" + text +
            "'";
    return false;
  }
  options.count = static_cast<int32_t>(count);
  return true;
}

bool CheckContourOptions(ContourOptions& options, std::string& error) {
  // Without any contour option there is nothing to check.
  if (!options.Requested()) return true;
  if (options.levelsText.empty() || options.path.empty()) {
    error = "--contours LEVELS|N and --contours-out FILE go together (--filled needs them)";
    return false;
  }
  if (!ParseContourLevels(options.levelsText, options, error)) return false;
  if (!IsVectorLayerName(options.path)) {
    error = "--contours-out: no vector format takes the extension of '" + options.path + "'";
    return false;
  }
  return true;
}

// Both ends are left out: 0 to 100 with count 3 gives 25, 50 and 75.
std::vector<double> EvenLevels(double min, double max, int32_t count) {
  std::vector<double> levels;
  for (int32_t k = 1; k <= count; ++k) levels.push_back(min + (max - min) * k / (count + 1));
  return levels;
}

}  // namespace host
