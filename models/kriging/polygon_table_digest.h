// The content digests of the inputs of areal data: a polygon table (the
// library's polygon table; the abstract interface carries no digest) and a
// weight raster. The table's digest is cached in the table and building it
// is not safe against concurrent readers of the same table, so every areal
// caller builds table digests through here, one at a time in the process.
#pragma once

#include <cstdint>

#include "qeengine/data_table_polygons.h"
#include "qeengine/geostat2_data_from_polygons.h"

namespace qe_ns {

// 0 and the 16 bytes, 1 for a table that is not the library's polygon
// table, else the table's error code.
int QueryPolygonTableDigest(const share_ns::DataTablePolygons& table, uint8_t* digest);
// 0 and the 16 bytes, else the raster's code; the digest is kept.
int QueryWeightRasterDigest(const ArealWeightRaster& raster, uint8_t* digest);

}  // namespace qe_ns
