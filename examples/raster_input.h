// A single-band raster (a cost surface, a mask, zones) read through GDAL:
// its cells, its north-up geotransform and its no-data value.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct SingleBandRaster {
  int64_t columns = 0, rows = 0;
  // GDAL's geotransform: the map position of column c, row r (corners, from
  // the top-left one) is (g[0] + c * g[1], g[3] + r * g[5]); g[2] = g[4] = 0.
  double geoTransform[6] = {0, 1, 0, 0, 0, 1};
  bool hasNoData = false;
  double noData = 0.0;
  std::vector<double> cells;  // rows * columns, top row first
  std::string crsWkt;         // empty when the raster declares none

  double Cell(int64_t column, int64_t row) const { return cells[static_cast<size_t>(row * columns + column)]; }
  // A cell without a value: the no-data value, or NaN.
  bool IsNoData(double value) const { return std::isnan(value) || (hasNoData && value == noData); }
};

// Reads the raster at path. Refuses, with a message naming the file and the
// band, a file GDAL cannot open as a raster, one of more or fewer than one
// band, a band of complex numbers, a raster without a geotransform or with a
// rotated one, one of more than maxCells cells, and a band that cannot be
// read.
bool ReadSingleBandRaster(const std::string& path, int64_t maxCells, SingleBandRaster& out, std::string& error);

}  // namespace host
