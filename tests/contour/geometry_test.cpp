/*
 * Checks the line, rectangle, polygon and wedge helpers on small tables and single cases whose
 * answers can be worked out by hand. Polygon membership is also compared with a separate crossing
 * count on seeded random polygons. The return codes differ in sense: the three line functions give
 * 0 when a result was written, while FillPoint gives 1 for success and 0 for a degenerate input.
 */
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/contour_geometry.h"

namespace {

// x, y and t are compared only when code is 0. t is the position along line a in units of its
// length: for the diagonals (1, 1) is half-way from (0, 0) to (2, 2), hence 0.5, and beyond the
// segment's end it exceeds 1.
struct IntersectionCase {
  const char* name;
  LineDoubleType a, b;
  int code;
  double x, y, t;
};

TEST(Intersection, EdgeCasesTable) {
  const IntersectionCase cases[] = {
      {"line with itself", {0, 0, 1, 1}, {0, 0, 1, 1}, 3, 0, 0, 0},
      {"parallel", {0, 0, 1, 1}, {0, 1, 1, 2}, 3, 0, 0, 0},
      {"two verticals", {0, 0, 0, 1}, {2, 0, 2, 5}, 3, 0, 0, 0},
      {"two horizontals", {0, 0, 1, 0}, {0, 3, 4, 3}, 3, 0, 0, 0},
      // A point line is reported before the two verticals would be.
      {"coinciding points first", {0, 0, 0, 1}, {2, 2, 2, 2}, 2, 0, 0, 0},
      {"coinciding points a", {1, 1, 1, 1}, {0, 0, 1, 2}, 2, 0, 0, 0},
      {"beyond the segments", {0, 0, 1, 0}, {2, -1, 2, 1}, 0, 2, 0, 2},
      {"diagonals", {0, 0, 2, 2}, {0, 2, 2, 0}, 0, 1, 1, 0.5},
      {"t along y when steeper", {0, 0, 1, 4}, {-5, 2, 5, 2}, 0, 0.5, 2, 0.5},
  };
  for (const IntersectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    StructDPoint p{-99, -99};
    double t = -99;
    ASSERT_EQ(Intersection(c.a, c.b, p, t), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
    EXPECT_DOUBLE_EQ(t, c.t);
  }
}

// The tolerance of 1e-7 admits sides just behind the ray's start. In the fourth row the ray from
// (5, 10 + 1e-9) along (1, 1) meets x = 10 at about t = 5 and y = 10 at t = -1e-9; the latter
// gives the expected point (5 - 1e-9, 10).
TEST(IntersectionInBound, RaysFromInsideAndJustOutside) {
  const LineDoubleType box{0, 0, 10, 10};
  struct Case {
    const char* name;
    LineDoubleType ray;
    int code;
    double x2, y2;
  } const cases[] = {
      {"from the centre", {5, 5, 6, 5}, 0, 10, 5},
      {"at a corner", {5, 5, 6, 6}, 0, 10, 10},
      {"degenerate ray", {5, 5, 5, 5}, 4, 0, 0},
      // Side 1 is ahead (t = 5), side 2 a hair behind: the one behind wins.
      {"behind beats ahead", {5, 10 + 1e-9, 6, 11 + 1e-9}, 0, 5 - 1e-9, 10},
      // Both sides 1 and 2 a hair behind: the later side wins.
      {"last behind wins", {10 + 2e-9, 10 + 1e-9, 11 + 2e-9, 11 + 1e-9}, 0, 10 + 1e-9, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineDoubleType out{};
    ASSERT_EQ(IntersectionInBound(box, c.ray, out, 1e-7), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(out.x1, c.ray.x1);
    EXPECT_EQ(out.y1, c.ray.y1);
    EXPECT_NEAR(out.x2, c.x2, 1e-12);
    EXPECT_NEAR(out.y2, c.y2, 1e-12);
  }
}

// a and b are the slope and intercept of y = ax + b. With slope 2 the line reaches y = 10 at x =
// 5, before the right side, so the second point is (5, 10); with slope 1 and intercept 20 it runs
// above the box throughout.
TEST(FindLineInRectangle, FlatSteepAndMissingLines) {
  struct Case {
    const char* name;
    double box[2][2];
    double a, b;
    int code;
    double out[2][2];
  } const cases[] = {
      {"flat inside", {{0, 0}, {10, 10}}, 0, 5, 0, {{0, 5}, {10, 5}}},
      {"flat on the border", {{0, 0}, {10, 10}}, 0, 10, 0, {{0, 10}, {10, 10}}},
      {"flat in the box's order", {{10, 0}, {0, 10}}, 0, 5, 0, {{10, 5}, {0, 5}}},
      {"flat outside", {{0, 0}, {10, 10}}, 0, 11, 5, {}},
      {"diagonal", {{0, 0}, {10, 10}}, 1, 0, 0, {{0, 0}, {10, 10}}},
      {"steep leaves through the top", {{0, 0}, {10, 10}}, 2, 0, 0, {{0, 0}, {5, 10}}},
      {"misses", {{0, 0}, {10, 10}}, 1, 20, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double out[2][2] = {{-1, -1}, {-1, -1}};
    ASSERT_EQ(FindLineInRectangle(c.box, c.a, c.b, out), c.code);
    if (c.code != 0) continue;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(out[i][0], c.out[i][0]);
      EXPECT_EQ(out[i][1], c.out[i][1]);
    }
  }
}

// Where the outline passes through the point's height at a vertex or run, that is one crossing;
// where it only touches and turns back, the parity must not change. From (1, 5) in the notch
// polygon the tip at (5, 5) changes nothing, and the side x = 10 alone makes the point inside.
TEST(PointInPolygon, VertexRulesTable) {
  struct Case {
    const char* name;
    std::vector<StructDPoint> polygon;
    StructDPoint point;
    int inside;
  };
  const std::vector<StructDPoint> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const std::vector<StructDPoint> diamond{{5, 0}, {10, 5}, {5, 10}, {0, 5}};
  // A square with a V notch from the top reaching down to (5, 5).
  const std::vector<StructDPoint> notch{{0, 0}, {10, 0}, {10, 10}, {5, 5}, {0, 10}};
  // A U: the notch's floor is a horizontal run at y = 5.
  const std::vector<StructDPoint> u{{0, 0}, {10, 0}, {10, 10}, {7, 10}, {7, 5}, {3, 5}, {3, 10}, {0, 10}};
  // An L: a horizontal run at y = 5 the polygon passes through.
  const std::vector<StructDPoint> l{{0, 0}, {10, 0}, {10, 5}, {5, 5}, {5, 10}, {0, 10}};
  const Case cases[] = {
      {"no vertex", {}, {0, 0}, 0},
      {"one vertex", {{1, 1}}, {1, 1}, 0},
      {"inside a square", square, {5, 5}, 1},
      {"right of a square", square, {15, 5}, 0},
      {"left of a square", square, {-1, 5}, 0},
      {"repeated closing vertex", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, {5, 5}, 1},
      {"level with passing vertices, inside", diamond, {1, 5}, 1},
      {"level with passing vertices, outside", diamond, {-1, 5}, 0},
      {"level with a touching vertex", notch, {1, 5}, 1},
      {"touching apex only", {{0, 0}, {10, 0}, {5, 5}}, {0, 5}, 0},
      {"touching horizontal run", u, {1, 5}, 1},
      {"passing horizontal run, inside", l, {1, 5}, 1},
      {"passing horizontal run, outside", l, {-1, 5}, 0},
      {"level with the first vertex", {{0, 5}, {5, 0}, {10, 5}, {5, 10}}, {1, 5}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StructDPoint> v = c.polygon;
    StructDPoint p = c.point;
    EXPECT_EQ(PointInPolygon(&p, v.data(), static_cast<int>(v.size())), c.inside);
  }
}

// The textbook crossing count, for points level with no vertex.
int CrossingOracle(const StructDPoint& p, const std::vector<StructDPoint>& v) {
  int c = 0;
  for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
    // An edge counts only if its ends lie on different sides of the height, so their y differ and
    // the division below cannot be by zero. For (5, 5) in the square 0..10 the side x = 10 counts
    // and x = 0 does not, giving 1.
    if ((v[i].y > p.y) != (v[j].y > p.y)) {
      const double x = v[j].x + (p.y - v[j].y) / (v[i].y - v[j].y) * (v[i].x - v[j].x);
      if (p.x < x) ++c;
    }
  }
  return c % 2;
}

// 300 polygons of 3 to 14 vertices with 50 points each make 15000 comparisons. Random coordinates
// practically never put a point level with a vertex, which CrossingOracle requires.
TEST(PointInPolygon, AgreesWithTheCrossingCountOnRandomPolygons) {
  std::mt19937_64 random(41);
  std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
  int disagreements = 0, insides = 0;
  for (int polygon = 0; polygon < 300; ++polygon) {
    std::vector<StructDPoint> v(3 + random() % 12);
    for (StructDPoint& p : v) p = {coordinate(random), coordinate(random)};
    for (int k = 0; k < 50; ++k) {
      StructDPoint p{coordinate(random), coordinate(random)};
      const int expected = CrossingOracle(p, v);
      insides += expected;
      if (PointInPolygon(&p, v.data(), static_cast<int>(v.size())) != expected) ++disagreements;
    }
  }
  EXPECT_EQ(disagreements, 0);
  // Guards against an empty agreement in which nearly all points lie outside.
  EXPECT_GT(insides, 1000);
}

TEST(FillPoint, DegenerateWindowsAndShapesWriteNoSegments) {
  struct Case {
    const char* name;
    tagRECT rect;
    double half_angle, half_width, extent;
  } const cases[] = {
      {"window 4 pixels wide", {0, 0, 4, 100}, 30, 1, 10},
      {"half-angle above 90", {0, 0, 101, 101}, 91, 1, 10},
      {"zero half-width", {0, 0, 101, 101}, 30, 0, 10},
      {"zero extent", {0, 0, 101, 101}, 30, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagRECT rect = c.rect;
    // Room for five segments of four integers; -7 marks each integer as untouched.
    std::vector<int32_t> segments(20, -7);
    double units = -1;
    EXPECT_EQ(FillPoint(rect, nullptr, segments.data(), units, 0, c.half_angle, c.half_width, c.extent), 0);
    EXPECT_EQ(segments, std::vector<int32_t>(20, -7));
  }
}

TEST(FillPoint, SectorOnlyWithoutSegments) {
  tagRECT rect{0, 0, 101, 101};
  StructDPoint sector[6];
  double units = -1;
  ASSERT_EQ(FillPoint(rect, sector, nullptr, units, 90, 30, 1, 10), 1);
  EXPECT_EQ(units, -1);  // only written with segments
  EXPECT_EQ(sector[0].x, 0.0);
  // The wedge's sides reach the band at L = halfWidth / sin(halfAngle) = 2.
  EXPECT_NEAR(sector[4].x, -1.0, 1e-12);
  EXPECT_NEAR(sector[4].y, std::sqrt(3.0), 1e-12);
  // The wedge's sides point at 90 + 30 and 90 - 30 degrees: a length of 2 at 120 degrees ends at
  // (-1, sqrt(3)), and at 60 degrees its x is 1.
  EXPECT_NEAR(sector[1].x, 1.0, 1e-12);
  // The axis point lies 1.5 half-diagonals out, straight up.
  EXPECT_NEAR(sector[5].x, 0.0, 1e-12);
  EXPECT_NEAR(sector[5].y, std::hypot(10.0, 10.0) * 1.5, 1e-12);
}

TEST(FillPoint, PixelSegmentsOfAnEastwardWedge) {
  tagRECT rect{0, 0, 101, 101};
  std::vector<int32_t> segments(20, -7);
  double units = 0;
  ASSERT_EQ(FillPoint(rect, nullptr, segments.data(), units, 0, 30, 1, 10), 1);
  // The window's 101 pixels span twice the extent of 10. The wedge meets the band at (sqrt(3), 1),
  // about 8.75 pixels right of and 5.05 above the middle at 50.5, hence 59 and 45 below; the lower
  // corner falls at 55.55, hence 56.
  EXPECT_DOUBLE_EQ(units, 20.0 / 101.0);
  const std::vector<int32_t> expected = {
      51, 50, 101, 50,  // axis to the right border
      59, 45, 101, 45,  // upper band side
      51, 50, 59,  45,  // upper wedge side
      51, 50, 59,  56,  // lower wedge side
      59, 56, 101, 56,  // lower band side
  };
  EXPECT_EQ(segments, expected);
}

}  // namespace
