// A default grid cell size for areal data, from the polygon areas alone:
// the side of a square cell whose area is one eighth of the root-mean-square
// polygon area. The host calls it before asking for an areal data manager.
#pragma once

#include <vector>

#include "qeengine/data_table_polygons.h"
#include "qeengine/export.h"

namespace qe_ns {

// 0 and the cell size; 10 when a polygon's area is not positive (zero,
// negative or NaN) or there is no polygon at all; 25 cancelled (the flag is
// read before each polygon); 2 when a table gives no cursor or memory runs
// out. The cell size is written only on 0.
QE_EXPORT int FindDefaultCellSize(double& cellSize, const std::vector<const share_ns::DataTablePolygons*>& tables,
                                  const volatile int32_t& cancel);

}  // namespace qe_ns
