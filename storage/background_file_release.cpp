#include "storage/background_file_release.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/files.h"
#include "platform/system_info.h"
#include "platform/thread.h"
#include "runtime/global_mapping_cache.h"
#include "runtime/lazy_static_guard.h"

namespace share_ns {
namespace {

// Beyond this many stores waiting, a dropping thread releases its own: the
// queue never holds more than a few files' pages and descriptors.
constexpr size_t kMostWaiting = 8;
// How long exit waits for the thread; it then goes on without it.
constexpr uint32_t kExitJoinTimeoutMs = 30000;

struct Store {
  std::vector<int32_t> registrations;
  int fd = -1;
  std::vector<qe_ns::LargeDoubleArray> arrays;
};

struct Releases {
  std::mutex mutex;
  std::condition_variable wake;  // to the thread: a store, or the exit
  std::condition_variable idle;  // to waiters: nothing queued or in hand
  std::vector<Store> queue;
  bool busy = false;
  bool exiting = false;
  bool exit_registered = false;
  // The process whose thread it is (0 before the first start): a forked
  // child sees its parent's number and never touches the lock or queue.
  std::atomic<uint32_t> owner{0};
  qe_platform::Thread thread;
};

Releases& State() {
  static qe_ns::LazyStaticGuard<Releases> releases;
  return releases.Get();
}

bool OwnedElsewhere(const Releases& r) {
  const uint32_t owner = r.owner.load(std::memory_order_acquire);
  return owner != 0 && owner != qe_platform::ProcessId();
}

void ReleaseNow(Store& store) noexcept {
  // A file without a name is emptied first, so that its pages leave the
  // views through the file: unmapping views that still hold a large
  // table's pages keeps the process's address-space lock for milliseconds,
  // and the other threads' mappings (and the page faults queued behind
  // them) wait meanwhile. No one can open the file again to read it.
  if (store.fd >= 0 && qe_platform::IsUnlinkedFile(store.fd)) qe_platform::TruncateFile(store.fd, 0);
  qe_ns::GlobalMappingCache& registry = qe_ns::GlobalMappingCache::Instance();
  for (const int32_t registration : store.registrations) registry.UnregisterMapping(registration);
  store.registrations.clear();
  if (store.fd >= 0) qe_platform::CloseFile(store.fd);
  store.fd = -1;
  store.arrays.clear();
}

uint32_t ThreadRoutine() {
  Releases& r = State();
  for (;;) {
    std::vector<Store> stores;
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      r.wake.wait(lock, [&r] { return !r.queue.empty() || r.exiting; });
      if (r.queue.empty()) return 0;
      stores.swap(r.queue);
      r.busy = true;
    }
    for (Store& store : stores) ReleaseNow(store);
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      r.busy = false;
    }
    r.idle.notify_all();
  }
}

void JoinAtExit() {
  Releases& r = State();
  if (OwnedElsewhere(r)) return;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.exiting = true;
  }
  r.wake.notify_all();
  // What is queued is released before the thread ends.
  if (!r.thread.Join(kExitJoinTimeoutMs)) r.thread.Detach();
}

// Starts the thread under the lock; false when it cannot run (the exit
// handler comes first, so that a running thread is always joined).
bool Start(Releases& r) {
  if (!r.exit_registered) {
    if (std::atexit(&JoinAtExit) != 0) return false;
    r.exit_registered = true;
  }
  r.owner.store(qe_platform::ProcessId(), std::memory_order_release);
  try {
    if (r.thread.Start(&ThreadRoutine)) return true;
  } catch (...) {
  }
  r.owner.store(0, std::memory_order_release);
  return false;
}

void HandOver(Store&& handed) noexcept {
  Store store = std::move(handed);
  Releases& r = State();
  if (!OwnedElsewhere(r)) {
    std::unique_lock<std::mutex> lock(r.mutex);
    const bool running = r.owner.load(std::memory_order_relaxed) != 0;
    if (!r.exiting && r.queue.size() < kMostWaiting && (running || Start(r))) {
      try {
        r.queue.push_back(std::move(store));
        lock.unlock();
        r.wake.notify_one();
        return;
      } catch (...) {
        // No room in the queue: released here.
      }
    }
  }
  ReleaseNow(store);
}

}  // namespace

void ReleaseMappingsAndCloseLater(std::vector<int32_t>&& registrations, int fd) noexcept {
  HandOver(Store{std::move(registrations), fd, {}});
}

void FreeArraysLater(std::vector<qe_ns::LargeDoubleArray>&& arrays) noexcept {
  HandOver(Store{{}, -1, std::move(arrays)});
}

void WaitForBackgroundReleases() {
  Releases& r = State();
  if (OwnedElsewhere(r)) return;
  std::unique_lock<std::mutex> lock(r.mutex);
  r.idle.wait(lock, [&r] { return r.queue.empty() && !r.busy; });
}

}  // namespace share_ns
