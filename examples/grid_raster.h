// The predicted grid as a raster file, in the format GDAL's raster drivers
// give the output name's extension (.tif GeoTIFF, .asc text grid, .img, .nc,
// ...). Nodes are cell centres: the raster's origin lies half a cell outside
// the first node, and its top row is the grid's northernmost. A node without
// a prediction holds the no-data value. The value is band 1 and the standard
// error (where the model has one) band 2; a format that holds one band per
// file (the .asc text grid) gets the standard errors in a second file,
// NAME_se.EXT.
#pragma once

#include <string>
#include <vector>

#include "grid_csv.h"

namespace host {

// The no-data value of written rasters: the lowest 32-bit float, which GIS
// tools commonly take as "no value" and no prediction reaches.
inline constexpr double kGridNoData = -3.4028234663852886e+38;

// True when a GDAL raster driver that writes files takes the name's
// extension; never for .csv, which stays the host's own CSV grid.
bool IsRasterGridName(const std::string& path);

// Writes values (and standardErrors, unless null) of the grid's nx * ny
// nodes in the grid's row order (south to north, NaN for no value), with
// the coordinate system crsWkt (empty: none). standardErrorPath is the
// second file when the format needed one, else empty. False with a message
// naming the file; a partly written file is removed.
bool WriteGridRaster(const std::string& path, const GridSpec& grid, const std::vector<double>& values,
                     const std::vector<double>* standardErrors, const std::string& crsWkt,
                     std::string& standardErrorPath, std::string& error);

// NAME_se.EXT for NAME.EXT.
std::string StandardErrorPath(const std::string& path);

}  // namespace host
