// ParallelSection: caps how many workers of the pool one driver may occupy.
//
// ParallelSection(wanted, threads) is built by a driver before it submits a
// batch, with `wanted` the most workers it may use (its model's
// GetMaxThreads) and `threads` the pool's thread count. It is inactive, and
// the driver runs serially, when min(wanted, threads) < 2 or when the caller
// is itself a worker of the pool. When active and threads > wanted, it takes
// threads - wanted counts of the pool's idle-worker semaphore (waiting for
// each), so that at most `wanted` tasks can be claimed while it lives; the
// destructor gives them back. A thread count above the workers actually
// running is taken as that number, so a section never waits for counts that
// cannot exist. Two live sections on one pool may between them hold every
// count and wait for each other: the large drivers take the per-process pool
// mutex before they build one. Used by one thread; not copyable.
#pragma once

#include <cstdint>

#include "runtime/thread_pool.h"

namespace qe_ns {

class ParallelSection {
 public:
  // On the process-wide pool.
  ParallelSection(uint32_t wanted, uint32_t threads);
  ParallelSection(uint32_t wanted, uint32_t threads, WorkerPool& pool);
  ~ParallelSection();
  ParallelSection(const ParallelSection&) = delete;
  ParallelSection& operator=(const ParallelSection&) = delete;

  // True when the caller may run in parallel.
  bool active() const { return active_; }
  // The semaphore counts held.
  uint32_t held() const { return held_; }

 private:
  WorkerPool* pool_;
  bool active_ = false;
  uint32_t held_ = 0;
};

}  // namespace qe_ns
