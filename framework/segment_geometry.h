// Exact integer predicates of the barrier-aware neighbourhoods: orientation
// of points against segments, proper crossings of segments, sectors of
// directions and the wedge of barrier directions met at one vertex.
//
// Points are signed 32-bit integers. Every difference of two coordinates is
// formed in 64 bits and every product in 128 bits, so the predicates are
// exact for any int32 input (the type-5 finder feeds plain truncated data
// coordinates, whose differences do not fit 32 bits). Where the differences
// fit 32 bits the results equal those of 32-bit differences with 64-bit
// products. Orientation assumes x to the right and y up: cross(a, b) > 0
// means b lies counter-clockwise of a.
//
// Pure functions without state: no allocation, no exception, safe from any
// thread.
#pragma once

#include <cmath>
#include <cstdint>

namespace qe_ns {

struct IntPoint {
  int32_t x;
  int32_t y;
};

// A direction or difference of two points; components fit 33 bits.
struct IntVector {
  int64_t x;
  int64_t y;
};

// The wedge of barrier directions met at one vertex: state 0 (none, or the
// directions no longer fit an open half-plane), 1 (all along dir0) or 2
// (cross(dir0, dir1) < 0: the barrier fills the cone from dir1
// counter-clockwise to dir0).
struct Wedge {
  IntVector dir0;
  IntVector dir1;
};

using Int128 = __int128;

inline IntVector Difference(IntPoint a, IntPoint b) {
  return {int64_t{a.x} - int64_t{b.x}, int64_t{a.y} - int64_t{b.y}};
}

inline Int128 Cross(IntVector a, IntVector b) { return Int128{a.x} * b.y - Int128{a.y} * b.x; }
inline Int128 Dot(IntVector a, IntVector b) { return Int128{a.x} * b.x + Int128{a.y} * b.y; }

// a and b are collinear and do not point the same way (a zero vector always
// counts). With a = s0 - P and b = s1 - P: P lies on the closed segment.
inline bool OppositeCollinear(IntVector a, IntVector b) {
  if (Int128{a.x} * b.y != Int128{a.y} * b.x) return false;
  const Int128 p = Int128{a.x} * b.x;
  const Int128 q = Int128{a.y} * b.y;
  if (p < 0 || q < 0) return true;
  return p == 0 && q == 0;
}

// Where P lies against the segment s0 -> s1: 3 strictly left, -3 strictly
// right; on its line -2 before the start, -1 at the start, 0 strictly
// inside, 1 at the end, 2 past the end. A degenerate segment gives -1.
inline int SegmentClassify(IntPoint s0, IntPoint s1, IntPoint p) {
  const IntVector d = Difference(s1, s0);
  const IntVector e = Difference(p, s0);
  const Int128 c = Cross(d, e);
  if (c > 0) return 3;
  if (c < 0) return -3;
  const Int128 t = Dot(d, e);
  const Int128 length2 = Dot(d, d);
  if (t < 0) return -2;
  if (t == 0) return -1;
  if (t < length2) return 0;
  if (t == length2) return 1;
  return 2;
}

// A proper crossing: the segments meet in one point interior to both.
// Touching, an end on the other segment and collinear overlap are false.
inline bool SegmentsIntersect(IntPoint a1, IntPoint a2, IntPoint b1, IntPoint b2) {
  const IntVector da = Difference(a2, a1);
  const IntVector nb = Difference(b1, b2);
  const IntVector e = Difference(b1, a1);
  const Int128 den = Cross(da, nb);
  if (den == 0) return false;
  const Int128 nt = Int128{nb.y} * e.x - Int128{nb.x} * e.y;
  const Int128 nu = Int128{da.x} * e.y - Int128{da.y} * e.x;
  if (den > 0) return 0 < nt && nt < den && 0 < nu && nu < den;
  return den < nt && nt < 0 && den < nu && nu < 0;
}

// Direction p against the sector swept counter-clockwise from u to v: 2
// strictly inside, -1 along u's ray, 1 along v's ray, 0 outside.
inline int SectorClassify(IntVector u, IntVector v, IntVector p) {
  const Int128 c = Cross(u, v);
  const Int128 a = Cross(u, p);
  const Int128 b = Cross(p, v);
  if (c < 0) {
    if (a > 0 || b > 0) return 2;
    if (a == 0) return -1;
    if (b == 0) return 1;
    return 0;
  }
  if (a < 0) return 0;
  if (a > 0 && b > 0) return 2;
  if (b < 0) return 0;
  if (a == 0) return Dot(u, p) > 0 ? -1 : 0;
  return Dot(v, p) > 0 ? 1 : 0;
}

// c strictly inside the counter-clockwise sector from a to b (boundary rays
// never are; with a = b every direction off a's line is inside).
inline bool SectorContains(IntVector a, IntVector b, IntVector c) {
  if (Cross(a, b) > 0) return Cross(a, c) > 0 && Cross(c, b) > 0;
  return Cross(a, c) > 0 || Cross(c, b) > 0;
}

// Orders a two-direction wedge so that cross(dir0, dir1) < 0: 2; 1 when
// both point the same way (or one is zero); 0 when they are opposite.
inline int WedgeNormalise(Wedge& w) {
  const Int128 c = Cross(w.dir0, w.dir1);
  if (c > 0) {
    const IntVector t = w.dir0;
    w.dir0 = w.dir1;
    w.dir1 = t;
    return 2;
  }
  if (c < 0) return 2;
  return Int128{w.dir0.x} * w.dir1.x >= 0 && Int128{w.dir0.y} * w.dir1.y >= 0 ? 1 : 0;
}

// Widens a state-2 wedge to take p; false when the directions would fill a
// half-plane or more.
inline bool WedgeExtend(Wedge& w, IntVector p) {
  if (Cross(w.dir0, p) >= 0) {
    if (Cross(p, w.dir1) < 0) {
      w.dir0 = p;
      return true;
    }
    return false;
  }
  if (Cross(p, w.dir1) >= 0) w.dir1 = p;
  return true;
}

// Feeds one direction to a wedge in the given state; false (state 0) when
// the directions no longer fit an open half-plane.
inline bool WedgeAccumulate(int& state, Wedge& w, IntVector p) {
  switch (state) {
    case 0:
      w.dir0 = p;
      state = 1;
      return true;
    case 1:
      w.dir1 = p;
      state = WedgeNormalise(w);
      return state != 0;
    case 2:
      if (!WedgeExtend(w, p)) {
        state = 0;
        return false;
      }
      return true;
    default:
      return true;
  }
}

// Orders the corners of box {x0, y0, x1, y1} so the first is the minimum.
inline void NormaliseBox(int32_t (&box)[4]) {
  if (box[0] > box[2]) {
    const int32_t t = box[0];
    box[0] = box[2];
    box[2] = t;
  }
  if (box[1] > box[3]) {
    const int32_t t = box[1];
    box[1] = box[3];
    box[3] = t;
  }
}

// Euclidean length, components squared and summed in double precision.
inline double VectorLength(IntVector v) {
  const double x = static_cast<double>(v.x);
  const double y = static_cast<double>(v.y);
  return std::sqrt(x * x + y * y);
}

// The coordinate range the barrier finders accept: differences of two
// coordinates and a box corner plus one stay representable.
inline constexpr double kLowestCoordinate = -2147483647.0;  // -2^31 + 1
inline constexpr double kHighestCoordinate = 2147483646.0;  // 2^31 - 2

// Truncation toward zero; false (out untouched) for a non-finite value or
// one whose truncation falls outside [-2^31 + 1, 2^31 - 2].
inline bool TruncatePoint(const double p[2], IntPoint& out) {
  const double x = std::trunc(p[0]);
  const double y = std::trunc(p[1]);
  if (!(x >= kLowestCoordinate && x <= kHighestCoordinate && y >= kLowestCoordinate && y <= kHighestCoordinate))
    return false;
  out = {static_cast<int32_t>(x), static_cast<int32_t>(y)};
  return true;
}

}  // namespace qe_ns
