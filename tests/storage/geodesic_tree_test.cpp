/*
 * Tests the geodesic geometry helpers, the tree builder and the circle and nearest-first searches
 * on plain arrays, without the paged storage. ArrayTree builds a tree over its own copy of the
 * points, which the build reorders, and keeps each record's original index beside it. Query runs
 * searches over such a tree: Set fills the search state, Circle or Sorted starts the search, and
 * Drain pulls records until -1. The tests call Set again before each search. Small hand-made
 * inputs pin exact node shapes, while larger random ones go to the invariant checker and to
 * brute-force answers.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "storage/geodesic_geometry.h"
#include "storage/geodesic_search.h"
#include "storage/geodesic_tree_build.h"
#include "support/geodesic_oracle.h"

namespace {

namespace g = qe_ns::geodesic;
using qe_test::Point3;

// The factor k of the surface x^2 + y^2 + k z^2 = 1 on which the triangle corners lie; it puts the
// pole at z = sqrt(1 - e2).
const double kK = 1.0 / (1.0 - qe_test::kWgs84E2);

// A tree built over plain arrays, with each record's original index.
struct ArrayTree {
  std::vector<Point3> points;
  // Must stay declared after points: its size is taken from points once the input has been moved
  // there, and members are initialised in order of declaration.
  std::vector<int64_t> original;
  g::VectorNodes nodes;
  g::VectorRuns runs;
  bool built = false;

  // The build reorders points and original together through the two pointers in records, so
  // original[r] is the input index of the point now at r. Without a cancel flag, one that stays 0
  // is used.
  explicit ArrayTree(std::vector<Point3> input, double k = kK, const volatile int32_t* cancel = nullptr)
      : points(std::move(input)), original(points.size()) {
    std::iota(original.begin(), original.end(), 0);
    g::ArrayRecords records{reinterpret_cast<double(*)[3]>(points.data()), original.data(),
                            static_cast<int64_t>(points.size())};
    static const volatile int32_t kNever = 0;
    g::TreeBuilder builder(records, nodes, runs, k, g::kLeafCapacity, cancel != nullptr ? cancel : &kNever);
    built = builder.Build();
  }
  // Returns an empty string when the tree is sound. The factor has to match the one the tree was
  // effectively built with.
  std::string Check(double k = kK) const { return qe_test::CheckGeodesicTree(nodes.nodes, points, runs.runs, k); }
};

TEST(GeodesicGeometry, OctantTrianglesAreCounterClockwiseOnTheSurface) {
  for (unsigned bits = 0; bits < 8; ++bits) {
    double corners[3][3];
    g::OctantTriangle(corners, bits, kK);
    EXPECT_TRUE(g::IsCounterClockWise(corners[0], corners[1], corners[2])) << bits;
    for (const auto& c : corners) {
      EXPECT_NEAR(c[0] * c[0] + c[1] * c[1] + kK * c[2] * c[2], 1.0, 1e-15);
    }
  }
  // x < 0, y > 0, z > 0: A and B exchanged.
  double corners[3][3];
  // A set bit stands for a positive coordinate, bit 0 for x. Negating one axis mirrors the
  // triangle and would make it clockwise; exchanging A and B restores the order, so A is (0, 1, 0)
  // and B is (-1, 0, 0).
  g::OctantTriangle(corners, 0b110, kK);
  EXPECT_EQ(corners[0][0], 0.0);
  EXPECT_EQ(corners[0][1], 1.0);
  EXPECT_EQ(corners[1][0], -1.0);
  EXPECT_EQ(corners[1][1], 0.0);
  EXPECT_EQ(corners[2][0], 0.0);
  EXPECT_EQ(corners[2][1], 0.0);
  EXPECT_NEAR(corners[2][2], std::sqrt(1.0 - qe_test::kWgs84E2), 2e-16);
}

TEST(GeodesicGeometry, LongestEdgeTiesAndThreshold) {
  // An equilateral triangle: all edges tie, the lowest (0) wins.
  double equilateral[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Starts at 7, which is no edge of a triangle, so the call has to write the 0 itself.
  unsigned edge = 7;
  g::FindLongestEdge(edge, equilateral);
  EXPECT_EQ(edge, 0u);
  // Edge 1 joins corners 2 and 0.
  double long1[3][3] = {{0, 0, 0}, {0, 0, 0.1}, {0, 0, 3}};
  g::FindLongestEdge(edge, long1);
  EXPECT_EQ(edge, 1u);
  // Edges of length 2^-48 (squared 2^-96) are not longer than the threshold.
  const double tiny = std::ldexp(1.0, -48);
  double small[3][3] = {{0, 0, 0}, {tiny, 0, 0}, {0, tiny, 0}};
  small[2][1] = tiny / 2;
  small[1][0] = tiny / 2;
  g::FindLongestEdge(edge, small);
  EXPECT_EQ(edge, g::kNoEdge);
  // NaN corners give NaN lengths, and no greater-than test holds for NaN, so no edge can be
  // chosen.
  double nan_corners[3][3] = {{NAN, 0, 0}, {NAN, 0, 0}, {NAN, 0, 0}};
  g::FindLongestEdge(edge, nan_corners);
  EXPECT_EQ(edge, g::kNoEdge);
}

TEST(GeodesicGeometry, PlaneSideIsTheDeterminantSign) {
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < 100000; ++i) {
    const double p[3] = {u(random), u(random), u(random)};
    const double q[3] = {u(random), u(random), u(random)};
    const double r[3] = {u(random), u(random), u(random)};
    // This is r dotted with the cross product of p and q: positive when r lies on the
    // counter-clockwise side of the plane through the origin, p and q. Long double makes it a
    // finer reference where that type is wider than double.
    const long double det = static_cast<long double>(p[0]) * (static_cast<long double>(q[1]) * r[2] -
                                                              static_cast<long double>(q[2]) * r[1]) -
                            static_cast<long double>(p[1]) * (static_cast<long double>(q[0]) * r[2] -
                                                              static_cast<long double>(q[2]) * r[0]) +
                            static_cast<long double>(p[2]) * (static_cast<long double>(q[0]) * r[1] -
                                                              static_cast<long double>(q[1]) * r[0]);
    // So close to zero the sign may depend on rounding, so such triples are skipped.
    if (std::fabs(static_cast<double>(det)) < 1e-12) continue;
    ASSERT_EQ(g::AbovePlane(p, q, r), det > 0);
    ASSERT_EQ(g::IsCounterClockWise(p, q, r), det > 0);
  }
  const double e[3] = {1, 0, 0};
  const double m[3] = {0, 1, 0};
  const double on_plane[3] = {0.5, 0.5, 0};
  // The cross product of e and m is (0, 0, 1), so the determinant is exactly 0: a point on the
  // plane is not above it.
  EXPECT_FALSE(g::AbovePlane(e, m, on_plane));
  const double nan_point[3] = {NAN, 0, 1};
  // A NaN determinant is not greater than 0 either, so such a point counts as not above.
  EXPECT_FALSE(g::AbovePlane(e, m, nan_point));
}

TEST(GeodesicTree, EmptyAndSmallTables) {
  ArrayTree empty({});
  EXPECT_TRUE(empty.built);
  EXPECT_TRUE(empty.nodes.nodes.empty());

  ArrayTree four({qe_test::WgsPoint(10, 10), qe_test::WgsPoint(-10, 170), qe_test::WgsPoint(45, -60),
                  qe_test::WgsPoint(-80, -100)});
  ASSERT_TRUE(four.built);
  ASSERT_EQ(four.nodes.nodes.size(), 1u);
  const auto& root = four.nodes.nodes[0];
  EXPECT_TRUE(root.IsLeaf());
  // Four records fit in one leaf, so no coordinate sign was ever decided: level and bits stay 0
  // and the node has no triangle, only zero corners.
  EXPECT_EQ(root.level, 0u);
  EXPECT_EQ(root.bits, 0u);
  for (const auto& c : root.corner) {
    for (double v : c) EXPECT_EQ(v, 0.0);
  }
  EXPECT_EQ(four.Check(), "");
}

TEST(GeodesicTree, OneOctantDescendsWithoutChildrenThenBisects) {
  // x > 0, y < 0, z > 0: bits 0b101.
  std::vector<Point3> points;
  // Latitudes run from 5 to 83 and longitudes from -85 to -7, so all 40 points stay inside this
  // one octant.
  for (int i = 0; i < 40; ++i) points.push_back(qe_test::WgsPoint(5 + i * 2, -85 + i * 2));
  ArrayTree tree(points);
  ASSERT_TRUE(tree.built);
  const auto& root = tree.nodes.nodes[0];
  // The first three levels decide the signs of x, y and z. When all records fall on one side, the
  // node takes the bit and goes one level down without making a child, so the root itself ends at
  // level 3.
  EXPECT_EQ(root.level, 3u);
  EXPECT_EQ(root.bits, 0b101u);
  EXPECT_FALSE(root.IsLeaf());
  double octant[3][3];
  g::OctantTriangle(octant, 0b101, kK);
  for (int c = 0; c < 3; ++c) {
    for (int d = 0; d < 3; ++d) EXPECT_EQ(root.corner[c][d], octant[c][d]);
  }
  EXPECT_EQ(tree.Check(), "");
}

TEST(GeodesicTree, ZeroCoordinatesGoToTheClearBitAndPlanePointsToTheFirstChild) {
  // Three records at x = 0 and three at x > 0 (all with y, z > 0): the x = 0
  // ones form child 0 (bit clear).
  std::vector<Point3> points = {{1, 1, 1}, {0, 1, 1}, {2, 1, 1}, {0, 2, 1}, {3, 1, 2}, {0, 1, 3}};
  ArrayTree tree(points);
  ASSERT_TRUE(tree.built);
  const auto& nodes = tree.nodes.nodes;
  // The root and two leaves of three records. Nodes are stored in pre-order, so child 0 is node 1
  // and, as it has no children, child 1 is node 2.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1].bits & 1u, 0u);
  EXPECT_EQ(nodes[2].bits & 1u, 1u);
  for (int64_t r = nodes[1].first; r < nodes[1].end; ++r) EXPECT_EQ(tree.points[r][0], 0.0);
  EXPECT_EQ(tree.Check(), "");

  // In the octant x, y, z > 0 the longest edge of the triangle is A-B
  // (edge 2: C lies at z = sqrt(1 - e2) < 1), so the first bisection cuts by
  // the plane through C and the midpoint of A and B, which holds every point
  // with x = y; those go to child 0 with the side of A (x > y).
  std::vector<Point3> plane;
  for (int i = 1; i <= 5; ++i) plane.push_back({0.5, 0.5, static_cast<double>(i)});
  // These three have y > x, strictly on the side of B, so the first bisection has records on both
  // sides: five in child 0 and three in child 1.
  for (int i = 1; i <= 3; ++i) plane.push_back({0.1, 0.9, static_cast<double>(i)});
  ArrayTree bisected(plane);
  ASSERT_TRUE(bisected.built);
  const auto& b = bisected.nodes.nodes;
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(b[0].level, 3u);
  EXPECT_EQ(b[1].end - b[1].first, 5);
  for (int64_t r = b[1].first; r < b[1].end; ++r) EXPECT_EQ(bisected.points[r][0], bisected.points[r][1]);
  EXPECT_EQ(bisected.Check(), "");
}

TEST(GeodesicTree, IdenticalPointsEndAsOneLeafWithOneRun) {
  const Point3 p = qe_test::WgsPoint(12.5, 33.25);
  // Five records are too many for a leaf, yet no plane separates them, so a single node keeps
  // descending until bisection has to stop.
  ArrayTree tree(std::vector<Point3>(5, p));
  ASSERT_TRUE(tree.built);
  ASSERT_EQ(tree.nodes.nodes.size(), 1u);
  const auto& root = tree.nodes.nodes[0];
  EXPECT_TRUE(root.IsLeaf());
  EXPECT_EQ(root.first, 0);
  EXPECT_EQ(root.end, 5);
  EXPECT_GT(root.level, 3u);
  EXPECT_LE(root.level, g::kMaxLevel + 1);
  unsigned edge = 0;
  g::FindLongestEdge(edge, root.corner);
  // Either stop is accepted: a triangle with no edge long enough to bisect, or a level past the
  // limit.
  EXPECT_TRUE(edge == g::kNoEdge || root.level > g::kMaxLevel);
  ASSERT_EQ(tree.runs.runs.size(), 1u);
  EXPECT_EQ(tree.runs.runs[0].first, 0);
  EXPECT_EQ(tree.runs.runs[0].end, 5);
  EXPECT_EQ(root.radius, 0.0);
  EXPECT_EQ(tree.Check(), "");

  // Duplicates at the origin: every coordinate is 0, no bisection separates
  // them, and they end as one leaf after the level limit at the latest.
  ArrayTree zeros(std::vector<Point3>(9, Point3{0, 0, 0}));
  ASSERT_TRUE(zeros.built);
  EXPECT_EQ(zeros.nodes.nodes.size(), 1u);
  EXPECT_EQ(zeros.Check(), "");
}

TEST(GeodesicTree, InvariantsOnUniformAndClusteredData) {
  for (const auto& points : {qe_test::UniformWgsPoints(50000, 1), qe_test::ClusteredWgsPoints(50000, 2)}) {
    // The tree gets its own copy, so points keeps the input order for the comparison below.
    ArrayTree tree(points);
    ASSERT_TRUE(tree.built);
    EXPECT_EQ(tree.Check(), "");
    // The records are a permutation of the input.
    for (size_t i = 0; i < tree.points.size(); ++i) {
      ASSERT_EQ(tree.points[i], points[static_cast<size_t>(tree.original[i])]);
    }
  }
}

TEST(GeodesicTree, UnusableSurfaceFactorStillDivides) {
  const auto points = qe_test::UniformWgsPoints(2000, 5);
  // With a NaN factor the tree is checked as one built for k = 1, a plain sphere.
  ArrayTree tree(points, std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(tree.built);
  EXPECT_EQ(tree.Check(1.0), "");
  // Shows that the points were really divided and did not end in one large leaf.
  EXPECT_GT(tree.nodes.nodes.size(), 500u);
}

TEST(GeodesicTree, NonFiniteRecordsKeepSpheresFinite) {
  auto points = qe_test::UniformWgsPoints(3000, 9);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Bad rows are scattered among the good ones, and where both loops hit the same row the second
  // wins. The seven all-NaN rows added at the end cannot be told apart by any comparison.
  for (size_t i = 0; i < points.size(); i += 97) points[i] = {nan, 1.0, 2.0};
  for (size_t i = 5; i < points.size(); i += 101) points[i] = {1.0, -inf, 2.0};
  for (int i = 0; i < 7; ++i) points.push_back({nan, nan, nan});
  ArrayTree tree(points);
  ASSERT_TRUE(tree.built);
  EXPECT_EQ(tree.Check(), "");
  // The root covers every record, so a NaN or infinite coordinate that got into a sphere would
  // show up here.
  EXPECT_TRUE(std::isfinite(tree.nodes.nodes[0].radius));
}

TEST(GeodesicTree, RaisedCancelFlagStopsTheBuild) {
  // Raised before the build starts, so Build has to return false; what it leaves in the node list
  // is not examined.
  volatile int32_t cancel = 1;
  ArrayTree tree(qe_test::UniformWgsPoints(100, 1), kK, &cancel);
  EXPECT_FALSE(tree.built);
}

// ---- queries over the plain-array tree -------------------------------------

struct Query {
  // Held by reference, so the tree must outlive the query.
  const ArrayTree& tree;
  g::SearchState state;
  // One value per record in the tree's present order, compared with exclude when by_field is set.
  // While it is empty the search gets a null pointer.
  std::vector<int64_t> field24;

  explicit Query(const ArrayTree& t) : tree(t) {}

  void Set(const double centre[3], double a, double limit, int32_t count, int64_t exclude = -1,
           bool by_field = false) {
    for (int d = 0; d < 3; ++d) state.centre[d] = centre[d];
    state.a = a;
    state.inv_a = 1.0 / a;
    // The limit is on the squared distance and max on the distance itself: a limit of 4 gives 2.
    state.max = g::MaxFromLimit(limit);
    state.count = count;
    state.exclude = exclude;
    state.exclude_by_field = by_field;
  }
  std::vector<int64_t> Circle(std::vector<double>* distances = nullptr) {
    // The flag tells the search whether there is a root at all, as an empty tree has no node 0.
    g::StartCircle(state, !tree.nodes.nodes.empty());
    return Drain(false, distances);
  }
  std::vector<int64_t> Sorted(std::vector<double>* distances = nullptr) {
    g::StartSortedCircle(state, !tree.nodes.nodes.empty());
    return Drain(true, distances);
  }
  // Has to follow the start call of the same kind, since sorted only picks the function that
  // continues the search.
  std::vector<int64_t> Drain(bool sorted, std::vector<double>* distances) {
    g::ArrayNodes nodes{tree.nodes.nodes.data(), static_cast<int64_t>(tree.nodes.nodes.size())};
    g::ArrayPoints records{reinterpret_cast<const double(*)[3]>(tree.points.data()),
                           field24.empty() ? nullptr : field24.data()};
    std::vector<int64_t> found;
    for (;;) {
      // Starting values that would give a missing write away: the square root of -1 is NaN, and
      // the zero offsets would fail the NaN check below.
      double d2 = -1;
      double offsets[3] = {0, 0, 0};
      const int64_t r = sorted ? g::NextSortedCircle(state, nodes, records, &d2, offsets)
                               : g::NextCircle(state, nodes, records, &d2, offsets);
      if (r < 0) {
        EXPECT_EQ(r, -1);
        break;
      }
      EXPECT_TRUE(std::isnan(offsets[0]) && std::isnan(offsets[1]) && std::isnan(offsets[2]));
      found.push_back(r);
      // In IEEE double arithmetic the square root of a rounded n * n is n again, so distances can
      // be compared exactly with the oracle's.
      if (distances != nullptr) distances->push_back(std::sqrt(d2));
    }
    return found;
  }
};

TEST(GeodesicQuery, CircleLimitsAreStrict) {
  // Records on a line from the centre at normalised distances 0, 1, 2, 3, 4.
  std::vector<Point3> points;
  // Since 0.36 + 0.64 = 1, point i lies at distance i. The extra point at the origin makes six
  // records, two of them coincident.
  for (int i = 0; i < 5; ++i) points.push_back({0.6 * i, 0.8 * i, 0.0});
  points.push_back({0, 0, 0});
  ArrayTree tree(points);
  ASSERT_TRUE(tree.built);
  Query q(tree);
  const double centre[3] = {0, 0, 0};
  q.Set(centre, 1.0, 4.0, 0);  // max 2: distance 2 is not within
  std::vector<double> distances;
  auto found = q.Circle(&distances);
  EXPECT_EQ(found.size(), 3u);  // 0, 0 and 1
  for (double d : distances) EXPECT_LT(d, 2.0);
  // A circle query yields records in rising record order, a sorted one in rising distance.
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  q.Set(centre, 1.0, 4.0, 0);
  distances.clear();
  auto sorted = q.Sorted(&distances);
  EXPECT_EQ(sorted.size(), 3u);
  EXPECT_TRUE(std::is_sorted(distances.begin(), distances.end()));
  // Limit 0 returns nothing from a circle, even at the centre.
  q.Set(centre, 1.0, 0.0, 0);
  EXPECT_TRUE(q.Circle().empty());
  q.Set(centre, 1.0, 0.0, 0);
  EXPECT_TRUE(q.Sorted().empty());
  // A sorted query with count 3 and limit 0 returns exactly the 3 nearest.
  q.Set(centre, 1.0, 0.0, 3);
  distances.clear();
  sorted = q.Sorted(&distances);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(distances[0], 0.0);
  EXPECT_EQ(distances[1], 0.0);
  EXPECT_NEAR(distances[2], 1.0, 1e-15);
  // Count beyond the table size returns every record.
  q.Set(centre, 1.0, 0.0, 100);
  EXPECT_EQ(q.Sorted().size(), points.size());
  // The scale: a = 2 halves the distances, so limit 4 now reaches 3.
  q.Set(centre, 2.0, 4.0, 0);
  // The scaled distances are 0, 0, 0.5, 1, 1.5 and 2; the last equals max and stays out, which
  // leaves 5.
  EXPECT_EQ(q.Circle().size(), 5u);
}

TEST(GeodesicQuery, ExclusionByIndexAndByFieldDoesNotUseTheCount) {
  const auto points = qe_test::UniformWgsPoints(2000, 11);
  ArrayTree tree(points);
  ASSERT_TRUE(tree.built);
  Query q(tree);
  const Point3 centre = tree.points[17];
  // Excluding the record at the centre by index.
  q.Set(centre.data(), qe_test::kWgs84A, 0.0, 3, 17);
  auto found = q.Sorted();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(std::count(found.begin(), found.end(), 17), 0);
  q.Set(centre.data(), qe_test::kWgs84A, 0.0, 3, -1);
  auto with = q.Sorted();
  // Without the exclusion record 17 comes first at distance 0 and the next two match the first two
  // found before. So the excluded record took up none of the three places.
  EXPECT_EQ(with[0], 17);
  EXPECT_EQ(with[1], found[0]);
  EXPECT_EQ(with[2], found[1]);
  // By field 24: the original index travels with the record.
  q.field24 = tree.original;
  // The value to exclude is now the original index stored for record 17, not 17 itself.
  q.Set(centre.data(), qe_test::kWgs84A, 0.0, 3, tree.original[17], true);
  auto by_field = q.Sorted();
  EXPECT_EQ(by_field, found);
  q.Set(centre.data(), qe_test::kWgs84A, 1e-4, 0, tree.original[17], true);
  auto circle = q.Circle();
  EXPECT_EQ(std::count(circle.begin(), circle.end(), 17), 0);
}

TEST(GeodesicQuery, NonFiniteRecordsAndCentresFindNothing) {
  auto points = qe_test::UniformWgsPoints(500, 13);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t i = 0; i < points.size(); i += 7) points[i][1] = nan;
  ArrayTree tree(points);
  ASSERT_TRUE(tree.built);
  Query q(tree);
  const double centre[3] = {qe_test::kWgs84A, 0, 0};
  q.Set(centre, qe_test::kWgs84A, 0.0, 1000);
  std::vector<double> distances;
  const auto found = q.Sorted(&distances);
  // Every 7th of 500 rows, from row 0, is spoilt: (500 + 6) / 7 = 72, so 428 are found although
  // 1000 were asked for.
  EXPECT_EQ(found.size(), points.size() - (points.size() + 6) / 7);
  EXPECT_TRUE(std::is_sorted(distances.begin(), distances.end()));
  for (int64_t r : found) EXPECT_FALSE(std::isnan(tree.points[r][1]));
  const double nan_centre[3] = {nan, 0, 0};
  q.Set(nan_centre, qe_test::kWgs84A, 4.0, 5);
  // Every distance from a NaN centre is NaN, so even a request for the 5 nearest comes back empty.
  EXPECT_TRUE(q.Sorted().empty());
  q.Set(nan_centre, qe_test::kWgs84A, 4.0, 5);
  EXPECT_TRUE(q.Circle().empty());
  // A negative or NaN limit counts as 0.
  q.Set(centre, qe_test::kWgs84A, -1.0, 2);
  EXPECT_EQ(q.Sorted().size(), 2u);
  q.Set(centre, qe_test::kWgs84A, nan, 0);
  EXPECT_TRUE(q.Circle().empty());
}

TEST(GeodesicQuery, AgreesWithBruteForceOnRandomQueries) {
  for (const auto& input : {qe_test::UniformWgsPoints(20000, 21), qe_test::ClusteredWgsPoints(20000, 22)}) {
    ArrayTree tree(input);
    ASSERT_TRUE(tree.built);
    // Seeded inside the loop, so both data sets start from the same random sequence.
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> u(0, 1);
    Query q(tree);
    for (int i = 0; i < 150; ++i) {
      // Centres at records (coincident with data) and anywhere on the earth.
      Point3 centre = (i % 2 == 0) ? tree.points[random() % tree.points.size()]
                                   : qe_test::WgsPoint(std::asin(2 * u(random) - 1) * 180 / std::numbers::pi, 360 * u(random));
      // Radii run from a millionth of a up to a itself, evenly on a logarithmic scale: u = 0.5
      // gives 0.001.
      const double radius = std::pow(10.0, -6 + 6 * u(random));
      const double limit = radius * radius;
      // Five counts against two kinds of centre repeat every 10 queries, so each pairing comes up
      // 15 times in 150.
      const int32_t counts[] = {0, 1, 15, 600, std::numeric_limits<int32_t>::max()};
      // The largest count is used only up to a limit of 1e-4, a radius of 0.01; wider queries fall
      // back to 15.
      const int32_t count = counts[i % 5] == std::numeric_limits<int32_t>::max() && limit > 1e-4 ? 15 : counts[i % 5];
      q.Set(centre.data(), qe_test::kWgs84A, limit, count);
      // The oracle is not given the count, so a circle query has to ignore the one set in the
      // state.
      ASSERT_EQ(q.Circle(), qe_test::BruteCircle(tree.points, centre.data(), qe_test::kWgs84A, limit));
      q.Set(centre.data(), qe_test::kWgs84A, limit, count);
      std::vector<double> distances;
      q.Sorted(&distances);
      // Only distances are compared, because records at equal distance may come in any order.
      ASSERT_EQ(distances,
                qe_test::BruteSortedDistances(tree.points, centre.data(), qe_test::kWgs84A, limit, count));
    }
  }
}

}  // namespace
