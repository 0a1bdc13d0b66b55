// Measured points from a point layer of any vector source OGR opens
// (GeoPackage, GeoJSON, CSV with a WKT column or x/y columns, ...): each
// feature's point and the number in its value field. The layer's coordinate
// system comes along: a geographic one gives longitude and latitude in
// degrees (the host's sphere path), a projected one or none planar points.
#pragma once

#include <string>
#include <vector>

#include "point_csv.h"
#include "vector_layer.h"

namespace host {

struct PointLayer {
  std::vector<MeasuredPoint> points;  // in the layer's order
  LayerCrs crs;
};

// Reads every feature of the layer (layerName: empty for a source of one
// layer) with its value from the field valueField: an integer or real field,
// or a text field holding numbers. Refuses, with a message naming the file,
// layer and feature, a missing or non-numeric field, a feature without a
// point (lines, polygons, several points), without a value, with a value or
// coordinate that is not a finite number, in a geographic layer a latitude
// beyond a pole or a longitude outside -360 to 360 degrees (as the CSV reader
// refuses them), and a layer without features.
bool ReadPointLayer(const std::string& path, const std::string& layerName, const std::string& valueField,
                    PointLayer& out, std::string& error);

}  // namespace host
