/*
 * Cuts contour lines and rings to a rectangle. Lines are cut one segment at a time and pieces that
 * meet are joined again, so one line can leave several pieces. Rings pass the four sides in turn,
 * each side working on what the previous one left, and the result is one ring that may run along
 * the border.
 */
#include <vector>

#include "contour/contour_tile.h"

namespace qe_ns {
namespace {

bool Same(const R8Point& p, const R8Point& q) { return p.x == q.x && p.y == q.y; }

// Liang-Barsky: true when part of the segment lies in the envelope, its ends
// then in p and q. Ends inside are kept bit for bit.
bool ClipSegment(R8Point& p, R8Point& q, const R8Envelope& e) {
  const double dx = q.x - p.x, dy = q.y - p.y;
  double t0 = 0.0, t1 = 1.0;
  const double num[4] = {p.x - e.minX, e.maxX - p.x, p.y - e.minY, e.maxY - p.y};
  const double den[4] = {-dx, dx, -dy, dy};
  for (int k = 0; k < 4; ++k) {
    if (den[k] == 0.0) {
      if (num[k] < 0.0) return false;
      continue;
    }
    // A negative den means the segment enters at t, a positive one that it leaves there: from x =
    // 0 to 10 with minX 2 and maxX 7, t0 becomes 0.2 and t1 becomes 0.7.
    const double t = num[k] / den[k];
    if (den[k] < 0.0) {
      if (t > t1) return false;
      if (t > t0) t0 = t;
    } else {
      if (t < t0) return false;
      if (t < t1) t1 = t;
    }
  }
  const R8Point a = p;
  // An uncut end is not recomputed: rounding could move it, and ClipPolyline would then fail to
  // join the pieces there.
  if (t1 < 1.0) q = {a.x + t1 * dx, a.y + t1 * dy};
  if (t0 > 0.0) p = {a.x + t0 * dx, a.y + t0 * dy};
  return true;
}

// One side of the envelope: keep points with sign * (coordinate - bound) >= 0.
template <class Inside, class Cross>
void ClipAgainst(std::vector<R8Point>& ring, Inside inside, Cross cross) {
  if (ring.empty()) return;
  std::vector<R8Point> out;
  out.reserve(ring.size() * 2);
  const size_t n = ring.size();
  for (size_t k = 0; k < n; ++k) {
    const R8Point& cur = ring[k];
    // The first point's predecessor is the last one, which is why ClipRing removes a repeated
    // closing point beforehand.
    const R8Point& prev = ring[(k + n - 1) % n];
    const bool in_cur = inside(cur), in_prev = inside(prev);
    if (in_cur) {
      if (!in_prev) out.push_back(cross(prev, cur));
      out.push_back(cur);
    } else if (in_prev) {
      out.push_back(cross(prev, cur));
    }
  }
  ring = std::move(out);
}

}  // namespace

void ClipPolyline(const ContourPolyline& line, const R8Envelope& clip, ContourPolylines& out) {
  if (line.size() < 2) return;
  // True only once this line has added a piece, so nothing is joined to a piece already in out.
  bool open = false;
  for (size_t k = 0; k + 1 < line.size(); ++k) {
    R8Point p = line[k], q = line[k + 1];
    if (!ClipSegment(p, q, clip)) {
      open = false;
      continue;
    }
    if (open && Same(out.back().back(), p)) {
      out.back().push_back(q);
    } else {
      out.push_back({p, q});
      open = true;
    }
  }
}

void ClipRing(ContourPolyline& ring, const R8Envelope& clip) {
  if (ring.empty()) return;
  const bool closed = ring.size() > 1 && Same(ring.front(), ring.back());
  if (closed) ring.pop_back();
  auto at_x = [](const R8Point& a, const R8Point& b, double x) {
    // The divisor is not zero because a and b lie on different sides of x; for (0, 0), (4, 2) and
    // x = 1 the result is (1, 0.5).
    return R8Point{x, a.y + (x - a.x) / (b.x - a.x) * (b.y - a.y)};
  };
  auto at_y = [](const R8Point& a, const R8Point& b, double y) {
    return R8Point{a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x), y};
  };
  ClipAgainst(ring, [&](const R8Point& p) { return p.x >= clip.minX; },
              [&](const R8Point& a, const R8Point& b) { return at_x(a, b, clip.minX); });
  ClipAgainst(ring, [&](const R8Point& p) { return p.y >= clip.minY; },
              [&](const R8Point& a, const R8Point& b) { return at_y(a, b, clip.minY); });
  ClipAgainst(ring, [&](const R8Point& p) { return p.x <= clip.maxX; },
              [&](const R8Point& a, const R8Point& b) { return at_x(a, b, clip.maxX); });
  ClipAgainst(ring, [&](const R8Point& p) { return p.y <= clip.maxY; },
              [&](const R8Point& a, const R8Point& b) { return at_y(a, b, clip.maxY); });
  if (ring.size() < 3) {
    ring.clear();
    return;
  }
  // Clipping may have changed the first point, so the ring is closed with the new one.
  if (closed) ring.push_back(ring.front());
}

}  // namespace qe_ns
