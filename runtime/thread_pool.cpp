#include "runtime/thread_pool.h"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <limits>

#include "platform/debug_output.h"
#include "platform/sync.h"
#include "runtime/environment_settings.h"
#include "runtime/lazy_static_guard.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr int32_t kNotStarted = 0;
constexpr int32_t kRunning = 1;
constexpr int32_t kStopped = 2;

}  // namespace

uint32_t ComputeNumberOfThreads(uint32_t processors, const std::optional<std::string>& cap) {
  const int32_t value = cap ? ParseEnvironmentInteger(*cap) : static_cast<int32_t>(kDefaultPoolThreadCap);
  // Unsigned comparison: a negative cap is a huge number and caps nothing.
  uint32_t n = std::min(processors, static_cast<uint32_t>(value));
  if (n <= 1) n = 1;
  if (n > kMaxPoolThreads) n = kMaxPoolThreads;
  return n;
}

int32_t RunPoolTask(const PoolTask& task) {
  int32_t code = kSuccess;
  try {
    code = task.routine(task.argument, task.cancel_pointer);
  } catch (...) {
    // The storage layer throws the integer 1, allocations std::bad_alloc;
    // neither may end the process from a worker.
    std::feclearexcept(FE_ALL_EXCEPT);
    code = kNotEnoughMemory;
  }
  if (code != kSuccess) {
    int32_t none = kSuccess;
    task.first_error->compare_exchange_strong(none, code);
    __atomic_store_n(task.own_flag, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(task.cancel_pointer, task.own_flag, __ATOMIC_SEQ_CST);
  }
  return code;
}

struct WorkerPool::Core {
  // Serialises Start and Stop.
  qe_platform::CriticalSection lock{1024};
  std::atomic<int32_t> state{kNotStarted};
  std::atomic<uint32_t> started{0};
  // Count = idle workers not yet claimed (less the counts that parallel
  // sections hold).
  qe_platform::HandOffSemaphore free_threads{0};
  // Bit i set while worker i is idle.
  std::atomic<uint32_t> idle_mask{0};
  // Workers that Stop gave up on; their records must stay alive.
  std::atomic<uint32_t> detached{0};
  thread_info threads[kMaxPoolThreads];
  // Link in the list of records kept for detached workers.
  Core* next_kept = nullptr;
};

namespace {
// The pool whose worker the calling thread is, if any.
thread_local const void* t_worker_of = nullptr;
// Records of destroyed pools that still have detached workers: kept for the
// life of the process (and reachable, so they are not reported as leaks).
std::atomic<WorkerPool::Core*> g_kept_cores{nullptr};
}  // namespace

WorkerPool::WorkerPool() : core_(new Core) {}

WorkerPool::~WorkerPool() {
  Stop(kPoolStopTimeoutMs);
  if (core_->detached.load() == 0) {
    delete core_;
    return;
  }
  // A detached worker may still read its record: keep the records alive.
  core_->next_kept = g_kept_cores.load();
  while (!g_kept_cores.compare_exchange_weak(core_->next_kept, core_)) {
  }
}

uint32_t WorkerPool::Start(uint32_t count) {
  std::lock_guard<qe_platform::CriticalSection> guard(core_->lock);
  if (core_->state.load() != kNotStarted) return core_->started.load();
  count = std::min(count, kMaxPoolThreads);
  for (uint32_t i = 0; i < count; ++i) {
    thread_info* info = &core_->threads[i];
    info->index = i;
    Core* core = core_;
    if (!info->thread.Start([core, info] { return sftThreadFunc(core, info); })) break;
    core_->started.fetch_add(1);
  }
  // Running only once every worker is counted, so that a caller that sees the
  // pool running also sees its final size.
  core_->state.store(kRunning);
  return core_->started.load();
}

uint32_t WorkerPool::StartedCount() const { return core_->started.load(); }

bool WorkerPool::IsRunning() const { return core_->state.load() == kRunning; }

bool WorkerPool::IsWorkerThread() const { return t_worker_of == core_; }

void WorkerPool::WaitFreeThread() { core_->free_threads.Wait(); }

void WorkerPool::ReleaseFreeThread() { core_->free_threads.Release(1); }

thread_info* WorkerPool::GetFreeThread() {
  uint32_t mask = core_->idle_mask.load();
  for (;;) {
    if (mask == 0) {
      // A held count always finds a set bit; this would be a broken count.
      qe_platform::OutputDebugStringA("BAD: static_thread_pool::\n");
      qe_platform::YieldProcessor();
      mask = core_->idle_mask.load();
      continue;
    }
    const uint32_t bit = mask & (~mask + 1);
    if (core_->idle_mask.compare_exchange_weak(mask, mask & ~bit)) {
      return &core_->threads[std::countr_zero(bit)];
    }
  }
}

void WorkerPool::Dispatch(thread_info* worker, const PoolTask& task) {
  worker->task = task;
  worker->wake.Set();
}

uint32_t WorkerPool::sftThreadFunc(Core* core, thread_info* info) {
  t_worker_of = core;
  const uint32_t bit = 1u << info->index;
  for (;;) {
    // Idle: the bit is set before the count is released, so that a claimed
    // count always finds a bit.
    core->idle_mask.fetch_or(bit);
    core->free_threads.Release(1);
    info->wake.Wait();
    if (info->task.routine != nullptr) {
      const PoolTask task = info->task;
      info->task.routine = nullptr;
      RunPoolTask(task);
      // The group may be destroyed as soon as its count reaches 0: nothing of
      // it is touched after the done event is set.
      if (task.pending->fetch_sub(1) == 1) task.done->Set();
    }
    if (core->state.load() == kStopped) {
      qe_platform::OutputDebugStringA("exit static_thread_pool::ThreadFunc()\n");
      return 0;
    }
  }
}

uint32_t WorkerPool::Stop(uint32_t timeout_ms) {
  std::lock_guard<qe_platform::CriticalSection> guard(core_->lock);
  int32_t expected = kRunning;
  if (!core_->state.compare_exchange_strong(expected, kStopped)) {
    core_->state.store(kStopped);  // a pool never started never starts now
    return 0;
  }
  uint32_t detached = 0;
  const uint32_t started = core_->started.load();
  for (uint32_t i = 0; i < started; ++i) {
    thread_info& info = core_->threads[i];
    info.wake.Set();
    if (!info.thread.Join(timeout_ms)) {
      info.thread.Detach();
      ++detached;
    }
  }
  core_->started.store(0);
  core_->detached.fetch_add(detached);
  return detached;
}

WorkerPool& ProcessWorkerPool() {
  static LazyStaticGuard<WorkerPool> pool;
  return pool.Get();
}

}  // namespace qe_ns
