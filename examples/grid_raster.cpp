#include "grid_raster.h"

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstdint>

#include "gdal_support.h"

namespace host {

namespace {

// The first registered driver that writes rasters of this extension (GDAL
// registers GeoTIFF before the other drivers that take .tif).
GDALDriver* DriverFor(const std::string& extension) {
  if (extension == "csv") return nullptr;
  return DriverForExtension(extension, [](GDALDriver& driver) {
    return driver.GetMetadataItem(GDAL_DCAP_RASTER) != nullptr &&
           (driver.GetMetadataItem(GDAL_DCAP_CREATE) != nullptr ||
            driver.GetMetadataItem(GDAL_DCAP_CREATECOPY) != nullptr);
  });
}

// Text formats that round numbers by default (the .asc grid) are asked for
// all 17 significant digits, so that the file holds the predictions exactly.
char** CreationOptions(GDALDriver& driver) {
  static const char* const kAllDigits[] = {"SIGNIFICANT_DIGITS=17", nullptr};
  const char* list = driver.GetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST);
  const bool takesDigits = list != nullptr && std::string(list).find("SIGNIFICANT_DIGITS") != std::string::npos;
  return takesDigits ? const_cast<char**>(kAllDigits) : nullptr;
}

// One file of the given bands: straight into the file where the driver can
// create one, else built in memory and copied (drivers such as the text
// grid only copy).
bool WriteBands(GDALDriver& driver, const std::string& path, const GridSpec& grid,
                const std::vector<const std::vector<double>*>& bands, const std::string& crsWkt, std::string& error) {
  GdalErrors errors;
  const int nx = static_cast<int>(grid.nx), ny = static_cast<int>(grid.ny), nBands = static_cast<int>(bands.size());
  const bool direct = driver.GetMetadataItem(GDAL_DCAP_CREATE) != nullptr;
  GDALDriver* memory = direct ? nullptr : GetGDALDriverManager()->GetDriverByName("MEM");
  if (!direct && memory == nullptr) {
    error = "cannot write " + path + ": GDAL has no in-memory driver";
    return false;
  }
  GDALDatasetUniquePtr dataset(direct
                                   ? driver.Create(path.c_str(), nx, ny, nBands, GDT_Float64, CreationOptions(driver))
                                   : memory->Create("", nx, ny, nBands, GDT_Float64, nullptr));
  bool ok = dataset != nullptr;
  if (ok) {
    double transform[6] = {
        grid.x0 - grid.cell / 2, grid.cell, 0.0, grid.Y(grid.ny - 1) + grid.cell / 2, 0.0, -grid.cell};
    ok = dataset->SetGeoTransform(transform) == CE_None;
  }
  if (ok && !crsWkt.empty()) {
    OGRSpatialReference srs;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    ok = srs.importFromWkt(crsWkt.c_str()) == OGRERR_NONE && dataset->SetSpatialRef(&srs) == CE_None;
  }
  std::vector<double> row(static_cast<size_t>(nx));
  for (int b = 0; ok && b < nBands; ++b) {
    GDALRasterBand& band = *dataset->GetRasterBand(b + 1);
    ok = band.SetNoDataValue(kGridNoData) == CE_None;
    // The raster's top row is the grid's last (northernmost) row.
    for (int r = 0; ok && r < ny; ++r) {
      const double* nodes = bands[static_cast<size_t>(b)]->data() + static_cast<size_t>(ny - 1 - r) * nx;
      for (int i = 0; i < nx; ++i) row[static_cast<size_t>(i)] = std::isnan(nodes[i]) ? kGridNoData : nodes[i];
      ok = band.RasterIO(GF_Write, 0, r, nx, 1, row.data(), nx, 1, GDT_Float64, 0, 0, nullptr) == CE_None;
    }
  }
  if (ok && !direct) {
    GDALDatasetUniquePtr copy(
        driver.CreateCopy(path.c_str(), dataset.get(), TRUE, CreationOptions(driver), nullptr, nullptr));
    ok = copy != nullptr;
    if (ok) {
      copy.reset();  // closing writes the file
      ok = errors.Reason().empty();
    }
  } else if (ok) {
    dataset.reset();
    ok = errors.Reason().empty();
  }
  if (!ok) {
    error = "cannot write the grid file " + path + errors.Reason();
    dataset.reset();
    GdalErrors quiet;  // removing what there is of a failed file
    driver.Delete(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool IsRasterGridName(const std::string& path) { return DriverFor(LowerExtension(path)) != nullptr; }

std::string StandardErrorPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "_se";
  return path.substr(0, dot) + "_se" + path.substr(dot);
}

bool WriteGridRaster(const std::string& path, const GridSpec& grid, const std::vector<double>& values,
                     const std::vector<double>* standardErrors, const std::string& crsWkt,
                     std::string& standardErrorPath, std::string& error) {
  standardErrorPath.clear();
  GDALDriver* driver = DriverFor(LowerExtension(path));
  if (driver == nullptr) {
    error = "no GDAL raster format writes files named " + path;
    return false;
  }
  if (grid.nx > INT32_MAX || grid.ny > INT32_MAX) {
    error = "cannot write the grid file " + path + ": too many nodes along one side for a raster";
    return false;
  }
  if (standardErrors == nullptr) return WriteBands(*driver, path, grid, {&values}, crsWkt, error);
  std::string twoBands;
  if (WriteBands(*driver, path, grid, {&values, standardErrors}, crsWkt, twoBands)) return true;
  // A format of one band per file refuses the second band: the standard
  // errors go to a file of their own.
  const std::string second = StandardErrorPath(path);
  if (!WriteBands(*driver, path, grid, {&values}, crsWkt, error)) return false;
  if (!WriteBands(*driver, second, grid, {standardErrors}, crsWkt, error)) {
    GdalErrors quiet;
    driver->Delete(path.c_str());  // no grid without its standard errors
    return false;
  }
  standardErrorPath = second;
  return true;
}

}  // namespace host
