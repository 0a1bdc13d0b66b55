/*
 * Turns a delimited text file or a vector point layer into one GwrPoints: locations, a measured
 * value and a row of explanatory values per point, with the names of those columns. Both readers
 * reset the output first, stop at the first bad row or feature with a message naming it, and treat
 * an input without points as a failure. After a failure the output may hold the points read so
 * far, so callers must go by the returned bool. On success the points have equally many
 * explanatory values, in the order of names.
 */
#include "gwr_points.h"

#include <ogr_feature.h>
#include <ogr_geometry.h>

#include <cmath>
#include <fstream>
#include <string_view>

#include "gdal_support.h"
#include "host_options.h"

namespace host {
namespace {

// Strips spaces and tabs only, so a carriage return has to be removed before the call. Text that
// is all blanks gives an empty string, since first stops at last.
std::string Trim(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  return std::string(text.substr(first, last - first));
}

// Quotes have no special meaning: a comma inside them still splits. Empty fields are kept, so
// "1,,2," gives four fields, the second and fourth empty, and an empty line gives one.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    fields.push_back(Trim(std::string_view(line).substr(start, comma == std::string::npos ? std::string::npos
                                                                                          : comma - start)));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

bool IsNumeric(OGRFieldType type) { return type == OFTInteger || type == OFTInteger64 || type == OFTReal; }

std::string FieldNames(OGRFeatureDefn& definition) {
  std::string names;
  for (int i = 0; i < definition.GetFieldCount(); ++i) {
    if (!names.empty()) names += ", ";
    names += std::string("'") + definition.GetFieldDefn(i)->GetNameRef() + "'";
  }
  return names.empty() ? "none" : names;
}

}  // namespace

bool ReadGwrCsv(const std::string& path, GwrPoints& out, std::string& error) {
  out = GwrPoints{};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open the points file " + path;
    return false;
  }
  std::string line;
  size_t columns = 0;  // of the first data row
  bool first = true;
  for (int64_t number = 1; std::getline(in, line); ++number) {
    // A byte order mark left in place would stick to the first field, which would then not parse
    // as a number, or would hide a leading #.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    // The stream is binary, so the carriage return of a CRLF line end is still here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const std::vector<std::string> fields = Split(trimmed);
    std::vector<double> numbers(fields.size());
    bool any = false;
    // ParseDouble stands left of || so that it runs for the remaining fields even after one has
    // parsed.
    for (size_t i = 0; i < fields.size(); ++i) any = ParseDouble(fields[i], numbers[i]) || any;
    // Only a first row without a single number is a header. "1,2,abc" counts as data and is
    // refused below for its value instead of being skipped.
    if (first && !any) {
      // A header names the explanatory columns.
      for (size_t i = 3; i < fields.size(); ++i) out.names.push_back(fields[i]);
      first = false;
      continue;
    }
    first = false;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    // Zero means that no data row has been seen; once set, the count is at least 3, which keeps
    // the subtraction and the begin() + 3 below valid.
    if (columns == 0) {
      if (fields.size() < 3) {
        error = where + "expected x,y,value and the explanatory values, found " + std::to_string(fields.size()) +
                " values";
        return false;
      }
      columns = fields.size();
    }
    if (fields.size() != columns) {
      error = where + "expected " + std::to_string(columns) + " values (x,y,value and " +
              std::to_string(columns - 3) + " explanatory) as on the first row, found " +
              std::to_string(fields.size());
      return false;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string name = i == 0 ? "x" : i == 1 ? "y" : i == 2 ? "value" : "explanatory value " + std::to_string(i - 2);
      if (!ParseDouble(fields[i], numbers[i])) {
        error = where + "the " + name + " '" + fields[i] + "' is not a number";
        return false;
      }
      if (!std::isfinite(numbers[i])) {
        error = where + "the " + name + " '" + fields[i] + "' is not a finite number";
        return false;
      }
    }
    GwrPoint p;
    p.x = numbers[0];
    p.y = numbers[1];
    p.value = numbers[2];
    p.explanatory.assign(numbers.begin() + 3, numbers.end());
    out.points.push_back(std::move(p));
  }
  if (out.points.empty()) {
    error = path + " holds no points";
    return false;
  }
  const size_t k = out.points[0].explanatory.size();
  // Header names are kept only if they match the data. With no header, or one naming a single
  // variable over rows of five columns, the names become "explanatory 1" and "explanatory 2".
  if (out.names.size() != k) {
    out.names.clear();
    for (size_t j = 0; j < k; ++j) out.names.push_back("explanatory " + std::to_string(j + 1));
  }
  return true;
}

bool ReadGwrLayer(const std::string& path, const std::string& layerName, const std::string& valueField,
                  const std::vector<std::string>& explanatory, GwrPoints& out, std::string& error) {
  out = GwrPoints{};
  VectorLayer source;
  if (!OpenVectorLayer(path, layerName, source, error)) return false;
  OGRFeatureDefn& definition = *source.layer->GetLayerDefn();
  if (valueField.empty()) {
    error = source.where + ": give the field of the measured values with --value FIELD (its fields: " +
            FieldNames(definition) + ")";
    return false;
  }
  // The value field goes first, so index 0 in the feature loop is the measured value and the rest
  // are explanatory. names and fields stay parallel, which lets errors name the field by the same
  // index.
  std::vector<std::string> names{valueField};
  names.insert(names.end(), explanatory.begin(), explanatory.end());
  std::vector<int> fields;
  for (const std::string& name : names) {
    const int field = definition.GetFieldIndex(name.c_str());
    if (field < 0) {
      error = source.where + " has no field '" + name + "' (its fields: " + FieldNames(definition) + ")";
      return false;
    }
    if (!IsNumeric(definition.GetFieldDefn(field)->GetType())) {
      error = source.where + ": the field '" + name + "' does not hold numbers";
      return false;
    }
    fields.push_back(field);
  }
  out.names = explanatory;
  out.crs = source.crs;
  GdalErrors errors;
  source.layer->ResetReading();
  for (const auto& feature : *source.layer) {
    const OGRGeometry* geometry = feature->GetGeometryRef();
    // Flattening the type drops Z and M, so a 3D point passes while a multipoint is refused. The
    // later toPoint() relies on this check.
    if (geometry == nullptr || geometry->IsEmpty() || wkbFlatten(geometry->getGeometryType()) != wkbPoint) {
      error = source.Feature(*feature) + " is not a point";
      return false;
    }
    GwrPoint p;
    for (size_t f = 0; f < fields.size(); ++f) {
      // OGR reads an unset or null field as 0, which would otherwise enter the regression as a
      // measurement.
      if (!feature->IsFieldSetAndNotNull(fields[f])) {
        error = source.Feature(*feature) + " has no value in the field '" + names[f] + "'";
        return false;
      }
      const double v = feature->GetFieldAsDouble(fields[f]);
      if (!std::isfinite(v)) {
        error = source.Feature(*feature) + ": the value of the field '" + names[f] + "' is not a finite number";
        return false;
      }
      if (f == 0) {
        p.value = v;
      } else {
        p.explanatory.push_back(v);
      }
    }
    const OGRPoint& point = *geometry->toPoint();
    p.x = point.getX();
    p.y = point.getY();
    out.crs.ToEastNorth(p.x, p.y);
    // Tested after ToEastNorth so that the check applies to the coordinates as they are stored.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      error = source.Feature(*feature) + ": the point's coordinates are not finite numbers";
      return false;
    }
    out.points.push_back(std::move(p));
  }
  // The feature loop ends alike at the end of the layer and on a read error, so the collected
  // errors decide which it was. Asking before the empty check keeps a failed read from being
  // reported as a layer without points.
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
