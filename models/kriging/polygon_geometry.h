// Area and centroid of the polygon a cursor has selected: every ring (outer
// rings and holes, each closed, holes oriented against their outer ring) is
// summed edge by edge, with coordinates taken relative to the first vertex
// of the first ring so that the products stay small.
//
// A ring the cursor refuses contributes nothing. Pure apart from the
// cursor's reads; a store that cannot map a frame throws the integer 1.
#pragma once

#include <cstdint>

#include "qeengine/data_table_polygons.h"

namespace qe_ns {

// 0.5 |sum over edges of (x1 + x2 - 2 xref)(y1 - y2)|; 0 without vertices.
double PolygonArea(share_ns::PolygonCursor& cursor);

// The area centroid; not finite for a polygon of zero area (the caller
// checks).
void PolygonCentroid(share_ns::PolygonCursor& cursor, double* point);

// Selects record r of the table in a new cursor and writes its centroid.
// 2 when the table gives no cursor (or an exception), else 0.
int PolygonCentroidOfRecord(const share_ns::DataTablePolygons& table, double* point, int64_t record);

}  // namespace qe_ns
