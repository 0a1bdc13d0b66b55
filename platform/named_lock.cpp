/*
 * A lock is taken in two stages: first ownership within the process, kept in a registry under one
 * mutex, then flock on the lock file against other processes. Acquire waits on the condition
 * variable for the first stage, marks its thread as owner, and lets go of the mutex before calling
 * flock, so a long wait for another process does not stall threads that use other names. Release
 * gives up the file lock, then the ownership, and wakes the waiters.
 */
#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/private_folder.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace qe_platform {

// One open lock file per name and process. Within the process, ownership is
// tracked here (flock only tells processes apart from each other reliably
// when each thread uses its own descriptor, and a recursive take must not
// block on itself).
struct NamedLockEntry {
  std::string path;
  // Opened by the first owner and kept for later ones as long as the entry has users.
  int fd = -1;
  uint64_t owner = 0;  // thread holding the lock, 0 when free in this process
  int depth = 0;
  int users = 0;       // holders and waiters; the entry lives while non-zero
};

namespace {

std::mutex g_registry_lock;
std::condition_variable g_registry_changed;
std::map<std::string, NamedLockEntry*>& Registry() {
  // Never freed, so a lock released during static destruction still finds the registry.
  static auto* registry = new std::map<std::string, NamedLockEntry*>();
  return *registry;
}

// Under g_registry_lock: drops one user and frees an unused entry.
void DropUser(NamedLockEntry* entry) {
  if (--entry->users > 0) return;
  if (entry->fd >= 0) ::close(entry->fd);
  Registry().erase(entry->path);
  delete entry;
}

bool FlockWithTimeout(int fd, uint32_t timeout_ms) {
  if (timeout_ms == kInfinite) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tried before the clock is read, so a timeout of 0 still gets one attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // flock has no timed form, so the lock is polled.
    SleepMilliseconds(2);
  }
}

}  // namespace

bool IsSafeLockName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool NamedLock::Acquire(const std::string& folder, std::string_view name, uint32_t timeout_ms) {
  Release();
  if (folder.empty() || !IsSafeLockName(name)) return false;
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path.append(name).append(".lock");

  const uint64_t me = CurrentThreadId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(g_registry_lock);
  NamedLockEntry*& slot = Registry()[path];
  if (slot == nullptr) {
    slot = new NamedLockEntry();
    slot->path = path;
  }
  NamedLockEntry* entry = slot;
  // Counted before any wait, so that DropUser in another thread cannot free the entry meanwhile.
  // Recursive takes count too: two takes give users 2 and depth 2, and two releases bring both
  // back to 0.
  ++entry->users;
  if (entry->owner == me) {
    ++entry->depth;
    entry_ = entry;
    return true;
  }
  auto free_here = [entry] { return entry->owner == 0; };
  if (timeout_ms == kInfinite) {
    g_registry_changed.wait(lock, free_here);
  } else if (!g_registry_changed.wait_until(lock, deadline, free_here)) {
    DropUser(entry);
    return false;
  }
  // Must precede flock: threads share this descriptor, and flock succeeds at once on a description
  // that already holds the lock, so only the owner field keeps them apart.
  entry->owner = me;
  entry->depth = 1;
  if (entry->fd < 0) {
    const FileLocation at = LocateFile(path);
    entry->fd = ::openat(at.folder, at.name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  const int fd = entry->fd;
  lock.unlock();

  uint32_t remaining = timeout_ms;
  if (timeout_ms != kInfinite) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Both stages share one deadline: of 100 ms with 30 spent waiting above, about 70 are left for
    // flock.
    remaining = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
  }
  const bool locked = fd >= 0 && FlockWithTimeout(fd, remaining);

  lock.lock();
  if (!locked) {
    entry->owner = 0;
    entry->depth = 0;
    // One condition variable serves all names, so every waiter is woken and checks its own entry.
    g_registry_changed.notify_all();
    DropUser(entry);
    return false;
  }
  entry_ = entry;
  return true;
}

void NamedLock::Release() {
  if (entry_ == nullptr) return;
  std::lock_guard<std::mutex> guard(g_registry_lock);
  NamedLockEntry* entry = entry_;
  entry_ = nullptr;
  // The outermost release unlocks explicitly, because waiting threads may keep the descriptor open
  // and closing it cannot be relied on.
  if (--entry->depth == 0) {
    ::flock(entry->fd, LOCK_UN);
    entry->owner = 0;
    g_registry_changed.notify_all();
  }
  DropUser(entry);
}

}  // namespace qe_platform
