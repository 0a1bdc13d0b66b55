/*
 * Supplies planar points and their extent to code that reads a host array, and generates
 * reproducible point sets. The extent is settled once in the constructor, either computed or taken
 * from the caller, and the accessors then only read.
 */
#include "point_array_2d.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

namespace qe_test {

PointArray2d::PointArray2d(std::vector<std::array<double, 2>> points) : points_(std::move(points)) {
  double box[4] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                   -std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
  for (const auto& p : points_) {
    // One bad coordinate drops the whole point from the box, though the point itself stays in the
    // array and keeps its index.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
    box[0] = std::min(box[0], p[0]), box[1] = std::min(box[1], p[1]);
    box[2] = std::max(box[2], p[0]), box[3] = std::max(box[3], p[1]);
  }
  // The box starts inverted, so it is still inverted here when there was no finite point; the
  // extent then collapses to the origin.
  if (box[0] > box[2]) box[0] = box[1] = box[2] = box[3] = 0.0;
  std::copy(box, box + 4, extent_);
}

PointArray2d::PointArray2d(std::vector<std::array<double, 2>> points, const double (&extent)[4])
    : points_(std::move(points)) {
  std::copy(extent, extent + 4, extent_);
}

std::vector<std::array<double, 2>> UniformPoints(size_t n, uint64_t seed, double x0, double y0, double x1,
                                                 double y1) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> ux(x0, x1), uy(y0, y1);
  std::vector<std::array<double, 2>> points(n);
  // Braced initialisers are evaluated left to right, so x is drawn before y and a seed keeps
  // giving the same points.
  for (auto& p : points) p = {ux(rng), uy(rng)};
  return points;
}

std::vector<std::array<double, 2>> ClusteredPoints(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 0.01);
  std::vector<std::array<double, 2>> centres(6);
  for (auto& c : centres) c = {u(rng), u(rng)};
  std::vector<std::array<double, 2>> points(n);
  for (size_t i = 0; i < n; ++i) {
    // Indices 0, 10, 20 and so on are the uniform points; the others pick a cluster by index
    // modulo 6, so point 13 goes to centre 1.
    if (i % 10 == 0) {
      points[i] = {u(rng), u(rng)};
    } else {
      const auto& c = centres[i % centres.size()];
      // Clamping keeps the Gaussian tails of a centre near the border inside the unit square.
      points[i] = {std::clamp(c[0] + g(rng), 0.0, 1.0), std::clamp(c[1] + g(rng), 0.0, 1.0)};
    }
  }
  return points;
}

}  // namespace qe_test
