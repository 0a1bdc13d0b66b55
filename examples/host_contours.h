// Contours of the host's model: built by the library's ContourBuilder with
// the grid's cell size as node spacing, over the data's extent, and written
// through GDAL (contour_layer.h). Class rings come from the library as outer
// rings (counter-clockwise) and holes (clockwise); each hole goes to the
// smallest outer ring that holds it (PointInPolygon).
#pragma once

#include <string>
#include <vector>

#include "contour_layer.h"
#include "contour_options.h"
#include "qeengine/contour_builder.h"
#include "qeengine/in_w_approximator.h"

namespace host {

// Polygons of one class: outer rings with their holes.
std::vector<ContourPolygon> NestRings(const ContourPolylines& rings);

// Builds the lines or classes of the model; 0 or the library's code.
int BuildContours(InWApproximator& model, const std::vector<double>& levels, bool filled, double spacing,
                  std::vector<ContourLine>& lines, std::vector<ContourClass>& classes);

// The whole step: the levels (N of them from GetMinMax), the build and the
// file; prints one line; returns the host's exit code (2 bad levels, 1 the
// library refused, 4 the file could not be written).
int WriteModelContours(InWApproximator& model, const ContourOptions& options, double spacing, const std::string& crsWkt);

}  // namespace host
