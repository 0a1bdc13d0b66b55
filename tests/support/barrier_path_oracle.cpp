/*
 * Finds shortest path lengths from a query position to points around straight barriers by
 * exhaustive search. The constructor reduces the barrier ends to distinct vertices where a path
 * may turn, and Neighbours combines direct legs with a Dijkstra search over those vertices.
 * Visible decides each leg by scanning all segments, using the sectors prepared by WedgeAt for
 * vertices and QueryContext for the query position. Zero-length segments are ignored throughout,
 * and nothing changes after construction, so queries may come in any order.
 */
#include "support/barrier_path_oracle.h"

#include <algorithm>
#include <limits>
#include <queue>

namespace qe_test {
namespace {

using qe_ns::IntPoint;
using qe_ns::IntVector;

bool Same(IntPoint a, IntPoint b) { return a.x == b.x && a.y == b.y; }
bool Degenerate(const OracleSegment& s) { return Same(s.a, s.b); }

}  // namespace

BarrierPathOracle::BarrierPathOracle(std::vector<OracleSegment> segments, std::vector<IntPoint> points)
    : segments_(std::move(segments)), points_(std::move(points)) {
  std::vector<IntPoint> ends;
  for (const auto& s : segments_) {
    if (Degenerate(s)) continue;
    ends.push_back(s.a);
    ends.push_back(s.b);
  }
  // std::unique removes adjacent duplicates only, so an end shared by several barriers must first
  // be sorted together.
  std::sort(ends.begin(), ends.end(), [](IntPoint a, IntPoint b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  ends.erase(std::unique(ends.begin(), ends.end(), Same), ends.end());
  for (IntPoint p : ends) {
    OracleContext c;
    c.point = p;
    c.count = WedgeAt(p, c.wedge);
    // A zero count means that WedgeAt found no usable wedge, so no path may turn at this end.
    if (c.count != 0) vertices_.push_back(c);
  }
}

bool BarrierPathOracle::OnBarrier(IntPoint p) const {
  for (const auto& s : segments_) {
    if (!Degenerate(s) && qe_ns::OppositeCollinear(qe_ns::Difference(s.a, p), qe_ns::Difference(s.b, p)))
      return true;
  }
  return false;
}

int BarrierPathOracle::WedgeAt(IntPoint p, qe_ns::Wedge& wedge) const {
  int state = 0;
  for (const auto& s : segments_) {
    if (Degenerate(s)) continue;
    const IntVector a = qe_ns::Difference(s.a, p), b = qe_ns::Difference(s.b, p);
    // A barrier ending at p contributes the direction to its other end. The zero vector is tested
    // first because it has no direction to compare.
    if (a.x == 0 && a.y == 0) {
      if (!qe_ns::WedgeAccumulate(state, wedge, b)) return 0;
    } else if (b.x == 0 && b.y == 0) {
      if (!qe_ns::WedgeAccumulate(state, wedge, a)) return 0;
    } else if (qe_ns::OppositeCollinear(a, b)) {
      // A barrier running straight through p rules it out, even if other barriers end there.
      return 0;
    }
  }
  return state;
}

OracleContext BarrierPathOracle::QueryContext(IntPoint p) const {
  OracleContext c;
  c.point = p;
  // Unlike WedgeAt, this never rejects the position. The first direction stays as dir0, and a
  // later one replaces dir1 only when it lies inside the current sector, so the sector can only
  // narrow. After (1,0), the direction (2,0) is dropped as a repeat, while (-1,0) has a negative
  // dot product and becomes dir1.
  const auto add = [&c](IntVector d) {
    if (c.count == 0) {
      c.wedge.dir0 = d;
      c.count = 1;
    } else if (c.count == 1) {
      if (qe_ns::Cross(c.wedge.dir0, d) == 0 && qe_ns::Dot(c.wedge.dir0, d) > 0) return;
      c.wedge.dir1 = d;
      c.count = 2;
    } else if (qe_ns::SectorContains(c.wedge.dir0, c.wedge.dir1, d)) {
      c.wedge.dir1 = d;
    }
  };
  for (const auto& s : segments_) {
    if (Degenerate(s)) continue;
    const IntVector a = qe_ns::Difference(s.a, p), b = qe_ns::Difference(s.b, p);
    if (a.x == 0 && a.y == 0) {
      add(b);
    } else if (b.x == 0 && b.y == 0) {
      add(a);
    } else if (qe_ns::OppositeCollinear(a, b)) {
      add(a);
      add(b);
    }
  }
  return c;
}

bool BarrierPathOracle::Visible(const OracleContext& a, const OracleContext& b) const {
  // Equal points are settled here because the direction between them would be zero.
  if (Same(a.point, b.point)) return true;
  // The value 2 stands for an end without a full sector; it matches none of the tests below and so
  // restricts nothing.
  const int sa = a.count == 2 ? qe_ns::SectorClassify(a.wedge.dir0, a.wedge.dir1, qe_ns::Difference(b.point, a.point)) : 2;
  const int sb = b.count == 2 ? qe_ns::SectorClassify(b.wedge.dir0, b.wedge.dir1, qe_ns::Difference(a.point, b.point)) : 2;
  if (sa == 0 || sb == 0) return false;
  // The leg is seen from opposite directions at its two ends, so equal signs conflict: sa = 1 with
  // sb = 1 clears both flags, while sa = 1 with sb = -1 leaves right open.
  bool right = sa != -1 && sb != 1;
  bool left = sa != 1 && sb != -1;
  if (!right && !left) return false;
  for (const auto& s : segments_) {
    if (Degenerate(s)) continue;
    const int c0 = qe_ns::SegmentClassify(a.point, b.point, s.a);
    const int c1 = qe_ns::SegmentClassify(a.point, b.point, s.b);
    if ((c0 != 0 && c0 != 3 && c0 != -3) || (c1 != 0 && c1 != 3 && c1 != -3)) continue;
    // Both ends have the same class, 3 or -3, so the barrier lies on one side and cannot cross the
    // leg.
    if (c0 * c1 == 9) continue;
    if (c0 == 0 || c1 == 0) {
      // A barrier that touches the leg closes one side only. The flags carry over between
      // segments, so two barriers touching from opposite sides block the leg together although
      // neither does alone.
      const int side = c0 == 0 ? c1 : c0;
      if (side == -3) right = false;
      if (side == 3) left = false;
      if (!right && !left) return false;
    }
    if (qe_ns::SegmentsIntersect(a.point, b.point, s.a, s.b)) return false;
  }
  return true;
}

std::map<int64_t, double> BarrierPathOracle::Neighbours(IntPoint query, double hi, int64_t excluded) const {
  std::map<int64_t, double> found;
  // Written as a negation so that a NaN limit also gives an empty result.
  if (!(hi > 0.0)) return found;
  const OracleContext q = QueryContext(query);
  const auto length = [](IntPoint a, IntPoint b) { return qe_ns::VectorLength(qe_ns::Difference(a, b)); };
  // Direct legs: within hi, inclusive.
  for (size_t r = 0; r < points_.size(); ++r) {
    if (static_cast<int64_t>(r) == excluded || OnBarrier(points_[r])) continue;
    const IntVector d = qe_ns::Difference(points_[r], query);
    const double d2 = double(d.x) * double(d.x) + double(d.y) * double(d.y);
    OracleContext target;
    target.point = points_[r];
    // With hi = 5, a point offset by (3,4) has d2 = 25 and is accepted, whereas a path of length 5
    // through a vertex is dropped further down.
    if (d2 <= hi * hi && Visible(q, target)) found[static_cast<int64_t>(r)] = length(query, points_[r]);
  }
  // Plain Dijkstra over the vertices, seeded from the query point.
  const size_t n = vertices_.size();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> best(n, inf);
  std::vector<bool> done(n, false);
  for (size_t v = 0; v < n; ++v) {
    const IntVector d = qe_ns::Difference(vertices_[v].point, query);
    const double d2 = double(d.x) * double(d.x) + double(d.y) * double(d.y);
    if (d2 <= hi * hi && Visible(q, vertices_[v])) best[v] = length(query, vertices_[v].point);
  }
  for (;;) {
    size_t v = n;
    for (size_t u = 0; u < n; ++u) {
      if (!done[u] && best[u] < inf && (v == n || best[u] < best[v])) v = u;
    }
    // The search ends when no reachable vertex is left or the nearest one is not below hi. A
    // vertex seeded at exactly hi is therefore never expanded.
    if (v == n || !(best[v] < hi)) break;
    done[v] = true;
    for (size_t u = 0; u < n; ++u) {
      if (u == v || done[u]) continue;
      const double nd = best[v] + length(vertices_[v].point, vertices_[u].point);
      // The length tests come first because Visible scans every barrier.
      if (nd < best[u] && nd < hi && Visible(vertices_[v], vertices_[u])) best[u] = nd;
    }
    for (size_t r = 0; r < points_.size(); ++r) {
      if (static_cast<int64_t>(r) == excluded || OnBarrier(points_[r])) continue;
      const double nd = length(vertices_[v].point, points_[r]) + best[v];
      if (!(nd < hi)) continue;
      auto it = found.find(static_cast<int64_t>(r));
      // An equal or shorter length already found, direct or through an earlier vertex, stands and
      // saves the visibility test.
      if (it != found.end() && it->second <= nd) continue;
      OracleContext target;
      target.point = points_[r];
      if (Visible(vertices_[v], target)) found[static_cast<int64_t>(r)] = nd;
    }
  }
  return found;
}

}  // namespace qe_test
