/*
 * Checks the grid finder at two levels: whether a barrier blocks a single step, and which
 * neighbours, weights and distance bounds a whole search gives when the spread is 0. Both tests
 * fill a Lattice by hand in integer coordinates. The order is fixed: add the records, call Finish,
 * pass the storages to the finder and, for a search, call Build_ before making a status.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "framework/neighbors_shortest_path_int.h"
#include "support/barrier_fixtures.h"

namespace {

using qe_ns::CellPoints;
using qe_ns::CellSegments;
using qe_ns::IntPoint;

constexpr double kLargest = std::numeric_limits<double>::max();

// A failed ASSERT leaves just this helper and not the calling test, so the failure is reported
// while the test runs on.
void AddSegment(CellSegments& s, IntPoint a, IntPoint b) {
  const int32_t p0[2] = {a.x, a.y};
  const int32_t p1[2] = {b.x, b.y};
  const int64_t r = s.AddRecord(false);
  ASSERT_GE(r, 0);
  ASSERT_TRUE(s.SetCoordinates(r, p0, 0));
  ASSERT_TRUE(s.SetCoordinates(r, p1, 1));
}

void AddPoint(CellPoints& p, IntPoint a) {
  const int32_t xy[2] = {a.x, a.y};
  const int64_t r = p.AddRecord(false);
  ASSERT_GE(r, 0);
  ASSERT_TRUE(p.SetCoordinates(r, xy, 0));
  // The link field holds the point's own record number, as there is no separate source table for
  // it to refer to.
  ASSERT_TRUE(p.SetField(r, share_ns::FieldStorageBase::kLinkIndex, &r));
}

// Lattice points on both sides of a wall from (0, 0) to (10, 0).
struct Lattice {
  CellPoints points;
  CellSegments segments;
  // Points carry one field, the link, and segments carry none. EXPECT is used because ASSERT
  // returns from its function, which a constructor does not allow.
  Lattice() {
    const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kLinkIndex};
    EXPECT_TRUE(points.Init(1, ids, nullptr));
    EXPECT_TRUE(segments.Init(0, nullptr, nullptr));
  }
  // Call this after the last record is added and before a finder uses the storages.
  void Finish() {
    ASSERT_TRUE(points.BuildNodes(nullptr));
    ASSERT_TRUE(segments.BuildNodes(nullptr));
  }
};

TEST(NeighborsShortestPathStepTest, StepsAcrossAlongAndOntoABarrier) {
  Lattice lattice;
  AddPoint(lattice.points, {0, 5});
  AddSegment(lattice.segments, {0, 0}, {10, 0});
  lattice.Finish();
  qe_ns::NeighborsShortestPathInt open;
  open.SetStorages(&lattice.points, nullptr);
  EXPECT_TRUE(open.IsStepFree({5, -1}, {5, 1})) << "without barriers every step is free";

  qe_ns::NeighborsShortestPathInt finder;
  finder.SetStorages(&lattice.points, &lattice.segments);
  struct Case {
    const char* what;
    IntPoint a;
    IntPoint b;
    bool free;
  };
  // Touching the wall counts as blocked, even at its end point or when moving along it. The
  // diagonal from (10, 1) to (11, -1) meets the wall's line at x = 10.5, half a unit past the end
  // at 10, so it is free.
  const Case cases[] = {
      {"across the wall", {5, -1}, {5, 1}, false},
      {"along the wall", {2, 0}, {3, 0}, false},
      {"onto the wall", {5, 1}, {5, 0}, false},
      {"off the wall's end point", {10, 0}, {11, 0}, false},
      {"beside the wall", {0, 5}, {3, 5}, true},
      {"past the wall's end", {11, 0}, {12, 0}, true},
      {"diagonal past the end", {10, 1}, {11, -1}, true},
  };
  std::unique_ptr<sb_ns::BaseClassStatus> status(finder.CreateNeighborFinderStatus());
  auto* own = static_cast<qe_ns::NeighborsShortestPathInt::Status*>(status.get());
  for (const Case& c : cases) {
    EXPECT_EQ(finder.IsStepFree(c.a, c.b), c.free) << c.what;
    // The answer must depend neither on direction nor on whether a status is passed in.
    EXPECT_EQ(finder.IsStepFree(c.b, c.a, own), c.free) << c.what << ", reversed";
  }
}

// Spread t = 0: a neighbour weighs fully up to the radius and is not found
// beyond it; a nearest-only finder's two distance bounds are its nearest
// distance.
TEST(NeighborsShortestPathStepTest, NoSpreadWeighsFullyUpToTheRadius) {
  Lattice lattice;
  AddPoint(lattice.points, {3, 0});
  AddPoint(lattice.points, {5, 0});
  AddPoint(lattice.points, {6, 0});
  // This barrier lies far from the points, so the search runs with barriers present while the
  // distances stay straight: 3, 5 and 6.
  AddSegment(lattice.segments, {100, 100}, {101, 100});
  lattice.Finish();
  std::vector<std::wstring> names;
  for (bool nearestOnly : {false, true}) {
    SCOPED_TRACE(nearestOnly ? "nearest only" : "list");
    qe_ns::NeighborsShortestPathInt finder;
    finder.SetStorages(&lattice.points, &lattice.segments);
    finder.SetNearestOnly(nearestOnly);
    const volatile int32_t cancel = 0;
    // The last two arguments are the spread, 0, and the radius, 5.
    ASSERT_EQ(finder.Build_(cancel, nullptr, 0.0, 5.0), 0);
    std::wstring name;
    ASSERT_EQ(finder.CacheName(name), 0);
    // Each name is kept until both rounds are over, and the saved sets are then removed together.
    names.push_back(name);
    std::unique_ptr<sb_ns::BaseClassStatus> status(finder.CreateNeighborFinderStatus());
    const double origin[2] = {0, 0};
    ASSERT_EQ(finder.FindNeighbors(status.get(), origin, -1, true, nullptr), 0);
    // Moves the read position to the first neighbour; each NextNeighbour call below then returns
    // one record and steps on.
    finder.SetAtStart(status.get());
    std::vector<std::pair<int64_t, double>> found;
    for (int i = 0; i < finder.GetnNeighbours(status.get()); ++i) {
      double distance = -1;
      double weight = -1;
      const int64_t r = finder.NextNeighbour(status.get(), &distance, &weight, nullptr);
      ASSERT_GE(r, 0);
      // This also covers the point exactly on the radius: at distance 5 it still weighs 1 and not
      // 0.
      EXPECT_EQ(weight, 1.0) << "record " << r << " at " << distance;
      found.emplace_back(r, distance);
    }
    if (nearestOnly) {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].second, 3.0);
      EXPECT_EQ(finder.GetNeighborFinderMaxDistance(status.get()), 3.0);
      EXPECT_EQ(finder.GetNeighborFinderMinDistance(status.get()), 3.0);
    } else {
      EXPECT_EQ(found.size(), 2u) << "the record 6 away lies beyond the radius";
      // In list mode the bounds span the neighbours found, from 3 to 5, whereas nearest-only gives
      // 3 for both.
      EXPECT_EQ(finder.GetNeighborFinderMaxDistance(status.get()), 5.0);
      EXPECT_EQ(finder.GetNeighborFinderMinDistance(status.get()), 3.0);
    }
    // A reset empties the list and puts the bounds back to -1 and the largest double, values that
    // no real distance can be mistaken for.
    finder.ResetNeighbourFinder(status.get());
    EXPECT_EQ(finder.GetnNeighbours(status.get()), 0);
    EXPECT_EQ(finder.GetNeighborFinderMaxDistance(status.get()), -1.0);
    EXPECT_EQ(finder.GetNeighborFinderMinDistance(status.get()), kLargest);
  }
  qe_test::RemoveGraphSaveSets(names);
}

}  // namespace
