/*
 * Looks for the grid point of [0, 1] with the greatest finite evaluate_ value. Run evaluates a
 * coarse wave, then walks from the best point with halved steps until its neighbours bring no
 * gain. EvaluateWave handles the points in line or as pool tasks and waits for them, so Run reads
 * the best result between waves without the lock; within a wave, lock_ guards the best candidate
 * and the set of finished points.
 */
#include "transform/degrees_of_freedom_grid.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/result_codes.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {

namespace {

struct PointSlot {
  using Payload = uint32_t;
  uint32_t payload = 0;
};

}  // namespace

struct DegreesOfFreedomGrid::Wave {
  std::unique_ptr<ThreadTaskGroup<PointSlot>> group;
};

DegreesOfFreedomGrid::DegreesOfFreedomGrid(Evaluate evaluate, WorkerPool* pool)
    : evaluate_(std::move(evaluate)), pool_(pool), wave_(std::make_unique<Wave>()) {
  // The coarse level c0 and the fine level L of the interval [0, 1] (width
  // 1): c0 = 2, L = 4, so 16 intervals and coarse steps of 4.
  double width = 1.0;
  while (width >= 0.3 && coarse_ + 1 < 64) {
    ++coarse_;
    width *= 0.5;
  }
  levels_ = coarse_;
  while (width >= 0.1 && levels_ + 1 < 64) {
    ++levels_;
    width *= 0.5;
  }
  intervals_ = uint64_t{1} << levels_;
  best_.value = -std::numeric_limits<double>::infinity();
}

DegreesOfFreedomGrid::~DegreesOfFreedomGrid() = default;

int DegreesOfFreedomGrid::Run(const CancelPointer volatile& cancel, MultiSkewCandidate* best, int64_t* bestIndex) {
  WorkerPool& pool = pool_ != nullptr ? *pool_ : ProcessWorkerPool();
  const uint32_t threads = pool_ != nullptr ? pool.StartedCount() : StartProcessPool();
  // On a worker thread the points are evaluated in line, so that Run does not wait for tasks of
  // the pool whose thread it occupies.
  parallel_ = threads > 1 && !pool.IsWorkerThread();
  if (parallel_) {
    wave_->group = pool_ != nullptr ? std::make_unique<ThreadTaskGroup<PointSlot>>(pool)
                                    : std::make_unique<ThreadTaskGroup<PointSlot>>();
    wave_->group->SetCancelFlag(__atomic_load_n(&cancel, __ATOMIC_SEQ_CST));
  }
  uint64_t step = intervals_ >> coarse_;
  uint64_t points[64];
  uint32_t count = 0;
  for (uint64_t j = 0; j <= intervals_ && count < 64; j += step) points[count++] = j;
  if (int code = EvaluateWave(points, count, cancel)) return code;
  if (!found_) return kNoOptimumParameters;
  // The steps are 2 and then 1. From a best point 8, step 2 tests 6 and 10; if 10 wins, 8 and 12
  // are already evaluated and the walk settles, and step 1 tests 9 and 11.
  for (step /= 2; step > 0; step /= 2) {
    // Moves the best point by step until it stays; every move goes to a
    // greater value or to an equal one of smaller index, so the rounds end.
    for (;;) {
      const uint64_t previous = static_cast<uint64_t>(bestIndex_);
      count = 0;
      // Compared first because the unsigned difference would wrap below 0.
      if (step <= previous) points[count++] = previous - step;
      if (previous + step <= intervals_) points[count++] = previous + step;
      if (int code = EvaluateWave(points, count, cancel)) return code;
      if (static_cast<uint64_t>(bestIndex_) == previous) break;
    }
  }
  *best = best_;
  *bestIndex = bestIndex_;
  return kSuccess;
}

int DegreesOfFreedomGrid::EvaluateWave(const uint64_t* points, uint32_t count, const CancelPointer volatile& cancel) {
  if (!parallel_) {
    for (uint32_t i = 0; i < count; ++i) {
      if (int code = EvaluatePoint(points[i], cancel)) return code;
    }
    return kSuccess;
  }
  auto task = [this](PointSlot& slot, CancelPointer volatile& c) -> int32_t { return EvaluatePoint(slot.payload, c); };
  for (uint32_t i = 0; i < count; ++i) {
    // After a refused start the wave still waits, since tasks already running use this object.
    if (wave_->group->Run(static_cast<uint32_t>(points[i]), task) != kSuccess) break;
  }
  return wave_->group->Wait();
}

int DegreesOfFreedomGrid::EvaluatePoint(uint64_t j, const CancelPointer volatile& cancel) {
  {
    // Released before evaluate_ runs, so that points of a wave can be computed side by side. A
    // wave holds distinct points, so none is computed twice.
    std::lock_guard<qe_platform::CriticalSection> hold(lock_);
    if (evaluated_.find(j) != evaluated_.entries().end()) return kSuccess;
  }
  if (IsCancelRaised(cancel)) return kCancelled;
  const double f = static_cast<double>(j) * (1.0 / static_cast<double>(intervals_));
  const double t = (1.0 - f) * 0.0 + 1.0 * f;
  MultiSkewCandidate candidate{};
  if (int code = evaluate_(j, t, cancel, &candidate)) return code;
  std::lock_guard<qe_platform::CriticalSection> hold(lock_);
  const int64_t index = static_cast<int64_t>(j);
  // Equal values go to the smaller index, so the winner does not depend on the order in which
  // tasks finish. NaN and infinite values cannot win.
  if (std::isfinite(candidate.value) &&
      (candidate.value > best_.value || (candidate.value == best_.value && index <= bestIndex_))) {
    best_ = candidate;
    bestIndex_ = index;
    found_ = true;
  }
  try {
    // Recorded even when the value lost or was not finite, so that the walk does not compute the
    // point again.
    evaluated_.insert(j);
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
  return kSuccess;
}

}  // namespace qe_ns
