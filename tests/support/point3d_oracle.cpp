/*
 * Answers three-dimensional neighbour queries by a linear scan, as a reference for the tree. Each
 * function skips non-finite points, maps the offset from the centre into units of the semi-axes
 * and compares the squared length with the limit, so the limit is a squared, scaled distance.
 */
#include "support/point3d_oracle.h"

#include <algorithm>
#include <cmath>

namespace qe_test {
namespace {

bool Finite(const Point3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

double Scaled2(const Point3& p, const double centre[3], double inv_a) {
  double sum = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double t = (p[k] - centre[k]) * inv_a;
    sum += t * t;
  }
  return sum;
}

}  // namespace

std::vector<int64_t> BruteCircle3D(const std::vector<Point3>& points, const double centre[3], double a,
                                   double limit, std::vector<double>* distances) {
  const double inv_a = 1.0 / a;
  std::vector<int64_t> found;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!Finite(points[i])) continue;
    const double d = Scaled2(points[i], centre, inv_a);
    if (d <= limit) {
      found.push_back(static_cast<int64_t>(i));
      // Distances are appended in step with the indices; what the vector already holds stays in
      // front of them.
      if (distances != nullptr) distances->push_back(d);
    }
  }
  return found;
}

std::vector<double> BruteSortedDistances3D(const std::vector<Point3>& points, const double centre[3], double a,
                                           double limit, int32_t count) {
  const double inv_a = 1.0 / a;
  std::vector<double> distances;
  size_t within = 0;
  for (const Point3& p : points) {
    if (!Finite(p)) continue;
    const double d = Scaled2(p, centre, inv_a);
    distances.push_back(d);
    if (d <= limit) ++within;
  }
  // The larger of the two rules wins, capped by the finite points. With 10 points, 5 of them
  // within the limit, a count of 3 keeps 5, a count of 8 keeps 8 and a count of 20 keeps 10. A
  // negative count acts as 0.
  const size_t keep = std::min(distances.size(), std::max(within, static_cast<size_t>(std::max(count, 0))));
  // Moves the smallest keep distances to the front so that only these need sorting; when keep is
  // the full size the position is end(), which is allowed and changes nothing.
  std::nth_element(distances.begin(), distances.begin() + static_cast<ptrdiff_t>(keep), distances.end());
  distances.resize(keep);
  std::sort(distances.begin(), distances.end());
  return distances;
}

std::vector<int64_t> BruteEllipseXY(const std::vector<Point3>& points, const double centre[3], double a, double b,
                                    double angle, double limit) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  // The rows rotate by -angle and divide by the semi-axes, so the ellipse becomes a circle. With
  // angle 0 and a = 2, an offset of (2, 0) maps to (1, 0), squared length 1.
  const double m00 = c / a;
  const double m01 = s / a;
  const double m10 = -s / b;
  const double m11 = c / b;
  std::vector<int64_t> found;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!Finite(points[i])) continue;
    const double dx = points[i][0] - centre[0];
    const double dy = points[i][1] - centre[1];
    const double t0 = m00 * dx + m01 * dy;
    const double t1 = m10 * dx + m11 * dy;
    if (t0 * t0 + t1 * t1 <= limit) found.push_back(static_cast<int64_t>(i));
  }
  return found;
}

}  // namespace qe_test
