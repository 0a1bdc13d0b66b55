// Vector and raster files that the examples suite writes through GDAL, so
// that the host's readers meet what GIS tools write.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qe_test {

struct TestField {
  std::string name;
  int type;  // OGRFieldType: 0 integer, 2 real, 4 text
};

struct TestFeature {
  std::string wkt;                  // empty: no geometry
  std::vector<std::string> values;  // one per field, "" for null
};

struct TestLayer {
  std::string name;
  int geometryType;  // OGRwkbGeometryType
  int epsg;          // 0: no coordinate system
  std::vector<TestField> fields;
  std::vector<TestFeature> features;
};

// Writes the layers to a new file of the OGR driver ("GPKG", "GeoJSON";
// GeoJSON with all 17 significant figures, so that numbers read back
// exactly, and a layer without a coordinate system is WGS 84 there). False
// when GDAL refuses (a test then fails on ASSERT).
bool WriteVectorFile(const std::string& driver, const std::string& path, const std::vector<TestLayer>& layers);

struct TestRaster {
  int columns = 0, rows = 0;
  std::vector<std::vector<double>> bands;  // rows * columns each, top row first
  double geoTransform[6] = {0, 1, 0, 0, 0, -1};
  bool setGeoTransform = true;
  bool hasNoData = false;
  double noData = 0;
  int dataType = 7;  // GDALDataType, GDT_Float64
  int epsg = 0;
};

// Writes the raster as a GeoTIFF.
bool WriteRasterFile(const std::string& path, const TestRaster& raster);

// A raster read back through GDAL: size, geotransform, no-data, WKT of its
// coordinate system and each band's cells (top row first).
struct ReadBackRaster {
  bool opened = false;
  std::string driver;
  int columns = 0, rows = 0;
  double geoTransform[6] = {};
  std::vector<std::vector<double>> bands;
  std::vector<std::pair<bool, double>> noData;  // per band: set, value
  std::string crsWkt;
};
ReadBackRaster ReadRasterBack(const std::string& path);

// True when the two WKT texts describe the same coordinate system.
bool SameCrs(const std::string& a, const std::string& b);
// WKT of an EPSG code.
std::string EpsgWkt(int epsg);

}  // namespace qe_test
