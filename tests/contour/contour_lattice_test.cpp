/*
 * Checks the node lattice that a build lays over the data: its spacing, zoom and tile size, the
 * inputs it refuses, and the snapping of extents to it. Some tests fill in a builder's fields and
 * call DerivePlanarLattice directly, which needs no model. The others go through Build with a
 * plane or sphere model and look at the return code, the tiles and the extent that Build writes
 * back.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "contour/contour_lattice.h"
#include "contour_support.h"

namespace {

using contour_test::Configure;
using qe_test::RecordingModel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const R8Envelope kBox{0, 0, 100, 100};

TEST(ContourLattice, BuildWithoutRefinementReportsTheFixedResolution) {
  RecordingModel model;
  model.record_points = false;
  ContourBuilder builder(false);
  Configure(builder, model, 16.0, {50.0});
  // Without refinement this setting has no effect on the result: the fixed 1024 by 768 is
  // reported, not 10 by 20.
  builder.SetResolution(10, 20);
  ASSERT_EQ(builder.Build(), 0);
  unsigned x = 0, y = 0;
  builder.GetResolution(&x, &y);
  EXPECT_EQ(x, 1024u);
  EXPECT_EQ(y, 768u);
}

// The zoom is the square root of data area over view area, cut down to a power of two. A view of
// 50 by 50 in the box of 100 by 100 gives 10000 / 2500 = 4, so zoom 2; just below that, sqrt(3.99)
// = 1.997 falls to 1.
TEST(ContourLattice, ZoomStartsAtFourTimesTheViewArea) {
  struct Case {
    double view_width;
    bool refine;
    int64_t zoom;
  } const cases[] = {
      {50.0, true, 2},                  // ratio 4.0
      {100.0 * 100.0 / 3.99 / 50.0, true, 1},  // ratio 3.99
      {50.0, false, 1},                 // no refinement, no zoom
      {10.0, true, 4},                  // ratio 20: floor(sqrt(20)) = 4, highest bit 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view_width);
    ContourBuilder builder(false);
    builder.originalExtent = kBox;
    builder.outputExtent = {0, 0, c.view_width, 50};
    builder.resolutionX = 1024;
    builder.resolutionY = 768;
    builder.quality = 1.0;
    builder.refineOnZoom = c.refine;
    qe_ns::ContourLattice lattice;
    ASSERT_EQ(qe_ns::DerivePlanarLattice(builder, kBox, 4, lattice), 0);
    const int64_t expected = c.zoom;
    EXPECT_EQ(lattice.zoom, expected);
    // The node spacing is the base cell divided by the zoom.
    EXPECT_DOUBLE_EQ(static_cast<double>(lattice.nodeStep) * lattice.ux, 100.0 / 1024.0 / static_cast<double>(expected));
  }
}

// The cell count along the base side is 1024 / quality, so a quality of 1024 / 12 asks for 12
// cells. Snapping takes 12, midway between 8 and 16, up and 11 down. The base side is the width
// even at w/h = 0.05, but the height at w/h = 0.01.
TEST(ContourLattice, PowerOfTwoCellCountsAndTheBaseSide) {
  struct Case {
    const char* name;
    R8Envelope box;
    double quality;
    bool snap;
    double spacing;
  } const cases[] = {
      {"n = 12 snaps up to 16", {0, 0, 100, 100}, 1024.0 / 12.0, true, 100.0 / 16.0},
      {"n = 11 snaps down to 8", {0, 0, 100, 100}, 1024.0 / 11.0, true, 100.0 / 8.0},
      {"wide box: the width", {0, 0, 100, 1}, 1.0, false, 100.0 / 1024.0},
      {"tall box: the height", {0, 0, 1, 100}, 1.0, false, 100.0 / 1024.0},
      {"w/h = 0.05 still the width", {0, 0, 5, 100}, 1.0, false, 5.0 / 1024.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContourBuilder builder(false);
    builder.originalExtent = builder.outputExtent = c.box;
    builder.resolutionX = 1024;
    builder.resolutionY = 768;
    builder.quality = c.quality;
    builder.snapToPowerOfTwo = c.snap;
    qe_ns::ContourLattice lattice;
    ASSERT_EQ(qe_ns::DerivePlanarLattice(builder, c.box, 4, lattice), 0);
    // The tolerance is relative, as the expected spacings run from about 0.005 to 12.5.
    EXPECT_NEAR(static_cast<double>(lattice.nodeStep) * lattice.ux, c.spacing, c.spacing * 1e-12);
  }
}

TEST(ContourLattice, RefusalsTable) {
  struct Case {
    const char* name;
    R8Envelope original, view;
    double box[2][2];
    double quality;
    bool refine;
    // Zero is refused only together with refine: the last row also has 0 here, without refine, and
    // still returns 0.
    unsigned resolution;
    // 8 stands for an empty extent, marked by a NaN minX, and 1 for the other refusals. A view
    // that misses the data is no error: it returns 0 and leaves no tiles.
    int code;
  } const cases[] = {
      {"empty view", kBox, {kNaN, 0, 1, 1}, {{0, 0}, {100, 100}}, 16, false, 0, 8},
      {"empty data extent", {kNaN, 0, 1, 1}, kBox, {{0, 0}, {100, 100}}, 16, false, 0, 8},
      {"zero resolution", kBox, kBox, {{0, 0}, {100, 100}}, 16, true, 0, 1},
      {"default quality 0", kBox, kBox, {{0, 0}, {100, 100}}, 0, false, 0, 1},
      {"NaN quality", kBox, kBox, {{0, 0}, {100, 100}}, kNaN, false, 0, 1},
      {"negative quality", kBox, kBox, {{0, 0}, {100, 100}}, -1, false, 0, 1},
      {"one-point data box", kBox, kBox, {{5, 5}, {5, 5}}, 16, false, 0, 1},
      {"non-finite data box", kBox, kBox, {{0, 0}, {INFINITY, 100}}, 16, false, 0, 1},
      {"view without area", kBox, {0, 0, 0, 100}, {{0, 0}, {100, 100}}, 16, false, 0, 1},
      {"infinite view", kBox, {0, 0, INFINITY, 100}, {{0, 0}, {100, 100}}, 16, false, 0, 1},
      {"2^32 nodes in a tile", kBox, kBox, {{0, 0}, {100, 100}}, 1.0 / 1024.0, false, 0, 1},
      {"disjoint view: nothing built", kBox, {200, 200, 300, 300}, {{0, 0}, {100, 100}}, 16, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingModel model;
    model.record_points = false;
    std::memcpy(model.box, c.box, sizeof model.box);
    ContourBuilder builder(false);
    builder.SetMethod(&model);
    builder.SetOriginalExtent(c.original);
    builder.SetOutputExtent(c.view);
    builder.SetQuality(c.quality, c.refine, false, false);
    builder.SetResolution(c.resolution, c.resolution);
    builder.SetBreakCount(1);
    builder.SetBreak(0, 50.0);
    EXPECT_EQ(builder.Build(), c.code);
    EXPECT_TRUE(builder.tiles.empty());
    EXPECT_EQ(builder.breaks.size(), 1u);  // the NaN level is gone again
    EXPECT_TRUE(model.record->points.empty());
  }
}

TEST(ContourLattice, NaNCellSizeOnTheSphereIsRefused) {
  contour_test::SphereModel model;
  model.record_points = false;
  model.box[0][0] = 10;
  model.box[0][1] = 40;
  model.box[1][0] = 20;
  model.box[1][1] = 50;
  ContourBuilder builder(false);
  Configure(builder, model, 1.0, {0.5});
  builder.SetResolution(100, 100);
  builder.SetQuality(1.0, true, false, false);  // the cell size is used when refining
  // Refused because no usable cell size has been set yet. The same builder then succeeds once it
  // has one, so a refused build does not spoil later ones.
  EXPECT_EQ(builder.Build(), 1);
  builder.SetCellSize(0.05);
  EXPECT_EQ(builder.Build(), 0);
  EXPECT_FALSE(builder.tiles.empty());
}

TEST(ContourLattice, PolarNodesShareOneCacheKey) {
  contour_test::SphereModel model;
  model.record_points = false;
  model.box[0][0] = 0;
  model.box[0][1] = 80;
  // Together with the 80 above, the box spans latitudes 80 to 90, so its upper edge is the pole
  // itself.
  model.box[1][0] = 40;
  model.box[1][1] = 90;
  ContourBuilder builder(false);
  Configure(builder, model, 4.0, {0.5});
  builder.SetResolution(64, 64);
  ASSERT_EQ(builder.Build(), 0);
  int polar = 0;
  for (ContourTile& tile : builder.tiles) {
    for (const ContourNode& n : tile.nodes->nodes) {
      // At latitude 90 every longitude is the same point, so the key's x is fixed at 0. Nodes
      // without the coordinates flag are left out of both checks.
      if ((n.flags & kNodeCoordinates) && n.y == 90.0) {
        ++polar;
        EXPECT_EQ(n.keyX, 0.0);
      } else if (n.flags & kNodeCoordinates) {
        EXPECT_GE(n.keyX, 0.0);
        EXPECT_LT(n.keyX, 360.0);
      }
    }
  }
  // With a single polar node, sharing a key would show nothing.
  EXPECT_GT(polar, 1);
}

TEST(ContourLattice, RebuildsLeaveTheSnappedExtentBitIdentical) {
  RecordingModel model;
  model.record_points = false;
  ContourBuilder builder(false);
  Configure(builder, model, 16.0, {500.0});
  const R8Envelope start{3.3, 7.1, 91.7, 88.9};
  builder.SetOriginalExtent(start);
  ASSERT_EQ(builder.Build(), 0);
  // Build has replaced the extent by the snapped one, which may only grow. The next Build starts
  // from this value, so snapping that was not stable would widen it a little with each rebuild.
  const R8Envelope first = builder.originalExtent;
  EXPECT_LE(first.minX, start.minX);
  EXPECT_GE(first.maxY, start.maxY);
  ASSERT_EQ(builder.Build(), 0);
  EXPECT_EQ(std::memcmp(&first, &builder.originalExtent, sizeof first), 0);
}

TEST(ContourLattice, SnappingRandomBoxesIsIdempotent) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> u(-1000.0, 1000.0), size(0.1, 500.0), step(0.01, 10.0);
  int grown = 0;
  for (int k = 0; k < 1000; ++k) {
    const R8Envelope b{u(random), u(random), 0, 0};
    const double x = u(random), y = u(random);
    const R8Envelope a{x, y, x + size(random), y + size(random)};
    // The irrational factor keeps dy from being a round multiple of dx, so rounding comes into
    // play when edges are snapped.
    const double dx = step(random), dy = dx * std::sqrt(3.0);
    const R8Envelope once = qe_ns::SnapEnvelopeToLattice(a, b, dx, dy);
    const R8Envelope twice = qe_ns::SnapEnvelopeToLattice(once, b, dx, dy);
    // Bitwise, so that growth by a single last digit counts too.
    if (std::memcmp(&once, &twice, sizeof once) != 0) ++grown;
    ASSERT_LE(once.minX, a.minX);
    ASSERT_GE(once.maxX, a.maxX);
  }
  EXPECT_EQ(grown, 0);
}

TEST(ContourLattice, SquareBoxGivesSensibleTiles) {
  // 2 wu hu is near 2^69 lattice units for a square box: it is taken in
  // double, so the tiles come out at about sqrt(nodes / 16) a side.
  ContourBuilder builder(false);
  builder.originalExtent = builder.outputExtent = kBox;
  builder.resolutionX = 1024;
  builder.quality = 1.0;
  qe_ns::ContourLattice lattice;
  ASSERT_EQ(qe_ns::DerivePlanarLattice(builder, kBox, 8, lattice), 0);
  // About 1024 * 1024 nodes give sqrt(2^20 / 16) = 256, well inside both bounds.
  EXPECT_GT(lattice.m, 100);
  EXPECT_LT(lattice.m, 1024);
}

}  // namespace
