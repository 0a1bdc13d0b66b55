/*
 * Computes area and centroid as sums over the edges of all rings, with ForEachEdge feeding each
 * formula. The sums keep their sign until the end, so a hole, running against its outer ring,
 * subtracts itself. Both functions move the cursor's ring selection.
 */
#include "models/kriging/polygon_geometry.h"

#include <limits>
#include <memory>

#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

// The first vertex of the first ring; false when there is none.
bool FirstVertex(share_ns::PolygonCursor& cursor, share_ns::PolygonPoint& p) {
  if (cursor.GetnRings() == 0) return false;
  share_ns::RingPoints* ring = cursor.SelectRing(0);
  if (ring == nullptr || ring->GetnPoints() == 0) return false;
  ring->GetPoint(0, p);
  return true;
}

// Calls edge(x1, y1, x2, y2) for every pair of consecutive vertices of every
// ring, in ring order.
template <class Edge>
void ForEachEdge(share_ns::PolygonCursor& cursor, Edge&& edge) {
  // No closing edge is added: a ring must repeat its first vertex at the end. A single vertex
  // yields no edge.
  const uint32_t rings = cursor.GetnRings();
  for (uint32_t r = 0; r < rings; ++r) {
    share_ns::RingPoints* ring = cursor.SelectRing(r);
    if (ring == nullptr) continue;
    const uint32_t n = ring->GetnPoints();
    share_ns::PolygonPoint previous;
    if (n > 0) ring->GetPoint(0, previous);
    for (uint32_t k = 1; k < n; ++k) {
      share_ns::PolygonPoint p;
      ring->GetPoint(k, p);
      edge(previous.x, previous.y, p.x, p.y);
      previous = p;
    }
  }
}

}  // namespace

double PolygonArea(share_ns::PolygonCursor& cursor) {
  share_ns::PolygonPoint first;
  if (!FirstVertex(cursor, first)) return 0.0;
  const double xref2 = 2.0 * first.x;
  double sum = 0.0;
  ForEachEdge(cursor, [&](double x1, double y1, double x2, double y2) { sum += (x1 + x2 - xref2) * (y1 - y2); });
  return 0.5 * (sum < 0.0 ? -sum : sum);
}

void PolygonCentroid(share_ns::PolygonCursor& cursor, double* point) {
  share_ns::PolygonPoint p0;
  if (!FirstVertex(cursor, p0)) {
    point[0] = point[1] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  // s is twice the signed area, and its sign cancels in the divisions, so orientation does not
  // matter. A counterclockwise unit square starting at (0,0) gives s = 2 and cx = 3, hence x = 3 /
  // 3 / 2 = 0.5.
  double s = 0.0, cx = 0.0, cy = 0.0;
  ForEachEdge(cursor, [&](double ax, double ay, double bx, double by) {
    const double x1 = ax - p0.x, y1 = ay - p0.y, x2 = bx - p0.x, y2 = by - p0.y;
    s += (x1 + x2) * (y2 - y1);
    cx += (x1 * x1 + x1 * x2 + x2 * x2) * (y2 - y1);
    cy += (y1 * y1 + y1 * y2 + y2 * y2) * (x1 - x2);
  });
  point[0] = p0.x + cx * (1.0 / 3.0) / s;
  point[1] = p0.y + cy * (1.0 / 3.0) / s;
}

// A result of 0 does not promise a finite point: a polygon without vertices gives NaN and still
// returns 0.
int PolygonCentroidOfRecord(const share_ns::DataTablePolygons& table, double* point, int64_t record) {
  try {
    std::unique_ptr<share_ns::PolygonCursor> cursor(table.CreatePolygonCursor());
    if (cursor == nullptr) return kNotEnoughMemory;
    table.SelectPolygon(cursor.get(), record);
    PolygonCentroid(*cursor, point);
    return 0;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
