/*
 * Checks the integer predicates on segments, wedges, sectors and truncation in three ways:
 * hand-worked cases, every combination on a small lattice, and nearly collinear input at huge
 * coordinates. The reference functions in the anonymous namespace supply expected values from
 * 128-bit determinants and plain coordinate comparisons. ReferenceClassify and ReferenceCrossing
 * both rest on Orientation, so a change there moves the expectations of both.
 */
#include "framework/segment_geometry.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using qe_ns::Int128;
using qe_ns::IntPoint;
using qe_ns::IntVector;

// Orientation of p against the line a -> b from the absolute-coordinate
// determinant, in 128 bits: an independent formulation of the predicates.
int Orientation(IntPoint a, IntPoint b, IntPoint p) {
  // The first factor of each product is widened before multiplying, since a sum of six products of
  // 32-bit values can pass 2^63. For a = (0, 0), b = (10, 0), p = (5, 1) the brackets give 0 + 10
  // + 0, so the result is 1: left of a -> b.
  const Int128 det = (Int128{a.x} * b.y - Int128{b.x} * a.y) + (Int128{b.x} * p.y - Int128{p.x} * b.y) +
                     (Int128{p.x} * a.y - Int128{a.x} * p.y);
  return det > 0 ? 1 : (det < 0 ? -1 : 0);
}

// Position of a point on the line of a -> b: -2, -1, 0, 1, 2 as the
// classifier reports it, from comparisons of coordinates.
int OnLinePosition(IntPoint a, IntPoint b, IntPoint p) {
  // Meaningful only when p is on the line and a differs from b. The equality tests come first, so
  // the strict comparisons never see an end.
  const auto along = [&](int64_t pa, int64_t pb, int64_t pp) {
    if (pp == pa) return -1;
    if (pp == pb) return 1;
    const bool rising = pb > pa;
    if (rising ? pp < pa : pp > pa) return -2;
    if (rising ? pp > pb : pp < pb) return 2;
    return 0;
  };
  // On a vertical line every x agrees, so only y can tell the points apart.
  return a.x != b.x ? along(a.x, b.x, p.x) : along(a.y, b.y, p.y);
}

int ReferenceClassify(IntPoint a, IntPoint b, IntPoint p) {
  // Must precede the orientation test: for a = b = (2, 2) and p = (7, 1) the determinant is 0 and
  // OnLinePosition would answer 2.
  if (a.x == b.x && a.y == b.y) return -1;
  const int o = Orientation(a, b, p);
  if (o != 0) return 3 * o;
  return OnLinePosition(a, b, p);
}

bool ReferenceCrossing(IntPoint a1, IntPoint a2, IntPoint b1, IntPoint b2) {
  // A touch, an overlap or a zero-length segment puts a 0 in a product, so only a proper crossing
  // passes both strict tests.
  return Orientation(a1, a2, b1) * Orientation(a1, a2, b2) < 0 && Orientation(b1, b2, a1) * Orientation(b1, b2, a2) < 0;
}

bool ReferenceOppositeCollinear(IntVector a, IntVector b) {
  const Int128 cross = Int128{a.x} * b.y - Int128{a.y} * b.x;
  const Int128 dot = Int128{a.x} * b.x + Int128{a.y} * b.y;
  // A zero vector makes both values 0 and therefore counts as opposite.
  return cross == 0 && dot <= 0;
}

TEST(SegmentGeometryTest, DocumentedCases) {
  const IntPoint s0{0, 0}, s1{10, 0};
  const struct {
    IntPoint p;
    int expected;
  } classify[] = {{{5, 1}, 3}, {{5, -1}, -3}, {{-1, 0}, -2}, {{0, 0}, -1}, {{5, 0}, 0}, {{10, 0}, 1}, {{11, 0}, 2}};
  for (const auto& c : classify) EXPECT_EQ(qe_ns::SegmentClassify(s0, s1, c.p), c.expected) << c.p.x;
  EXPECT_EQ(qe_ns::SegmentClassify({2, 2}, {2, 2}, {7, 1}), -1);

  const struct {
    IntPoint b1, b2;
    bool expected;
  } crossing[] = {{{0, 10}, {10, 0}, true},
                  {{5, 5}, {10, 0}, false},
                  {{2, 2}, {8, 8}, false},
                  {{10, 10}, {20, 0}, false}};
  for (const auto& c : crossing) EXPECT_EQ(qe_ns::SegmentsIntersect({0, 0}, {10, 10}, c.b1, c.b2), c.expected);

  EXPECT_TRUE(qe_ns::OppositeCollinear({-3, 0}, {5, 0}));
  EXPECT_FALSE(qe_ns::OppositeCollinear({3, 0}, {5, 0}));
  EXPECT_TRUE(qe_ns::OppositeCollinear({0, 0}, {7, 9}));
  EXPECT_FALSE(qe_ns::OppositeCollinear({1, 0}, {0, 1}));

  // The cross product of (1, 0) and (0, 1) is +1, so the pair is swapped to run clockwise and 2 is
  // returned. Equal directions give 1, opposite ones 0.
  qe_ns::Wedge w{{1, 0}, {0, 1}};
  EXPECT_EQ(qe_ns::WedgeNormalise(w), 2);
  EXPECT_EQ(w.dir0.x, 0);
  EXPECT_EQ(w.dir0.y, 1);
  w = {{1, 0}, {2, 0}};
  EXPECT_EQ(qe_ns::WedgeNormalise(w), 1);
  w = {{1, 0}, {-1, 0}};
  EXPECT_EQ(qe_ns::WedgeNormalise(w), 0);

  // Clockwise from (0, 1), the direction (50, -87) is still within a half turn and becomes dir1;
  // (-17, -98) is past it and is refused.
  w = {{0, 1}, {1, 0}};
  EXPECT_TRUE(qe_ns::WedgeExtend(w, {50, -87}));
  EXPECT_EQ(w.dir1.x, 50);
  w = {{0, 1}, {1, 0}};
  EXPECT_FALSE(qe_ns::WedgeExtend(w, {-17, -98}));
  w = {{0, 1}, {1, 0}};
  EXPECT_TRUE(qe_ns::WedgeExtend(w, {1, 1}));
  EXPECT_EQ(w.dir0.y, 1);
  EXPECT_EQ(w.dir1.x, 1);

  const struct {
    IntVector p;
    int expected;
  } sector[] = {{{-1, 0}, 2}, {{0, 5}, -1}, {{3, 0}, 1}, {{1, 1}, 0}, {{0, 0}, -1}};
  for (const auto& c : sector) EXPECT_EQ(qe_ns::SectorClassify({0, 1}, {1, 0}, c.p), c.expected);
  // SectorContains sweeps counterclockwise, against the turn of SectorClassify, and leaves out the
  // sides: (0, 1) to (1, 0) is here the 270-degree sector holding (-1, -1).
  EXPECT_TRUE(qe_ns::SectorContains({1, 0}, {0, 1}, {1, 1}));
  EXPECT_FALSE(qe_ns::SectorContains({1, 0}, {0, 1}, {1, 0}));
  EXPECT_TRUE(qe_ns::SectorContains({0, 1}, {1, 0}, {-1, -1}));

  // Slots 0 and 2 are ordered as one pair, 1 and 3 as the other.
  int32_t box[4] = {5, -1, -2, 7};
  qe_ns::NormaliseBox(box);
  EXPECT_EQ(box[0], -2);
  EXPECT_EQ(box[2], 5);
  EXPECT_EQ(box[1], -1);
  EXPECT_EQ(box[3], 7);
}

TEST(SegmentGeometryTest, TruncationRange) {
  const struct {
    double x, y;
    bool ok;
    int32_t cx, cy;
  } cases[] = {{-0.7, 3.9, true, 0, 3},
               {2147483646.9, -2147483647.9, true, 2147483646, -2147483647},
               {2147483647.0, 0.0, false, 0, 0},
               {-2147483648.0, 0.0, false, 0, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0.0, false, 0, 0},
               {0.0, std::numeric_limits<double>::infinity(), false, 0, 0}};
  // Truncation goes toward zero. Both extremes of int32_t are refused although the type can hold
  // them.
  for (const auto& c : cases) {
    const double p[2] = {c.x, c.y};
    IntPoint out{-5, -5};
    EXPECT_EQ(qe_ns::TruncatePoint(p, out), c.ok) << c.x;
    if (c.ok) {
      EXPECT_EQ(out.x, c.cx);
      EXPECT_EQ(out.y, c.cy);
    }
  }
}

// Every segment and point of the 7 x 7 lattice, every pair of segments.
TEST(SegmentGeometryTest, SmallLatticeMatchesReference) {
  std::vector<IntPoint> lattice;
  for (int x = -3; x <= 3; ++x)
    for (int y = -3; y <= 3; ++y) lattice.push_back({x, y});
  for (IntPoint a : lattice) {
    for (IntPoint b : lattice) {
      for (IntPoint p : lattice) {
        ASSERT_EQ(qe_ns::SegmentClassify(a, b, p), ReferenceClassify(a, b, p));
        // The two vectors join p to the ends, so the predicate holds exactly when p lies on the
        // closed segment, ends included.
        ASSERT_EQ(qe_ns::OppositeCollinear(qe_ns::Difference(a, p), qe_ns::Difference(b, p)),
                  ReferenceOppositeCollinear(qe_ns::Difference(a, p), qe_ns::Difference(b, p)));
      }
    }
  }
  for (IntPoint a1 : lattice)
    for (IntPoint a2 : lattice)
      for (IntPoint b1 : lattice)
        for (IntPoint b2 : lattice) {
          // Runs 49^4 = 5764801 times; a message is built only for the first mismatch, which ends
          // the test.
          if (qe_ns::SegmentsIntersect(a1, a2, b1, b2) != ReferenceCrossing(a1, a2, b1, b2)) {
            FAIL() << a1.x << "," << a1.y << " " << a2.x << "," << a2.y << " / " << b1.x << "," << b1.y << " "
                   << b2.x << "," << b2.y;
          }
        }
}

// Near-collinear configurations whose cross products are +-1 at large
// coordinates: 64-bit products of 32-bit differences hold near 2^30, and
// the 128-bit products also across the whole accepted range.
TEST(SegmentGeometryTest, UnitCrossProductsAtLargeCoordinates) {
  std::mt19937_64 random(20240611);
  for (const int64_t base : {int64_t{1} << 30, int64_t{2147483644}}) {
    for (int trial = 0; trial < 2000; ++trial) {
      // The largest coordinate formed below is k + 2, at most 2147483646, the top of the range
      // TruncatePoint accepts.
      const int64_t k = base - static_cast<int64_t>(random() % 1000);
      // d = (2k, 2k + 1) from s0 = (-k, -k) when the range allows it, else
      // (k, k + 1) from the origin; e = d - (1, 1) gives cross +1, d + (1, 1)
      // gives -1, d itself is collinear (the end), 2d past the end.
      const bool wide = base > (int64_t{1} << 30);
      const IntPoint s0 = wide ? IntPoint{static_cast<int32_t>(-k), static_cast<int32_t>(-k)} : IntPoint{0, 0};
      const int64_t dx = wide ? 2 * k : k, dy = dx + 1;
      const IntPoint s1{static_cast<int32_t>(s0.x + dx), static_cast<int32_t>(s0.y + dy)};
      const IntPoint left{static_cast<int32_t>(s0.x + dx - 1), static_cast<int32_t>(s0.y + dy - 1)};
      const IntPoint right{static_cast<int32_t>(s0.x + dx + 1), static_cast<int32_t>(s0.y + dy + 1)};
      for (IntPoint p : {left, right, s1, s0}) {
        ASSERT_EQ(qe_ns::SegmentClassify(s0, s1, p), ReferenceClassify(s0, s1, p)) << k;
      }
      EXPECT_EQ(qe_ns::SegmentClassify(s0, s1, left), Orientation(s0, s1, left) * 3);
      ASSERT_NE(Orientation(s0, s1, left), 0);
      // A segment from left to a point just across the line crosses properly;
      // one that ends on the line only touches.
      const IntPoint across{static_cast<int32_t>(s0.x + 1), static_cast<int32_t>(s0.y)};
      // Seen from s0, across is (1, 0), whose cross product with d is -dy, while left gives +1:
      // the two are on opposite sides.
      EXPECT_EQ(qe_ns::SegmentsIntersect(s0, s1, left, across), ReferenceCrossing(s0, s1, left, across));
      EXPECT_FALSE(qe_ns::SegmentsIntersect(s0, s1, left, s1));
      EXPECT_FALSE(qe_ns::SegmentsIntersect(s0, s1, s0, s1));
      // Zero vectors and collinear directions.
      EXPECT_TRUE(qe_ns::OppositeCollinear({0, 0}, {dx, dy}));
      // The cross product is 1, but in the wide case each of its two products is near 2^64, beyond
      // a signed 64-bit integer.
      EXPECT_FALSE(qe_ns::OppositeCollinear({dx, dy}, {dx - 1, dy - 1}));
      EXPECT_TRUE(qe_ns::OppositeCollinear({dx, dy}, {-dx, -dy}));
      EXPECT_EQ(qe_ns::SectorClassify({dx, dy}, {dx - 1, dy - 1}, {dx, dy}), -1);
      qe_ns::Wedge w{{dx, dy}, {dx - 1, dy - 1}};
      // dir0 x dir1 is +1 here, so normalising has to swap the two.
      EXPECT_EQ(qe_ns::WedgeNormalise(w), 2);
      EXPECT_LT(qe_ns::Cross(w.dir0, w.dir1), 0);
    }
  }
}

}  // namespace
