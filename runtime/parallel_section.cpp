/*
 * Decides whether a driver may run in parallel and, if so, holds back surplus workers by taking
 * their semaphore counts until destruction.
 */
#include "runtime/parallel_section.h"

#include <algorithm>

namespace qe_ns {

ParallelSection::ParallelSection(uint32_t wanted, uint32_t threads)
    : ParallelSection(wanted, threads, ProcessWorkerPool()) {}

ParallelSection::ParallelSection(uint32_t wanted, uint32_t threads, WorkerPool& pool) : pool_(&pool) {
  if (std::min(wanted, threads) < 2) return;
  // A task never waits for the pool it runs on.
  if (pool.IsWorkerThread()) return;
  active_ = true;
  // With wanted 3, threads 8 and 6 workers started, 3 counts are taken.
  threads = std::min(threads, pool.StartedCount());
  if (threads > wanted) {
    for (uint32_t i = wanted; i < threads; ++i) {
      pool.WaitFreeThread();
      ++held_;
    }
  }
}

ParallelSection::~ParallelSection() {
  for (; held_ > 0; --held_) pool_->ReleaseFreeThread();
}

}  // namespace qe_ns
