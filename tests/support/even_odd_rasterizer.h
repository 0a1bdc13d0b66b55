// An independent rasteriser for the areal tests: a cell (i, j) of the areal
// grid (centre (i sx, j sy)) is inside a polygon when a ray from its centre
// towards -x crosses the polygon's edges an odd number of times. An edge
// counts when it crosses the centre's line half-open (one end below the
// line, the other on or above it) strictly left of the centre, so a centre
// on a left edge is outside and one on a right edge inside, as in the
// library's scan-line rule. Brute force over every cell of the box.
#pragma once

#include <cstdint>
#include <vector>

#include "support/polygon_tables.h"

namespace qe_test {

struct Cell {
  int64_t i;
  int64_t j;
  bool operator==(const Cell&) const = default;
};

bool CentreInside(const Polygon& polygon, double x, double y);

// The inside cells of the polygon, in row order (j, then i).
std::vector<Cell> InsideCells(const Polygon& polygon, double sx, double sy);

}  // namespace qe_test
