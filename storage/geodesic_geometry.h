// The geometry of the geodesic tree: points on the unit surface
// x^2 + y^2 + k z^2 = 1 (k = 1 / (1 - e2)), midpoints of triangle edges,
// longest edges and the orientation determinant. Every test the tree makes
// on a record is the sign of a determinant or of a coordinate, so the scale
// of the points does not matter.
//
// Products and sums are evaluated in the order written in each function (the
// stored corners depend on it). Pure functions over arrays of three doubles;
// safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>

namespace qe_ns::geodesic {

// No edge is longer than the threshold.
inline constexpr unsigned kNoEdge = 0xFFFFFFFFu;
// Edges whose squared length is at most 2^-96 (length 2^-48) are not split.
inline constexpr double kShortestEdge2 = 0x1p-96;

// Moves p onto the unit surface along its ray: p / sqrt(x^2 + y^2 + k z^2).
inline void Project(double p[3], double k) {
  const double norm = std::sqrt(p[0] * p[0] + p[1] * p[1] + k * (p[2] * p[2]));
  p[0] = p[0] / norm;
  p[1] = p[1] / norm;
  p[2] = p[2] / norm;
}

// out = the midpoint (p + q) / 2, projected.
inline void Between(double out[3], const double p[3], const double q[3], double k) {
  out[0] = (p[0] + q[0]) * 0.5;
  out[1] = (p[1] + q[1]) * 0.5;
  out[2] = (p[2] + q[2]) * 0.5;
  Project(out, k);
}

// The squared straight-line distance.
inline double Distance2(const double p[3], const double q[3]) {
  const double dx = p[0] - q[0];
  const double dy = p[1] - q[1];
  const double dz = p[2] - q[2];
  return dx * dx + dy * dy + dz * dz;
}

// Edge e joins corners (e + 1) mod 3 and (e + 2) mod 3 (it lies opposite
// corner e). The longest edge by squared length, examined in the order 0,
// 1, 2 and taken only when strictly longer than the best so far (which
// starts at 2^-96), so ties keep the lower edge; kNoEdge when none is
// longer.
inline void FindLongestEdge(unsigned& edge, const double corners[3][3]) {
  edge = kNoEdge;
  double best = kShortestEdge2;
  for (unsigned e = 0; e < 3; ++e) {
    const double length2 = Distance2(corners[(e + 1) % 3], corners[(e + 2) % 3]);
    if (length2 > best) {
      best = length2;
      edge = e;
    }
  }
}

// det[a; b; c] > 0.
inline bool IsCounterClockWise(const double a[3], const double b[3], const double c[3]) {
  return a[0] * b[1] * c[2] + a[1] * b[2] * c[0] + a[2] * b[0] * c[1] >
         a[1] * b[0] * c[2] + a[2] * b[1] * c[0] + a[0] * b[2] * c[1];
}

// det[p; q; r] > 0: r lies on the far side of the plane through the origin,
// p and q (the upper part of a bisection). NaN compares as not above.
inline bool AbovePlane(const double p[3], const double q[3], const double r[3]) {
  const double negative = q[0] * p[1] * r[2] + q[1] * p[2] * r[0] + p[0] * q[2] * r[1];
  const double positive = q[2] * p[1] * r[0] + p[0] * q[1] * r[2] + q[0] * p[2] * r[1];
  return positive > negative;
}

// The triangle of an octant on the unit surface: with s_i = +1 when bit i is
// set and -1 when clear, A = (s0, 0, 0), B = (0, s1, 0), C = (0, 0, s2)
// projected (only C changes, to z = s2 / sqrt(k)); A and B are exchanged when
// s0 s1 s2 < 0, so that every octant triangle is counter-clockwise.
inline void OctantTriangle(double corners[3][3], unsigned bits, double k) {
  const double s0 = (bits & 1u) != 0 ? 1.0 : -1.0;
  const double s1 = (bits & 2u) != 0 ? 1.0 : -1.0;
  const double s2 = (bits & 4u) != 0 ? 1.0 : -1.0;
  double a[3] = {s0, 0.0, 0.0};
  double b[3] = {0.0, s1, 0.0};
  double c[3] = {0.0, 0.0, s2};
  Project(a, k);
  Project(b, k);
  Project(c, k);
  const bool exchange = s0 * s1 * s2 < 0.0;
  for (int d = 0; d < 3; ++d) {
    corners[0][d] = exchange ? b[d] : a[d];
    corners[1][d] = exchange ? a[d] : b[d];
    corners[2][d] = c[d];
  }
}

// The surface factor the tree divides with: k when it is finite and
// positive, else 1 (the tree is correct for any factor; an unusable one
// would only keep the octants from dividing).
inline double UsableSurfaceFactor(double k) { return std::isfinite(k) && k > 0.0 ? k : 1.0; }

}  // namespace qe_ns::geodesic
