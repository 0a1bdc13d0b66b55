// Small planar-geometry services for drawing and hit-testing: the crossing of
// two lines, a ray leaving a rectangle, a line clipped to a rectangle, even-odd
// containment of a point in a polygon and the pixel outline of a
// sector-and-band shape.
//
// The functions keep no state, allocate nothing and may run on many threads at
// once. Inputs are only read; outputs are written only on the paths each
// function names. Results: 0 success, 2 a line whose two points coincide, 3
// parallel lines, 4 no side of the rectangle met, 5 the line misses the
// rectangle; PointInPolygon and FillPoint return 1 or 0.
#pragma once

#include <cstdint>

#include "qeengine/export.h"

struct StructDPoint {
  double x;
  double y;
};

// A line through two points, a ray from the first towards the second, or two
// opposite corners of an axis-parallel rectangle, by use.
struct LineDoubleType {
  double x1;
  double y1;
  double x2;
  double y2;
};

// A pixel rectangle; pixel y grows downwards.
struct tagRECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// The crossing of the two infinite lines and its position t along a (0 at its
// first point, 1 at its second). Vertical and horizontal lines give their own
// coordinate exactly. 0, 2 or 3 (on 3 point.x may already be written).
QE_EXPORT int Intersection(LineDoubleType a, LineDoubleType b, StructDPoint& point, double& t);

// out = from the ray's first point to its first crossing ahead with one of
// the four lines carrying the box's sides; a crossing within tolerance behind
// the start counts as at the start. 0, or 4 (out is scratch then).
QE_EXPORT int IntersectionInBound(LineDoubleType box, LineDoubleType ray, LineDoubleType& out, double tolerance);

// The part of y = a x + b inside the rectangle with corners box[0], box[1]:
// 0 with its two ends in out, or 5 when the line misses it.
QE_EXPORT int FindLineInRectangle(double const box[2][2], double a, double b, double out[2][2]);

// 1 when the point lies inside the polygon of count vertices (the closing
// side is implied), by the parity of crossings of the ray towards +x.
QE_EXPORT int PointInPolygon(StructDPoint* point, StructDPoint* vertices, int count);

// The six corner points of the wedge of half-angle halfAngle degrees about
// direction degrees, continued as a band of half-width halfWidth, into sector
// (when not null), and its five outline segments in pixels of rect (records
// of four int32 x1, y1, x2, y2) into segments (when not null), extent being
// the distance shown from the window's centre to its nearer border. 1, or 0
// when the window or the shape is degenerate or a segment leaves the window.
QE_EXPORT int FillPoint(tagRECT& rect, StructDPoint* sector, void* segments, double& unitsPerPixel, double direction,
                        double halfAngle, double halfWidth, double extent);
