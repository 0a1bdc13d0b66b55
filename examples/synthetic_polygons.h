// A reproducible polygon layer for trying areal kriging: N quadrilaterals
// that tile a 1000 m square (their shared corners moved at random, so no two
// are alike) with the fields "id", "value" (a smooth surface plus noise at
// the centroid), "population", "count" (Poisson events at a smoothly varying
// rate per head) and "time" (an exposure time), in a projected coordinate
// system. Uses nothing of the library.
#pragma once

#include <cstdint>
#include <string>

namespace host {

constexpr int64_t kMaxGeneratedPolygons = 1000000;

// Writes the layer to path in the vector format of its extension; the same
// count and seed give the same polygons and fields. False with a message.
bool WriteSyntheticPolygons(const std::string& path, int64_t n, uint64_t seed, std::string& error);

}  // namespace host
