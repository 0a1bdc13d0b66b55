// The degrees-of-freedom grid of the Student t candidates: the points it
// visits, its tie rule, its failures, and the same result on the caller's
// thread and spread over a pool.
#include "transform/degrees_of_freedom_grid.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qe_ns::DegreesOfFreedomGrid;
using qe_ns::MultiSkewCandidate;
using qe_ns::WorkerPool;

const qe_ns::CancelPointer volatile kNoCancel = nullptr;

std::unique_ptr<WorkerPool> StartedPool(uint32_t workers) {
  auto pool = std::make_unique<WorkerPool>();
  EXPECT_EQ(pool->Start(workers), workers);
  return pool;
}

// A grid over a value function of the index, recording each evaluation.
struct Recorder {
  std::function<double(uint64_t)> value;
  std::mutex mutex;
  std::multiset<uint64_t> visited;
  bool tOk = true;

  DegreesOfFreedomGrid::Evaluate Function() {
    return [this](uint64_t j, double t, const qe_ns::CancelPointer volatile&, MultiSkewCandidate* c) {
      std::lock_guard<std::mutex> hold(mutex);
      visited.insert(j);
      if (t != j / 16.0) tOk = false;
      *c = MultiSkewCandidate{};
      c->value = value(j);
      c->p2 = static_cast<double>(j);
      return 0;
    };
  }
};

struct Outcome {
  int code;
  int64_t index;
  double value;
  std::multiset<uint64_t> visited;
};

Outcome RunGrid(std::function<double(uint64_t)> value, WorkerPool* pool) {
  Recorder recorder;
  recorder.value = std::move(value);
  DegreesOfFreedomGrid grid(recorder.Function(), pool);
  EXPECT_EQ(grid.Intervals(), 16u);
  MultiSkewCandidate best{};
  int64_t index = -1;
  Outcome outcome;
  outcome.code = grid.Run(kNoCancel, &best, &index);
  outcome.index = index;
  outcome.value = best.value;
  outcome.visited = recorder.visited;
  EXPECT_TRUE(recorder.tOk);
  return outcome;
}

TEST(DegreesOfFreedomGrid, CoarseThenFinerSteps) {
  std::unique_ptr<WorkerPool> one = StartedPool(1);
  std::unique_ptr<WorkerPool> eight = StartedPool(8);
  for (WorkerPool* pool : {one.get(), eight.get()}) {
    // Peak at 6: coarse 0, 4, 8, 12, 16 (4 and 8 tie, 4 is taken), then 2
    // and 6, then 5 and 7; nothing twice.
    const Outcome o = RunGrid([](uint64_t j) { return -std::pow(static_cast<double>(j) - 6.0, 2); }, pool);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.index, 6);
    EXPECT_EQ(o.value, 0.0);
    EXPECT_EQ(o.visited, (std::multiset<uint64_t>{0, 2, 4, 5, 6, 7, 8, 12, 16}));
    // The best at an end of the axis.
    const Outcome end = RunGrid([](uint64_t j) { return -static_cast<double>(j); }, pool);
    EXPECT_EQ(end.index, 0);
    EXPECT_EQ(end.visited, (std::multiset<uint64_t>{0, 1, 2, 4, 8, 12, 16}));
  }
}

TEST(DegreesOfFreedomGrid, EqualValuesGoToTheSmallerT) {
  std::unique_ptr<WorkerPool> eight = StartedPool(8);
  for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), eight.get()}) {
    const Outcome o = RunGrid([](uint64_t j) { return -std::fabs(static_cast<double>(j) - 6.5); }, pool);
    EXPECT_EQ(o.index, 6);
    // A flat function keeps t = 0.
    const Outcome flat = RunGrid([](uint64_t) { return 1.0; }, pool);
    EXPECT_EQ(flat.index, 0);
  }
}

TEST(DegreesOfFreedomGrid, FailuresEndTheGrid) {
  // No finite value anywhere.
  const Outcome none = RunGrid([](uint64_t) { return std::numeric_limits<double>::quiet_NaN(); }, nullptr);
  EXPECT_EQ(none.code, 47);
  // A finite value only at 12 is found.
  const Outcome lone =
      RunGrid([](uint64_t j) { return j == 12 ? 1.0 : -std::numeric_limits<double>::infinity(); }, nullptr);
  EXPECT_EQ(lone.code, 0);
  EXPECT_EQ(lone.index, 12);

  std::unique_ptr<WorkerPool> eight = StartedPool(8);
  for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), eight.get()}) {
    DegreesOfFreedomGrid failing(
        [](uint64_t j, double, const qe_ns::CancelPointer volatile&, MultiSkewCandidate* c) {
          c->value = 1.0;
          return j == 8 ? 36 : 0;
        },
        pool);
    MultiSkewCandidate best{};
    int64_t index = -1;
    EXPECT_EQ(failing.Run(kNoCancel, &best, &index), 36);

    const int32_t raised = 1;
    const qe_ns::CancelPointer volatile cancel = &raised;
    DegreesOfFreedomGrid cancelled(
        [](uint64_t, double, const qe_ns::CancelPointer volatile&, MultiSkewCandidate* c) {
          c->value = 1.0;
          return 0;
        },
        pool);
    EXPECT_EQ(cancelled.Run(cancel, &best, &index), 25);
  }
}

}  // namespace
