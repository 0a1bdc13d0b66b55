/*
 * Lays a regular grid of nodes over an extent and writes the values at those nodes as CSV.
 * MakeGrid settles the cell size first, then the node counts, and fills the grid only once every
 * check has passed. WriteGridCsv walks the grid in the same row order in which its value vectors
 * are laid out.
 */
#include "grid_csv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace host {

bool MakeGrid(double xmin, double ymin, double xmax, double ymax, double cellSize, int32_t cells, int64_t maxNodes,
              GridSpec& grid, std::string& error) {
  const double width = xmax - xmin, height = ymax - ymin;
  if (!std::isfinite(width) || !std::isfinite(height)) {
    error = "the points span an extent wider than the largest number; no grid can cover it";
    return false;
  }
  double cell = cellSize;
  if (cells > 0) {
    const double longer = width > height ? width : height;
    if (!(longer > 0.0)) {
      error = "the points span no extent; give --cell-size for a grid around a single location";
      return false;
    }
    // The number of cells counts nodes along the longer side, hence the minus one: an extent of
    // 100 by 40 with 11 gives a cell of 10 and 11 x 5 nodes.
    cell = longer / (cells - 1);
  }
  // Written as a negation so that NaN is refused too. The division above can also underflow to 0
  // for a tiny extent.
  if (!(cell > 0.0)) {
    error = "the points span too small an extent for " + std::to_string(cells) + " cells; give --cell-size";
    return false;
  }
  // A node on the upper edge is kept when rounding leaves it a hair outside.
  const double slack = 1e-9;
  // For example 0.3 / 0.1 comes out just below 3; without the slack the floor would be 2 and the
  // node on the edge would be lost.
  const double nx = std::floor(width / cell + slack) + 1, ny = std::floor(height / cell + slack) + 1;
  // Counts stay doubles until they are known to fit: an extent of 1e300 in
  // cells of 1e-300 has no integer count.
  if (!(nx * ny <= static_cast<double>(maxNodes))) {
    char counts[80];
    std::snprintf(counts, sizeof counts, "%.15g x %.15g", nx, ny);
    error = std::string("a grid of ") + counts + " nodes is too large (at most " + std::to_string(maxNodes) +
            "); give a larger --cell-size or fewer --cells";
    return false;
  }
  grid.x0 = xmin;
  grid.y0 = ymin;
  grid.cell = cell;
  grid.nx = static_cast<int64_t>(nx);
  grid.ny = static_cast<int64_t>(ny);
  return true;
}

bool WriteGridCsv(const std::string& path, const GridSpec& grid, const std::vector<double>& values,
                  const std::vector<double>* standardErrors, bool sphere, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot create the grid file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fputs(sphere ? "longitude,latitude,value" : "x,y,value", file);
  std::fputs(standardErrors != nullptr ? ",standard_error\n" : "\n", file);
  // The shortest text that reads back as the same double, one row at a time.
  std::string line;
  // The shortest form of a double needs at most 24 characters, so the buffer holds any value.
  char number[32];
  auto append = [&](double v) {
    const auto result = std::to_chars(number, number + sizeof number, v);
    line.append(number, result.ptr);
  };
  for (int64_t j = 0; j < grid.ny; ++j) {
    line.clear();
    for (int64_t i = 0; i < grid.nx; ++i) {
      // x runs fastest: with nx = 11, node i = 2, j = 1 is entry 13.
      const size_t node = static_cast<size_t>(j * grid.nx + i);
      append(grid.X(i));
      line.push_back(',');
      append(grid.Y(j));
      line.push_back(',');
      if (!std::isnan(values[node])) append(values[node]);  // empty: no value
      if (standardErrors != nullptr) {
        line.push_back(',');
        if (!std::isnan((*standardErrors)[node])) append((*standardErrors)[node]);
      }
      line.push_back('\n');
    }
    std::fwrite(line.data(), 1, line.size(), file);
  }
  const bool failed = std::ferror(file) != 0;
  // The error flag is read before closing because the stream is gone afterwards. fclose stands
  // first so that it runs even after a failed write, and its own result counts because buffered
  // rows may reach the disk only then.
  if (std::fclose(file) != 0 || failed) {
    error = "cannot write the grid file " + path;
    return false;
  }
  return true;
}

}  // namespace host
