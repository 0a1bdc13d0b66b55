// The distance tests of the point-storage queries, as plain functions of
// boxes, points and rings in a normalised space.
//
// Circles are measured with offsets multiplied by a scale (the stored
// reciprocal 1/a of a divisor a); ellipses are mapped onto the unit circle by
// a 2x2 matrix, under which a box becomes a quadrilateral ring whose distance
// from the origin is an even-odd point-in-polygon test plus a
// distance-to-polyline computation. Every distance is squared (or a sum of
// absolute offsets under the absolute-sum flag); nothing takes a square root.
// A test that rejects returns kRejectDistance (DBL_MAX) in place of a
// distance, so a sum equal to DBL_MAX itself reads as a rejection here; the
// query engine keeps its own accept flag where that matters.
//
// All functions are pure, work on the caller's buffers and allocate nothing
// (the set-of-rings overloads only touch the rings they are given), so any
// thread may call them at any time.
#pragma once

#include <cfloat>
#include <cstdint>
#include <deque>
#include <vector>

#include "qeengine/export.h"

namespace VectorSupport {

template <class T>
struct Point {
  T x;
  T y;
};

}  // namespace VectorSupport

namespace share_ns {

// {m00, m01, m10, m11}: applied to an offset (dx, dy) it gives
// (m00 dx + m01 dy, m10 dx + m11 dy).
struct EllipseMatrix {
  double m00;
  double m01;
  double m10;
  double m11;
};
static_assert(sizeof(EllipseMatrix) == 32);

namespace query_geometry {

using Point = VectorSupport::Point<double>;
using Rings = std::deque<std::vector<Point>>;

inline constexpr double kRejectDistance = DBL_MAX;
// Segments of a polyline whose squared length is at most 2^-969 are skipped.
inline constexpr double kDegenerateSegment2 = 2.004168360008973e-292;

// The matrix of an ellipse with semi-axis a along the direction at `angle`
// (radians, counter-clockwise from the x axis) and semi-axis b across it:
// |M (p - c)|^2 <= 1 holds exactly for the points p of the ellipse around c.
QE_EXPORT EllipseMatrix MakeEllipseMatrix(double a, double b, double angle);

// Box distance of a point c from a box (minimum corner in box[0], maximum in
// box[1]) over nDim axes. Per axis the term is (min - c) s when min > c,
// (max - c) s when c > max, else 0; it is written to offsets with its sign
// and summed as its square (or its absolute value under abs_sum). Returns
// kRejectDistance as soon as the sum exceeds the limit; a sum equal to the
// limit is accepted. A point passed as a box with equal corners gives the
// signed scaled offsets (p - c) s.
template <int nDim>
inline double BoxDistance2(double* offsets, const double (*box)[nDim], const double* c, double limit, double scale,
                           bool abs_sum) {
  double sum = 0.0;
  for (int k = 0; k < nDim; ++k) {
    double term;
    if (box[0][k] > c[k]) {
      term = (box[0][k] - c[k]) * scale;
    } else if (c[k] > box[1][k]) {
      term = (box[1][k] - c[k]) * scale;
    } else {
      offsets[k] = 0.0;
      continue;
    }
    offsets[k] = term;
    sum += abs_sum ? (term < 0 ? -term : term) : term * term;
    if (sum > limit) return kRejectDistance;
  }
  return sum;
}

// Farthest-corner distance: per axis the larger of the two squared (or
// absolute) scaled offsets of the box's sides from c, summed from 0.
template <int nDim>
inline double FarthestCornerDistance2(const double (*box)[nDim], const double* c, double scale, bool abs_sum) {
  double sum = 0.0;
  for (int k = 0; k < nDim; ++k) {
    const double lo = (box[0][k] - c[k]) * scale;
    const double hi = (box[1][k] - c[k]) * scale;
    const double a = abs_sum ? (lo < 0 ? -lo : lo) : lo * lo;
    const double b = abs_sum ? (hi < 0 ? -hi : hi) : hi * hi;
    sum += a > b ? a : b;
  }
  return sum;
}

// M (p - c).
inline Point ApplyEllipse(const Point& p, const double* c, const EllipseMatrix& m) {
  const double dx = p.x - c[0];
  const double dy = p.y - c[1];
  return Point{m.m00 * dx + m.m01 * dy, m.m10 * dx + m.m11 * dy};
}

// Writes t = M (p - c) to out[0..1] and returns |t|^2 when it is at most the
// limit, else kRejectDistance.
inline double EllipsePointDistance2(double* out, const double* p, const double* c, double limit,
                                    const EllipseMatrix& m) {
  const Point t = ApplyEllipse(Point{p[0], p[1]}, c, m);
  out[0] = t.x;
  out[1] = t.y;
  const double d = t.x * t.x + t.y * t.y;
  return d <= limit ? d : kRejectDistance;
}

// The five-point ring M (corner - c) over the corners (min x, min y),
// (min x, max y), (max x, max y), (max x, min y), (min x, min y).
QE_EXPORT void FillPoints(Point* ring, const double (*box)[2], const double* c, const EllipseMatrix& m);

// Even-odd test of the origin against a ring of n points (the last repeating
// the first): true when the origin lies inside. Points on y = 0 count as not
// below it; fewer than two points give false.
QE_EXPORT bool RingCrossingParity(const Point* ring, int n);

// Squared distance from the origin to the polyline of n points (+infinity
// for n = 0).
QE_EXPORT double PolylineDistance2FromOrigin(const Point* points, int n);

// 0 when the origin lies inside the five-point ring; else its squared
// distance from the ring when that is at most the limit, else
// kRejectDistance.
QE_EXPORT double RingDistance2(const Point* ring, double limit);

// The ellipse box distance: the ring distance of FillPoints(box, c, m).
QE_EXPORT double EllipseBoxDistance2(const double (*box)[2], const double* c, double limit, const EllipseMatrix& m);

// The ellipse distance of a box, measured edge by edge: 0 when c lies in
// the (closed) box, else the smallest of the corners' |M (corner - c)|^2 and
// of the perpendicular distances of the mapped edges whose foot lies inside
// them, (X - cx)^2 det(M)^2 / |M e_y|^2 for an edge x = X (and likewise for
// y = Y). Mathematically the ring distance of the box; each term depends
// only on its own corner or edge line, so boxes that share an edge get the
// same value for it and no term loses precision by cancellation. The query
// engine measures node boxes and the boxes of two-point records with it.
QE_EXPORT double EllipseBoxDistanceByEdges2(const double (*box)[2], const double* c, const EllipseMatrix& m);

// Over a set of rings: the crossing parities of all rings are combined by
// exclusive or; odd gives 0; else the smallest polyline distance over the
// rings, when at most the limit, else kRejectDistance.
QE_EXPORT double RingsDistance2(const Rings& rings, double limit);
// Every point p of every ring becomes M (p - c).
QE_EXPORT void ApplyEllipseTransformation(Rings& rings, const double* c, const EllipseMatrix& m);
// Every point p of every ring becomes (p - c) scale.
QE_EXPORT void RemoveCenter(Rings& rings, const double* c, double scale);

// Integer-box variants for the cell storages: each coordinate is converted
// to double before the same arithmetic.
QE_EXPORT double BoxDistanceWithinLimit(double* offsets, const int32_t (*box)[2], const double* c, double limit,
                                        double scale, bool abs_sum);
QE_EXPORT void CellBoxToPolygon(Point* ring, const int32_t (*box)[2], const double* c, const EllipseMatrix& m);
QE_EXPORT double PolygonDistanceFromOrigin(const Point* ring, double limit);

}  // namespace query_geometry
}  // namespace share_ns
