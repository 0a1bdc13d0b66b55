// Synchronisation primitives with the semantics the engine's algorithms were
// designed around: re-entrant critical sections, auto- and manual-reset
// events, bounded counting semaphores. All are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qe_platform {

// Waits forever when passed as a time-out.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A re-entrant lock: the owning thread may enter again. The spin count of the
// original design is accepted and ignored. Satisfies Lockable, so it works
// with std::lock_guard and std::unique_lock.
class CriticalSection {
 public:
  explicit CriticalSection(uint32_t spin_count = 0) { (void)spin_count; }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }

  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
};

// An event: Set wakes waiters; an auto-reset event lets exactly one waiter
// through per Set and clears itself, a manual-reset event stays set until
// Reset.
class Event {
 public:
  Event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was set within the time-out (milliseconds).
  bool Wait(uint32_t timeout_ms = kInfinite);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_;
  bool set_;
};

// A counting semaphore with a maximum count, as the worker pool needs it.
class Semaphore {
 public:
  Semaphore(int32_t initial, int32_t maximum) : count_(initial), max_(maximum) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds n counts; false (nothing added) when that would pass the maximum.
  bool Release(int32_t n = 1);
  // Takes one count; false on time-out.
  bool Wait(uint32_t timeout_ms = kInfinite);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int32_t count_;
  const int32_t max_;
};

// Gives up the rest of the time slice (Sleep(0)).
void YieldProcessor();
void SleepMilliseconds(uint32_t ms);

}  // namespace qe_platform
