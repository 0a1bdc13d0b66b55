/*
 * Lets a holder take either a pool mutex that lives inside this process or a named lock with a
 * file folder behind it. Both paths call Unlock first, so a switch never leaves the earlier mutex
 * held.
 */
#include "runtime/named_process_mutex.h"

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>

#include "platform/sync.h"
#include "platform/system_info.h"
#include "platform/thread.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"

namespace qe_ns {
namespace {

// The pool mutex serialises jobs within one process only, so it needs no
// file: a process-local mutex, recursive per thread like a kernel mutex.
class PoolMutexState {
 public:
  bool TryLockFor(uint32_t timeout_ms) {
    const uint64_t me = qe_platform::CurrentThreadId();
    std::unique_lock<std::mutex> lock(mutex_);
    // Tested before the wait: owner_ is non-zero while this thread holds the mutex, so its own
    // nested attempt would otherwise just time out.
    if (owner_ == me) {
      ++depth_;
      return true;
    }
    if (!released_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return owner_ == 0; })) {
      return false;
    }
    owner_ = me;
    depth_ = 1;
    return true;
  }
  void Unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    // A call from a thread that is not the owner changes nothing. After two successful attempts by
    // one thread, only the second Unlock frees the mutex and wakes a waiter.
    if (owner_ != qe_platform::CurrentThreadId()) return;
    if (--depth_ == 0) {
      owner_ = 0;
      released_.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  uint64_t owner_ = 0;
  uint32_t depth_ = 0;
};

PoolMutexState& PoolMutex() {
  // Never deleted, so holders released during static destruction still find it.
  static auto* mutex = new PoolMutexState();
  return *mutex;
}

}  // namespace

std::wstring NamedProcessMutex::PoolMutexName(uint32_t process_id) {
  wchar_t pid[16];
  // Process 4660 gives "1234_"; eight hex digits, the underscore and the zero fit in 16.
  std::swprintf(pid, 16, L"%X_", process_id);
  return std::wstring(L"Idvuym_Y6F65K7T768V0x84HW9RN2J9P97NKS6R_") + pid + L"TPOOL";
}

std::wstring NamedProcessMutex::ComputationMutexName(std::wstring_view name) {
  return std::wstring(L"Ezwjbj_G2T12L9J244P6t50ZX0JV5X5N26BFC5P_").append(name);
}

bool NamedProcessMutex::TryLockThreadPool() {
  Unlock();
  pool_held_ = PoolMutex().TryLockFor(kPoolAttemptMs);
  return pool_held_;
}

void NamedProcessMutex::LockResource(std::wstring_view name) {
  Unlock();
  const std::string folder = qe_platform::ToUtf8(GetTemporaryPath());
  const std::string full = qe_platform::ToUtf8(ComputationMutexName(name));
  (void)resource_.Acquire(folder, full, qe_platform::kInfinite);
}

void NamedProcessMutex::Unlock() {
  // The flag records this holder's own share. The mutex is recursive per thread, so an unlock
  // without it could drop a level taken by another holder on the same thread.
  if (pool_held_) {
    PoolMutex().Unlock();
    pool_held_ = false;
  }
  resource_.Release();
}

}  // namespace qe_ns
