// Line layers (barriers) and polygon layers (areal data) of any vector
// source OGR opens, for the models that take them. Vertices come as (x, y)
// with x the easting or longitude in degrees, as the points do (see
// vector_layer.h); every refusal names the file, the layer and, for a bad
// feature, its feature id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vector_layer.h"

namespace host {

struct Vertex {
  double x, y;
};
using Path = std::vector<Vertex>;

// One part of a LineString or MultiLineString feature.
struct LineFeaturePart {
  int64_t feature;  // the feature id
  Path vertices;    // at least two
};

struct LineLayer {
  std::vector<LineFeaturePart> lines;  // in the layer's order, parts in the feature's order
  LayerCrs crs;
};

// A polygon: its outer ring and its holes, each closed (the last vertex
// repeats the first) and of at least four vertices.
struct PolygonPart {
  Path outer;
  std::vector<Path> holes;
};

struct PolygonFeature {
  int64_t feature;                 // the feature id
  std::vector<PolygonPart> parts;  // one for a Polygon, each member of a MultiPolygon
  std::vector<double> attributes;  // one per field of the layer, NaN where unset
};

struct PolygonLayer {
  std::vector<std::string> fields;  // the numeric (integer and real) fields of the layer
  std::vector<PolygonFeature> features;
  LayerCrs crs;
};

// Every feature of the layer (layerName: empty for a source of one layer).
// Refuses a feature that is not a LineString or MultiLineString, without a
// geometry, with a line of fewer than two vertices or a coordinate that is
// not a finite number, and a layer without features.
bool ReadLineLayer(const std::string& path, const std::string& layerName, LineLayer& out, std::string& error);

// Every feature of the layer with its numeric attributes (text and date
// fields are left out). Refuses a feature that is not a Polygon or
// MultiPolygon, without a geometry, with a ring that is not closed or has
// fewer than four vertices or a coordinate that is not a finite number, and
// a layer without features. With closeRings a ring that does not close is
// closed (its first vertex repeated at its end) instead.
bool ReadPolygonLayer(const std::string& path, const std::string& layerName, PolygonLayer& out, std::string& error,
                      bool closeRings = false);

}  // namespace host
