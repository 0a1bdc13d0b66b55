// qe_ns::static_thread_pool: the library's process-wide pool of worker
// threads.
//
// The pool is started by the first parallel job (init) and kept until process
// exit, when free_thread_pool stops it (each worker is woken and waited for up
// to 1,000 ms; one still busy is left to finish on its own). Its worker count
// is fixed on first use: the processors this process may run on, capped by
// QE_SMP_MAX_THREADS (16 when unset), at least 1 and at most 32. Work is
// submitted through the library's task groups; the host reads the counts and
// may ask whether it runs on a worker. All members are static and safe from
// any thread.
#pragma once

#include <cstdint>

#include "qeengine/export.h"

namespace qe_ns {

struct QE_EXPORT static_thread_poolT {};

template <class Tag>
class QE_EXPORT static_thread_pool {
 public:
  static_thread_pool() = delete;

  // The configured worker count, computed once.
  static uint32_t GetNumberOfThreads();
  // Starts the pool on the first call; returns the number of workers running
  // (0 when none could be started, or after free_thread_pool).
  static uint32_t init();
  // True when no worker runs or the calling thread is not a worker (work may
  // then be submitted and waited for).
  static bool IsOutsideCall();
  // Takes, waiting without time-out, or gives back one count of idle workers.
  static void WaitFreeThread();
  static void ReleaseFreeThread();
  // Stops the workers; registered for process exit by the first init. The
  // pool does not start again afterwards.
  static void free_thread_pool();
};

extern template class static_thread_pool<static_thread_poolT>;

}  // namespace qe_ns
