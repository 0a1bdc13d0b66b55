/*
 * Turns an OGR layer into measured points, stopping at the first feature that does not qualify.
 * The layer is opened and its value field settled first, since the field's type decides how each
 * feature's value is read. Each feature then passes through checks of geometry, value and
 * coordinates before its point is appended. On failure out can still hold the points read up to
 * then, so only a true return makes it usable.
 */
#include "point_layer.h"

#include <ogr_feature.h>
#include <ogr_geometry.h>

#include <charconv>
#include <cmath>

#include "gdal_support.h"
#include "host_options.h"

namespace host {

namespace {

bool IsNumeric(OGRFieldType type) { return type == OFTInteger || type == OFTInteger64 || type == OFTReal; }

std::string FieldNames(OGRFeatureDefn& definition) {
  std::string names;
  for (int i = 0; i < definition.GetFieldCount(); ++i) {
    if (!names.empty()) names += ", ";
    names += std::string("'") + definition.GetFieldDefn(i)->GetNameRef() + "'";
  }
  // A layer without fields gives "none", so the messages built from this list still read as a
  // sentence.
  return names.empty() ? "none" : names;
}

std::string Trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  return text.substr(first, last - first);
}

// The shortest text that reads back as the same number.
std::string Text(double v) {
  // The longest shortest-form double takes 24 characters, as in -2.2250738585072014e-308, so the
  // buffer cannot run out and the result's error code needs no test.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, v);
  return std::string(text, result.ptr);
}

}  // namespace

bool ReadPointLayer(const std::string& path, const std::string& layerName, const std::string& valueField,
                    PointLayer& out, std::string& error) {
  out = PointLayer{};
  VectorLayer source;
  if (!OpenVectorLayer(path, layerName, source, error)) return false;
  OGRFeatureDefn& definition = *source.layer->GetLayerDefn();
  if (valueField.empty()) {
    error = source.where +
            ": give the field of the measured values with --value FIELD (its fields: " + FieldNames(definition) + ")";
    return false;
  }
  const int field = definition.GetFieldIndex(valueField.c_str());
  if (field < 0) {
    error = source.where + " has no field '" + valueField + "' (its fields: " + FieldNames(definition) + ")";
    return false;
  }
  const OGRFieldType type = definition.GetFieldDefn(field)->GetType();
  // A text field is let through here because its contents can only be judged feature by feature,
  // in the loop below.
  if (!IsNumeric(type) && type != OFTString) {
    error = source.where + ": the field '" + valueField + "' holds " + OGRFieldDefn::GetFieldTypeName(type) +
            " values, not numbers";
    return false;
  }
  out.crs = source.crs;
  GdalErrors errors;  // a read failure ends the features early
  source.layer->ResetReading();
  for (const auto& feature : *source.layer) {
    const OGRGeometry* geometry = feature->GetGeometryRef();
    if (geometry == nullptr || geometry->IsEmpty()) {
      error = source.Feature(*feature) + " has no geometry";
      return false;
    }
    // Flattening drops the Z and M variants of the type, so a point with a height counts as a
    // point; its height is not used.
    if (wkbFlatten(geometry->getGeometryType()) != wkbPoint) {
      error = source.Feature(*feature) + " is a " + GeometryName(*geometry) + ", not a point";
      return false;
    }
    // Unset and null both have to stop here: GetFieldAsDouble would return 0 for them, which would
    // pass as a measurement.
    if (!feature->IsFieldSetAndNotNull(field)) {
      error = source.Feature(*feature) + " has no value in the field '" + valueField + "'";
      return false;
    }
    double value = 0.0;
    // Text is parsed by the host's own ParseDouble because OGR's conversion turns words into 0
    // without a failure.
    if (IsNumeric(type)) {
      value = feature->GetFieldAsDouble(field);
    } else if (const std::string text = Trim(feature->GetFieldAsString(field)); !ParseDouble(text, value)) {
      error = source.Feature(*feature) + ": the value '" + text + "' of the field '" + valueField + "' is not a number";
      return false;
    }
    if (!std::isfinite(value)) {
      error = source.Feature(*feature) + ": the value of the field '" + valueField + "' is not a finite number";
      return false;
    }
    const OGRPoint& point = *geometry->toPoint();
    double x = point.getX(), y = point.getY();
    // Must come before the range checks, which take y as the latitude and x as the longitude.
    out.crs.ToEastNorth(x, y);
    if (!std::isfinite(x) || !std::isfinite(y)) {
      error = source.Feature(*feature) + ": the point's coordinates are not finite numbers";
      return false;
    }
    // Only geographic layers have these limits; planar coordinates may be any finite numbers.
    if (out.crs.geographic && std::fabs(y) > 90.0) {
      error = source.Feature(*feature) + ": the latitude " + Text(y) + " lies beyond a pole";
      return false;
    }
    if (out.crs.geographic && std::fabs(x) > 360.0) {
      error = source.Feature(*feature) + ": the longitude " + Text(x) + " lies outside -360 to 360 degrees";
      return false;
    }
    out.points.push_back({x, y, value});
  }
  // A read failure ends the loop just as the last feature does. It is tested before the empty
  // check, so that a layer that failed at once is reported with its reason and not as holding no
  // points.
  if (const std::string reason = errors.Reason(); !reason.empty()) {
    error = "cannot read " + source.where + reason;
    return false;
  }
  if (out.points.empty()) {
    error = source.where + " holds no points";
    return false;
  }
  return true;
}

}  // namespace host
