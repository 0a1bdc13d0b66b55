// Contours as a vector layer: isolines as LineStrings with their "level",
// or per class one MultiPolygon with "lower", "upper" (null where the class
// is open) and "nodata" (1 for the area without values), in the format GDAL's
// vector drivers give the output name's extension (.geojson, .gpkg, .shp,
// ...), in a given coordinate system. Uses nothing of the library.
#pragma once

#include <limits>
#include <string>
#include <vector>

namespace host {

struct ContourPoint {
  double x, y;
};
using ContourRing = std::vector<ContourPoint>;  // closing point implied or repeated

struct ContourLine {
  double level;
  std::vector<ContourPoint> points;
};

// One polygon: its outer ring and its holes.
struct ContourPolygon {
  ContourRing outer;
  std::vector<ContourRing> holes;
};

struct ContourClass {
  double lower = -std::numeric_limits<double>::infinity();  // -inf: no lower limit
  double upper = std::numeric_limits<double>::infinity();   // +inf: no upper limit
  bool noData = false;
  std::vector<ContourPolygon> polygons;
};

// Writes the lines (one feature each) or the classes (one feature each, the
// empty ones left out) to path, replacing a file of that name; crsWkt empty
// for none. False with a message naming the file; a partly written file is
// removed.
bool WriteContourLines(const std::string& path, const std::vector<ContourLine>& lines, const std::string& crsWkt,
                       std::string& error);
bool WriteContourClasses(const std::string& path, const std::vector<ContourClass>& classes,
                         const std::string& crsWkt, std::string& error);

}  // namespace host
