/*
 * Turns the features of an OGR vector layer into plain vertex vectors and refuses the whole layer
 * at the first feature that breaks a rule. Both public readers empty the result, open the source,
 * copy its coordinate system, start catching GDAL errors, rewind and loop. Each feature passes
 * GeometryOf and a type check, and its coordinates end in ReadPath, reached directly for lines and
 * through ReadPolygon and ReadRing for polygons. FinishReading then judges why the loop ended.
 * After a false return the result can still hold features read before the failure.
 */
#include "feature_layers.h"

#include <ogr_feature.h>
#include <ogr_geometry.h>

#include <cmath>
#include <limits>

#include "gdal_support.h"

namespace host {

namespace {

// The vertices of a line or ring in the host's axis order; false at a
// coordinate that is not a finite number.
bool ReadPath(const OGRSimpleCurve& curve, const LayerCrs& crs, Path& path) {
  const int n = curve.getNumPoints();
  // Sized up front and filled by index, so after a false return the path keeps its full length
  // with only the leading vertices set.
  path.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double x = curve.getX(i), y = curve.getY(i);
    crs.ToEastNorth(x, y);
    // Tested after ToEastNorth, so the check covers the very values that are stored.
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    path[static_cast<size_t>(i)] = {x, y};
  }
  return true;
}

// List-valued fields are other OGR types and do not count as numeric here.
bool IsNumeric(OGRFieldType type) { return type == OFTInteger || type == OFTInteger64 || type == OFTReal; }

// A feature's geometry, or a message that it has none.
const OGRGeometry* GeometryOf(const VectorLayer& source, const OGRFeature& feature, std::string& error) {
  const OGRGeometry* geometry = feature.GetGeometryRef();
  // A feature can carry a geometry object without any points, such as POLYGON EMPTY; it is refused
  // like a null one. The pointer returned below belongs to the feature and must not outlive it.
  if (geometry == nullptr || geometry->IsEmpty()) {
    error = source.Feature(feature) + " has no geometry";
    return nullptr;
  }
  return geometry;
}

// After the loop over the features: a read failure that ended it early, or
// a layer without any.
bool FinishReading(const VectorLayer& source, const GdalErrors& errors, bool empty, const char* what,
                   std::string& error) {
  // The feature loop ends the same way at the last feature and at a read error, so only GDAL's
  // error state tells them apart. This has to come before the empty test: a failure on the very
  // first feature would otherwise be reported as a layer that holds nothing.
  if (const std::string reason = errors.Reason(); !reason.empty()) {
    error = "cannot read " + source.where + reason;
    return false;
  }
  if (empty) {
    error = source.where + " holds no " + what;
    return false;
  }
  return true;
}

bool ReadRing(const VectorLayer& source, const OGRFeature& feature, const OGRLinearRing& ring, bool closeRings,
              Path& path, std::string& error) {
  if (!ReadPath(ring, source.crs, path)) {
    error = source.Feature(feature) + ": a vertex's coordinates are not finite numbers";
    return false;
  }
  // Closing comes before the count, so the added vertex counts. With closeRings, A B C becomes A B
  // C A and passes with four vertices, while A B becomes A B A and is refused as a ring of 3. The
  // comparison is exact, without a tolerance.
  if (closeRings && !path.empty() && (path.front().x != path.back().x || path.front().y != path.back().y)) {
    path.push_back(path.front());
  }
  if (path.size() < 4) {
    error = source.Feature(feature) + ": a ring of " + std::to_string(path.size()) +
            " vertices (a closed ring needs at least four)";
    return false;
  }
  // The size check above guarantees that front() and back() exist. An open ring of three vertices
  // is therefore reported as too short, not as unclosed.
  if (path.front().x != path.back().x || path.front().y != path.back().y) {
    error = source.Feature(feature) + ": a ring that does not close (its last vertex is not its first)";
    return false;
  }
  return true;
}

bool ReadPolygon(const VectorLayer& source, const OGRFeature& feature, const OGRPolygon& polygon, bool closeRings,
                 PolygonPart& part, std::string& error) {
  // GeometryOf looks at the geometry as a whole, so a MultiPolygon with one empty member among
  // others gets this far; OGR gives a null outer ring for that member.
  if (polygon.getExteriorRing() == nullptr) {
    error = source.Feature(feature) + ": a polygon without an outer ring";
    return false;
  }
  if (!ReadRing(source, feature, *polygon.getExteriorRing(), closeRings, part.outer, error)) return false;
  part.holes.resize(static_cast<size_t>(polygon.getNumInteriorRings()));
  for (int i = 0; i < polygon.getNumInteriorRings(); ++i) {
    Path& hole = part.holes[static_cast<size_t>(i)];
    if (!ReadRing(source, feature, *polygon.getInteriorRing(i), closeRings, hole, error)) return false;
  }
  return true;
}

}  // namespace

bool ReadLineLayer(const std::string& path, const std::string& layerName, LineLayer& out, std::string& error) {
  out = LineLayer{};
  VectorLayer source;
  if (!OpenVectorLayer(path, layerName, source, error)) return false;
  out.crs = source.crs;
  // Created after the layer is opened because the constructor clears the last error: a message
  // left over from opening cannot pass for a read failure. It has to live until FinishReading has
  // asked for the reason.
  GdalErrors errors;
  source.layer->ResetReading();
  for (const auto& feature : *source.layer) {
    const OGRGeometry* geometry = GeometryOf(source, *feature, error);
    if (geometry == nullptr) return false;
    // Flattening drops the Z and M variants, so a LineString with heights is accepted and its
    // heights are ignored. Curve types keep their own codes and are refused.
    const OGRwkbGeometryType type = wkbFlatten(geometry->getGeometryType());
    if (type != wkbLineString && type != wkbMultiLineString) {
      error = source.Feature(*feature) + " is a " + GeometryName(*geometry) + ", not a line";
      return false;
    }
    // Appends one part per line, so the parts of a MultiLineString share their feature's id. An
    // empty member inside a non-empty MultiLineString is refused as a line of 0 vertices.
    auto add = [&](const OGRLineString& line) {
      LineFeaturePart part{feature->GetFID(), {}};
      if (!ReadPath(line, source.crs, part.vertices)) {
        error = source.Feature(*feature) + ": a vertex's coordinates are not finite numbers";
        return false;
      }
      if (part.vertices.size() < 2) {
        error = source.Feature(*feature) + ": a line of " + std::to_string(part.vertices.size()) +
                (part.vertices.size() == 1 ? " vertex" : " vertices") + " (a line needs at least two)";
        return false;
      }
      out.lines.push_back(std::move(part));
      return true;
    };
    if (type == wkbLineString) {
      if (!add(*geometry->toLineString())) return false;
    } else {
      for (const OGRLineString* line : *geometry->toMultiLineString()) {
        if (!add(*line)) return false;
      }
    }
  }
  return FinishReading(source, errors, out.lines.empty(), "lines", error);
}

bool ReadPolygonLayer(const std::string& path, const std::string& layerName, PolygonLayer& out, std::string& error,
                      bool closeRings) {
  out = PolygonLayer{};
  VectorLayer source;
  if (!OpenVectorLayer(path, layerName, source, error)) return false;
  out.crs = source.crs;
  OGRFeatureDefn& definition = *source.layer->GetLayerDefn();
  // numeric holds field indices in step with out.fields, and the attributes are later read in this
  // order, so attributes[k] belongs to fields[k]. With the fields name (text), count (integer) and
  // area (real), numeric is {1, 2} and out.fields is {count, area}.
  std::vector<int> numeric;
  for (int i = 0; i < definition.GetFieldCount(); ++i) {
    if (IsNumeric(definition.GetFieldDefn(i)->GetType())) {
      numeric.push_back(i);
      out.fields.push_back(definition.GetFieldDefn(i)->GetNameRef());
    }
  }
  GdalErrors errors;
  source.layer->ResetReading();
  for (const auto& feature : *source.layer) {
    const OGRGeometry* geometry = GeometryOf(source, *feature, error);
    if (geometry == nullptr) return false;
    const OGRwkbGeometryType type = wkbFlatten(geometry->getGeometryType());
    if (type != wkbPolygon && type != wkbMultiPolygon) {
      error = source.Feature(*feature) + " is a " + GeometryName(*geometry) + ", not a polygon";
      return false;
    }
    PolygonFeature polygon{feature->GetFID(), {}, {}};
    if (type == wkbPolygon) {
      polygon.parts.resize(1);
      if (!ReadPolygon(source, *feature, *geometry->toPolygon(), closeRings, polygon.parts[0], error)) return false;
    } else {
      for (const OGRPolygon* member : *geometry->toMultiPolygon()) {
        polygon.parts.emplace_back();
        if (!ReadPolygon(source, *feature, *member, closeRings, polygon.parts.back(), error)) return false;
      }
    }
    // An unset or null field still adds an entry, which keeps the attributes aligned with
    // out.fields. 64-bit integers become doubles, so magnitudes above 2^53 may be rounded.
    for (int field : numeric) {
      polygon.attributes.push_back(feature->IsFieldSetAndNotNull(field) ? feature->GetFieldAsDouble(field)
                                                                        : std::numeric_limits<double>::quiet_NaN());
    }
    out.features.push_back(std::move(polygon));
  }
  return FinishReading(source, errors, out.features.empty(), "polygons", error);
}

}  // namespace host
