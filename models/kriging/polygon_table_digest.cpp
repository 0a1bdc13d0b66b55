#include "models/kriging/polygon_table_digest.h"

#include <mutex>

#include "runtime/result_codes.h"
#include "qeengine/polygon_table.h"

namespace qe_ns {

int QueryPolygonTableDigest(const share_ns::DataTablePolygons& table, uint8_t* digest) {
  const auto* own = dynamic_cast<const share_ns::DataTablePolygonsImpl*>(&table);
  if (own == nullptr) return kUnspecifiedError;
  static std::mutex digests;
  std::lock_guard<std::mutex> hold(digests);
  // The digest is cached inside the table; computing it changes no content.
  return const_cast<share_ns::DataTablePolygonsImpl*>(own)->QueryPolygonsMD5(digest);
}

int QueryWeightRasterDigest(const ArealWeightRaster& raster, uint8_t* digest) {
  return raster.QueryMD5(digest, true);
}

}  // namespace qe_ns
