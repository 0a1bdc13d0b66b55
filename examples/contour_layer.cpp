/*
 * Writes contour lines or filled classes as features of a vector layer named "contours". Both
 * writers follow the same path: open the file and its layer, add the fields, build and add one
 * feature at a time, then finish. The fields must exist before the first feature, which takes its
 * definition from the layer. The first failing step ends the work with the file helper's message
 * in error.
 */
#include "contour_layer.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cmath>

#include "vector_layer_file.h"

namespace host {
namespace {

// closeRings repeats the first point only if the ring is still open, so both accepted forms of
// input give the same closed ring.
OGRLinearRing MakeRing(const ContourRing& ring) {
  OGRLinearRing r;
  for (const ContourPoint& p : ring) r.addPoint(p.x, p.y);
  r.closeRings();
  return r;
}

}  // namespace

bool WriteContourLines(const std::string& path, const std::vector<ContourLine>& lines, const std::string& crsWkt,
                       std::string& error) {
  VectorLayerFile file(path, "contours", crsWkt, wkbLineString, error);
  if (file.layer() == nullptr || !file.AddField("level", OFTReal, error)) return false;
  for (const ContourLine& line : lines) {
    OGRFeature feature(file.layer()->GetLayerDefn());
    feature.SetField("level", line.level);
    OGRLineString geometry;
    for (const ContourPoint& p : line.points) geometry.addPoint(p.x, p.y);
    // SetGeometry copies, so the local geometry may go out of scope.
    feature.SetGeometry(&geometry);
    if (!file.Add(feature, error)) return false;
  }
  return file.Finish(error);
}

bool WriteContourClasses(const std::string& path, const std::vector<ContourClass>& classes,
                         const std::string& crsWkt, std::string& error) {
  VectorLayerFile file(path, "contours", crsWkt, wkbMultiPolygon, error);
  if (file.layer() == nullptr || !file.AddField("lower", OFTReal, error) || !file.AddField("upper", OFTReal, error) ||
      !file.AddField("nodata", OFTInteger, error)) {
    return false;
  }
  for (const ContourClass& c : classes) {
    if (c.polygons.empty()) continue;
    OGRFeature feature(file.layer()->GetLayerDefn());
    // An infinite limit becomes an explicit null, since not every vector format can hold infinity;
    // a NaN limit is treated alike.
    if (std::isfinite(c.lower)) {
      feature.SetField("lower", c.lower);
    } else {
      feature.SetFieldNull(feature.GetFieldIndex("lower"));
    }
    if (std::isfinite(c.upper)) {
      feature.SetField("upper", c.upper);
    } else {
      feature.SetFieldNull(feature.GetFieldIndex("upper"));
    }
    feature.SetField("nodata", c.noData ? 1 : 0);
    OGRMultiPolygon geometry;
    for (const ContourPolygon& polygon : c.polygons) {
      OGRPolygon part;
      OGRLinearRing outer = MakeRing(polygon.outer);
      // The outer ring must be added first: OGR takes a polygon's first ring as its exterior and
      // later ones as holes. addRing and addGeometry copy their arguments.
      part.addRing(&outer);
      for (const ContourRing& hole : polygon.holes) {
        OGRLinearRing ring = MakeRing(hole);
        part.addRing(&ring);
      }
      geometry.addGeometry(&part);
    }
    feature.SetGeometry(&geometry);
    if (!file.Add(feature, error)) return false;
  }
  return file.Finish(error);
}

}  // namespace host
