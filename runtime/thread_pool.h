// The worker pool behind qe_ns::static_thread_pool.
//
// A WorkerPool owns up to 32 long-lived worker threads, started once and
// parked on their own wake events. A submitter takes one count of the pool's
// semaphore (WaitFreeThread: the count is the number of idle workers not yet
// claimed), claims the idle worker with the lowest index (GetFreeThread) and
// hands it one PoolTask (Dispatch). Nothing is allocated per task. The worker
// runs the task, records a failure in the submitting group, counts the task
// down, and parks itself again.
//
// The process has one pool (ProcessWorkerPool, started by
// static_thread_pool::init and stopped at exit); tests and benchmarks may make
// private pools of any size. Stop wakes every worker and waits for each with a
// time-out; a worker still busy after it is detached, and the pool's records
// are then kept alive (leaked) so that nothing is destroyed under it. A pool
// starts at most once: after Stop it stays stopped.
//
// All operations are safe from any thread. A task must not wait on the pool
// it runs on; task groups run their tasks inline on a worker instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/spin_wait.h"
#include "platform/thread.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

inline constexpr uint32_t kMaxPoolThreads = 32;
// The cap on workers when QE_SMP_MAX_THREADS is unset.
inline constexpr uint32_t kDefaultPoolThreadCap = 16;
// How long Stop waits for each worker at process exit.
inline constexpr uint32_t kPoolStopTimeoutMs = 1000;

// The configured worker count: the processor count, capped by the value of
// QE_SMP_MAX_THREADS read as a decimal integer (16 when unset), compared as
// unsigned 32-bit numbers (so a negative cap leaves the processors), then
// limited to 1..32.
uint32_t ComputeNumberOfThreads(uint32_t processors, const std::optional<std::string>& cap);

// One task as a worker runs it: the routine and its argument, and where the
// submitting group keeps its redirectable cancel pointer, its own flag, its
// first error, its pending count and its done event.
struct PoolTask {
  int32_t (*routine)(void* argument, CancelPointer volatile* cancel_pointer) = nullptr;
  void* argument = nullptr;
  CancelPointer volatile* cancel_pointer = nullptr;
  int32_t* own_flag = nullptr;
  std::atomic<int32_t>* first_error = nullptr;
  std::atomic<int32_t>* pending = nullptr;
  qe_platform::WakeSignal* done = nullptr;
};

// Runs the routine of a task on the calling thread. An exception becomes code
// 2 (and the floating-point exception flags are cleared). A non-zero result
// becomes the group's first error unless it has one, raises the group's own
// flag and points its cancel pointer at that flag, so that sibling tasks see
// it; the host's flag is never written. Returns the task's code. Does not
// touch the pending count.
int32_t RunPoolTask(const PoolTask& task);

// One worker. The task is written by the submitter that claimed the worker,
// before it sets the wake event.
struct thread_info {
  uint32_t index = 0;  // bit in the idle mask, slot in every task group
  qe_platform::Thread thread;
  qe_platform::WakeSignal wake;
  PoolTask task;
};

class WorkerPool {
 public:
  WorkerPool();
  // Stops the pool (kPoolStopTimeoutMs per worker).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // On the first call, starts min(count, 32) workers (fewer when a thread
  // cannot be started) and returns how many run; later calls return
  // StartedCount(). A stopped pool starts nothing and returns 0.
  uint32_t Start(uint32_t count);
  // Workers started and not yet stopped.
  uint32_t StartedCount() const;
  bool IsRunning() const;
  // True when the calling thread is one of this pool's workers.
  bool IsWorkerThread() const;

  // Takes one count of the idle-worker semaphore, waiting without time-out.
  void WaitFreeThread();
  // Gives one count back.
  void ReleaseFreeThread();
  // Claims the idle worker with the lowest index. The caller holds a count.
  thread_info* GetFreeThread();
  // Hands a task to a claimed worker and wakes it.
  void Dispatch(thread_info* worker, const PoolTask& task);

  // Stops the workers: each is woken and waited for up to timeout_ms; one
  // still running is detached. Returns the number detached. Does nothing
  // (returns 0) on a pool that is not running.
  uint32_t Stop(uint32_t timeout_ms);

  struct Core;

 private:
  static uint32_t sftThreadFunc(Core* core, thread_info* info);

  Core* core_;
};

// The process-wide pool; never destroyed.
WorkerPool& ProcessWorkerPool();

}  // namespace qe_ns
