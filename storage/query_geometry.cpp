/*
 * Measures squared distances from a query centre to boxes and polygons under an ellipse metric.
 * Points are first mapped by an EllipseMatrix, after which the centre is the origin and the
 * ellipse is the unit circle, so the distance code needs only the origin. A shape that contains
 * the origin has distance 0; otherwise the ring functions compare their limit with the squared
 * distance and return kRejectDistance beyond it.
 */
#include "qeengine/query_geometry.h"

#include <cmath>
#include <limits>

namespace share_ns::query_geometry {

// Row one projects an offset on the axis at angle and divides by a, row two does the same across
// it with b, so neither may be 0. With angle 0, a = 2 and b = 1 the offset (2, 0) becomes (1, 0).
EllipseMatrix MakeEllipseMatrix(double a, double b, double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  return EllipseMatrix{c / a, s / a, -s / b, c / b};
}

// The corners go round the box, so neighbours in ring share an edge, and the fifth point repeats
// the first to close it.
void FillPoints(Point* ring, const double (*box)[2], const double* c, const EllipseMatrix& m) {
  ring[0] = ApplyEllipse(Point{box[0][0], box[0][1]}, c, m);
  ring[1] = ApplyEllipse(Point{box[0][0], box[1][1]}, c, m);
  ring[2] = ApplyEllipse(Point{box[1][0], box[1][1]}, c, m);
  ring[3] = ApplyEllipse(Point{box[1][0], box[0][1]}, c, m);
  ring[4] = ring[0];
}

bool RingCrossingParity(const Point* ring, int n) {
  bool odd = false;
  for (int i = 1; i < n; ++i) {
    const double x0 = ring[i - 1].x;
    const double y0 = ring[i - 1].y;
    const double x1 = ring[i].x;
    const double y1 = ring[i].y;
    const bool below0 = y0 < 0;
    // An end with y = 0 counts as not below, so a vertex on the axis is treated alike by both its
    // edges. Horizontal edges are skipped too, hence dy is not 0 further on.
    if (below0 == (y1 < 0)) continue;
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double cross = y0 * dx - x0 * dy;
    // Toggles for a crossing at x > 0 only: the edge (1, -1) to (1, 1) gives cross = -2 with
    // below0 true and counts, the same edge at x = -1 gives 2 and does not.
    if ((cross > 0) != below0) odd = !odd;
  }
  return odd;
}

double PolylineDistance2FromOrigin(const Point* points, int n) {
  double m = std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) {
    const double d = points[i].x * points[i].x + points[i].y * points[i].y;
    if (d < m) m = d;
  }
  for (int i = 1; i < n; ++i) {
    const Point& p0 = points[i - 1];
    const double ex = p0.x - points[i].x;
    const double ey = p0.y - points[i].y;
    const double length2 = ex * ex + ey * ey;
    if (!(length2 > kDegenerateSegment2)) continue;
    const double t = p0.x * ex + p0.y * ey;
    // t / length2 is the share of the way from p0 to the foot of the perpendicular; outside 0 to 1
    // the nearest point is a vertex, already in m.
    if (!(t > 0 && t < length2)) continue;
    const double cross = p0.y * ex - p0.x * ey;
    // Compared before dividing: the division only runs when it gives a
    // smaller distance.
    if (length2 * m > cross * cross) m = cross * cross / length2;
  }
  return m;
}

double RingDistance2(const Point* ring, double limit) {
  if (RingCrossingParity(ring, 5)) return 0.0;
  const double d = PolylineDistance2FromOrigin(ring, 5);
  return d <= limit ? d : kRejectDistance;
}

double EllipseBoxDistance2(const double (*box)[2], const double* c, double limit, const EllipseMatrix& m) {
  Point ring[5];
  FillPoints(ring, box, c, m);
  return RingDistance2(ring, limit);
}

double EllipseBoxDistanceByEdges2(const double (*box)[2], const double* c, const EllipseMatrix& m) {
  const double cx = c[0];
  const double cy = c[1];
  if (box[0][0] <= cx && cx <= box[1][0] && box[0][1] <= cy && cy <= box[1][1]) return 0.0;
  double best = std::numeric_limits<double>::infinity();
  for (int corner = 0; corner < 4; ++corner) {
    const Point t = ApplyEllipse(Point{box[corner & 1][0], box[corner >> 1][1]}, c, m);
    const double d = t.x * t.x + t.y * t.y;
    if (d < best) best = d;
  }
  const double lx = m.m00 * m.m00 + m.m10 * m.m10;  // |M e_x|^2
  const double ly = m.m01 * m.m01 + m.m11 * m.m11;  // |M e_y|^2
  const double g = m.m00 * m.m01 + m.m10 * m.m11;
  const double det = m.m00 * m.m11 - m.m01 * m.m10;
  const double det2 = det * det;
  for (int side = 0; side < 2; ++side) {
    // Edge x = X: the foot on it lies at y = cy - (X - cx) g / ly.
    const double dx = box[side][0] - cx;
    const double foot_y = cy - dx * g / ly;
    if (box[0][1] < foot_y && foot_y < box[1][1]) {
      // Squared area over squared base: with a = 2, b = 1, angle 0 and dx = 4 this is 16 * 0.25 /
      // 1 = 4, a distance of 2.
      const double d = dx * dx * det2 / ly;
      if (d < best) best = d;
    }
    const double dy = box[side][1] - cy;
    const double foot_x = cx - dy * g / lx;
    if (box[0][0] < foot_x && foot_x < box[1][0]) {
      const double d = dy * dy * det2 / lx;
      if (d < best) best = d;
    }
  }
  return best;
}

double RingsDistance2(const Rings& rings, double limit) {
  bool odd = false;
  // Parity is joined over the rings, so a ring inside another cuts a hole. Each ring must repeat
  // its first point, as no closing edge is added.
  for (const auto& ring : rings) odd ^= RingCrossingParity(ring.data(), static_cast<int>(ring.size()));
  if (odd) return 0.0;
  double m = std::numeric_limits<double>::infinity();
  for (const auto& ring : rings) {
    const double d = PolylineDistance2FromOrigin(ring.data(), static_cast<int>(ring.size()));
    if (d < m) m = d;
  }
  return m <= limit ? m : kRejectDistance;
}

void ApplyEllipseTransformation(Rings& rings, const double* c, const EllipseMatrix& m) {
  for (auto& ring : rings)
    for (auto& p : ring) p = ApplyEllipse(p, c, m);
}

void RemoveCenter(Rings& rings, const double* c, double scale) {
  for (auto& ring : rings)
    for (auto& p : ring) p = Point{(p.x - c[0]) * scale, (p.y - c[1]) * scale};
}

double BoxDistanceWithinLimit(double* offsets, const int32_t (*box)[2], const double* c, double limit, double scale,
                              bool abs_sum) {
  const double b[2][2] = {{static_cast<double>(box[0][0]), static_cast<double>(box[0][1])},
                          {static_cast<double>(box[1][0]), static_cast<double>(box[1][1])}};
  return BoxDistance2<2>(offsets, b, c, limit, scale, abs_sum);
}

void CellBoxToPolygon(Point* ring, const int32_t (*box)[2], const double* c, const EllipseMatrix& m) {
  const double b[2][2] = {{static_cast<double>(box[0][0]), static_cast<double>(box[0][1])},
                          {static_cast<double>(box[1][0]), static_cast<double>(box[1][1])}};
  FillPoints(ring, b, c, m);
}

double PolygonDistanceFromOrigin(const Point* ring, double limit) { return RingDistance2(ring, limit); }

}  // namespace share_ns::query_geometry
