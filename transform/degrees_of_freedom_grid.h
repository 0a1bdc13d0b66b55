// The degrees-of-freedom search of a Student t candidate of the multi-skew
// fit: t = j / 16 on [0, 1] (df = 1 / t^2 + 2, so t = 1 is df 3 and t = 0 the
// normal limit), first the coarse points j = 0, 4, .., 16, then steps of 2
// and 1 around the best point until it stays. Each point is evaluated at most
// once; the best is the greatest finite value, the smallest j among equal
// values, so the result does not depend on the order in which evaluations
// finish.
//
// The points of one step are evaluated in parallel on a task group when the
// pool has more than one worker and the calling thread is not one of them;
// otherwise one after the other. The evaluated set and the best record are
// guarded by one lock. A grid object runs once, driven by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/sync.h"
#include "runtime/cancel_flag.h"
#include "runtime/thread_pool.h"
#include "runtime/uint64_hash_map.h"
#include "transform/multi_skew_search.h"

namespace qe_ns {

class DegreesOfFreedomGrid {
 public:
  // Fits the candidate at grid point index (t its position; 0 means the
  // normal distribution) into *candidate. 0, or a code that ends the grid.
  // Called from any thread; must be safe to call for distinct points at once.
  using Evaluate =
      std::function<int(uint64_t index, double t, const CancelPointer volatile& cancel, MultiSkewCandidate* candidate)>;

  // pool: null for the process-wide pool.
  DegreesOfFreedomGrid(Evaluate evaluate, WorkerPool* pool);
  ~DegreesOfFreedomGrid();
  DegreesOfFreedomGrid(const DegreesOfFreedomGrid&) = delete;
  DegreesOfFreedomGrid& operator=(const DegreesOfFreedomGrid&) = delete;

  // The number of grid intervals (16).
  uint64_t Intervals() const { return intervals_; }
  // Runs the search: 0 with the best candidate and its index; 47 when no
  // point gave a finite value; 25 when cancelled (tested before each point);
  // 2 for memory; the first other code of an evaluation.
  int Run(const CancelPointer volatile& cancel, MultiSkewCandidate* best, int64_t* bestIndex);

 private:
  struct Wave;
  int EvaluateWave(const uint64_t* points, uint32_t count, const CancelPointer volatile& cancel);
  int EvaluatePoint(uint64_t j, const CancelPointer volatile& cancel);

  Evaluate evaluate_;
  WorkerPool* pool_;
  uint32_t coarse_ = 0;
  uint32_t levels_ = 0;
  uint64_t intervals_ = 0;
  bool parallel_ = false;
  std::unique_ptr<Wave> wave_;

  qe_platform::CriticalSection lock_{1024};  // guards the set and the best record
  UInt64HashMap<void> evaluated_;
  bool found_ = false;
  int64_t bestIndex_ = -1;
  MultiSkewCandidate best_;
};

}  // namespace qe_ns
