// The distance of two planar points of the subset tasks.
#pragma once

#include <cmath>

namespace qe_ns {

struct PlanarPoint {
  double x;
  double y;
};

inline double PlanarDistance(const PlanarPoint& a, const PlanarPoint& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace qe_ns
