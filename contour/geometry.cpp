/*
 * Plane geometry on lines, boxes and polygons, with no state kept between calls. CrossLines solves
 * for the meeting point of two endless lines; Intersection passes it on, and IntersectionInBound
 * runs it against the sides of a box. FillPoint builds on that: it lays out a wedge that runs on
 * as a parallel band, cuts its edges at a window and stores them in pixels. Return codes differ:
 * the line functions give 0 on success, while FillPoint gives 1 on success and PointInPolygon 1
 * for inside.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "qeengine/contour_geometry.h"

namespace {

// The smallest normal single-precision value: differences below it count as
// zero (NaN never does).
constexpr double kEpsilon = 1.1754943508222875e-38;
constexpr double kDegree = 0.017453292519943295;

bool IsZero(double v) { return std::fabs(v) < kEpsilon; }

// Steps of Intersection that IntersectionInBound shares; the expressions and
// their order are kept so that a vertical or horizontal line gives its own
// coordinate exactly.
int CrossLines(const LineDoubleType& a, const LineDoubleType& b, StructDPoint& point, double& t) {
  const double dxa = a.x2 - a.x1, dya = a.y2 - a.y1;
  const double dxb = b.x2 - b.x1, dyb = b.y2 - b.y1;
  // Returns 2 when either line has no length, 3 when the two are parallel. The tests come first
  // because the divisions below rely on them.
  if ((IsZero(dxa) && IsZero(dya)) || (IsZero(dxb) && IsZero(dyb))) return 2;
  if ((IsZero(dxa) && IsZero(dxb)) || (IsZero(dya) && IsZero(dyb))) return 3;
  double x;
  if (IsZero(dxa)) {
    x = a.x1;
  } else if (IsZero(dxb)) {
    x = b.x1;
  } else {
    const double ma = dya / dxa, mb = dyb / dxb;
    if (std::fabs(ma - mb) < kEpsilon) return 3;
    // Both line equations set equal and solved for x. For (0,0)-(2,2) and (0,2)-(2,0) the slopes
    // are 1 and -1, so x = 2 / 2 = 1.
    x = (dya * a.x1 / dxa + (b.y1 - a.y1) - dyb * b.x1 / dxb) / (ma - mb);
  }
  point.x = x;
  double y;
  if (IsZero(dya)) {
    y = a.y1;
  } else if (IsZero(dyb)) {
    y = b.y1;
  } else {
    const double ia = dxa / dya, ib = dxb / dyb;
    // By now point.x is written, so the results hold only when 0 is returned.
    if (std::fabs(ia - ib) < kEpsilon) return 3;
    y = (a.y1 * dxa / dya + (b.x1 - a.x1) - b.y1 * dxb / dyb) / (ia - ib);
  }
  point.y = y;
  // Position along a: 0 at its first end, 1 at its second, outside that range beyond them.
  // Dividing by the longer component keeps the divisor away from zero.
  t = std::fabs(dxa) >= std::fabs(dya) ? (x - a.x1) / dxa : (y - a.y1) / dya;
  return 0;
}

// Whether the side from v[from] to v[to] is crossed by the ray towards +x
// from (px, py), apart from the vertex rules: false when the point lies right
// of it or the side is horizontal.
bool SideMayCount(const StructDPoint& from, const StructDPoint& to, double px, double py) {
  const double x0 = from.x, x1 = to.x, dy = to.y - from.y;
  if (px > std::max(x0, x1) || dy == 0.0) return false;
  if (px >= std::min(x0, x1)) {
    // Where the side meets the ray's line. From (0,0) to (4,2) with py = 1, xc is 2: px = 1 may
    // count, px = 3 may not, and a point exactly on the side does.
    const double xc = x1 - (to.y - py) / dy * (x1 - x0);
    if (px > xc) return false;
  }
  return true;
}

bool Between(double a, double b, double v) { return std::min(a, b) <= v && v <= std::max(a, b); }

}  // namespace

int Intersection(LineDoubleType a, LineDoubleType b, StructDPoint& point, double& t) {
  return CrossLines(a, b, point, t);
}

// Sides are taken as endless lines, so the nearest crossing ahead is the true exit only if the ray
// starts within the box. With box (-4,-3)-(4,3) and ray (0,0)-(8,3), x = 4 is met at t = 0.5 and y
// = 3 at t = 1, giving (4,1.5). On 4, out holds a side, not a result.
int IntersectionInBound(LineDoubleType box, LineDoubleType ray, LineDoubleType& out, double tolerance) {
  const LineDoubleType sides[4] = {{box.x1, box.y1, box.x2, box.y1},
                                   {box.x2, box.y1, box.x2, box.y2},
                                   {box.x2, box.y2, box.x1, box.y2},
                                   {box.x1, box.y2, box.x1, box.y1}};
  bool held = false;
  double held_t = 0.0;
  StructDPoint best{0.0, 0.0};
  for (const LineDoubleType& side : sides) {
    out = side;
    StructDPoint q{0.0, 0.0};
    double t = 0.0;
    if (CrossLines(ray, side, q, t) != 0) continue;
    if (t < -tolerance) continue;
    // A crossing just behind the start is held at 0 and so beats every one
    // ahead; a tie keeps the earlier side.
    if (!held || t < held_t) {
      held = true;
      held_t = t < 0.0 ? 0.0 : t;
      best = q;
    }
  }
  if (!held) return 4;
  out = {ray.x1, ray.y1, best.x, best.y};
  return 0;
}

// Clips y = a * x + b to the box, whose corners may come in either order. Returns 5 and leaves out
// untouched when the line misses.
int FindLineInRectangle(double const box[2][2], double a, double b, double out[2][2]) {
  constexpr double kTiny = 2.2250738585072014e-306;
  constexpr double kMinNormal = 2.2250738585072014e-308;
  const double x1 = box[0][0], y1 = box[0][1], x2 = box[1][0], y2 = box[1][1];
  // Near-level lines, or ones where b / a could overflow, skip the division and use just the
  // crossings with the two upright sides.
  const bool flat = std::fabs(a) <= kTiny || (std::fabs(b) > 1.0 && std::fabs(b) * 100.0 * kMinNormal >= std::fabs(a));
  StructDPoint first{x1, x1 * a + b};
  StructDPoint second{x2, x2 * a + b};
  if (!flat) {
    const double inverse = 1.0 / a;
    StructDPoint points[4] = {{y1 * inverse - inverse * b, y1}, first, second, {y2 * inverse - inverse * b, y2}};
    for (int i = 0; i < 3; ++i) {
      for (int j = i + 1; j < 4; ++j) {
        if (points[i].x > points[j].x) std::swap(points[i], points[j]);
      }
    }
    // Sorted by x, the middle two crossings bound the part inside. For box (0,0)-(4,2) and y = x -
    // 1 the x values are 0, 1, 3, 4, giving (1,0)-(3,2). A line that misses also has a middle
    // pair, but its midpoint falls outside.
    first = points[1];
    second = points[2];
  }
  const double mx = (first.x + second.x) * 0.5, my = (first.y + second.y) * 0.5;
  if ((mx > x1 && mx > x2) || (mx < x1 && mx < x2) || (my > y1 && my > y2) || (my < y1 && my < y2)) return 5;
  out[0][0] = first.x;
  out[0][1] = first.y;
  out[1][0] = second.x;
  out[1][1] = second.y;
  return 0;
}

// Even-odd rule: 1 when the ray crosses the outline an odd number of times. Fewer than two
// vertices give 0.
int PointInPolygon(StructDPoint* point, StructDPoint* v, int count) {
  const double px = point->x, py = point->y;
  const int last = count - 1;
  if (last < 1) return 0;
  int crossings = 0;
  int i = 0;
  while (i < last) {
    // Runs of vertices all above or all below the ray's line cannot cross it.
    if (v[i].y > py || v[i].y < py) {
      const bool above = v[i].y > py;
      int k = i;
      while (k < last && (above ? v[k + 1].y > py : v[k + 1].y < py)) ++k;
      if (k == last) {
        i = last;
        break;
      }
      i = k;
    }
    if (SideMayCount(v[i], v[i + 1], px, py)) {
      if (v[i + 1].y == py) {
        // The side ends on the line: the run of vertices on it, followed
        // cyclically past the last vertex, counts once when the polygon
        // passes through the line there.
        int end = i + 1;
        while (end < last && v[end + 1].y == py) ++end;
        double yb;
        const bool reached_last = end == last;
        if (reached_last) {
          int k = 0;
          while (k < last && v[k].y == py) ++k;
          yb = v[k].y;
        } else {
          yb = v[end + 1].y;
        }
        // With py = 1, coming from y = 0 and leaving to 2 counts; leaving back to 0 only touches
        // the line and does not.
        if (Between(v[i].y, yb, py)) ++crossings;
        if (reached_last) return crossings % 2;
        // The increment below then skips the side leaving the run, whose crossing is already
        // settled here.
        i = end;
      } else if (v[i].y != py) {
        ++crossings;
      }
    }
    ++i;
  }
  // The implied closing side from v[last] back to v[0].
  if (py < std::min(v[0].y, v[last].y) || py > std::max(v[0].y, v[last].y)) return crossings % 2;
  if (v[0].y == v[last].y) return crossings % 2;
  if (px > std::max(v[last].x, v[0].x)) return crossings % 2;
  if (px >= std::min(v[last].x, v[0].x) &&
      px > v[0].x - (v[0].y - py) / (v[0].y - v[last].y) * (v[0].x - v[last].x)) {
    return crossings % 2;
  }
  if (py == v[0].y) {
    // The closing side ends on the line, so the run starting at v[0] is followed forward to see
    // which way the outline leaves.
    int k = 1;
    while (k < last && v[k].y == v[0].y) ++k;
    if (Between(v[last].y, v[k].y, py)) ++crossings;
  } else if (py != v[last].y) {
    ++crossings;
  }
  return crossings % 2;
}

// The shape starts at the origin, which is the window's centre. Without segments only the outline
// is computed and unitsPerPixel stays unset. Otherwise segments needs room for five records of
// four int32_t, and a 0 may come after some were written.
int FillPoint(tagRECT& rect, StructDPoint* sector, void* segments, double& unitsPerPixel, double direction,
              double halfAngle, double halfWidth, double extent) {
  if (extent < kEpsilon) return 0;
  const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
  const int32_t m = std::min(w, h);
  if (m < 5) return 0;
  // The shorter side of rect spans twice extent: 200 by 100 pixels with extent 50 gives 1 unit per
  // pixel, hw = 100 and hh = 50.
  const double u = extent * 2.0 / m;
  if (segments != nullptr) unitsPerPixel = u;
  const double hw = w * u * 0.5, hh = h * u * 0.5;
  if (hw < kEpsilon || hh < kEpsilon) return 0;
  double reach = std::sqrt(hh * hh + hw * hw) * 1.5;

  StructDPoint local[6];
  StructDPoint* p = sector != nullptr ? sector : local;
  if (halfAngle < kEpsilon || halfAngle > 90.0 || halfWidth <= kEpsilon) return 0;
  const double alpha = halfAngle * kDegree, theta = direction * kDegree;
  if (std::sin(alpha) <= kEpsilon) return 0;
  const double side = halfWidth / std::sin(alpha);
  const double wedge_reach = std::sqrt(side * side - halfWidth * halfWidth);
  // The band must not end before the wedge reaches full width.
  if (wedge_reach >= reach) reach = wedge_reach;
  const double band = std::sqrt(reach * reach + halfWidth * halfWidth);
  // Angle of the far corners off the axis: reach 4 and halfWidth 3 give band 5 and acos(0.8),
  // about 36.9 degrees.
  const double beta = std::acos(reach / band);
  p[0] = {0.0, 0.0};
  p[1] = {side * std::cos(theta - alpha), side * std::sin(theta - alpha)};
  p[2] = {band * std::cos(theta - beta), band * std::sin(theta - beta)};
  p[3] = {band * std::cos(theta + beta), band * std::sin(theta + beta)};
  p[4] = {side * std::cos(theta + alpha), side * std::sin(theta + alpha)};
  p[5] = {reach * std::cos(theta), reach * std::sin(theta)};
  if (segments == nullptr) return 1;

  auto* records = static_cast<int32_t*>(segments);
  const LineDoubleType window{-hw, -hh, hw, hh};
  auto inside = [&](double x, double y) { return x >= -hw && x <= hw && y >= -hh && y <= hh; };
  // Halves go upwards: twice the pixel position plus one, halved by an
  // arithmetic shift.
  auto column = [&](double x) { return rect.left + (static_cast<int32_t>((x + hw) / hw * w + 1.0) >> 1); };
  // Pixel rows grow downwards while y grows upwards, hence the subtraction from bottom.
  auto row = [&](double y) { return rect.bottom - (static_cast<int32_t>((y + hh) / hh * h + 1.0) >> 1); };
  auto store = [&](int slot, double x1, double y1, double x2, double y2) {
    int32_t* r = records + 4 * slot;
    r[0] = column(x1);
    r[1] = row(y1);
    r[2] = column(x2);
    r[3] = row(y2);
  };
  // Fails if the start lies outside the window, because IntersectionInBound copies it to out
  // unchanged.
  auto cut = [&](int slot, const StructDPoint& from, const StructDPoint& to) {
    LineDoubleType out{};
    if (IntersectionInBound(window, {from.x, from.y, to.x, to.y}, out, 1e-7) != 0) return false;
    if (!inside(out.x1, out.y1) || !inside(out.x2, out.y2)) return false;
    store(slot, out.x1, out.y1, out.x2, out.y2);
    return true;
  };
  if (!cut(0, p[0], p[5])) return 0;
  if (!cut(1, p[4], p[3])) return 0;
  if (inside(p[4].x, p[4].y)) store(2, p[0].x, p[0].y, p[4].x, p[4].y);
  if (inside(p[1].x, p[1].y)) store(3, p[0].x, p[0].y, p[1].x, p[1].y);
  if (!cut(4, p[1], p[2])) return 0;
  return 1;
}
