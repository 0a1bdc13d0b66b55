// The longitudes a grid on the sphere covers: the shortest arc that holds
// every point's longitude, so that data on both sides of the ±180° meridian
// get a grid across it rather than one round the rest of the world.
#pragma once

#include <vector>

namespace host {

struct LongitudeSpan {
  double west = 0.0;  // the first grid longitude
  double east = 0.0;  // west + the arc's width (above 180 across the dateline)
};

// The span of longitudes (degrees, each in [-360, 360], at least one).
// When the plain range is at most half a turn it is the shortest arc and is
// given as it stands; else the arc is the complement of the widest gap
// between neighbouring longitudes round the circle, from west of it in
// [-180, 180) to east = west + width.
LongitudeSpan ShortestLongitudeSpan(const std::vector<double>& longitudes);

}  // namespace host
