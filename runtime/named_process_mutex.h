// Holder of one named mutex: the per-process pool mutex that lets one of the
// largest parallel jobs run at a time, or a computation mutex shared by all
// processes and named after the digest of a computation's inputs.
//
// A holder holds at most one mutex; taking another first releases the held
// one. A holder belongs to one thread: it is taken and released there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/named_lock.h"

namespace qe_ns {

class NamedProcessMutex {
 public:
  NamedProcessMutex() = default;
  ~NamedProcessMutex() { Unlock(); }
  NamedProcessMutex(const NamedProcessMutex&) = delete;
  NamedProcessMutex& operator=(const NamedProcessMutex&) = delete;

  // One attempt of at most 250 ms at the pool mutex. Callers retry until it
  // succeeds, testing their cancel flag between attempts.
  bool TryLockThreadPool();
  // Waits without time-out for the computation mutex of the name. When the
  // name is unusable or the wait fails, nothing is held and the caller goes on
  // without it.
  void LockResource(std::wstring_view name);
  // Releases what is held; nothing on an empty holder.
  void Unlock();
  bool IsHeld() const { return pool_held_ || resource_.Held(); }

  // "Idvuym_Y6F65K7T768V0x84HW9RN2J9P97NKS6R_" + pid in "%X_" + "TPOOL".
  static std::wstring PoolMutexName(uint32_t process_id);
  // "Ezwjbj_G2T12L9J244P6t50ZX0JV5X5N26BFC5P_" + the caller's name.
  static std::wstring ComputationMutexName(std::wstring_view name);

  static constexpr uint32_t kPoolAttemptMs = 250;

 private:
  bool pool_held_ = false;
  qe_platform::NamedLock resource_;
};

}  // namespace qe_ns
