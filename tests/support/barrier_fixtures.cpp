/*
 * Fills the storages under test from plain vectors and generates random lattice geometry that can
 * also be converted to the oracle's integer types, so both sides work on the same input. The fill
 * functions expect fresh storages and add every record before building the tree. Their ASSERT
 * checks return from the helper only, so the calling test goes on unless it checks for a fatal
 * failure itself.
 */
#include "support/barrier_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/save_set_files.h"

namespace qe_test {

void FillPoints(qe_ns::DataStorage2D& data, const std::vector<PlanarPoint>& points, bool tree) {
  const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::eFieldID(1)};
  ASSERT_TRUE(data.Init(1, ids, nullptr));
  for (const PlanarPoint& p : points) {
    const int64_t r = data.AddRecord(true);
    ASSERT_GE(r, 0);
    const double xy[2] = {p.x, p.y};
    ASSERT_TRUE(data.SetCoordinates(r, xy, 0));
  }
  if (tree) {
    ASSERT_TRUE(data.BuildNodes(nullptr));
  }
}

void FillSegments(qe_ns::FeatureStorage2D& barriers, const std::vector<PlanarSegment>& segments) {
  ASSERT_TRUE(barriers.Init(0, nullptr, nullptr));
  for (const PlanarSegment& s : segments) {
    const int64_t r = barriers.AddRecord(true);
    ASSERT_GE(r, 0);
    const double a[2] = {s.x0, s.y0}, b[2] = {s.x1, s.y1};
    // The last argument numbers the vertex within the record: 0 for the start, 1 for the end.
    ASSERT_TRUE(barriers.SetCoordinates(r, a, 0));
    ASSERT_TRUE(barriers.SetCoordinates(r, b, 1));
  }
  ASSERT_TRUE(barriers.BuildNodes(nullptr));
}

RandomFixture MakeRandomFixture(std::mt19937_64& random, int segments, int points, int extent) {
  RandomFixture f;
  std::uniform_int_distribution<int> coordinate(0, extent);
  std::vector<PlanarPoint> ends;
  for (int s = 0; s < segments; ++s) {
    PlanarPoint e[2];
    for (auto& p : e) {
      // About a third of the ends after the first repeat an earlier one. Nothing keeps the two
      // ends of a segment apart, so zero-length segments can occur.
      if (!ends.empty() && random() % 3 == 0) {
        p = ends[random() % ends.size()];
      } else {
        p = {double(coordinate(random)), double(coordinate(random))};
      }
      ends.push_back(p);
    }
    if (random() % 8 == 0) {
      // Along an axis: collinear runs and T junctions.
      e[1].y = e[0].y;
    }
    f.segments.push_back({e[0].x, e[0].y, e[1].x, e[1].y});
    // The reversed copy is an extra entry, so the list can grow beyond `segments`.
    if (random() % 10 == 0) f.segments.push_back({e[1].x, e[1].y, e[0].x, e[0].y});  // doubled
  }
  for (int i = 0; i < points; ++i) {
    if (!ends.empty() && random() % 12 == 0) {
      f.points.push_back(ends[random() % ends.size()]);  // on a barrier end
    } else {
      f.points.push_back({double(coordinate(random)), double(coordinate(random))});
    }
  }
  return f;
}

std::vector<OracleSegment> ToOracle(const std::vector<PlanarSegment>& segments) {
  std::vector<OracleSegment> out;
  for (const auto& s : segments)
    out.push_back({{int32_t(s.x0), int32_t(s.y0)}, {int32_t(s.x1), int32_t(s.y1)}});
  return out;
}

std::vector<qe_ns::IntPoint> ToOracle(const std::vector<PlanarPoint>& points) {
  std::vector<qe_ns::IntPoint> out;
  for (const auto& p : points) out.push_back({int32_t(p.x), int32_t(p.y)});
  return out;
}

// Multiples of 64 keep shifted lattice coordinates whole: process id 1234 gives 78976.
double ProcessSalt() { return double(::getpid() % 50000) * 64.0; }

void RemoveGraphSaveSets(const std::vector<std::wstring>& names) {
  for (const std::wstring& name : names) RemoveSaveSet(name);
}

}  // namespace qe_test
