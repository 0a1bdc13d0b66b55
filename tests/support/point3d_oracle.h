// Brute-force references for the three-dimensional box-tree storage: every
// point is tested with the queries' own arithmetic (offsets scaled by 1/a and
// summed as squares over x, y and z for circles; the ellipse on x and y only),
// no tree involved. Points with a non-finite coordinate never match.
#pragma once

#include <cstdint>
#include <vector>

#include "support/geodesic_oracle.h"

namespace qe_test {

// Records within a circle (sum of squared scaled offsets <= limit), in
// increasing index, with their distances.
std::vector<int64_t> BruteCircle3D(const std::vector<Point3>& points, const double centre[3], double a,
                                   double limit, std::vector<double>* distances = nullptr);

// The distances a sorted circle query returns, in order: the `count`
// smallest whatever their size, then every further one within the limit.
std::vector<double> BruteSortedDistances3D(const std::vector<Point3>& points, const double centre[3], double a,
                                           double limit, int32_t count);

// Records inside the ellipse of semi-axes a (along angle, radians) and b
// around the centre's x and y, whatever their z: |M (p - c)|^2 <= limit.
std::vector<int64_t> BruteEllipseXY(const std::vector<Point3>& points, const double centre[3], double a, double b,
                                    double angle, double limit);

}  // namespace qe_test
