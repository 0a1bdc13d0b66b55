#include "vector_layer.h"

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "gdal_support.h"

namespace host {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

// Columns that OGR's CSV driver takes as point coordinates (any case), for
// CSV files without a WKT column.
const char* const kCsvOpenOptions[] = {"X_POSSIBLE_NAMES=x,lon,long,longitude,easting",
                                       "Y_POSSIBLE_NAMES=y,lat,latitude,northing", nullptr};

std::string LayerNames(GDALDataset& dataset) {
  std::string names;
  for (OGRLayer* layer : dataset.GetLayers()) {
    if (!names.empty()) names += ", ";
    names += std::string("'") + layer->GetName() + "'";
  }
  return names;
}

LayerCrs DescribeCrs(const OGRSpatialReference* srs) {
  LayerCrs crs;
  // A GeoPackage layer written without a coordinate system carries one of the
  // format's placeholders ("Undefined geographic SRS", "Undefined Cartesian
  // SRS"): the file does not know, so neither does the host.
  if (srs == nullptr || (srs->GetName() != nullptr && std::string(srs->GetName()).rfind("Undefined ", 0) == 0)) {
    return crs;
  }
  crs.known = true;
  crs.geographic = srs->IsGeographic() != 0;
  crs.name = srs->GetName() != nullptr ? srs->GetName() : "unnamed";
  char* wkt = nullptr;
  const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
  if (srs->exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr) crs.wkt = wkt;
  CPLFree(wkt);
  // Which stored axis is the first: the data-to-CRS axis mapping names the
  // CRS axis (from 1, negative when reversed) that each stored one is.
  const std::vector<int>& mapping = srs->GetDataAxisToSRSAxisMapping();
  if (!mapping.empty()) {
    OGRAxisOrientation orientation = OAO_Other;
    srs->GetAxis(nullptr, std::abs(mapping[0]) - 1, &orientation);
    crs.northFirst = orientation == OAO_North || orientation == OAO_South;
  }
  if (crs.geographic) {
    // Degrees are the common case and stay exact: a WKT's degree is rounded.
    const double factor = srs->GetAngularUnits(nullptr) / kRadiansPerDegree;
    if (std::isfinite(factor) && factor > 0 && std::fabs(factor - 1.0) > 1e-9) crs.toDegrees = factor;
  }
  return crs;
}

}  // namespace

std::string VectorLayer::Feature(const OGRFeature& feature) const {
  return where + ", feature " + std::to_string(static_cast<long long>(feature.GetFID()));
}

bool OpenVectorLayer(const std::string& path, const std::string& layerName, VectorLayer& out, std::string& error) {
  RegisterGdalDrivers();
  GdalErrors errors;
  out = VectorLayer{};
  constexpr unsigned kFlags = GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR;
  out.dataset.reset(GDALDataset::Open(path.c_str(), kFlags));
  if (out.dataset != nullptr && std::string(out.dataset->GetDriverName()) == "CSV") {
    out.dataset.reset(GDALDataset::Open(path.c_str(), kFlags, nullptr, kCsvOpenOptions));
  }
  if (out.dataset == nullptr) {
    error = "cannot open " + path + " as a vector source" + errors.Reason();
    return false;
  }
  GDALDataset& dataset = *out.dataset;
  const int count = dataset.GetLayerCount();
  if (count == 0) {
    error = path + " holds no layers";
    return false;
  }
  if (layerName.empty()) {
    if (count > 1) {
      error = path + " holds " + std::to_string(count) + " layers (" + LayerNames(dataset) +
              "); choose one with --layer NAME";
      return false;
    }
    out.layer = dataset.GetLayer(0);
  } else {
    out.layer = dataset.GetLayerByName(layerName.c_str());
    if (out.layer == nullptr) {
      error = path + " has no layer '" + layerName + "' (its layers: " + LayerNames(dataset) + ")";
      return false;
    }
  }
  out.where = path + ", layer '" + out.layer->GetName() + "'";
  out.crs = DescribeCrs(out.layer->GetSpatialRef());
  return true;
}

std::string VectorDriverName(const std::string& path) {
  RegisterGdalDrivers();
  GdalErrors quiet;
  GDALDatasetUniquePtr dataset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  return dataset != nullptr ? dataset->GetDriverName() : "";
}

std::string GeometryName(const OGRGeometry& geometry) {
  switch (wkbFlatten(geometry.getGeometryType())) {
    case wkbPoint:
      return "Point";
    case wkbLineString:
      return "LineString";
    case wkbPolygon:
      return "Polygon";
    case wkbMultiPoint:
      return "MultiPoint";
    case wkbMultiLineString:
      return "MultiLineString";
    case wkbMultiPolygon:
      return "MultiPolygon";
    case wkbGeometryCollection:
      return "GeometryCollection";
    default:
      return OGRGeometryTypeToName(geometry.getGeometryType());
  }
}

}  // namespace host
