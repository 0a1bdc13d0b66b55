// Spin-once construction of process-wide objects.
//
// The first thread to ask builds the object; others yield until it is ready.
// When construction throws, the guard returns to "not built" and the next call
// tries again. The guard is constant-initialised, so it can be used from other
// load-time initialisers. Built objects are never destroyed: at process exit
// other threads may still be running, and they may still reach the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/sync.h"

namespace qe_ns {

template <class T>
class LazyStaticGuard {
 public:
  constexpr LazyStaticGuard() noexcept = default;
  LazyStaticGuard(const LazyStaticGuard&) = delete;
  LazyStaticGuard& operator=(const LazyStaticGuard&) = delete;

  // Returns the object, building it with make() (which returns a T) on the
  // first call.
  template <class Factory>
  T& Get(Factory&& make) {
    if (state_.load(std::memory_order_acquire) == kReady) return *object_;
    for (;;) {
      int32_t expected = kNotBuilt;
      if (state_.compare_exchange_strong(expected, kBuilding, std::memory_order_acq_rel)) {
        try {
          object_ = ::new (static_cast<void*>(storage_)) T(std::forward<Factory>(make)());
        } catch (...) {
          state_.store(kNotBuilt, std::memory_order_release);
          throw;
        }
        state_.store(kReady, std::memory_order_release);
        return *object_;
      }
      if (expected == kReady) return *object_;
      qe_platform::YieldProcessor();
    }
  }

  T& Get() {
    return Get([] { return T(); });
  }

  bool Built() const { return state_.load(std::memory_order_acquire) == kReady; }

 private:
  static constexpr int32_t kNotBuilt = 0;
  static constexpr int32_t kBuilding = 1;
  static constexpr int32_t kReady = 2;

  std::atomic<int32_t> state_{kNotBuilt};
  T* object_ = nullptr;
  alignas(T) unsigned char storage_[sizeof(T)] = {};
};

}  // namespace qe_ns
