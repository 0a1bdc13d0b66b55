/*
 * Runs QueryAreaData2 over rectangles with a recording mock model and checks the sampled lattice,
 * the returned values and the status code. The mock supplies the surface, injects codes or
 * exceptions at chosen points, and logs the points and statuses it is handed. Two max_threads
 * settings, unlimited and zero, must give the same results. Later cases cover refused boxes and
 * the shared cancel flag, raised before the call, during sampling, or while the pool mutex is held
 * elsewhere.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/query_area_data.h"
#include "runtime/named_process_mutex.h"
#include "support/mock_model.h"

namespace {

using qe_test::RecordingModel;

// Sorts a copy by x, then y, because workers may record points in any order.
std::vector<std::array<double, 2>> SortedPoints(const RecordingModel& model) {
  std::vector<std::array<double, 2>> points = model.record->points;
  std::sort(points.begin(), points.end());
  return points;
}

// The cell side is sqrt(100 * 100 / 100) = 10, so each axis gets trunc(100 / 10 + 1) = 11 steps
// and 12 nodes, 144 points in all.
TEST(SurfaceSampling, HundredSquareWithHundredPointsGivesAnElevenStepLattice) {
  for (uint32_t threads : {0xFFFFFFFFu, 0u}) {
    RecordingModel model;
    model.max_threads = threads;
    const double box[2][2] = {{0.0, 0.0}, {100.0, 100.0}};
    // Stale entries must be replaced, not appended to; otherwise the size would be 146.
    std::vector<double> values = {1.0, 2.0};
    const volatile int32_t cancel = 0;
    ASSERT_EQ(QueryAreaData2(values, box, &model, 100, cancel), 0);
    ASSERT_EQ(values.size(), 144u);
    std::vector<std::array<double, 2>> expected;
    std::vector<double> expected_values;
    for (int i = 0; i <= 11; ++i) {
      for (int j = 0; j <= 11; ++j) {
        // Compared exactly, so the order of operations matters: i * (100.0 / 11) could differ in
        // the last bit.
        const double x = i * 100.0 / 11, y = j * 100.0 / 11;
        expected.push_back({x, y});
        // Weighting y by 1000 makes swapped axes or misplaced values show up.
        expected_values.push_back(x + 1000.0 * y);
      }
    }
    // Values in lattice order (x outer), whatever the workers' timing.
    EXPECT_EQ(values, expected_values);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedPoints(model), expected);
    if (threads == 0) {
      // Driven on the calling thread with the model's own status.
      EXPECT_EQ(model.record->statuses_created.load(), 0);
      for (const auto* s : model.record->point_statuses) EXPECT_EQ(s, nullptr);
    } else {
      // One status per worker at most, each deleted at the end.
      EXPECT_GE(model.record->statuses_created.load(), 1);
      EXPECT_LE(model.record->statuses_created.load(), 32);
      EXPECT_EQ(model.record->statuses_destroyed.load(), model.record->statuses_created.load());
      for (const auto* s : model.record->point_statuses) EXPECT_NE(s, nullptr);
    }
  }
}

TEST(SurfaceSampling, LatticeShapes) {
  struct Case {
    double box[2][2];
    unsigned n;
    size_t points;
  };
  const Case cases[] = {
      // Elongated: capped at 1025 steps along x; h / cell = 0.01 gives 1 step.
      {{{0.0, 0.0}, {1e6, 1.0}}, 100, 1026u * 2u},
      // n = 0: an infinite cell, one step each way, the four corners.
      {{{-5.0, 2.0}, {5.0, 3.0}}, 0, 4u},
      // A rectangle 4 x 1 with n = 16: cell 0.5, nx = 9, ny = 3.
      {{{0.0, 0.0}, {4.0, 1.0}}, 16, 10u * 4u},
  };
  for (const Case& c : cases) {
    RecordingModel model;
    model.record_points = false;
    std::vector<double> values;
    const volatile int32_t cancel = 0;
    ASSERT_EQ(QueryAreaData2(values, c.box, &model, c.n, cancel), 0);
    EXPECT_EQ(values.size(), c.points) << c.n;
  }
  RecordingModel corners;
  const double box[2][2] = {{-5.0, 2.0}, {5.0, 3.0}};
  std::vector<double> values;
  const volatile int32_t cancel = 0;
  ASSERT_EQ(QueryAreaData2(values, box, &corners, 0, cancel), 0);
  EXPECT_EQ(SortedPoints(corners), (std::vector<std::array<double, 2>>{{-5, 2}, {-5, 3}, {5, 2}, {5, 3}}));
}

// Codes 6, 7 and 202 each drop just their own point, leaving 144 - 3 = 141 values. Code 46 ends
// the run, is returned as it stands and empties the output. An exception from the model, or a
// status that cannot be created, gives 2.
TEST(SurfaceSampling, PointsWithoutValueDropOutAndFailuresStopTheRun) {
  const double box[2][2] = {{0.0, 0.0}, {100.0, 100.0}};
  const volatile int32_t cancel = 0;
  // Lattice coordinates as the sampler forms them.
  auto at = [](int i) { return i * 100.0 / 11; };
  for (uint32_t threads : {0xFFFFFFFFu, 0u}) {
    RecordingModel soft;
    soft.max_threads = threads;
    soft.point_codes = {{{0.0, 0.0}, 6}, {{at(1), at(1)}, 7}, {{100.0, 100.0}, 202}};
    std::vector<double> values;
    ASSERT_EQ(QueryAreaData2(values, box, &soft, 100, cancel), 0);
    EXPECT_EQ(values.size(), 141u);

    RecordingModel hard;
    hard.max_threads = threads;
    hard.point_codes = {{{at(2), at(3)}, 46}};
    values = {1.0};
    EXPECT_EQ(QueryAreaData2(values, box, &hard, 100, cancel), 46);
    EXPECT_TRUE(values.empty());

    RecordingModel throwing;
    throwing.max_threads = threads;
    throwing.surface = [at](double x, double y) -> double {
      // Exact comparison works only because at() yields the same doubles as the sampler.
      if (x == at(5) && y == at(1)) throw std::runtime_error("model failure");
      return x + y;
    };
    EXPECT_EQ(QueryAreaData2(values, box, &throwing, 100, cancel), 2);
  }
  RecordingModel no_status;
  no_status.status_creation_fails = true;
  std::vector<double> values;
  EXPECT_EQ(QueryAreaData2(values, box, &no_status, 100, cancel), 2);
}

TEST(SurfaceSampling, RefusedBoxesAndCancellation) {
  RecordingModel model;
  std::vector<double> values;
  volatile int32_t cancel = 0;
  // Each entry is x0, y0, x1, y1: zero width, zero height, reversed x, a NaN and an infinite side.
  // One model serves all five, so a single check afterwards shows that none was sampled.
  for (const auto& b : {std::array<double, 4>{0, 0, 0, 10}, std::array<double, 4>{0, 0, 10, 0},
                        std::array<double, 4>{0, 0, -1, 10}, std::array<double, 4>{0, NAN, 10, 10},
                        std::array<double, 4>{0, 0, INFINITY, 10}}) {
    const double box[2][2] = {{b[0], b[1]}, {b[2], b[3]}};
    EXPECT_EQ(QueryAreaData2(values, box, &model, 100, cancel), 8);
  }
  EXPECT_TRUE(model.record->points.empty());

  const double box[2][2] = {{0.0, 0.0}, {1.0, 1.0}};
  cancel = 1;
  EXPECT_EQ(QueryAreaData2(values, box, &model, 1000, cancel), 25);
  EXPECT_TRUE(values.empty());

  // Raised mid-run by the model itself.
  cancel = 0;
  RecordingModel cancelling;
  cancelling.record_points = false;
  std::atomic<int> calls{0};
  volatile int32_t* flag = &cancel;
  cancelling.surface = [&calls, flag](double, double) {
    // fetch_add returns the previous count, so the 101st call alone raises the flag, whichever
    // thread makes it.
    if (calls.fetch_add(1) == 100) __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
    return 1.0;
  };
  EXPECT_EQ(QueryAreaData2(values, box, &cancelling, 100000, cancel), 25);
  // A full run would take 317 steps each way, 318 * 318 = 101124 points, so staying below 100000
  // shows an early stop.
  EXPECT_LT(calls.load(), 100000);
}

TEST(SurfaceSampling, WaitsForThePoolMutexAndStopsWhenCancelledMeanwhile) {
  // Held until the test ends, so the sampler can leave its wait only through the cancel flag.
  qe_ns::NamedProcessMutex held;
  ASSERT_TRUE(held.TryLockThreadPool());
  RecordingModel model;
  volatile int32_t cancel = 0;
  int code = -1;
  std::thread sampler([&] {
    std::vector<double> values;
    const double box[2][2] = {{0.0, 0.0}, {1.0, 1.0}};
    code = QueryAreaData2(values, box, &model, 10, cancel);
  });
  // Gives the sampler time to reach the mutex; an earlier cancel would also return 25, but without
  // testing the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
  // The join must come before code is read, since the other thread writes it.
  sampler.join();
  EXPECT_EQ(code, 25);
  EXPECT_TRUE(model.record->points.empty());
}

}  // namespace
