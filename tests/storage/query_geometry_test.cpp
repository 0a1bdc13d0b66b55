/*
 * Checks the distance arithmetic used for box, circle and ellipse queries. Distances are squared
 * unless the absolute-sum flag is set, and a result above the caller's limit comes back as
 * DBL_MAX. Ellipse queries move shapes into a space where the centre is the origin and the ellipse
 * is the unit circle, then measure from the origin to a ring, with 0 when the origin lies inside.
 * Many inputs are chosen so that exact comparison works, and a random test compares two ways of
 * computing the ellipse-to-box distance.
 */
#include "qeengine/query_geometry.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numbers>
#include <random>

namespace {

namespace qg = share_ns::query_geometry;
using qg::Point;

// With this matrix the ellipse functions give plain squared distances, so the expected values can
// be worked out by hand.
const share_ns::EllipseMatrix kIdentity{1.0, 0.0, 0.0, 1.0};

TEST(QueryGeometryTest, BoxDistanceIsExactForDyadicInputs) {
  const double box[2][2] = {{0, 0}, {1, 1}};
  struct Case {
    double c[2];
    double limit;
    bool abs_sum;
    double expected;
    double offsets[2];
  };
  const Case cases[] = {
      {{3, 4}, DBL_MAX, false, 13.0, {-2, -3}},       // box side minus the point
      {{3, 4}, DBL_MAX, true, 5.0, {-2, -3}},         // absolute-sum flag
      {{0.5, 0.25}, 0.0, false, 0.0, {0, 0}},         // inside: 0 with zero offsets
      {{-2, 0.5}, DBL_MAX, false, 4.0, {2, 0}},       // left of the box
      {{3, 4}, 13.0, false, 13.0, {-2, -3}},          // a sum equal to the limit is accepted
      {{3, 4}, 12.75, false, DBL_MAX, {-2, -3}},      // just above it is not
  };
  for (const Case& c : cases) {
    // Filled with 7 so that an offset the function did not write would differ from the expected
    // one.
    double offsets[2] = {7, 7};
    EXPECT_EQ(qg::BoxDistance2<2>(offsets, box, c.c, c.limit, 1.0, c.abs_sum), c.expected);
    EXPECT_EQ(offsets[0], c.offsets[0]);
    EXPECT_EQ(offsets[1], c.offsets[1]);
  }
}

TEST(QueryGeometryTest, BoxDistanceStopsAtTheFirstAxisOverTheLimit) {
  const double box[2][2] = {{10, 0}, {11, 1}};
  const double c[2] = {0, 100};
  double offsets[2] = {7, 7};
  // The first axis alone gives 10 * 10 = 100, which exceeds 50, so the function returns before
  // writing offsets[1]. Callers cannot rely on the later offsets after DBL_MAX.
  EXPECT_EQ(qg::BoxDistance2<2>(offsets, box, c, 50.0, 1.0, false), DBL_MAX);
  EXPECT_EQ(offsets[0], 10.0);
  EXPECT_EQ(offsets[1], 7.0) << "the second axis is never reached";
}

TEST(QueryGeometryTest, BoxDistanceOfAPointGivesSignedScaledOffsets) {
  // A point is passed as a box whose low and high corners are equal.
  const double p[2][2] = {{3, 4}, {3, 4}};
  const double c[2] = {0, 0};
  double offsets[2];
  // The scale applies to the offsets before squaring: 1.5 * 1.5 + 2 * 2 = 6.25.
  EXPECT_EQ(qg::BoxDistance2<2>(offsets, p, c, DBL_MAX, 0.5, false), 6.25);
  EXPECT_EQ(offsets[0], 1.5);
  EXPECT_EQ(offsets[1], 2.0);
  const double q[2][3] = {{-1, 2, -4}, {-1, 2, -4}};
  const double c3[3] = {1, 0, 0};
  double o3[3];
  // The offsets are -2, 2 and -4, so the sum is 4 + 4 + 16.
  EXPECT_EQ(qg::BoxDistance2<3>(o3, q, c3, DBL_MAX, 1.0, false), 24.0);
  EXPECT_EQ(o3[0], -2.0);
  EXPECT_EQ(o3[2], -4.0);
}

TEST(QueryGeometryTest, FarthestCornerTakesTheLargerSidePerAxis) {
  const double box[2][2] = {{-1, 2}, {3, 5}};
  const double c[2] = {0, 0};
  // On x the sides lie 1 and 3 away, on y 2 and 5, so the farthest corner is (3, 5).
  EXPECT_EQ(qg::FarthestCornerDistance2<2>(box, c, 1.0, false), 9.0 + 25.0);
  EXPECT_EQ(qg::FarthestCornerDistance2<2>(box, c, 1.0, true), 3.0 + 5.0);
  EXPECT_EQ(qg::FarthestCornerDistance2<2>(box, c, 0.5, false), 2.25 + 6.25);
}

TEST(QueryGeometryTest, EllipsePointDistance) {
  const share_ns::EllipseMatrix m = qg::MakeEllipseMatrix(2.0, 1.0, 0.0);
  const double c[2] = {0, 0};
  struct Case {
    double p[2];
    double expected;
  };
  // The half-axes are 2 and 1, so (-1, 0.5) becomes 0.25 + 0.25 = 0.5, while (0, 1.5) gives 2.25
  // and exceeds the limit of 1.
  const Case cases[] = {{{2, 0}, 1.0}, {{0, 1}, 1.0}, {{0, 1.5}, DBL_MAX}, {{-1, 0.5}, 0.5}};
  for (const Case& k : cases) {
    double t[2];
    EXPECT_EQ(qg::EllipsePointDistance2(t, k.p, c, 1.0, m), k.expected);
  }
  // A quarter turn puts the long axis along y. Now (0, 2) lies on the ellipse, and (2, 0) is at
  // squared distance 4, over the limit.
  const share_ns::EllipseMatrix turned = qg::MakeEllipseMatrix(2.0, 1.0, std::numbers::pi / 2);
  double t[2];
  const double up[2] = {0, 2};
  const double right[2] = {2, 0};
  EXPECT_EQ(qg::EllipsePointDistance2(t, up, c, 1.0, turned), 1.0);
  EXPECT_EQ(t[0], 1.0);
  EXPECT_EQ(qg::EllipsePointDistance2(t, right, c, 1.0, turned), DBL_MAX);
}

TEST(QueryGeometryTest, FillPointsOrdersTheCorners) {
  const double box[2][2] = {{1, 2}, {3, 5}};
  const double c[2] = {0, 0};
  Point ring[5];
  qg::FillPoints(ring, box, c, kIdentity);
  // The low corner comes first, then the walk goes up in y, and the fifth point closes the ring.
  const Point expected[5] = {{1, 2}, {1, 5}, {3, 5}, {3, 2}, {1, 2}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ring[i].x, expected[i].x) << i;
    EXPECT_EQ(ring[i].y, expected[i].y) << i;
  }
}

TEST(QueryGeometryTest, RingDistanceOfBoxesAroundTheOrigin) {
  const double c[2] = {0, 0};
  struct Case {
    double box[2][2];
    double expected;
  };
  const Case cases[] = {
      {{{-1, -1}, {1, 1}}, 0.0},  // the origin lies inside
      {{{1, -1}, {2, 1}}, 1.0},   // the perpendicular to the edge x = 1
      {{{1, 1}, {2, 2}}, 2.0},    // the corner (1, 1)
      {{{-3, -4}, {-3, -4}}, 25.0},  // a degenerate box: its corner only
  };
  for (const Case& k : cases) {
    EXPECT_EQ(qg::EllipseBoxDistance2(k.box, c, DBL_MAX, kIdentity), k.expected);
  }
  // The corner distance of 2 is above the limit of 1.5.
  EXPECT_EQ(qg::EllipseBoxDistance2(cases[2].box, c, 1.5, kIdentity), DBL_MAX);
}

TEST(QueryGeometryTest, CrossingParityAndPolyline) {
  const Point square[5] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
  EXPECT_TRUE(qg::RingCrossingParity(square, 5));
  // A single point forms no edge, so there is nothing to cross.
  EXPECT_FALSE(qg::RingCrossingParity(square, 1));
  const Point shifted[5] = {{1, 0}, {1, 2}, {3, 2}, {3, 0}, {1, 0}};  // origin-side corner on y = 0
  // The corners (1, 0) and (3, 0) are level with the origin, and the parity must still come out
  // even because the origin is outside.
  EXPECT_FALSE(qg::RingCrossingParity(shifted, 5));
  EXPECT_EQ(qg::PolylineDistance2FromOrigin(shifted, 5), 1.0);
  // A degenerate segment contributes only its end points.
  const Point same[2] = {{3, 4}, {3, 4}};
  EXPECT_EQ(qg::PolylineDistance2FromOrigin(same, 2), 25.0);
  // Without points the result is infinity, unlike the DBL_MAX that marks a distance over a limit.
  EXPECT_EQ(qg::PolylineDistance2FromOrigin(same, 0), INFINITY);
  // A segment whose foot lies inside: (-2, 1) .. (2, 1) is at distance 1.
  const Point bar[2] = {{-2, 1}, {2, 1}};
  EXPECT_EQ(qg::PolylineDistance2FromOrigin(bar, 2), 1.0);
}

TEST(QueryGeometryTest, SetsOfRingsCombineParities) {
  qg::Rings rings;
  rings.push_back({{-2, -2}, {-2, 2}, {2, 2}, {2, -2}, {-2, -2}});
  EXPECT_EQ(qg::RingsDistance2(rings, DBL_MAX), 0.0);
  // A hole around the origin makes the parity even: the nearest edge counts.
  rings.push_back({{-1, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}});
  // The hole's edges are at distance 1 and the outer ring's at 2, or 4 squared, so the hole
  // decides.
  EXPECT_EQ(qg::RingsDistance2(rings, DBL_MAX), 1.0);
  EXPECT_EQ(qg::RingsDistance2(rings, 0.5), DBL_MAX);
  const double c[2] = {1, 1};
  // Changes the rings in place by subtracting the centre and then scaling: x = -1 becomes (-1 - 1)
  // * 0.5 = -1, and y = 1 becomes 0.
  qg::RemoveCenter(rings, c, 0.5);
  EXPECT_EQ(rings[1][0].x, -1.0);
  EXPECT_EQ(rings[1][2].y, 0.0);
  const double origin[2] = {0, 0};
  // Half-axes of 0.5 double each coordinate, so the x of -1 left by the previous step becomes -2.
  qg::ApplyEllipseTransformation(rings, origin, qg::MakeEllipseMatrix(0.5, 0.5, 0.0));
  EXPECT_EQ(rings[1][0].x, -2.0);
}

TEST(QueryGeometryTest, IntegerBoxVariantsConvertToDouble) {
  const int32_t box[2][2] = {{0, 0}, {1, 1}};
  const double c[2] = {3, 4};
  double offsets[2];
  EXPECT_EQ(qg::BoxDistanceWithinLimit(offsets, box, c, DBL_MAX, 1.0, false), 13.0);
  const int32_t cells[2][2] = {{1, -1}, {2, 1}};
  const double origin[2] = {0, 0};
  Point ring[5];
  qg::CellBoxToPolygon(ring, cells, origin, kIdentity);
  EXPECT_EQ(qg::PolygonDistanceFromOrigin(ring, DBL_MAX), 1.0);
  // Integer extremes are exact in double.
  const int32_t wide[2][2] = {{INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MIN}};
  // Each axis contributes 2147483648, which int32_t cannot hold, so the conversion to double has
  // to come before the subtraction and the sum.
  EXPECT_EQ(qg::BoxDistanceWithinLimit(offsets, wide, origin, DBL_MAX, 1.0, true), 4294967296.0);
}

}  // namespace

namespace {

TEST(QueryGeometryTest, EdgeByEdgeEllipseDistanceAgreesWithTheRing) {
  const double c[2] = {0, 0};
  struct Case {
    double box[2][2];
    double expected;
  };
  const Case exact[] = {{{{-1, -1}, {1, 1}}, 0.0}, {{{1, -1}, {2, 1}}, 1.0}, {{{1, 1}, {2, 2}}, 2.0}};
  for (const Case& k : exact) EXPECT_EQ(qg::EllipseBoxDistanceByEdges2(k.box, c, kIdentity), k.expected);
  const share_ns::EllipseMatrix stretched = qg::MakeEllipseMatrix(2.0, 0.5, 0.0);
  const double right[2][2] = {{4, -1}, {6, 1}};
  // The near side x = 4 maps to 2, squared 4. In y the box maps to -2..2, which spans the origin,
  // so the perpendicular to that side counts.
  EXPECT_EQ(qg::EllipseBoxDistanceByEdges2(right, c, stretched), 4.0);  // x = 4 at a = 2

  // The fixed seed makes a failing i repeatable on the same library.
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> u(-10, 10);
  for (int i = 0; i < 2000; ++i) {
    // The added 0.3 keeps both half-axes away from zero, where the mapping to the unit circle
    // would break down.
    const share_ns::EllipseMatrix m = qg::MakeEllipseMatrix(0.3 + std::fabs(u(random)), 0.3 + std::fabs(u(random)),
                                                            u(random));
    double lo[2] = {u(random), u(random)};
    // Absolute values as extents keep the high corner at or above the low one.
    const double box[2][2] = {{lo[0], lo[1]}, {lo[0] + std::fabs(u(random)), lo[1] + std::fabs(u(random))}};
    const double centre[2] = {u(random), u(random)};
    const double ring = qg::EllipseBoxDistance2(box, centre, DBL_MAX, m);
    const double edges = qg::EllipseBoxDistanceByEdges2(box, centre, m);
    // The tolerance is absolute near zero and relative for large values: 1e-9 when ring is 0,
    // about 1e-6 when it is 1000.
    EXPECT_NEAR(edges, ring, 1e-9 * (1 + ring)) << i;
  }
}

}  // namespace
