/*
 * Starts, sizes and stops the worker pool of the process. The thread count is worked out on first
 * need and then kept; init starts the workers with it and arranges for them to be stopped at exit.
 * One lock covers computing the count and starting, while the remaining calls go straight to the
 * pool.
 */
#include "qeengine/static_thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/environment.h"
#include "platform/sync.h"
#include "platform/system_info.h"
#include "runtime/lazy_static_guard.h"
#include "runtime/thread_pool.h"

namespace qe_ns {
namespace {

// The pool's lock and configured count. Never destroyed: workers and exit
// handlers may reach it until the process ends.
struct PoolSettings {
  qe_platform::CriticalSection g_cs{1024};
  std::atomic<uint32_t> g_nThreads{0};
  bool exit_registered = false;
};

PoolSettings& Settings() {
  static LazyStaticGuard<PoolSettings> settings;
  return settings.Get();
}

void FreeThreadPoolAtExit() { static_thread_pool<static_thread_poolT>::free_thread_pool(); }

}  // namespace

template <class Tag>
uint32_t static_thread_pool<Tag>::GetNumberOfThreads() {
  PoolSettings& settings = Settings();
  const uint32_t known = settings.g_nThreads.load();
  if (known != 0) return known;
  std::lock_guard<qe_platform::CriticalSection> guard(settings.g_cs);
  // Looked at again under the lock, because another thread may have stored the count since the
  // first test.
  if (settings.g_nThreads.load() == 0) {
    settings.g_nThreads.store(ComputeNumberOfThreads(
        qe_platform::ProcessorCount(), qe_platform::GetEnvironmentVariable("QE_SMP_MAX_THREADS")));
  }
  return settings.g_nThreads.load();
}

template <class Tag>
uint32_t static_thread_pool<Tag>::init() {
  WorkerPool& pool = ProcessWorkerPool();
  if (pool.IsRunning()) return pool.StartedCount();
  PoolSettings& settings = Settings();
  std::lock_guard<qe_platform::CriticalSection> guard(settings.g_cs);
  // The flag outlives a stop, so starting the pool again does not register the handler twice.
  if (!settings.exit_registered) {
    settings.exit_registered = true;
    std::atexit(&FreeThreadPoolAtExit);
  }
  // The lock is still held, and GetNumberOfThreads takes it again while the count is unknown, so
  // it must allow re-entry by its holder.
  return pool.Start(GetNumberOfThreads());
}

template <class Tag>
bool static_thread_pool<Tag>::IsOutsideCall() {
  const WorkerPool& pool = ProcessWorkerPool();
  return pool.StartedCount() == 0 || !pool.IsWorkerThread();
}

template <class Tag>
void static_thread_pool<Tag>::WaitFreeThread() {
  ProcessWorkerPool().WaitFreeThread();
}

template <class Tag>
void static_thread_pool<Tag>::ReleaseFreeThread() {
  ProcessWorkerPool().ReleaseFreeThread();
}

template <class Tag>
void static_thread_pool<Tag>::free_thread_pool() {
  WorkerPool& pool = ProcessWorkerPool();
  if (!pool.IsRunning()) return;
  qe_platform::OutputDebugStringA("static_thread_pool::free()\n");
  pool.Stop(kPoolStopTimeoutMs);
}

// The member bodies are defined in this source, so other sources link to this instance.
template class static_thread_pool<static_thread_poolT>;

}  // namespace qe_ns
