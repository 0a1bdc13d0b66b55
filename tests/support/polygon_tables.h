// Polygon tables for the areal tests, built from vertex lists: each polygon
// is a list of rings, each ring a list of vertices that the builder closes
// (the first vertex is repeated at the end unless it already is). Field 1
// holds the polygon's value (count or measurement), field 2, when given,
// its population or time.
#pragma once

#include <memory>
#include <vector>

#include "qeengine/data_table_polygons.h"
#include "qeengine/polygon_table.h"

namespace qe_test {

using Ring = std::vector<share_ns::PolygonPoint>;
using Polygon = std::vector<Ring>;

struct ArealPolygon {
  Polygon rings;
  double value = 0.0;
  double second = 0.0;  // field 2, used when the table has it
};

// A table of the polygons; with secondField the table declares field 2.
// Fails the current test (and returns null) when the table cannot be built.
std::unique_ptr<share_ns::DataTablePolygonsImpl> MakePolygonTable(const std::vector<ArealPolygon>& polygons,
                                                                  bool secondField = false);
// Polygons of the given rings with values 0, 1, 2, ...
std::unique_ptr<share_ns::DataTablePolygonsImpl> MakePolygonTable(const std::vector<Polygon>& polygons);

// The axis-parallel rectangle [x0, x1] x [y0, y1] as one counter-clockwise ring.
Ring Rectangle(double x0, double y0, double x1, double y1);
// The ring reversed (a hole against a counter-clockwise outer ring).
Ring Reversed(Ring ring);

// A random simple star-shaped ring of n vertices around (cx, cy) with radii
// in [rmin, rmax], counter-clockwise, from the seed.
Ring RandomStarRing(unsigned n, double cx, double cy, double rmin, double rmax, unsigned seed);

}  // namespace qe_test
