// Polygon tables as the areal models read them: a set of polygons, each of
// one or more rings of planar vertices, read through cursors.
//
// share_ns::DataTablePolygons is the abstract table; a PolygonCursor
// (created by the table, owned by the caller, deleted through its virtual
// destructor) is positioned at one polygon with SelectPolygon and hands out
// its rings through the RingPoints reader it owns. A cursor keeps one frame
// of each store it reads locked and gives it back when it moves on or is
// deleted; each thread reads through its own cursors.
//
// Counts that do not fit the 32-bit ring and vertex counts of the readers,
// and positions outside the table, are refused: the cursor then selects no
// ring (SelectRing answers null).
#pragma once

#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/query_geometry.h"

namespace share_ns {

using PolygonPoint = VectorSupport::Point<double>;
static_assert(sizeof(PolygonPoint) == 16);

// The vertices of the selected ring of a cursor.
class QE_EXPORT RingPoints {
 public:
  virtual uint32_t GetnPoints() = 0;
  // Vertex i of the ring copied into out (NaN for i >= GetnPoints()).
  virtual PolygonPoint& GetPoint(uint32_t i, PolygonPoint& out) = 0;

 protected:
  ~RingPoints() = default;
};

class QE_EXPORT PolygonCursor {
 public:
  // Gives back the frames the cursor holds.
  virtual ~PolygonCursor();
  // The number of rings of the selected polygon.
  virtual uint32_t GetnRings() = 0;
  // Positions the cursor's reader at ring r of the selected polygon and
  // returns it (owned by the cursor); null for r >= GetnRings() or a ring
  // whose vertices lie outside the table or exceed 32-bit counts.
  virtual RingPoints* SelectRing(uint32_t r) = 0;
};

class QE_EXPORT DataTablePolygons {
 public:
  virtual ~DataTablePolygons();
  virtual int64_t GetnPolygons() const = 0;
  // A new cursor owned by the caller, or null when it cannot be allocated.
  virtual PolygonCursor* CreatePolygonCursor() const = 0;
  // Positions the cursor at polygon p (no ring for p outside the table).
  virtual void SelectPolygon(PolygonCursor* cursor, int64_t p) const = 0;
};

}  // namespace share_ns

// The bounding box (xmin, ymin, xmax, ymax) of the cursor's selected
// polygon; NaN coordinates never change it, and a polygon without vertices
// leaves (+inf, +inf, -inf, -inf). False when the cancel flag (may be null)
// is raised before a vertex is read, or a ring is refused.
QE_EXPORT bool PolygonExtent(share_ns::PolygonCursor& cursor, double extent[4], const volatile int32_t* cancel);

// The bounding box of all polygons of the table, as PolygonExtent; false
// when no cursor can be had or a ring is refused. A store that cannot map a
// frame throws the integer 1 (the cursor is deleted first).
QE_EXPORT bool PolygonSetExtent(const share_ns::DataTablePolygons& table, double extent[4]);
