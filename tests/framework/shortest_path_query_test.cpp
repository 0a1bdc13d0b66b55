/*
 * Tests neighbour search by shortest path around barrier segments, for the integer finder and for
 * the finder that embeds it behind a conversion to a grid. Random fixtures are answered both by
 * the finder and by a brute-force oracle, then compared record by record; the other tests use
 * small layouts with distances worked out by hand. Each follows the same order: fill the storages,
 * build, call FindNeighbors, then read the results through the same status object, or through a
 * null status where the test keeps none. Cache names gathered after a build are used at the end to
 * remove the saved graph sets.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "framework/neighbors_shortest_path.h"
#include "framework/neighbors_shortest_path_int.h"
#include "support/barrier_fixtures.h"
#include "support/barrier_path_oracle.h"

namespace {

using qe_ns::IntPoint;
using qe_test::PlanarPoint;
using qe_test::PlanarSegment;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Drains the result of the last FindNeighbors on this status into a map keyed by record, so the
// order in which the finder yields neighbours does not matter to callers. It also checks the
// iteration contract: no negative record within the announced count, no record twice, and -1 once
// the list is exhausted.
std::map<int64_t, double> Collect(NeighbourFinderParam& finder, sb_ns::BaseClassStatus* status) {
  std::map<int64_t, double> out;
  const int n = finder.GetnNeighbours(status);
  // Rewinds first, so the walk covers the whole list wherever an earlier reader stopped.
  finder.SetAtStart(status);
  for (int i = 0; i < n; ++i) {
    double d = -1.0, w = -1.0;
    const int64_t r = finder.NextNeighbour(status, &d, &w, nullptr);
    EXPECT_GE(r, 0);
    EXPECT_TRUE(out.emplace(r, d).second) << "record " << r << " twice";
  }
  EXPECT_EQ(finder.NextNeighbour(status, nullptr, nullptr, nullptr), -1);
  return out;
}

// Distances in want are multiplied by scale to reach the units of got. The function returns void
// because the ASSERT macros need that; a failed one leaves only this function and the calling test
// goes on.
void ExpectSame(const std::map<int64_t, double>& got, const std::map<int64_t, double>& want, double scale,
                const std::string& where) {
  // With equal sizes, finding every wanted record below also proves that got holds no extra one.
  ASSERT_EQ(got.size(), want.size()) << where;
  for (const auto& [record, distance] : want) {
    auto it = got.find(record);
    ASSERT_NE(it, got.end()) << where << " record " << record;
    // The tolerance is relative above 1 and absolute below: an expected 20 allows 2e-11, an
    // expected 0.5 allows 1e-12.
    EXPECT_NEAR(it->second, distance * scale, 1e-12 * std::max(1.0, distance * scale)) << where << " " << record;
  }
}

// A data set and barrier set in storages, with the type-5 finder on them.
struct IntFinder {
  // The finder is given pointers to both storages. Members are destroyed in reverse order, so
  // declaring the storages first keeps them alive longer than the finder.
  qe_ns::DataStorage2D data;
  qe_ns::FeatureStorage2D barriers;
  qe_ns::NeighborsShortestPathInt finder;
  std::vector<std::wstring> names;

  // Returns the code of Build_, 0 on success. The search radius that follows from the arguments is
  // (1 + t) * d.
  int Build(const std::vector<PlanarPoint>& points, const std::vector<PlanarSegment>& segments, double d, double t,
            bool with_barriers = true) {
    // The type-5 finder copies the records in their order: no tree needed,
    // so record i stays points[i].
    qe_test::FillPoints(data, points, false);
    if (with_barriers) qe_test::FillSegments(barriers, segments);
    finder.SetSourceStorages(&data, with_barriers ? &barriers : nullptr);
    const volatile int32_t cancel = 0;
    // Build_ takes t before d, the reverse of this wrapper's own order; both are doubles, so a
    // swap would compile silently.
    const int code = finder.Build_(cancel, nullptr, t, d);
    std::wstring name;
    // Only a build that has a cache name leaves one for the destructor to remove.
    if (finder.CacheName(name) == 0) names.push_back(name);
    return code;
  }
  ~IntFinder() { qe_test::RemoveGraphSaveSets(names); }
};

TEST(ShortestPathQueryTest, RandomFixturesMatchBruteForceOnTruncatedData) {
  std::mt19937_64 random(77);
  const double salt = qe_test::ProcessSalt();
  for (int fixture = 0; fixture < 12; ++fixture) {
    qe_test::RandomFixture f = qe_test::MakeRandomFixture(random, 1 + int(random() % 50), 1 + int(random() % 300), 40);
    // Only x is shifted, by the same salt for barriers, records and queries, so their relative
    // positions stay as generated.
    for (auto& s : f.segments) s.x0 += salt, s.x1 += salt;
    for (auto& p : f.points) p.x += salt;
    IntFinder built;
    // d runs from 6 to 15, which makes the radius (1 + t) * d run from 7.5 to 18.75.
    const double d = 6.0 + double(random() % 10), t = 0.25;
    ASSERT_EQ(built.Build(f.points, f.segments, d, t), 0);
    qe_test::BarrierPathOracle oracle(qe_test::ToOracle(f.segments), qe_test::ToOracle(f.points));
    std::unique_ptr<sb_ns::BaseClassStatus> status(built.finder.CreateNeighborFinderStatus());
    for (int q = 0; q < 12; ++q) {
      // Query points on the lattice (vertices and records included) and off it.
      const double qx = salt + double(random() % 41) + (q % 3 == 0 ? 0.6 : 0.0);
      const double qy = double(random() % 41) + (q % 4 == 0 ? 0.3 : 0.0);
      // Even queries leave out one random record; -1 leaves out none.
      const int64_t excluded = q % 2 == 0 ? int64_t(random() % f.points.size()) : -1;
      const double point[2] = {qx, qy};
      ASSERT_EQ(built.finder.FindNeighbors(status.get(), point, excluded, false, nullptr), 0);
      const auto want = oracle.Neighbours({int32_t(qx), int32_t(qy)}, (1 + t) * d, excluded);
      const auto got = Collect(built.finder, status.get());
      ExpectSame(got, want, 1.0, "fixture " + std::to_string(fixture) + " query " + std::to_string(q));
      // A record at its straight distance is seen along a line that no
      // barrier crosses; one whose line is crossed is farther or absent.
      for (size_t r = 0; r < f.points.size(); ++r) {
        const IntPoint a{int32_t(qx), int32_t(qy)}, b{int32_t(f.points[r].x), int32_t(f.points[r].y)};
        const double straight = qe_ns::VectorLength(qe_ns::Difference(a, b));
        bool crossed = false;
        for (const auto& s : qe_test::ToOracle(f.segments)) {
          // Only proper crossings count, so a line that merely touches a barrier end is not held
          // to the longer distance below.
          crossed = crossed || qe_ns::SegmentsIntersect(a, b, s.a, s.b);
        }
        auto it = got.find(int64_t(r));
        // Absence is accepted here, since a record may be excluded or its detour may exceed the
        // radius. The comparison with the oracle has already settled which records belong.
        if (crossed && it != got.end()) {
          EXPECT_GT(it->second, straight);
        }
      }
    }
  }
}

// Same comparison for real coordinates. The oracle cannot use the input directly, because the
// finder searches a rounded grid: the test reads that grid back from the embedded finder, solves
// it by brute force and scales the distances to real units.
TEST(ShortestPathQueryTest, RandomFixturesMatchBruteForceOnTheGrid) {
  std::mt19937_64 random(91);
  const double salt = qe_test::ProcessSalt();
  std::vector<std::wstring> names;
  for (int fixture = 0; fixture < 8; ++fixture) {
    qe_test::RandomFixture f = qe_test::MakeRandomFixture(random, 1 + int(random() % 50), 1 + int(random() % 300), 40);
    // Real coordinates: a quarter-unit lattice shifted by the salt.
    for (auto& s : f.segments) s.x0 = salt + s.x0 / 4, s.y0 /= 4, s.x1 = salt + s.x1 / 4, s.y1 /= 4;
    for (auto& p : f.points) p.x = salt + p.x / 4, p.y /= 4;
    qe_ns::DataStorage2D data;
    qe_ns::FeatureStorage2D barriers;
    qe_test::FillPoints(data, f.points);
    qe_test::FillSegments(barriers, f.segments);
    qe_ns::NeighborsShortestPath finder;
    finder.SetStorages(&data, &barriers);
    const volatile int32_t cancel = 0;
    const double d = 1.5 + double(random() % 4), t = 0.2;
    ASSERT_EQ(finder.Build(cancel, nullptr, t, d), 0);
    std::wstring name;
    ASSERT_EQ(finder.Embedded().CacheName(name), 0);
    names.push_back(name);

    // The oracle runs on the grid the finder converted to.
    const double* frame = finder.Frame();
    std::vector<qe_test::OracleSegment> grid_segments;
    const qe_ns::CellSegments* cells = finder.Embedded().Segments();
    // A null segment set is allowed and leaves the oracle without barriers.
    for (int64_t r = 0; cells != nullptr && r < cells->GetnRecords(); ++r) {
      int32_t a[2], b[2];
      // The last argument picks the end of the segment, 0 or 1.
      ASSERT_TRUE(const_cast<qe_ns::CellSegments*>(cells)->GetCoordinates(r, a, 0));
      ASSERT_TRUE(const_cast<qe_ns::CellSegments*>(cells)->GetCoordinates(r, b, 1));
      grid_segments.push_back({{a[0], a[1]}, {b[0], b[1]}});
    }
    std::vector<IntPoint> grid_points(f.points.size());
    const qe_ns::CellPoints* pts = finder.Embedded().Points();
    for (int64_t r = 0; r < pts->GetnRecords(); ++r) {
      int32_t p[2];
      int64_t link = -1;
      ASSERT_TRUE(const_cast<qe_ns::CellPoints*>(pts)->GetCoordinates(r, p, 0));
      ASSERT_TRUE(pts->GetField(r, share_ns::FieldStorageBase::kLinkIndex, &link));
      // Grid records may stand in another order than the input, so each is filed under its link
      // value. The oracle then numbers records as the finder reports them.
      grid_points[size_t(link)] = {p[0], p[1]};
    }
    qe_test::BarrierPathOracle oracle(grid_segments, grid_points);
    std::unique_ptr<sb_ns::BaseClassStatus> status(finder.CreateNeighborFinderStatus());
    for (int q = 0; q < 10; ++q) {
      // The 0.01 * q term moves every query but the first off the quarter-unit lattice in x.
      const double point[2] = {salt + double(random() % 41) / 4 + 0.01 * q, double(random() % 41) / 4};
      ASSERT_EQ(finder.FindNeighbors(status.get(), point, -1, false, nullptr), 0);
      // Rounds to the nearest cell, halves upward: 12.4 becomes 12 and 12.5 becomes 13. The
      // integer finder truncates instead, so the two query conversions are not interchangeable.
      const IntPoint cell{int32_t(std::floor((point[0] - frame[0]) * frame[4] + 0.5)),
                          int32_t(std::floor((point[1] - frame[1]) * frame[4] + 0.5))};
      // The radius is taken from the embedded finder because the oracle works in cells, not in
      // real units.
      const auto want = oracle.Neighbours(cell, finder.Embedded().MaxDistance(), -1);
      ExpectSame(Collect(finder, status.get()), want, frame[5],
                 "grid fixture " + std::to_string(fixture) + " query " + std::to_string(q));
      double back[2];
      finder.GetFindPoint(status.get(), back);
      // The finder reports the point as it was asked, not the centre of its cell.
      EXPECT_EQ(back[0], point[0]);
    }
  }
  qe_test::RemoveGraphSaveSets(names);
}

TEST(ShortestPathQueryTest, DocumentedCases) {
  const double s = qe_test::ProcessSalt();
  // A wall from (10, 0) to (10, 20); records on both sides and on the wall.
  IntFinder built;
  const std::vector<PlanarPoint> points = {{s + 8, 10}, {s + 12, 10}, {s + 10, 5}, {s + 10, 0}, {s + 5, 10},
                                           {s + 9, 19}, {s + 11, 19}, {s + 12, 30}};
  ASSERT_EQ(built.Build(points, {{s + 10, 0, s + 10, 20}}, 25.0, 0.0), 0);
  auto& f = built.finder;
  std::unique_ptr<sb_ns::BaseClassStatus> st(f.CreateNeighborFinderStatus());
  const double q[2] = {s + 8, 10};
  // Record 0 lies exactly at the query point, so only the exclusion can keep it out.
  ASSERT_EQ(f.FindNeighbors(st.get(), q, 0, false, nullptr), 0);
  auto got = Collect(f, st.get());
  EXPECT_EQ(got.count(0), 0u);  // excluded, neither directly nor through a vertex
  EXPECT_EQ(got.count(2), 0u);  // on the wall
  EXPECT_EQ(got.count(3), 0u);  // at the wall's end
  ASSERT_EQ(got.count(1), 1u);  // behind the wall: around its top end
  // Each leg goes from 2 beside the wall to an end 10 away along it: 2 * sqrt(104), about 20.4,
  // inside the radius of 25.
  const double around = std::hypot(2.0, 10.0) + std::hypot(2.0, 10.0);
  EXPECT_NEAR(got[1], around, 1e-12);
  // Seen directly at 5, reachable also around the top end: once, at 5.
  EXPECT_DOUBLE_EQ(got.at(4), 3.0);
  EXPECT_DOUBLE_EQ(got.at(5), std::hypot(1.0, 9.0));

  // A path of total length exactly hi is not used; the radius bounds it.
  IntFinder exact;
  // The wall's ends are 4 off the line midway between the records, giving two 3-4-5 triangles and
  // a detour of 5 + 5 = 10, equal to the radius.
  ASSERT_EQ(exact.Build({{s + 0, 0}, {s + 6, 0}}, {{s + 3, -4, s + 3, 4}}, 10.0, 0.0), 0);
  const double q0[2] = {s + 0, 0};
  ASSERT_EQ(exact.finder.FindNeighbors(nullptr, q0, -1, false, nullptr), 0);
  got = Collect(exact.finder, nullptr);
  EXPECT_EQ(got.count(1), 0u);  // 5 + 5 = hi
  // With nothing excluded, the record at the query point itself is a neighbour.
  EXPECT_EQ(got.count(0), 1u);

  // Inside a single segment (0,0)-(10,0) at (5,0): only the right-hand
  // (negative y) half-plane is seen.
  IntFinder inside;
  ASSERT_EQ(inside.Build({{s + 5, -3}, {s + 5, 3}, {s + 12, 0}}, {{s + 0, 0, s + 10, 0}}, 30.0, 0.0), 0);
  const double on[2] = {s + 5, 0};
  ASSERT_EQ(inside.finder.FindNeighbors(nullptr, on, -1, false, nullptr), 0);
  got = Collect(inside.finder, nullptr);
  EXPECT_EQ(got.count(0), 1u);
  EXPECT_EQ(got.count(1), 1u);  // reached around an end, not directly
  // The straight distance is 3, but the way round an end is 5 along the segment plus sqrt(34),
  // about 10.83.
  EXPECT_GT(got[1], 3.0);
  // With the on-barrier flag the same point finds nothing and succeeds.
  ASSERT_EQ(inside.finder.FindNeighbors(nullptr, on, -1, true, nullptr), 0);
  EXPECT_EQ(inside.finder.GetnNeighbours(nullptr), 0);
  // These are the values for an empty result: a maximum of -1 and a minimum of the largest finite
  // double.
  EXPECT_EQ(inside.finder.GetNeighborFinderMaxDistance(nullptr), -1.0);
  EXPECT_EQ(inside.finder.GetNeighborFinderMinDistance(nullptr), 1.7976931348623157e308);
  // At the free end of the segment every direction is open.
  const double end[2] = {s + 10, 0};
  ASSERT_EQ(inside.finder.FindNeighbors(nullptr, end, -1, false, nullptr), 0);
  got = Collect(inside.finder, nullptr);
  EXPECT_DOUBLE_EQ(got.at(0), std::hypot(5.0, 3.0));
  EXPECT_DOUBLE_EQ(got.at(1), std::hypot(5.0, 3.0));
  // A type-5 query at (-0.7, 3.9) answers for (0, 3); NaN and far points find none.
  const double truncated[2] = {s + 5.9, -0.7};
  ASSERT_EQ(inside.finder.FindNeighbors(nullptr, truncated, -1, false, nullptr), 0);
  double back[2];
  inside.finder.GetFindPoint(nullptr, back);
  EXPECT_EQ(back[0], s + 5);
  EXPECT_EQ(back[1], 0.0);
  // A coordinate that is NaN or beyond the int32_t range is not an error: the call returns 0 and
  // the neighbours of the previous query are gone.
  for (const auto& bad : {std::array<double, 2>{kNaN, 0.0}, std::array<double, 2>{s, kNaN},
                          std::array<double, 2>{3e9, 0.0}, std::array<double, 2>{s, -3e9}}) {
    ASSERT_EQ(inside.finder.FindNeighbors(nullptr, bad.data(), -1, false, nullptr), 0);
    EXPECT_EQ(inside.finder.GetnNeighbours(nullptr), 0);
  }
}

// The end of a doubled barrier (the same segment twice, once reversed) is a
// free end: its one direction is held once and every other way is open.
TEST(ShortestPathQueryTest, DoubledBarrierEndSeesAround) {
  const double s = qe_test::ProcessSalt() + 7;
  IntFinder built;
  ASSERT_EQ(built.Build({{s + 13, 1}, {s + 13, -1}, {s + 7, 1}}, {{s + 0, 0, s + 10, 0}, {s + 10, 0, s + 0, 0}},
                        20.0, 0.0),
            0);
  const double end[2] = {s + 10, 0};
  ASSERT_EQ(built.finder.FindNeighbors(nullptr, end, -1, false, nullptr), 0);
  const auto got = Collect(built.finder, nullptr);
  // (7, 1) lies back along the barrier but just above it, so it too is in plain sight from the
  // end.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_DOUBLE_EQ(got.at(0), std::hypot(3.0, 1.0));
  EXPECT_DOUBLE_EQ(got.at(2), std::hypot(3.0, 1.0));
}

// Type 5 runs on truncated copies: (3.5, 2)-(10.2, 2) becomes (3, 2)-(10, 2),
// so a query at (3, 2) lies on the barrier's end and a record at (6, 2) on it.
TEST(ShortestPathQueryTest, TruncatedBarrierEndsAreVertices) {
  const double s = qe_test::ProcessSalt() + 3;
  IntFinder built;
  ASSERT_EQ(built.Build({{s + 6.4, 2.9}, {s + 3, 5}, {s + 6, 0}}, {{s + 3.5, 2, s + 10.2, 2}}, 10.0, 0.0), 0);
  const double at[2] = {s + 3.2, 2.7};
  // Untruncated, (3.2, 2.7) would be clear of the barrier; the on-barrier flag acts on the
  // truncated point.
  ASSERT_EQ(built.finder.FindNeighbors(nullptr, at, -1, true, nullptr), 0);
  EXPECT_EQ(built.finder.GetnNeighbours(nullptr), 0);  // (3, 2) is on the barrier
  ASSERT_EQ(built.finder.FindNeighbors(nullptr, at, -1, false, nullptr), 0);
  const auto got = Collect(built.finder, nullptr);
  EXPECT_EQ(got.count(0), 0u);  // (6, 2) lies on the barrier
  EXPECT_DOUBLE_EQ(got.at(1), 3.0);
  EXPECT_DOUBLE_EQ(got.at(2), std::hypot(3.0, 2.0));
  // Just the two truncated ends of the one barrier become vertices; records and queries add none.
  EXPECT_EQ(built.finder.Graph().VertexCount(), 2);
}

TEST(ShortestPathQueryTest, NonPositiveRadiusFindsNothing) {
  const double s = qe_test::ProcessSalt() + 11;
  IntFinder built;
  // A negative radius still builds with code 0, and the query then finds nothing, not even the
  // record at distance 0.
  ASSERT_EQ(built.Build({{s, 0}, {s + 1, 0}}, {{s + 5, -1, s + 5, 1}}, -3.0, 0.0), 0);
  const double q[2] = {s, 0};
  ASSERT_EQ(built.finder.FindNeighbors(nullptr, q, -1, false, nullptr), 0);
  EXPECT_EQ(built.finder.GetnNeighbours(nullptr), 0);
}

// Sixteen threads query one built finder, each through its own status, and must reproduce the
// serial answers. The serial pass goes through the null status and ends before any thread starts.
TEST(ShortestPathQueryTest, ThreadsAgree) {
  std::mt19937_64 random(5);
  const double salt = qe_test::ProcessSalt() + 13;
  qe_test::RandomFixture f = qe_test::MakeRandomFixture(random, 40, 300, 60);
  for (auto& p : f.points) p.x += salt;
  for (auto& sg : f.segments) sg.x0 += salt, sg.x1 += salt;
  IntFinder built;
  ASSERT_EQ(built.Build(f.points, f.segments, 12.0, 0.3), 0);
  std::vector<std::array<double, 2>> queries;
  for (int i = 0; i < 200; ++i) queries.push_back({salt + double(random() % 61), double(random() % 61)});
  std::vector<std::map<int64_t, double>> serial;
  for (const auto& q : queries) {
    EXPECT_EQ(built.finder.FindNeighbors(nullptr, q.data(), -1, false, nullptr), 0);
    serial.push_back(Collect(built.finder, nullptr));
  }
  std::vector<std::thread> threads;
  // One counter per thread: each writes only its own element, so no lock is needed, and the checks
  // wait until all threads are joined.
  std::vector<int> mismatches(16, 0);
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      std::unique_ptr<sb_ns::BaseClassStatus> status(built.finder.CreateNeighborFinderStatus());
      for (size_t i = 0; i < queries.size(); ++i) {
        // 7 shares no factor with 200, so every thread visits each query exactly once, in a
        // shifted order: thread 0 takes 0, 7, 14 and thread 1 takes 13, 20, 27.
        const size_t k = (i * 7 + size_t(t) * 13) % queries.size();
        if (built.finder.FindNeighbors(status.get(), queries[k].data(), -1, false, nullptr) != 0) ++mismatches[t];
        std::map<int64_t, double> got;
        const int n = built.finder.GetnNeighbours(status.get());
        built.finder.SetAtStart(status.get());
        for (int j = 0; j < n; ++j) {
          double d;
          const int64_t r = built.finder.NextNeighbour(status.get(), &d, nullptr, nullptr);
          got[r] = d;
        }
        // Compared without tolerance: the same query must give identical doubles in every thread.
        if (got != serial[k]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(ShortestPathQueryTest, CancelledQueryIsCode2) {
  const double s = qe_test::ProcessSalt() + 17;
  IntFinder built;
  ASSERT_EQ(built.Build({{s, 0}, {s + 1, 0}}, {{s + 5, -1, s + 5, 1}}, 10.0, 0.0), 0);
  const volatile int32_t raised = 1;
  const double q[2] = {s, 0};
  // The flag is raised before the call, and the query reports 2 instead of the 0 that an empty
  // result would give.
  EXPECT_EQ(built.finder.FindNeighbors(nullptr, q, -1, false, &raised), 2);
}

}  // namespace
