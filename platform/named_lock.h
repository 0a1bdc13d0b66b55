// Locks shared by every process of this user, named by a file name.
//
// A lock is an exclusive flock on "<folder>/<name>.lock", a file that is never
// removed (reached through the folder's descriptor when folder is the
// temporary folder, as every file function of platform/ does). The kernel releases the lock when its holder dies, even by
// SIGKILL, so a waiter never hangs on a dead process. Like the named kernel
// mutexes they replace, the locks are recursive per thread: a thread that
// holds a name may take it again, and releases it as often.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qe_platform {

// A name is one safe file-name component: 1..200 characters of [A-Za-z0-9_.-],
// and not "." or "..".
bool IsSafeLockName(std::string_view name);

struct NamedLockEntry;

class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock() { Release(); }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Takes the lock, waiting up to timeout_ms (kInfinite: no limit). False
  // when the name is unsafe, the lock file cannot be created or the wait ran
  // out; nothing is held then. A held lock is released first.
  bool Acquire(const std::string& folder, std::string_view name, uint32_t timeout_ms);
  void Release();
  bool Held() const { return entry_ != nullptr; }

 private:
  NamedLockEntry* entry_ = nullptr;
};

}  // namespace qe_platform
