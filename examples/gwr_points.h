// The points of the example host's geographically weighted regression:
// location, measured value and explanatory values, from a CSV of rows
// x,y,value,e1,...,ek (every row with the same count; a first line that is
// not numeric is a header, blank lines and lines starting with # are passed
// over), or from a point layer of a vector source with the value field and
// the explanatory fields named. False with a message that names the row,
// feature or field.
#pragma once

#include <string>
#include <vector>

#include "vector_layer.h"

namespace host {

struct GwrPoint {
  double x = 0.0, y = 0.0, value = 0.0;
  std::vector<double> explanatory;
};

struct GwrPoints {
  std::vector<GwrPoint> points;
  std::vector<std::string> names;  // of the explanatory variables
  LayerCrs crs;                    // a layer's (unknown for a CSV)
};

bool ReadGwrCsv(const std::string& path, GwrPoints& out, std::string& error);
bool ReadGwrLayer(const std::string& path, const std::string& layerName, const std::string& valueField,
                  const std::vector<std::string>& explanatory, GwrPoints& out, std::string& error);

}  // namespace host
