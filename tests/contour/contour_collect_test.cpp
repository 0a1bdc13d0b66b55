/*
 * Checks how the pieces left by the tiles are put together: open lines joined at equal end points,
 * and rings united into areas with holes. The first two tests feed hand-written polylines to the
 * free functions. The others take a builder through one path: configure it with a model, Build to
 * fill the tiles, then collect into isolines or isohypses. Collection works from the tiles'
 * segments and class rings, so it has to come after Build.
 */
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "contour/contour_collect.h"
#include "contour_support.h"

namespace {

using contour_test::Area;
using contour_test::Closed;
using contour_test::Configure;
using contour_test::Normalized;
using qe_test::RecordingModel;

// Points are taken as written and nothing is closed for the caller: a closed ring has to repeat
// its first point at the end.
ContourPolyline Line(std::initializer_list<std::pair<double, double>> points) {
  ContourPolyline l;
  for (const auto& [x, y] : points) l.push_back({x, y});
  return l;
}

// A join keeps the shared point once, so two lines of two points give three. The expected order
// also fixes the direction: where two last points meet, the second line is reversed and appended;
// where two first points meet, it is reversed and put in front. The ring case makes two joins out
// of three pieces, 6 - 2 = 4 points, and ends on the point it starts from.
TEST(ContourCollect, JoiningTable) {
  struct Case {
    const char* name;
    ContourPolylines in;
    ContourPolylines out;
  } const cases[] = {
      {"last to first", {Line({{0, 0}, {1, 0}}), Line({{1, 0}, {2, 0}})}, {Line({{0, 0}, {1, 0}, {2, 0}})}},
      {"last to last", {Line({{0, 0}, {1, 0}}), Line({{2, 0}, {1, 0}})}, {Line({{0, 0}, {1, 0}, {2, 0}})}},
      {"first to first", {Line({{1, 0}, {2, 0}}), Line({{1, 0}, {0, 0}})}, {Line({{0, 0}, {1, 0}, {2, 0}})}},
      {"first to last", {Line({{1, 0}, {2, 0}}), Line({{0, 0}, {1, 0}})}, {Line({{0, 0}, {1, 0}, {2, 0}})}},
      {"three pieces close a ring",
       {Line({{0, 0}, {1, 0}}), Line({{1, 1}, {0, 0}}), Line({{1, 0}, {1, 1}})},
       {Line({{1, 1}, {0, 0}, {1, 0}, {1, 1}})}},
      {"a closed ring is left alone",
       {Line({{0, 0}, {1, 0}, {1, 1}, {0, 0}}), Line({{0, 0}, {-1, 0}})},
       {Line({{0, 0}, {1, 0}, {1, 1}, {0, 0}}), Line({{0, 0}, {-1, 0}})}},
      {"nothing shared", {Line({{0, 0}, {1, 0}}), Line({{2, 0}, {3, 0}})},
       {Line({{0, 0}, {1, 0}}), Line({{2, 0}, {3, 0}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContourPolylines lines = c.in;
    qe_ns::JoinPolylines(lines);
    ASSERT_EQ(lines.size(), c.out.size());
    for (size_t k = 0; k < lines.size(); ++k) {
      ASSERT_EQ(lines[k].size(), c.out[k].size());
      for (size_t p = 0; p < lines[k].size(); ++p) {
        EXPECT_EQ(lines[k][p].x, c.out[k][p].x);
        EXPECT_EQ(lines[k][p].y, c.out[k][p].y);
      }
    }
  }
}

TEST(ContourCollect, UnionIsEvenOddWithOuterRingsCounterClockwise) {
  // A square with a square hole given as two rings of either orientation,
  // plus a square overlapping nothing.
  const ContourPolyline outer = Line({{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}});  // clockwise
  // Counter-clockwise as given; the union has to turn it round, since a hole comes out with
  // negative area.
  const ContourPolyline hole = Line({{2, 2}, {8, 2}, {8, 8}, {2, 8}, {2, 2}});
  const ContourPolyline apart = Line({{20, 0}, {21, 0}, {21, 1}, {20, 1}, {20, 0}});
  const ContourPolylines set{outer, hole, apart};
  const qe_ns::RingFrame frame = qe_ns::FrameFor({&set});
  const ContourPolylines united = qe_ns::UniteRings({&outer, &hole, &apart}, frame);
  ASSERT_EQ(united.size(), 3u);
  std::vector<double> areas;
  for (const ContourPolyline& r : united) areas.push_back(Area(r));
  // Sorting makes the check independent of the order of the rings. The hole is a ring of its own,
  // -(6 * 6) = -36, so the outer ring still counts its full 10 * 10 = 100 and not 64.
  std::sort(areas.begin(), areas.end());
  EXPECT_NEAR(areas[0], -36.0, 1e-9);
  EXPECT_NEAR(areas[1], 1.0, 1e-9);
  EXPECT_NEAR(areas[2], 100.0, 1e-9);
  for (const ContourPolyline& r : united) EXPECT_FALSE(Closed(r));  // the closing point is implied
}

TEST(ContourCollect, NoBreaksGiveTwoClassesAndNoLines) {
  RecordingModel model;
  model.record_points = false;
  model.surface = contour_test::SinCos;
  ContourBuilder filled(true);
  Configure(filled, model, 16.0, {});
  ASSERT_EQ(filled.Build(), 0);
  ASSERT_EQ(filled.CollectIsohypses(), 0);
  // The number of classes is the number of levels plus two, here 0 + 2. The first takes the whole
  // 100 by 100 box and the second stays empty.
  ASSERT_EQ(filled.isohypses.size(), 2u);
  EXPECT_NEAR(Area(filled.isohypses[0]), 10000.0, 1e-6);
  EXPECT_TRUE(filled.isohypses[1].empty());
  ContourBuilder lines(false);
  Configure(lines, model, 16.0, {});
  ASSERT_EQ(lines.Build(), 0);
  ASSERT_EQ(lines.CollectIsolines(), 0);
  EXPECT_TRUE(lines.isolines.empty());
}

TEST(ContourCollect, JoinedLinesLeaveNoTwoOpenEndsEqual) {
  RecordingModel model;
  model.record_points = false;
  model.surface = [](double x, double y) { return std::sin(x / 11.0) + std::cos(y / 7.0) + 0.02 * x; };
  ContourBuilder builder(false);
  Configure(builder, model, 8.0, {-1.0, -0.3, 0.4, 1.1, 2.2});
  builder.SetOutputExtent({5.5, 3.25, 97.0, 88.8});
  ASSERT_EQ(builder.Build(), 0);
  size_t pieces = 0;
  for (const ContourTile& t : builder.tiles) pieces += t.segments[2].size();
  ASSERT_EQ(builder.CollectIsolines(), 0);
  for (const ContourPolylines& level : builder.isolines) {
    // Counts the open ends at exactly equal coordinates. A count of 2 would mean two ends that
    // meet there and were left unjoined.
    std::map<std::pair<double, double>, int> ends;
    for (const ContourPolyline& l : level) {
      // A closed line has equal ends and would count 2 at its own closing point.
      if (Closed(l)) continue;
      ++ends[{l.front().x, l.front().y}];
      ++ends[{l.back().x, l.back().y}];
    }
    for (const auto& [point, count] : ends) EXPECT_EQ(count, 1) << point.first << " " << point.second;
  }
  // Tiles cut the lines; joining made fewer, longer ones.
  EXPECT_LT(builder.isolines[2].size(), pieces);
}

TEST(ContourCollect, ALevelThroughACornerNodeGivesOneLine) {
  // x + 2y = 200 passes through the data box's corner (0, 100), a node: its
  // tile leaves a piece of two equal points there, which is no closed line.
  RecordingModel model;
  model.record_points = false;
  model.surface = [](double x, double y) { return x + 2.0 * y; };
  ContourBuilder builder(false);
  Configure(builder, model, 10.24, {200.0});
  ASSERT_EQ(builder.Build(), 0);
  ASSERT_EQ(builder.CollectIsolines(), 0);
  // Were the piece of two equal points taken for a closed ring, it would stay behind as a second
  // line.
  ASSERT_EQ(builder.isolines[0].size(), 1u);
  // High side on the right: from (100, 50) up to the corner.
  EXPECT_EQ(builder.isolines[0][0].back().x, 0.0);
  EXPECT_EQ(builder.isolines[0][0].back().y, 100.0);
  EXPECT_EQ(builder.isolines[0][0].front().x, 100.0);
}

TEST(ContourCollect, PoolCollectionsEqualTheSerialJoinAndUnion) {
  RecordingModel model;
  model.record_points = false;
  model.surface = contour_test::SinCos;
  const std::vector<double> levels{-0.6, -0.2, 0.2, 0.6};
  ContourBuilder lines(false);
  Configure(lines, model, 16.0, levels);
  ASSERT_EQ(lines.Build(), 0);
  ASSERT_EQ(lines.CollectIsolines(), 0);
  for (size_t k = 0; k < levels.size(); ++k) {
    ContourPolylines serial;
    for (const ContourTile& t : lines.tiles) serial.insert(serial.end(), t.segments[k].begin(), t.segments[k].end());
    qe_ns::JoinPolylines(serial);
    EXPECT_EQ(Normalized(serial), Normalized(lines.isolines[k]));
  }
  ContourBuilder filled(true);
  Configure(filled, model, 16.0, levels);
  ASSERT_EQ(filled.Build(), 0);
  ASSERT_EQ(filled.CollectIsohypses(), 0);
  std::vector<const ContourPolylines*> sets;
  for (const ContourTile& t : filled.tiles) {
    // The frame is taken over the rings of all classes, not of one, and then shared by the unions
    // below.
    for (const ContourPolylines& r : t.classRings) sets.push_back(&r);
  }
  const qe_ns::RingFrame frame = qe_ns::FrameFor(sets);
  for (size_t c = 0; c < levels.size() + 2; ++c) {
    std::vector<const ContourPolyline*> rings;
    for (const ContourTile& t : filled.tiles) {
      for (const ContourPolyline& r : t.classRings[c]) rings.push_back(&r);
    }
    EXPECT_EQ(Normalized(qe_ns::UniteRings(rings, frame)), Normalized(filled.isohypses[c]));
  }
  // A second collection gives the same.
  const auto first = filled.isohypses;
  ASSERT_EQ(filled.CollectIsohypses(), 0);
  for (size_t c = 0; c < first.size(); ++c) EXPECT_EQ(Normalized(first[c]), Normalized(filled.isohypses[c]));
}

}  // namespace
