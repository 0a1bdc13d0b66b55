// The contour options of the example host: --contours LEVELS|N, --filled
// and --contours-out FILE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct ContourOptions {
  std::string levelsText;  // as given to --contours
  std::vector<double> levels;  // the listed levels, strictly increasing
  int32_t count = 0;           // or N even levels inside the data's range
  bool filled = false;         // class polygons instead of isolines
  std::string path;            // --contours-out
  bool Requested() const { return !levelsText.empty() || filled || !path.empty(); }
};

// Fills levels (a text holding a comma or a point: a list of finite, strictly
// increasing numbers) or count (else: a whole number from 1 to 1000). False
// with a message.
bool ParseContourLevels(const std::string& text, ContourOptions& options, std::string& error);

// The whole set: --contours and --contours-out go together, --filled needs
// them, the output name must have a vector format's extension. False with a
// message.
bool CheckContourOptions(ContourOptions& options, std::string& error);

// count levels evenly inside [min, max]: min + (max - min) k / (count + 1).
std::vector<double> EvenLevels(double min, double max, int32_t count);

}  // namespace host
