/*
 * Turns lists of polygons into a filled polygon table and makes simple rings to put in it.
 * Geometry goes into three shared arrays, where vertices are grouped by ring end positions and
 * rings by polygon end positions. For each polygon the geometry is appended first, then its record
 * is added and its fields are set, so records and polygons stay in the same order.
 */
#include "support/polygon_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace qe_test {

namespace {

bool SamePoint(const share_ns::PolygonPoint& a, const share_ns::PolygonPoint& b) { return a.x == b.x && a.y == b.y; }

}  // namespace

std::unique_ptr<share_ns::DataTablePolygonsImpl> MakePolygonTable(const std::vector<ArealPolygon>& polygons,
                                                                  bool secondField) {
  using share_ns::FieldStorageBase;
  auto table = std::make_unique<share_ns::DataTablePolygonsImpl>();
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kValue, FieldStorageBase::kRecordWeight};
  if (!table->Init(secondField ? 2 : 1, ids, nullptr) || !table->InitStorages()) {
    // Records a test failure without stopping the test, so callers have to check for a null table.
    ADD_FAILURE() << "polygon table not initialised";
    return nullptr;
  }
  auto& vertices = table->EditVertices();
  auto& ring_starts = table->EditRingStarts();
  auto& polygon_starts = table->EditPolygonStarts();
  for (const ArealPolygon& polygon : polygons) {
    for (const Ring& ring : polygon.rings) {
      for (const auto& p : ring) vertices.push_back(p);
      // Closes an open ring by repeating its first vertex: a rectangle of 4 corners is stored as 5
      // vertices, and a ring already closed is left alone.
      if (!ring.empty() && !SamePoint(ring.front(), ring.back())) vertices.push_back(ring.front());
      ring_starts.push_back(vertices.size());
    }
    // The position is one less than the size of ring_starts. If that array begins with a single 0,
    // a first polygon of two rings brings it to 3 entries and stores 2.
    polygon_starts.push_back(ring_starts.size() - 1);
    const int64_t r = table->AddRecord(true);
    if (r < 0 || !table->SetField(r, FieldStorageBase::kValue, &polygon.value) ||
        (secondField && !table->SetField(r, FieldStorageBase::kRecordWeight, &polygon.second))) {
      ADD_FAILURE() << "polygon record not written";
      return nullptr;
    }
  }
  return table;
}

std::unique_ptr<share_ns::DataTablePolygonsImpl> MakePolygonTable(const std::vector<Polygon>& polygons) {
  std::vector<ArealPolygon> list;
  // Each polygon's value is its position in the list, so a result can be traced back to its
  // polygon.
  for (size_t k = 0; k < polygons.size(); ++k) list.push_back({polygons[k], static_cast<double>(k), 0.0});
  return MakePolygonTable(list);
}

// The corners run counterclockwise when x0 < x1 and y0 < y1, and the ring is left open.
Ring Rectangle(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

Ring Reversed(Ring ring) {
  std::reverse(ring.begin(), ring.end());
  return ring;
}

Ring RandomStarRing(unsigned n, double cx, double cy, double rmin, double rmax, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> radius(rmin, rmax), jitter(0.1, 0.9);
  Ring ring;
  const double step = 2.0 * M_PI / n;
  for (unsigned k = 0; k < n; ++k) {
    // Jitter holds each vertex inside its own sector, so the angles strictly increase. With n = 8
    // the step is 45 degrees, and vertex 2 lies between 94.5 and 130.5 degrees.
    const double angle = (k + jitter(random)) * step;
    const double r = radius(random);
    ring.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle)});
  }
  return ring;
}

}  // namespace qe_test
