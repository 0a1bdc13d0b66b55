// The predicted grid: nodes over the data's extent at a regular spacing, and
// its CSV text ("x,y,value" rows, or "x,y,value,standard_error" for kriging;
// y outer, x inner; a node without a prediction has empty values).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct GridSpec {
  double x0 = 0, y0 = 0;   // the first node: the extent's lower corner
  double cell = 0;         // the spacing along both axes
  int64_t nx = 0, ny = 0;  // nodes along x and y

  double X(int64_t i) const { return x0 + cell * static_cast<double>(i); }
  double Y(int64_t j) const { return y0 + cell * static_cast<double>(j); }
};

// Nodes from (xmin, ymin) in steps of the cell size up to the extent's
// upper corner (floor(width / cell) + 1 along x, likewise along y). With
// cells > 0 the cell size is the longer side / (cells - 1). False with a
// message for an extent of no size with --cells, an extent wider than the
// largest double, a cell size that comes out 0, or a grid beyond maxNodes.
bool MakeGrid(double xmin, double ymin, double xmax, double ymax, double cellSize, int32_t cells, int64_t maxNodes,
              GridSpec& grid, std::string& error);

// Writes the header (x,y,value or longitude,latitude,value, then
// ,standard_error when standardErrors is given) and one row per node;
// values (and standardErrors) hold nx * ny entries in row order, NaN for no
// value, written as the shortest text that reads back exactly. False with a
// message.
bool WriteGridCsv(const std::string& path, const GridSpec& grid, const std::vector<double>& values,
                  const std::vector<double>* standardErrors, bool sphere, std::string& error);

}  // namespace host
