// Hand-off primitives for waits that usually end within microseconds: the
// worker pool's wake-ups, its idle-worker count and the end of a batch.
//
// A waiter first spins (checking, with a processor pause between checks) for
// a bounded number of rounds and only then blocks in the kernel, so a quick
// hand-off costs neither a sleep nor a wake-up system call. Blocking uses
// std::atomic wait and notify. Both classes are safe from any thread; a
// WakeSignal has one waiter at a time.
#pragma once

#include <atomic>
#include <cstdint>

namespace qe_platform {

// Checks a waiter makes before it blocks (some microseconds to a few tens,
// depending on the processor's pause).
inline constexpr uint32_t kHandOffSpins = 1024;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// An auto-reset signal: Set lets the next (or the current) Wait return once.
class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Everything the setter wrote before Set is visible to the waiter after
  // Wait returns. Set reads nothing of the signal after making it set, so the
  // waiter may destroy the signal as soon as its Wait returned.
  void Set() {
    if (state_.exchange(kSet) == kSleeping) state_.notify_one();
  }

  void Wait() {
    for (uint32_t i = 0; i < kHandOffSpins; ++i) {
      if (state_.load(std::memory_order_relaxed) == kSet && state_.exchange(kClear) == kSet) return;
      CpuRelax();
    }
    for (;;) {
      uint32_t state = kClear;
      if (state_.compare_exchange_strong(state, kSleeping) || state == kSleeping) {
        state_.wait(kSleeping);
        continue;
      }
      // state is kSet.
      if (state_.exchange(kClear) == kSet) return;
    }
  }

 private:
  static constexpr uint32_t kClear = 0;
  static constexpr uint32_t kSet = 1;
  static constexpr uint32_t kSleeping = 2;  // clear, and the waiter blocks
  std::atomic<uint32_t> state_{kClear};
};

// A counting semaphore without a maximum.
class HandOffSemaphore {
 public:
  explicit HandOffSemaphore(int32_t initial = 0) : count_(initial) {}
  HandOffSemaphore(const HandOffSemaphore&) = delete;
  HandOffSemaphore& operator=(const HandOffSemaphore&) = delete;

  void Release(int32_t n = 1) {
    count_.fetch_add(n);
    // A waiter announces itself before it checks the count for the last time,
    // so either it sees this count or this sees it.
    if (sleepers_.load() == 0) return;
    if (n == 1) {
      count_.notify_one();
    } else {
      count_.notify_all();
    }
  }

  // Takes one count, waiting without time-out.
  void Wait() {
    for (uint32_t i = 0; i < kHandOffSpins; ++i) {
      if (TryTake()) return;
      CpuRelax();
    }
    sleepers_.fetch_add(1);
    for (;;) {
      int32_t count = count_.load();
      while (count > 0) {
        if (count_.compare_exchange_weak(count, count - 1)) {
          sleepers_.fetch_sub(1);
          return;
        }
      }
      count_.wait(count);
    }
  }

  // Takes one count when there is one.
  bool TryTake() {
    int32_t count = count_.load(std::memory_order_relaxed);
    while (count > 0) {
      if (count_.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
  }

 private:
  std::atomic<int32_t> count_;
  std::atomic<int32_t> sleepers_{0};
};

}  // namespace qe_platform
