// One layer of a vector source that OGR opens (GeoPackage, GeoJSON, a
// shapefile, CSV with a WKT column or x/y columns, ...), with what the
// host's readers need to know of its coordinate system: whether it is
// geographic, and how to turn the layer's coordinates into (x, y) with x the
// easting or longitude in degrees. The readers of points, lines and
// polygons share it; they name the file, the layer and the feature in every
// refusal.
#pragma once

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <string>
#include <utility>

namespace host {

// The layer's coordinate system as the host uses it.
struct LayerCrs {
  bool known = false;       // the layer declares one
  bool geographic = false;  // longitude and latitude
  std::string name;         // for messages
  std::string wkt;          // carried over to a written grid (WKT 2)
  bool northFirst = false;  // the layer stores northing or latitude first
  double toDegrees = 1.0;   // a geographic layer in another angular unit

  // A vertex of the layer as (x, y): east or longitude first, longitude and
  // latitude in degrees.
  void ToEastNorth(double& x, double& y) const {
    if (northFirst) std::swap(x, y);
    if (toDegrees != 1.0) x *= toDegrees, y *= toDegrees;
  }
};

// An open layer; the dataset owns the layer.
struct VectorLayer {
  GDALDatasetUniquePtr dataset;
  OGRLayer* layer = nullptr;
  std::string where;  // "FILE, layer 'NAME'" for messages
  LayerCrs crs;

  // "FILE, layer 'NAME', feature FID" for messages.
  std::string Feature(const OGRFeature& feature) const;
};

// Opens the layer named layerName of the vector source at path, or its only
// layer when layerName is empty. False with a message naming the file (and
// the layer names it holds when the choice is missing or wrong).
bool OpenVectorLayer(const std::string& path, const std::string& layerName, VectorLayer& out, std::string& error);

// The short name of the OGR driver that opens path as a vector source
// ("GPKG", "GeoJSON", "CSV"), empty when none does.
std::string VectorDriverName(const std::string& path);

// The geometry type's name as OGR spells it ("LineString", "Polygon").
std::string GeometryName(const OGRGeometry& geometry);

}  // namespace host
