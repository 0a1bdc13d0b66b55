/*
 * Finds grid cells whose centres lie inside a polygon by counting edge crossings. InsideCells
 * bounds the rings, then asks CentreInside about each candidate centre. Rings share one parity, so
 * a ring within another cuts a hole whatever its orientation.
 */
#include "support/even_odd_rasterizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qe_test {

bool CentreInside(const Polygon& polygon, double x, double y) {
  bool inside = false;
  for (const Ring& ring : polygon) {
    const size_t n = ring.size();
    for (size_t k = 0; k < n; ++k) {
      const auto& a = ring[k];
      const auto& b = ring[(k + 1) % n];
      // Horizontal edges are skipped here, so the division below has a nonzero divisor.
      if ((a.y < y) == (b.y < y)) continue;
      const double cross = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
      if (cross < x) inside = !inside;
    }
  }
  return inside;
}

std::vector<Cell> InsideCells(const Polygon& polygon, double sx, double sy) {
  double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  double hi[2] = {-lo[0], -lo[1]};
  for (const Ring& ring : polygon) {
    for (const auto& p : ring) {
      lo[0] = std::min(lo[0], p.x);
      lo[1] = std::min(lo[1], p.y);
      hi[0] = std::max(hi[0], p.x);
      hi[1] = std::max(hi[1], p.y);
    }
  }
  std::vector<Cell> cells;
  // Without vertices the bounds are still infinite and must not reach the integer casts below.
  if (!(lo[0] <= hi[0])) return cells;
  for (int64_t j = static_cast<int64_t>(std::floor(lo[1] / sy)); j <= static_cast<int64_t>(std::ceil(hi[1] / sy)); ++j) {
    for (int64_t i = static_cast<int64_t>(std::floor(lo[0] / sx)); i <= static_cast<int64_t>(std::ceil(hi[0] / sx));
         ++i) {
      if (CentreInside(polygon, static_cast<double>(i) * sx, static_cast<double>(j) * sy)) cells.push_back({i, j});
    }
  }
  return cells;
}

}  // namespace qe_test
