/*
 * Writes small vector and raster files through GDAL from plain structs, reads rasters back into
 * one, and compares coordinate systems as WKT. Each writer goes from the driver to the dataset,
 * then to its layers or bands, and gives up with false at the first refusal. Datasets are held by
 * owning pointers, so a file is complete once the writer has returned. Work that needs a driver
 * registers GDAL's drivers first, and type codes from the structs are cast straight to GDAL's
 * enums.
 */
#include "gdal_test_files.h"

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

namespace qe_test {

namespace {

// The static's initialiser runs on the first call alone, however many helpers call in, and it has
// to come before a driver lookup, which finds nothing otherwise.
void Register() {
  static const bool once = [] {
    GDALAllRegister();
    return true;
  }();
  (void)once;
}

// Keeps x as longitude or easting whatever order the definition lists: EPSG:4326 puts latitude
// first, yet "POINT (10 50)" stays longitude 10, latitude 50.
bool SetEpsg(OGRSpatialReference& srs, int epsg) {
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return srs.importFromEPSG(epsg) == OGRERR_NONE;
}

}  // namespace

bool WriteVectorFile(const std::string& driverName, const std::string& path, const std::vector<TestLayer>& layers) {
  Register();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName.c_str());
  if (driver == nullptr) return false;
  GDALDatasetUniquePtr dataset(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (dataset == nullptr) return false;
  for (const TestLayer& layerWanted : layers) {
    OGRSpatialReference srs;
    if (layerWanted.epsg != 0 && !SetEpsg(srs, layerWanted.epsg)) return false;
    // GeoJSON rounds coordinates unless asked for every figure.
    const char* const exact[] = {"SIGNIFICANT_FIGURES=17", nullptr};
    OGRLayer* layer = dataset->CreateLayer(layerWanted.name.c_str(), layerWanted.epsg != 0 ? &srs : nullptr,
                                           static_cast<OGRwkbGeometryType>(layerWanted.geometryType),
                                           driverName == "GeoJSON" ? const_cast<char**>(exact) : nullptr);
    if (layer == nullptr) return false;
    for (const TestField& field : layerWanted.fields) {
      OGRFieldDefn definition(field.name.c_str(), static_cast<OGRFieldType>(field.type));
      if (layer->CreateField(&definition) != OGRERR_NONE) return false;
    }
    for (const TestFeature& f : layerWanted.features) {
      OGRFeatureUniquePtr feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
      if (!f.wkt.empty()) {
        OGRGeometry* geometry = nullptr;
        if (OGRGeometryFactory::createFromWkt(f.wkt.c_str(), nullptr, &geometry) != OGRERR_NONE) return false;
        // The feature takes ownership of the geometry, so it is not freed here.
        feature->SetGeometryDirectly(geometry);
      }
      // Values pair with fields by position; a shorter list leaves the remaining fields unset, and
      // surplus values are ignored.
      for (size_t i = 0; i < f.values.size() && i < layerWanted.fields.size(); ++i) {
        if (f.values[i].empty()) {
          feature->SetFieldNull(static_cast<int>(i));
        } else if (layerWanted.fields[i].type == OFTReal) {
          // CPLStrtod reads a point as the decimal mark in every locale, which plain strtod does
          // not.
          feature->SetField(static_cast<int>(i), CPLStrtod(f.values[i].c_str(), nullptr));
        } else {
          feature->SetField(static_cast<int>(i), f.values[i].c_str());
        }
      }
      if (layer->CreateFeature(feature.get()) != OGRERR_NONE) return false;
    }
  }
  return true;
}

bool WriteRasterFile(const std::string& path, const TestRaster& raster) {
  Register();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) return false;
  GDALDatasetUniquePtr dataset(driver->Create(path.c_str(), raster.columns, raster.rows,
                                              static_cast<int>(raster.bands.size()),
                                              static_cast<GDALDataType>(raster.dataType), nullptr));
  if (dataset == nullptr) return false;
  if (raster.setGeoTransform) {
    double g[6];
    for (int i = 0; i < 6; ++i) g[i] = raster.geoTransform[i];
    if (dataset->SetGeoTransform(g) != CE_None) return false;
  }
  if (raster.epsg != 0) {
    OGRSpatialReference srs;
    if (!SetEpsg(srs, raster.epsg) || dataset->SetSpatialRef(&srs) != CE_None) return false;
  }
  for (size_t b = 0; b < raster.bands.size(); ++b) {
    GDALRasterBand* band = dataset->GetRasterBand(static_cast<int>(b + 1));
    if (raster.hasNoData && band->SetNoDataValue(raster.noData) != CE_None) return false;
    // RasterIO takes a non-const buffer even for writing, hence the copy. It reads columns * rows
    // doubles from it, so each band needs that many cells; GDAL converts them to the file's data
    // type.
    std::vector<double> cells = raster.bands[b];
    if (band->RasterIO(GF_Write, 0, 0, raster.columns, raster.rows, cells.data(), raster.columns, raster.rows,
                       GDT_Float64, 0, 0, nullptr) != CE_None) {
      return false;
    }
  }
  return true;
}

ReadBackRaster ReadRasterBack(const std::string& path) {
  Register();
  ReadBackRaster out;
  GDALDatasetUniquePtr dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  if (dataset != nullptr && std::string(dataset->GetDriverName()) == "AAIGrid") {
    // The text grid is read as 32-bit floats unless asked otherwise.
    const char* const options[] = {"DATATYPE=Float64", nullptr};
    dataset.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, options));
  }
  if (dataset == nullptr) return out;
  out.opened = true;
  out.driver = dataset->GetDriverName();
  out.columns = dataset->GetRasterXSize();
  out.rows = dataset->GetRasterYSize();
  dataset->GetGeoTransform(out.geoTransform);
  for (int b = 1; b <= dataset->GetRasterCount(); ++b) {
    GDALRasterBand* band = dataset->GetRasterBand(b);
    std::vector<double> cells(static_cast<size_t>(out.columns) * static_cast<size_t>(out.rows));
    if (band->RasterIO(GF_Read, 0, 0, out.columns, out.rows, cells.data(), out.columns, out.rows, GDT_Float64, 0, 0,
                       nullptr) != CE_None) {
      // The cells and the no-data entry are still appended, so that both lists keep one item per
      // band even after a failed read.
      out.opened = false;
    }
    out.bands.push_back(std::move(cells));
    int set = 0;
    const double value = band->GetNoDataValue(&set);
    out.noData.emplace_back(set != 0, value);
  }
  if (const OGRSpatialReference* srs = dataset->GetSpatialRef(); srs != nullptr) {
    char* wkt = nullptr;
    if (srs->exportToWkt(&wkt) == OGRERR_NONE && wkt != nullptr) out.crsWkt = wkt;
    CPLFree(wkt);
  }
  return out;
}

// Text that does not parse counts as different, even when both texts are equal. The axis mapping
// is left out of the comparison, and EQUIVALENT lets systems match whose definitions differ in
// details such as names.
bool SameCrs(const std::string& a, const std::string& b) {
  OGRSpatialReference first, second;
  if (first.importFromWkt(a.c_str()) != OGRERR_NONE || second.importFromWkt(b.c_str()) != OGRERR_NONE) return false;
  const char* const options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", "CRITERION=EQUIVALENT", nullptr};
  return first.IsSame(&second, options) != 0;
}

// An unknown code gives an empty string. exportToWkt allocates the text, so it is copied and then
// released with CPLFree.
std::string EpsgWkt(int epsg) {
  Register();
  OGRSpatialReference srs;
  std::string text;
  if (!SetEpsg(srs, epsg)) return text;
  char* wkt = nullptr;
  const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
  if (srs.exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr) text = wkt;
  CPLFree(wkt);
  return text;
}

}  // namespace qe_test
