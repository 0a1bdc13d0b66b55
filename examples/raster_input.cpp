/*
 * Loads a one-band raster whole into memory as doubles, with its placement, no-data value and
 * coordinate system. The properties are checked before the cells are allocated, so a refused
 * raster costs no large buffer. The dataset closes itself on every return.
 */
#include "raster_input.h"

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "gdal_support.h"

namespace host {

bool ReadSingleBandRaster(const std::string& path, int64_t maxCells, SingleBandRaster& out, std::string& error) {
  out = SingleBandRaster{};
  RegisterGdalDrivers();
  GdalErrors errors;
  GDALDatasetUniquePtr dataset(
      GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
  if (dataset == nullptr) {
    error = "cannot open " + path + " as a raster" + errors.Reason();
    return false;
  }
  if (dataset->GetRasterCount() != 1) {
    error = path + " has " + std::to_string(dataset->GetRasterCount()) + " bands; a single band is needed";
    return false;
  }
  GDALRasterBand& band = *dataset->GetRasterBand(1);
  const std::string where = path + ", band 1";
  if (GDALDataTypeIsComplex(band.GetRasterDataType())) {
    error = where + " holds complex numbers";
    return false;
  }
  out.columns = dataset->GetRasterXSize();
  out.rows = dataset->GetRasterYSize();
  // Dividing avoids the overflow that columns * rows could meet, and the earlier tests keep rows
  // from being zero. With maxCells 100 and 30 rows the quotient is 3: 3 columns (90 cells) pass, 4
  // (120) do not.
  if (out.columns <= 0 || out.rows <= 0 || out.columns > maxCells / out.rows) {
    error = path + ": " + std::to_string(out.columns) + " x " + std::to_string(out.rows) + " cells are more than the " +
            std::to_string(maxCells) + " the host reads";
    return false;
  }
  double* g = out.geoTransform;
  if (dataset->GetGeoTransform(g) != CE_None) {
    error = path + " has no geotransform (the cells' map positions are unknown)";
    return false;
  }
  // Written as !(g[1] > 0.0) so that NaN is refused along with zero and negative widths.
  if (g[2] != 0.0 || g[4] != 0.0 || !(g[1] > 0.0) || !(g[5] != 0.0) || !std::isfinite(g[0]) || !std::isfinite(g[3]) ||
      !std::isfinite(g[1]) || !std::isfinite(g[5])) {
    error = path + ": a rotated or degenerate geotransform; the host reads north-up rasters";
    return false;
  }
  int hasNoData = 0;
  const double noData = band.GetNoDataValue(&hasNoData);
  out.hasNoData = hasNoData != 0;
  // The number GDAL returns means nothing unless the flag is set, so it is dropped then.
  out.noData = out.hasNoData ? noData : 0.0;
  if (const OGRSpatialReference* srs = dataset->GetSpatialRef(); srs != nullptr) {
    char* wkt = nullptr;
    const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
    // A failed export is no error: crsWkt stays empty, as for a raster that declares no system.
    if (srs->exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr) out.crsWkt = wkt;
    CPLFree(wkt);
  }
  out.cells.resize(static_cast<size_t>(out.columns * out.rows));
  // GDAL converts the band's own type to double. The zero spacings mean tightly packed cells, row
  // after row, which is the layout Cell() indexes.
  if (band.RasterIO(GF_Read, 0, 0, static_cast<int>(out.columns), static_cast<int>(out.rows), out.cells.data(),
                    static_cast<int>(out.columns), static_cast<int>(out.rows), GDT_Float64, 0, 0, nullptr) != CE_None) {
    error = "cannot read " + where + errors.Reason();
    // A failed read may have filled part of the cells, so none are kept.
    out.cells.clear();
    return false;
  }
  return true;
}

}  // namespace host
