/*
 * Runs ContourBuilder over analytic surfaces whose contours are known beforehand, and checks its
 * lines, class areas, cache use, cancellation and copying. A typical test gives the model a
 * surface, passes it to Configure with the break levels, may narrow the view, and then calls Build
 * before CollectIsolines or CollectIsohypses. Where the number of evaluations matters, the model's
 * recorded points or its call counter supply it.
 */
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "contour/contour_tile.h"
#include "contour/point_cache_file.h"
#include "contour_support.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "runtime/named_process_mutex.h"

namespace {

using contour_test::Area;
using contour_test::Closed;
using contour_test::Configure;
using contour_test::Normalized;
using qe_test::RecordingModel;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Turns on evaluation of every node for one scope. The destructor also runs when a failed ASSERT
// returns early, so the setting does not leak into later tests. It resets to false and not to the
// earlier value, so these scopes must not be nested.
struct EveryNode {
  EveryNode() { qe_ns::SetEvaluateEveryNodeForTesting(true); }
  ~EveryNode() { qe_ns::SetEvaluateEveryNodeForTesting(false); }
};

// Builds each case twice, once with the default search and once with every node evaluated, and
// expects the same normalised lines. Each level must also yield at least one line, so that two
// empty results cannot pass as agreement.
TEST(ContourBuild, AdaptiveSearchGivesTheLinesOfTheFullLattice) {
  struct Case {
    const char* name;
    std::function<double(double, double)> surface;
    std::vector<double> levels;
    R8Envelope view;
  } const cases[] = {
      {"sin cos", contour_test::SinCos, {-0.75, -0.3, 0.2, 0.65}, {0, 0, 100, 100}},
      {"sin cos, part view", contour_test::SinCos, {-0.5, 0.45}, {12.5, 20.25, 77.5, 90}},
      // Levels 0.25 and more from the critical values -1, 0 and 1: no ring is
      // smaller than the seed spacing.
      {"faster waves", [](double x, double y) { return std::sin(x / 7.0 + 1.0) * std::cos(y / 9.0); },
       {-0.5, 0.25, 0.5},
       {0, 0, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingModel model;
    model.record_points = false;
    model.surface = c.surface;
    ContourBuilder adaptive(false);
    Configure(adaptive, model, 8.0, c.levels);
    adaptive.SetOutputExtent(c.view);
    ASSERT_EQ(adaptive.Build(), 0);
    ASSERT_EQ(adaptive.CollectIsolines(), 0);
    // These totals feed the last check, adaptive_nodes * 3 < all_nodes * 2: out of 900 nodes,
    // fewer than 600 may carry kNodeExact.
    size_t adaptive_nodes = 0, all_nodes = 0;
    for (const ContourTile& t : adaptive.tiles) {
      for (const ContourNode& n : t.nodes->nodes) adaptive_nodes += (n.flags & kNodeExact) ? 1 : 0;
      all_nodes += t.nodes->count;
    }
    ContourBuilder full(false);
    {
      // Lives through Build, where the nodes are evaluated; the adaptive builder above has
      // finished by then and is not affected.
      EveryNode every;
      Configure(full, model, 8.0, c.levels);
      full.SetOutputExtent(c.view);
      ASSERT_EQ(full.Build(), 0);
    }
    ASSERT_EQ(full.CollectIsolines(), 0);
    ASSERT_EQ(adaptive.isolines.size(), c.levels.size());
    for (size_t k = 0; k < c.levels.size(); ++k) {
      SCOPED_TRACE(c.levels[k]);
      EXPECT_FALSE(adaptive.isolines[k].empty());
      EXPECT_EQ(Normalized(adaptive.isolines[k]), Normalized(full.isolines[k]));
    }
    // The point of the search: most nodes are never evaluated.
    EXPECT_LT(adaptive_nodes * 3, all_nodes * 2);
  }
}

// f = x + 2y: every vertex lies on its level and the higher values lie to
// the right of every segment.
TEST(ContourBuild, PlaneVerticesLieOnTheirLevelWithTheHighSideOnTheRight) {
  // A plane has one gradient (gx, gy) everywhere, so the expected value and the uphill side are
  // known at each vertex. The levels lie inside the values the box takes: 0 to 300 in the first
  // case, -300 to 100 in the second.
  struct Case {
    double gx, gy;
    std::vector<double> levels;
  } const cases[] = {
      {1.0, 2.0, {17.3, 101.0, 150.0, 222.2}},
      {-3.0, 1.0, {-250.0, -101.5, 0.0, 60.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gx);
    RecordingModel model;
    model.record_points = false;
    model.surface = [&](double x, double y) { return c.gx * x + c.gy * y; };
    ContourBuilder builder(false);
    Configure(builder, model, 16.0, c.levels);
    ASSERT_EQ(builder.Build(), 0);
    // The spread of the plane's values over the 100 by 100 box, which scales the tolerance: for
    // (1, 2) it is 300, so a vertex may be off its level by 3e-10.
    const double range = 100.0 * (std::fabs(c.gx) + std::fabs(c.gy));
    size_t vertices = 0, segments = 0;
    for (const ContourTile& tile : builder.tiles) {
      for (size_t k = 0; k < c.levels.size(); ++k) {
        for (const ContourPolyline& line : tile.segments[k]) {
          for (size_t v = 0; v < line.size(); ++v) {
            ++vertices;
            ASSERT_LE(std::fabs(c.gx * line[v].x + c.gy * line[v].y - c.levels[k]), 1e-12 * range);
            if (v == 0) continue;
            // With gradient (1, 2), a segment running (-2, 1) gives 1 * 1 - 2 * (-2) = 5 and
            // passes; run the other way it gives -5 and fails.
            const double dx = line[v].x - line[v - 1].x, dy = line[v].y - line[v - 1].y;
            // A segment of zero length has no direction, and its product of 0 would fail the
            // strict comparison below.
            if (dx == 0.0 && dy == 0.0) continue;
            ++segments;
            // The right-hand normal (dy, -dx) points up the gradient.
            ASSERT_GT(c.gx * dy - c.gy * dx, 0.0);
          }
        }
      }
    }
    // The floor of 100 keeps the test from passing on almost no output. A polyline of n vertices
    // adds at most n - 1 segments, so the vertices must outnumber them.
    EXPECT_GT(segments, 100u);
    EXPECT_GT(vertices, segments);
  }
}

// The breaks lie below, at and above the constant value. The middle one is the delicate case:
// every node sits exactly on the level, and still no line may appear.
TEST(ContourBuild, ConstantSurfaceAndBreakAtItsValueGiveNothing) {
  RecordingModel model;
  model.record_points = false;
  model.surface = [](double, double) { return 5.0; };
  ContourBuilder builder(false);
  Configure(builder, model, 16.0, {1.0, 5.0, 9.0});
  ASSERT_EQ(builder.Build(), 0);
  ASSERT_EQ(builder.CollectIsolines(), 0);
  for (const ContourPolylines& lines : builder.isolines) EXPECT_TRUE(lines.empty());
}

TEST(ContourBuild, InfiniteBreaksGiveNoLinesAndALeadingOneSwapsTheFirstClasses) {
  RecordingModel model;
  model.record_points = false;
  model.surface = contour_test::SinCos;
  ContourBuilder lines(false);
  Configure(lines, model, 16.0, {-0.5, 0.5});
  lines.SetOutOfClassBehavior(true, false);
  ASSERT_EQ(lines.Build(), 0);
  // The -0.5 passed to Configure has given way to infinity, which no surface value reaches; the
  // break at 0.5 still yields lines.
  EXPECT_EQ(lines.breaks[0], kInfinity);
  ASSERT_EQ(lines.CollectIsolines(), 0);
  EXPECT_TRUE(lines.isolines[0].empty());
  EXPECT_FALSE(lines.isolines[1].empty());

  // The reference has only the break at 0.5, the one that stays finite in the swapped builder.
  ContourBuilder plain(true);
  Configure(plain, model, 16.0, {0.5});
  ASSERT_EQ(plain.Build(), 0);
  ASSERT_EQ(plain.CollectIsohypses(), 0);
  ContourBuilder swapped(true);
  Configure(swapped, model, 16.0, {-0.5, 0.5});
  swapped.SetOutOfClassBehavior(true, false);
  ASSERT_EQ(swapped.Build(), 0);
  ASSERT_EQ(swapped.CollectIsohypses(), 0);
  // Two breaks give four entries: three classes and a last one for places without a value.
  ASSERT_EQ(swapped.isohypses.size(), 4u);
  // Class 0 takes the whole view, class 1 what lies below 0.5.
  EXPECT_NEAR(Area(swapped.isohypses[0]), 10000.0, 1e-6);
  // The extra class at the front moves the others up by one, so entry 1 here answers to entry 0 of
  // the reference, and entry 2 to entry 1.
  EXPECT_NEAR(Area(swapped.isohypses[1]), Area(plain.isohypses[0]), 1e-6);
  EXPECT_NEAR(Area(swapped.isohypses[2]), Area(plain.isohypses[1]), 1e-6);
}

TEST(ContourBuild, ALineLeavingAndReenteringTheViewGivesTwoPieces) {
  RecordingModel model;
  model.record_points = false;
  // The level of 30 is a circle around (50, 50) that spans y from 20 to 80. The view keeps only y
  // from 30 to 70, which cuts off the top and the bottom and leaves a left and a right arc.
  model.surface = [](double x, double y) { return std::hypot(x - 50.0, y - 50.0); };
  ContourBuilder builder(false);
  Configure(builder, model, 8.0, {30.0});
  const R8Envelope view{0, 30, 100, 70};
  builder.SetOutputExtent(view);
  ASSERT_EQ(builder.Build(), 0);
  ASSERT_EQ(builder.CollectIsolines(), 0);
  ASSERT_EQ(builder.isolines[0].size(), 2u);
  for (const ContourPolyline& piece : builder.isolines[0]) {
    EXPECT_FALSE(Closed(piece));
    for (const R8Point& p : piece) {
      EXPECT_GE(p.y, view.minY);
      EXPECT_LE(p.y, view.maxY);
    }
    // Both ends of an arc must lie on the view's edge at y = 30 or y = 70, which are each 20 away
    // from the centre, and not at a nearby grid node.
    EXPECT_NEAR(std::fabs(piece.front().y - 50.0), 20.0, 1e-9);
    EXPECT_NEAR(std::fabs(piece.back().y - 50.0), 20.0, 1e-9);
  }
}

// The classes, including the one for missing values, must tile the view: an overlap would push the
// sum of areas above the view's area and a gap would pull it below.
TEST(ContourBuild, ClassAreasSumToTheView) {
  struct Case {
    const char* name;
    R8Envelope view;
    bool nan_part;
  } const cases[] = {
      {"whole box", {0, 0, 100, 100}, false},
      {"part view", {13.3, 21.7, 80.1, 77.7}, false},
      {"no values beyond x = 70", {0, 0, 100, 100}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingModel model;
    model.record_points = false;
    model.surface = [&](double x, double y) {
      return c.nan_part && x > 70.0 ? std::numeric_limits<double>::quiet_NaN() : contour_test::SinCos(x, y);
    };
    ContourBuilder builder(true);
    Configure(builder, model, 16.0, {-0.5, 0.1, 0.5});
    builder.SetOutputExtent(c.view);
    ASSERT_EQ(builder.Build(), 0);
    ASSERT_EQ(builder.CollectIsohypses(), 0);
    ASSERT_EQ(builder.isohypses.size(), 5u);
    double total = 0.0;
    for (const ContourPolylines& rings : builder.isohypses) {
      const double a = Area(rings);
      EXPECT_GE(a, 0.0);
      total += a;
      for (const ContourPolyline& r : rings) {
        for (const R8Point& p : r) {
          EXPECT_GE(p.x, c.view.minX - 1e-9);
          EXPECT_LE(p.x, c.view.maxX + 1e-9);
        }
      }
    }
    // For the part view this is 66.8 * 56 = 3740.8, so the sum may be off by about 3.7e-6.
    const double view_area = (c.view.maxX - c.view.minX) * (c.view.maxY - c.view.minY);
    EXPECT_NEAR(total, view_area, view_area * 1e-9);
    // The strip beyond x = 70 measures 30 by 100, hence 3000; a border misplaced by 2 along its
    // height of 100 accounts for the slack of 200.
    if (c.nan_part) {
      // The no-value class: the area beyond 70, within a node spacing.
      EXPECT_NEAR(Area(builder.isohypses[4]), 3000.0, 100.0 * 2.0);
    } else {
      EXPECT_EQ(Area(builder.isohypses[4]), 0.0);
    }
  }
}

TEST(ContourBuild, SecondBuildOfOneStateAsksTheModelNothing) {
  RecordingModel model;
  model.surface = contour_test::SinCos;
  ContourBuilder builder(false);
  Configure(builder, model, 16.0, {-0.5, 0.5});
  ASSERT_EQ(builder.Build(), 0);
  const size_t first = model.record->points.size();
  ASSERT_GT(first, 0u);
  // Every point asked once: pre-evaluation shares the tiles' common edges.
  std::set<std::pair<double, double>> distinct;
  // A set drops repeats, so it matches the recorded count only if no point was asked for twice.
  for (const auto& p : model.record->points) distinct.insert({p[0], p[1]});
  EXPECT_EQ(distinct.size(), first);
  EXPECT_TRUE(builder.ownsPointCache);
  EXPECT_EQ(builder.pointCache->size(), first);
  ASSERT_EQ(builder.CollectIsolines(), 0);
  // A copy, because the later CollectIsolines call refills builder.isolines.
  const auto lines = builder.isolines;
  ASSERT_EQ(builder.Build(), 0);
  EXPECT_EQ(model.record->points.size(), first);
  ASSERT_EQ(builder.CollectIsolines(), 0);
  EXPECT_EQ(builder.isolines.size(), lines.size());
  for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(Normalized(builder.isolines[k]), Normalized(lines[k]));
}

TEST(ContourBuild, ANewDigestEmptiesAnOwnedCacheOnly) {
  RecordingModel model;
  model.surface = contour_test::SinCos;
  ContourBuilder owning(false);
  Configure(owning, model, 16.0, {0.25});
  ASSERT_EQ(owning.Build(), 0);
  const size_t first = model.record->points.size();
  // A new seed changes the state the model reports but not its surface. The second Build therefore
  // needs the same points again, and the total doubles exactly only if the old cache entries were
  // dropped.
  model.state_seed = 2;
  ASSERT_EQ(owning.Build(), 0);
  EXPECT_EQ(model.record->points.size(), 2 * first);

  // Declared before the builder that borrows it, so it is destroyed after that builder.
  PointCache<R8Point, QEResult> borrowed;
  ContourBuilder host(false);
  host.SetCache(&borrowed);
  Configure(host, model, 16.0, {0.25});
  ASSERT_EQ(host.Build(), 0);
  const size_t before = model.record->points.size();
  model.state_seed = 3;
  ASSERT_EQ(host.Build(), 0);
  EXPECT_EQ(model.record->points.size(), before);  // the host's cache is kept
  EXPECT_FALSE(host.ownsPointCache);
  EXPECT_GT(borrowed.size(), 0u);
}

TEST(ContourBuild, CacheFileOnlyForARegisteredCache) {
  RecordingModel model;
  model.record_points = false;
  model.state_seed = 0x5151;
  unsigned char digest[16];
  // The digest names the cache file and is also the key for registering the cache, so it is taken
  // after the seed is set.
  ASSERT_EQ(model.getCurState(digest), 0);
  const std::string path = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_ns::PointCacheFileName(digest);
  // A file left by an earlier run would make the check after the first Build fail.
  std::remove(path.c_str());
  ContourBuilder builder(false);
  Configure(builder, model, 16.0, {500.0});
  ASSERT_EQ(builder.Build(), 0);
  // std::remove returns nonzero when there is no file to delete, so it doubles as a test for
  // absence.
  EXPECT_NE(std::remove(path.c_str()), 0);  // nothing written
  PointCache<R8Point, QEResult> cache;
  // Two steps are needed before a file is expected: the cache is registered under the model's
  // digest, and the builder is told to use that same cache.
  getPointCacheFactoryContoursInstance().Register(digest, &cache);
  builder.SetCache(&cache);
  ASSERT_EQ(builder.Build(), 0);
  PointCache<R8Point, QEResult> back;
  EXPECT_TRUE(qe_ns::ReadPointCacheFile(path, back));
  EXPECT_EQ(back.size(), cache.size());
  EXPECT_GT(cache.fileTime, 0);
  // The registry was given the address of a local object, so the entry is replaced with null
  // before that object goes out of scope.
  getPointCacheFactoryContoursInstance().Register(digest, nullptr);
  std::remove(path.c_str());
}

TEST(ContourBuild, CancelWhileWaitingForThePoolLeavesTheResults) {
  RecordingModel model;
  model.record_points = false;
  model.surface = contour_test::SinCos;
  ContourBuilder builder(false);
  Configure(builder, model, 16.0, {0.3});
  ASSERT_EQ(builder.Build(), 0);
  ASSERT_EQ(builder.CollectIsolines(), 0);
  const auto lines = builder.isolines;
  const size_t tiles = builder.tiles.size();

  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // Occupies the thread pool from another thread so that Build has to wait for it. held is set
  // only once the pool is locked, and the main thread waits for held before it goes on. Waiting on
  // cv lets go of m but not of the pool.
  std::thread holder([&] {
    qe_ns::NamedProcessMutex pool;
    while (!pool.TryLockThreadPool()) {
    }
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
  }
  // Raised before Build starts, so the outcome does not depend on timing.
  volatile int32_t flag = 1;
  builder.SetCancel(&flag);
  // EXPECT and not ASSERT: returning here would destroy holder while it is still joinable, which
  // terminates the program.
  EXPECT_EQ(builder.Build(), 25);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // Build gave up before it began work, so the tiles and lines of the earlier run must still be
  // there.
  EXPECT_EQ(builder.tiles.size(), tiles);
  EXPECT_EQ(builder.isolines.size(), lines.size());
  EXPECT_EQ(Normalized(builder.isolines[0]), Normalized(lines[0]));
  EXPECT_EQ(builder.breaks.size(), 1u);
}

TEST(ContourBuild, CancelOrAModelErrorDuringTheBuildClearsTheResults) {
  struct Case {
    const char* name;
    // Counted in model calls. A 0 here asks for a place worked out from an undisturbed first
    // Build, and INT64_MAX means that no error occurs.
    int64_t fail_from;
    int code;
    int64_t cancel_at;
    int expected;
    bool in_pre_evaluation;
  } const cases[] = {
      {"error in the pre-evaluation", 5, 77, 0, 77, true},
      {"error in a tile", 0, 78, 0, 78, false},
      {"cancel in the pre-evaluation", INT64_MAX, 0, 5, 25, true},
      {"cancel in a tile", INT64_MAX, 0, 0, 25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contour_test::FailingModel model;
    model.record_points = false;
    model.surface = contour_test::SinCos;
    ContourBuilder builder(false);
    Configure(builder, model, 16.0, {0.3});
    // The calls of the pre-evaluation, to place the failure in a tile.
    ASSERT_EQ(builder.Build(), 0);
    ASSERT_EQ(builder.CollectIsolines(), 0);
    const int64_t first = model.calls.load();
    // Without an empty cache the second Build would find its points there, and the planned error
    // or cancel would not be reached.
    builder.ClearCache();
    model.calls = 0;
    volatile int32_t flag = 0;
    builder.SetCancel(&flag);
    model.cancel_flag = &flag;
    // Three calls before the end of the first run's count: if that run made 1000 calls, errors
    // start at 997, which falls in the tile phase.
    model.fail_from = c.fail_from != 0 ? c.fail_from : first - 3;
    model.code = c.code;
    // An explicit position wins. Otherwise a row that expects 25 is cancelled near the end, and
    // the error rows get 0, which stands for no cancel.
    model.raise_cancel_at = c.cancel_at != 0 ? c.cancel_at : (c.expected == 25 ? first - 3 : 0);
    EXPECT_EQ(builder.Build(), c.expected);
    EXPECT_TRUE(builder.isolines.empty());
    EXPECT_TRUE(builder.tiles.empty());
    EXPECT_EQ(builder.breaks.size(), 1u);
    // Pre-evaluated values are kept only when their phase ended cleanly.
    EXPECT_EQ(builder.pointCache->size() == 0, c.in_pre_evaluation);
  }
}

TEST(ContourBuild, SetCacheWithTheOwnCacheOnlyGivesUpOwnership) {
  RecordingModel model;
  model.record_points = false;
  // On the heap so that it can be deleted midway, while the cache it gave up is still examined.
  auto* builder = new ContourBuilder(false);
  Configure(*builder, model, 16.0, {500.0});
  ASSERT_EQ(builder->Build(), 0);
  PointCache<R8Point, QEResult>* own = builder->pointCache;
  ASSERT_TRUE(builder->ownsPointCache);
  ContourBuilder copy(*builder);  // shares the cache
  // Handing the builder the cache it already has must not free it; only the ownership flag
  // changes, and the test then deletes the cache itself.
  builder->SetCache(own);
  EXPECT_FALSE(builder->ownsPointCache);
  EXPECT_EQ(builder->pointCache, own);
  delete builder;
  EXPECT_GT(own->size(), 0u);  // still alive: the caller has it now
  delete own;
  // Beyond the count: ignored.
  ContourBuilder other(false);
  other.SetBreakCount(2);
  other.SetBreak(5, 1.0);
  EXPECT_EQ(other.breaks, (std::vector<double>{0.0, 0.0}));
}

TEST(ContourBuild, CopiesShareGridsAndCacheUntilTheLastGoes) {
  RecordingModel model;
  model.record_points = false;
  model.surface = contour_test::SinCos;
  auto* builder = new ContourBuilder(true);
  Configure(*builder, model, 16.0, {0.2});
  ASSERT_EQ(builder->Build(), 0);
  ContourBuilder copy(false);
  // Assigns over a builder made with the other constructor argument, so the target's earlier state
  // has to be replaced and not merely added to.
  copy = *builder;
  // The original goes first, so the calls below work only if the copy keeps the grids and the
  // cache alive by itself.
  delete builder;
  EXPECT_EQ(copy.CollectIsohypses(), 0);
  EXPECT_GT(copy.tiles.front().nodes->count, 0u);
  EXPECT_GT(copy.pointCache->size(), 0u);
  EXPECT_EQ(copy.Build(), 0);  // the shared cache answers everything
}

}  // namespace
