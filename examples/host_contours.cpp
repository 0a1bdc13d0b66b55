/*
 * Turns a model into contour lines or filled classes and writes them to a vector file.
 * WriteModelContours settles the levels, BuildContours drives the library's builder and copies its
 * result into the host's own structures, and NestRings sorts the loose rings of a class into
 * polygons with holes. Library codes travel up unchanged and become a message and an exit code
 * only in WriteModelContours.
 */
#include "host_contours.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "host_options.h"
#include "qeengine/contour_geometry.h"

namespace host {
namespace {

// Shoelace sum, positive for a counter-clockwise ring. The square (0,0), (1,0), (1,1), (0,1) gives
// the terms 0, 0, 1 and 1, so the area is 2 / 2 = 1. j starts at the last vertex to include the
// closing edge.
double SignedArea(const ContourPolyline& ring) {
  double a = 0.0;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) a += ring[j].x * ring[i].y - ring[i].x * ring[j].y;
  return a / 2.0;
}

ContourRing ToRing(const ContourPolyline& ring) {
  ContourRing out;
  out.reserve(ring.size());
  for (const R8Point& p : ring) out.push_back({p.x, p.y});
  return out;
}

// How many of the hole's vertices the ring holds.
int Held(const ContourPolyline& ring, const ContourPolyline& hole) {
  std::vector<StructDPoint> vertices;
  vertices.reserve(ring.size());
  for (const R8Point& p : ring) vertices.push_back({p.x, p.y});
  int held = 0;
  for (const R8Point& p : hole) {
    StructDPoint point{p.x, p.y};
    // The sum is a count of vertices only as long as PointInPolygon answers 0 or 1.
    held += PointInPolygon(&point, vertices.data(), static_cast<int>(vertices.size()));
  }
  return held;
}

}  // namespace

std::vector<ContourPolygon> NestRings(const ContourPolylines& rings) {
  std::vector<size_t> outers;
  std::vector<size_t> holes;
  for (size_t k = 0; k < rings.size(); ++k) {
    // Fewer than three vertices enclose nothing. A longer ring whose area is exactly 0 goes with
    // the holes, as only a positive area makes an outer ring.
    if (rings[k].size() < 3) continue;
    (SignedArea(rings[k]) > 0.0 ? outers : holes).push_back(k);
  }
  // Smallest first, so that a hole goes to the innermost ring around it.
  std::sort(outers.begin(), outers.end(),
            [&](size_t a, size_t b) { return SignedArea(rings[a]) < SignedArea(rings[b]); });
  // Built after the sort, so that polygons[k] and outers[k] are the same ring; the search for the
  // holes relies on this.
  std::vector<ContourPolygon> polygons(outers.size());
  for (size_t k = 0; k < outers.size(); ++k) polygons[k].outer = ToRing(rings[outers[k]]);
  for (size_t h : holes) {
    // A hole may touch its ring in a vertex: most of its vertices decide.
    for (size_t k = 0; k < outers.size(); ++k) {
      // Strictly more than half: of 4 vertices 3 must be inside, since 2 give 4 > 4. The break
      // keeps a hole out of the larger rings around the first match, and a hole that no ring holds
      // this way is left out.
      if (2 * Held(rings[outers[k]], rings[h]) > static_cast<int>(rings[h].size())) {
        polygons[k].holes.push_back(ToRing(rings[h]));
        break;
      }
    }
  }
  return polygons;
}

int BuildContours(InWApproximator& model, const std::vector<double>& levels, bool filled, double spacing,
                  std::vector<ContourLine>& lines, std::vector<ContourClass>& classes) {
  double box[2][2];
  if (int code = model.QueryOriginalDataBox(box)) return code;
  const R8Envelope extent{box[0][0], box[0][1], box[1][0], box[1][1]};
  const double w = extent.maxX - extent.minX, h = extent.maxY - extent.minY;
  // The builder's cell is L / 1024 * quality, L the side it measures.
  const double side = w / h >= 0.05 ? w : h;
  ContourBuilder builder(filled);
  builder.SetMethod(&model);
  builder.SetOriginalExtent(extent);
  builder.SetOutputExtent(extent);
  // Solves the builder's formula for the quality that makes its cell equal to spacing. For a 200
  // by 100 extent and spacing 2, side is 200 and the quality 10.24, and 200 / 1024 * 10.24 is 2
  // again.
  builder.SetQuality(spacing * 1024.0 / side, false, false, false);
  builder.SetBreakCount(static_cast<unsigned>(levels.size()));
  for (unsigned k = 0; k < levels.size(); ++k) builder.SetBreak(k, levels[k]);
  if (int code = builder.Build()) return code;
  // The outputs are emptied only after a successful build; an earlier return leaves them as they
  // were.
  lines.clear();
  classes.clear();
  if (!filled) {
    if (int code = builder.CollectIsolines()) return code;
    for (size_t k = 0; k < builder.isolines.size(); ++k) {
      for (const ContourPolyline& l : builder.isolines[k]) {
        ContourLine line{levels[k], {}};
        for (const R8Point& p : l) line.points.push_back({p.x, p.y});
        lines.push_back(std::move(line));
      }
    }
    return 0;
  }
  if (int code = builder.CollectIsohypses()) return code;
  const size_t n = levels.size();
  for (size_t c = 0; c < builder.isohypses.size(); ++c) {
    ContourClass cls;
    // n levels bound classes 0 to n, and the entry after them is the area without data. With
    // levels 10 and 20, class 0 has only the upper bound 10, class 1 runs from 10 to 20, class 2
    // has only the lower bound 20, and entry 3 is no data.
    if (c == n + 1) {
      cls.noData = true;
    } else {
      if (c > 0) cls.lower = levels[c - 1];
      if (c < n) cls.upper = levels[c];
    }
    cls.polygons = NestRings(builder.isohypses[c]);
    classes.push_back(std::move(cls));
  }
  return 0;
}

int WriteModelContours(InWApproximator& model, const ContourOptions& options, double spacing, const std::string& crsWkt) {
  std::vector<double> levels = options.levels;
  // A count replaces the listed levels. The test !(min < max) refuses equal values and also NaN,
  // which no comparison with <= or >= would catch in the same way.
  if (options.count > 0) {
    double min = 0.0, max = 0.0;
    if (int code = model.GetMinMax(&min, &max); code != 0 || !(min < max)) {
      std::fprintf(stderr, "qeengine_host: --contours %d: the data's values give no range for levels\n",
                   options.count);
      return kExitUsage;
    }
    levels = EvenLevels(min, max, options.count);
  }
  std::vector<ContourLine> lines;
  std::vector<ContourClass> classes;
  if (int code = BuildContours(model, levels, options.filled, spacing, lines, classes)) {
    wchar_t text[512] = {};
    model.GetErrorString(code, text, 512);
    std::fprintf(stderr, "qeengine_host: contours failed: %ls\n", text);
    return kExitLibrary;
  }
  std::string error;
  const bool written = options.filled ? WriteContourClasses(options.path, classes, crsWkt, error)
                                      : WriteContourLines(options.path, lines, crsWkt, error);
  if (!written) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitOutput;
  }
  size_t features = lines.size();
  if (options.filled) {
    features = 0;
    // A class without polygons is not counted, so the number printed can be smaller than the
    // number of classes.
    for (const ContourClass& c : classes) features += c.polygons.empty() ? 0 : 1;
  }
  std::printf("%zu %s in %s\n", features, options.filled ? "contour classes" : "contour lines", options.path.c_str());
  return kExitOk;
}

}  // namespace host
