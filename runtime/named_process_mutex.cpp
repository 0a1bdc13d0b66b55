#include "runtime/named_process_mutex.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/sync.h"
#include "platform/system_info.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"

namespace qe_ns {
namespace {

// The pool mutex serialises jobs within one process only, so it needs no
// file: a process-local mutex, recursive per thread like a kernel mutex.
std::recursive_timed_mutex& PoolMutex() {
  static auto* mutex = new std::recursive_timed_mutex();
  return *mutex;
}

}  // namespace

std::wstring NamedProcessMutex::PoolMutexName(uint32_t process_id) {
  wchar_t pid[16];
  std::swprintf(pid, 16, L"%X_", process_id);
  return std::wstring(L"Idvuym_Y6F65K7T768V0x84HW9RN2J9P97NKS6R_") + pid + L"TPOOL";
}

std::wstring NamedProcessMutex::ComputationMutexName(std::wstring_view name) {
  return std::wstring(L"Ezwjbj_G2T12L9J244P6t50ZX0JV5X5N26BFC5P_").append(name);
}

bool NamedProcessMutex::TryLockThreadPool() {
  Unlock();
  pool_held_ = PoolMutex().try_lock_for(std::chrono::milliseconds(kPoolAttemptMs));
  return pool_held_;
}

void NamedProcessMutex::LockResource(std::wstring_view name) {
  Unlock();
  const std::string folder = qe_platform::ToUtf8(GetTemporaryPath());
  const std::string full = qe_platform::ToUtf8(ComputationMutexName(name));
  (void)resource_.Acquire(folder, full, qe_platform::kInfinite);
}

void NamedProcessMutex::Unlock() {
  if (pool_held_) {
    PoolMutex().unlock();
    pool_held_ = false;
  }
  resource_.Release();
}

}  // namespace qe_ns
