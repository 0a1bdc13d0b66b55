/*
 * Events and semaphores built from a mutex, a condition variable and a flag or count. Setters
 * change the state and notify under the mutex; waiters recheck it through WaitFor, so spurious
 * wake-ups are absorbed.
 */
#include "platform/sync.h"

#include <thread>

namespace qe_platform {
namespace {

template <class Predicate>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeout_ms,
             Predicate ready) {
  // Needs its own branch: as a plain duration the value would expire after about 49.7 days.
  if (timeout_ms == kInfinite) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

}  // namespace

void Event::Set() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = true;
  if (manual_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = false;
}

bool Event::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitFor(cv_, lock, timeout_ms, [this] { return set_; })) return false;
  // Cleared under the lock that saw it set, so no second waiter can pass on the same Set.
  if (!manual_) set_ = false;
  return true;
}

bool Semaphore::Release(int32_t n) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Subtracting from max_ avoids overflow in count_ + n.
  if (n < 0 || count_ > max_ - n) return false;
  count_ += n;
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
  return true;
}

bool Semaphore::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitFor(cv_, lock, timeout_ms, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void YieldProcessor() { std::this_thread::yield(); }

void SleepMilliseconds(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

}  // namespace qe_platform
