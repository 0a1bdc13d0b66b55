// The process-wide status cache: shared, reference-counted results keyed by
// the bytes of a state stream (an operation tag and version, then the state
// of the object that computes it), with a lock per key so that one thread
// computes a missing result while the others with the same key wait.
//
// An entry lives while something references it: the handles of the callers
// and the pins held by cache arrays (qeengine/cache_array.h). Its value is
// null until a computing thread stores one; values are shared: a reader that
// took the value keeps it alive even when another thread replaces it, and the
// value is deleted (with the deleter it was stored with) when its last holder
// lets go. An entry that a lookup can find is never freed underneath it: the
// last reference is dropped under the cache lock and re-checked there.
//
// The value type of a key is fixed by whoever builds the key (the operation
// tag at its front); the memoised methods store a StatusCacheBlob.
//
// Lock order: the cache lock and the key-lock lock are never held together,
// a key lock is entered only after both are left, and no cache lock is held
// while a result is computed or serialised. All operations are safe from any
// thread; one handle or guard object belongs to one thread (a key-lock guard
// must be released by the thread that took it).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "qeengine/export.h"

namespace qe_ns {
class GlobalStatusCache;
}  // namespace qe_ns

namespace share_ns {

class QE_EXPORT GlobalStatusCacheBase {
 public:
  // One shared result: key hash, key bytes, value, owner, references.
  struct Entry;

  // A counted reference to one entry, or null. Copying adds a reference,
  // destroying or reassigning drops it; dropping the last one frees the
  // entry and lets go of its value.
  class QE_EXPORT EntryHandle {
   public:
    EntryHandle() noexcept = default;
    EntryHandle(const EntryHandle& other) noexcept;
    EntryHandle(EntryHandle&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}
    EntryHandle& operator=(const EntryHandle& other) noexcept;
    EntryHandle& operator=(EntryHandle&& other) noexcept;
    ~EntryHandle() { Reset(); }

    // Holds a new entry, in no cache yet, with a copy of the key bytes and no
    // value; what was held is dropped first. Throws std::bad_alloc.
    void NewEntry(const uint8_t* key, uint32_t length);
    void Reset() noexcept;
    bool Empty() const noexcept { return entry_ == nullptr; }

    // The held entry's key (the handle must not be empty).
    uint32_t Hash() const noexcept;
    uint32_t KeyLength() const noexcept;
    const uint8_t* KeyBytes() const noexcept;
    // Same hash, key length and key bytes (both handles not empty).
    bool SameKey(const EntryHandle& other) const noexcept;
    bool SameEntry(const EntryHandle& other) const noexcept { return entry_ == other.entry_; }

    // The current value, or null; it stays alive while the returned pointer
    // does.
    std::shared_ptr<void> Value() const;
    bool HasValue() const;
    // Installs a value (null clears it); the previous one is let go.
    void SetValue(std::shared_ptr<void> value);
    // Clears the value only while it still is expected (a stale value that
    // one reader found is not confused with a fresh one another stored).
    bool ClearValueIf(const void* expected);
    // The entry's reference count, for diagnostics and tests.
    int32_t UseCount() const noexcept;

    Entry* RawEntry() const noexcept { return entry_; }
    // Takes over one reference that the caller owns.
    static EntryHandle Adopt(Entry* entry) noexcept {
      EntryHandle handle;
      handle.entry_ = entry;
      return handle;
    }

   private:
    Entry* entry_ = nullptr;
  };

  // A typed handle for users that keep one object per key (a shared areal-data
  // manager, a set of surface samples). N distinguishes handle families of
  // the same value type; it has no effect on behaviour. Values of such keys
  // are set once (under the key lock) and then only read, so Get's plain
  // pointer stays valid while the handle holds the entry.
  template <class T, int N>
  class Pointer : public EntryHandle {
   public:
    T* Get() const { return Empty() ? nullptr : static_cast<T*>(Value().get()); }
    T* operator->() const { return Get(); }
    std::shared_ptr<T> Share() const { return Empty() ? nullptr : std::static_pointer_cast<T>(Value()); }
    // Installs the value; it is deleted as a T when the entry goes.
    void Set(std::unique_ptr<T> value) { SetValue(std::shared_ptr<T>(std::move(value))); }
  };
};

}  // namespace share_ns

namespace qe_ns {

// A guard that holds one key lock of the status cache, or nothing. Releasing
// (or destroying) it leaves the lock and deletes the lock when no other guard
// refers to it. Not copyable; must be released by the thread that filled it.
class QE_EXPORT StatusCacheKeyLock {
 public:
  StatusCacheKeyLock() = default;
  StatusCacheKeyLock(const StatusCacheKeyLock&) = delete;
  StatusCacheKeyLock& operator=(const StatusCacheKeyLock&) = delete;
  ~StatusCacheKeyLock() { Release(); }

  void Release();
  bool Held() const { return lock_ != nullptr; }

 private:
  friend class GlobalStatusCache;
  GlobalStatusCache* cache_ = nullptr;
  struct KeyLock;
  KeyLock* lock_ = nullptr;
};

class QE_EXPORT GlobalStatusCache : public share_ns::GlobalStatusCacheBase {
 public:
  // The one instance, built on first use and kept to process exit.
  static GlobalStatusCache& Instance();

  ~GlobalStatusCache();
  GlobalStatusCache(const GlobalStatusCache&) = delete;
  GlobalStatusCache& operator=(const GlobalStatusCache&) = delete;

  // Finds the entry with the handle's key, or inserts the handle's entry.
  // When one was found the handle drops its own entry and refers to the
  // found one. Returns true at once when the entry has a value; otherwise
  // takes the key's lock into guard (waiting while another thread holds it)
  // and returns true. False when memory is short (nothing held).
  bool FindOrInsert(EntryHandle& handle, StatusCacheKeyLock& guard);
  // Takes the lock of the key into guard (releasing what guard held first),
  // waiting while another thread holds it. False when memory is short.
  bool AcquireKeyLock(const uint8_t* key, uint32_t length, StatusCacheKeyLock& guard);
  // Drops one reference of the entry. The last one removes it from its cache
  // and frees it; its value is returned so that the caller lets go of it
  // outside every lock. Otherwise null.
  static std::shared_ptr<void> ReleaseEntry(Entry* entry) noexcept;

  // Entries currently inserted, and key locks currently in use.
  size_t EntryCount() const;
  size_t KeyLockCount() const;

 private:
  friend class StatusCacheKeyLock;
  GlobalStatusCache();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qe_ns
