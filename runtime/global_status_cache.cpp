/*
 * Keeps one shared entry per key and lets one thread at a time compute a key's missing value. A
 * handle starts with a private entry; FindOrInsert puts it in the set or swaps the handle to the
 * equal entry already there, then takes the key lock if there is no value yet. The set counts no
 * reference of its own, so an entry leaves it when its last handle lets go. Cache lock, key-lock
 * lock and value lock guard separate data.
 */
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sync.h"
#include "qeengine/status_cache.h"
#include "runtime/crc32c.h"
#include "runtime/floating_point_reset.h"
#include "runtime/lazy_static_guard.h"
#include "runtime/status_cache_entry.h"

using share_ns::GlobalStatusCacheBase;
using Entry = GlobalStatusCacheBase::Entry;
using EntryHandle = GlobalStatusCacheBase::EntryHandle;

namespace qe_ns {
namespace {

constexpr uint32_t kSpinCount = 1024;

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return Crc32cHash(key.data(), key.size()); }
};

// Compares hash and length before the bytes, since different keys can share a hash. Empty keys
// skip memcmp, which needs valid pointers even for length 0.
inline bool SameKey(const Entry& a, const Entry& b) {
  return a.hash == b.hash && a.key.Size() == b.key.Size() &&
         (a.key.Size() == 0 || std::memcmp(a.key.Data(), b.key.Data(), a.key.Size()) == 0);
}

LazyStaticGuard<GlobalStatusCache> g_status_cache;

}  // namespace

struct StatusCacheKeyLock::KeyLock {
  int32_t references = 1;  // guarded by the key-lock lock
  qe_platform::CriticalSection section{kSpinCount};
  std::string key;
};

struct GlobalStatusCache::State {
  // Guards the entry set and every entry's insertion and last release.
  mutable qe_platform::CriticalSection cache_lock{kSpinCount};
  // Guards the key-lock table.
  mutable qe_platform::CriticalSection key_lock_lock{kSpinCount};
  std::unordered_multimap<uint32_t, Entry*> entries;  // by key hash
  // Keyed by a view of the lock's own key copy, which lives as long as it.
  std::unordered_map<std::string_view, StatusCacheKeyLock::KeyLock*, KeyHash, std::equal_to<>> key_locks;
};

GlobalStatusCache::GlobalStatusCache() : state_(std::make_unique<State>()) {}
GlobalStatusCache::~GlobalStatusCache() = default;

GlobalStatusCache& GlobalStatusCache::Instance() {
  return g_status_cache.Get([] { return GlobalStatusCache(); });
}

// Returns true either with a value in the entry, leaving guard as it was, or with guard holding
// the key's lock. In the second case another thread may have set the value during the wait, so the
// caller has to look again before computing. False means an empty handle or a failure.
bool GlobalStatusCache::FindOrInsert(EntryHandle& handle, StatusCacheKeyLock& guard) {
  Entry* mine = handle.RawEntry();
  if (mine == nullptr) return false;
  try {
    Entry* found = nullptr;
    {
      std::lock_guard lock(state_->cache_lock);
      auto [first, last] = state_->entries.equal_range(mine->hash);
      for (auto it = first; it != last; ++it) {
        if (it->second == mine || SameKey(*it->second, *mine)) {
          found = it->second;
          break;
        }
      }
      if (found == nullptr) {
        state_->entries.emplace(mine->hash, mine);
        // Set only once the insertion succeeded: with an owner, the last release erases the entry
        // under the cache lock; without one it just deletes it.
        mine->owner = this;
      } else if (found != mine) {
        // Counted while the lock is held, so the entry cannot be freed before the handle adopts
        // it.
        found->references.fetch_add(1);
      }
    }
    // Outside the lock: dropping our own, never-inserted entry frees it.
    if (found != nullptr && found != mine) handle = EntryHandle::Adopt(found);
    if (handle.HasValue()) return true;
    Entry* entry = handle.RawEntry();
    return AcquireKeyLock(entry->key.Data(), static_cast<uint32_t>(entry->key.Size()), guard);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

bool GlobalStatusCache::AcquireKeyLock(const uint8_t* key, uint32_t length, StatusCacheKeyLock& guard) {
  // Done first, so a guard holds at most one key lock; the old one is gone even if the rest fails.
  guard.Release();
  try {
    const std::string_view view(reinterpret_cast<const char*>(key), length);
    StatusCacheKeyLock::KeyLock* lock = nullptr;
    {
      std::lock_guard table_lock(state_->key_lock_lock);
      auto it = state_->key_locks.find(view);
      if (it != state_->key_locks.end()) {
        lock = it->second;
        // Counted before the wait below, so the holder's Release finds a count above 1 and leaves
        // the lock alive for this thread.
        ++lock->references;
      } else {
        auto created = std::make_unique<StatusCacheKeyLock::KeyLock>();
        created->key.assign(view);
        state_->key_locks.emplace(std::string_view(created->key), created.get());
        lock = created.release();
      }
    }
    guard.cache_ = this;
    guard.lock_ = lock;
    // Waits while another thread computes the same key.
    lock->section.Enter();
    return true;
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

// Leaves the section while this thread's own reference still keeps the lock alive, then gives that
// up. With a holder and one waiter the count goes from 2 to 1 and the lock stays.
void StatusCacheKeyLock::Release() {
  if (lock_ == nullptr) return;
  KeyLock* lock = std::exchange(lock_, nullptr);
  GlobalStatusCache* cache = std::exchange(cache_, nullptr);
  lock->section.Leave();
  bool last = false;
  {
    std::lock_guard table_lock(cache->state_->key_lock_lock);
    if (--lock->references == 0) {
      // The table's key is a view into lock->key, so the erase has to come before the delete.
      cache->state_->key_locks.erase(std::string_view(lock->key));
      last = true;
    }
  }
  if (last) delete lock;
}

// On the last reference, returns the entry's value so that it is destroyed after the cache lock is
// released; otherwise returns null. With two handles on an inserted entry, the first release moves
// the count from 2 to 1 without a lock, and the second erases the entry under it.
std::shared_ptr<void> GlobalStatusCache::ReleaseEntry(Entry* entry) noexcept {
  if (entry == nullptr) return nullptr;
  // Not the last reference: no lock. Lookups add references only under the
  // cache lock, and a holder that copies a handle holds one already.
  int32_t count = entry->references.load();
  while (count > 1) {
    if (entry->references.compare_exchange_weak(count, count - 1)) return nullptr;
  }
  GlobalStatusCache* owner = entry->owner;
  if (owner != nullptr) {
    std::lock_guard lock(owner->state_->cache_lock);
    // Re-checked under the lock: a lookup may have found the entry and taken
    // a reference since the count was read.
    if (entry->references.fetch_sub(1) != 1) return nullptr;
    auto [first, last] = owner->state_->entries.equal_range(entry->hash);
    for (auto it = first; it != last; ++it) {
      if (it->second == entry) {
        owner->state_->entries.erase(it);
        break;
      }
    }
  } else if (entry->references.fetch_sub(1) != 1) {
    return nullptr;
  }
  std::shared_ptr<void> value = std::move(entry->value);
  delete entry;
  return value;
}

size_t GlobalStatusCache::EntryCount() const {
  std::lock_guard lock(state_->cache_lock);
  return state_->entries.size();
}

size_t GlobalStatusCache::KeyLockCount() const {
  std::lock_guard lock(state_->key_lock_lock);
  return state_->key_locks.size();
}

}  // namespace qe_ns

namespace share_ns {

using qe_ns::GlobalStatusCache;

GlobalStatusCacheBase::EntryHandle::EntryHandle(const EntryHandle& other) noexcept : entry_(other.entry_) {
  if (entry_ != nullptr) entry_->references.fetch_add(1);
}

GlobalStatusCacheBase::EntryHandle& GlobalStatusCacheBase::EntryHandle::operator=(const EntryHandle& other) noexcept {
  if (entry_ != other.entry_) {
    // The new reference is taken before the old one is dropped, so the incoming entry stays alive
    // throughout.
    if (other.entry_ != nullptr) other.entry_->references.fetch_add(1);
    Entry* old = std::exchange(entry_, other.entry_);
    if (old != nullptr) GlobalStatusCache::ReleaseEntry(old);
  }
  return *this;
}

GlobalStatusCacheBase::EntryHandle& GlobalStatusCacheBase::EntryHandle::operator=(EntryHandle&& other) noexcept {
  if (this != &other) {
    Entry* old = std::exchange(entry_, std::exchange(other.entry_, nullptr));
    if (old != nullptr) GlobalStatusCache::ReleaseEntry(old);
  }
  return *this;
}

void GlobalStatusCacheBase::EntryHandle::Reset() noexcept {
  if (Entry* old = std::exchange(entry_, nullptr)) GlobalStatusCache::ReleaseEntry(old);
}

// Builds the new entry completely before letting the old one go: a throw leaves the handle
// unchanged, and key may even point into the old entry's bytes.
void GlobalStatusCacheBase::EntryHandle::NewEntry(const uint8_t* key, uint32_t length) {
  auto entry = std::make_unique<Entry>();
  entry->key.Resize(length);
  if (length != 0) std::memcpy(entry->key.Data(), key, length);
  entry->hash = qe_ns::Crc32cHash(entry->key.Data(), length);
  Reset();
  entry_ = entry.release();
}

uint32_t GlobalStatusCacheBase::EntryHandle::Hash() const noexcept { return entry_->hash; }

uint32_t GlobalStatusCacheBase::EntryHandle::KeyLength() const noexcept {
  return static_cast<uint32_t>(entry_->key.Size());
}

const uint8_t* GlobalStatusCacheBase::EntryHandle::KeyBytes() const noexcept { return entry_->key.Data(); }

// Two empty handles compare equal; if only one is empty, the comparison would dereference null, so
// callers must rule that out.
bool GlobalStatusCacheBase::EntryHandle::SameKey(const EntryHandle& other) const noexcept {
  return entry_ == other.entry_ || qe_ns::SameKey(*entry_, *other.entry_);
}

std::shared_ptr<void> GlobalStatusCacheBase::EntryHandle::Value() const {
  std::lock_guard lock(entry_->value_lock);
  return entry_->value;
}

bool GlobalStatusCacheBase::EntryHandle::HasValue() const {
  std::lock_guard lock(entry_->value_lock);
  return entry_->value != nullptr;
}

void GlobalStatusCacheBase::EntryHandle::SetValue(std::shared_ptr<void> value) {
  {
    std::lock_guard lock(entry_->value_lock);
    entry_->value.swap(value);
  }
  // The previous value is let go here, outside the lock.
}

bool GlobalStatusCacheBase::EntryHandle::ClearValueIf(const void* expected) {
  // Declared before the lock guard, so it is destroyed after it and the old value is let go
  // outside the lock.
  std::shared_ptr<void> old;
  std::lock_guard lock(entry_->value_lock);
  if (entry_->value.get() != expected) return false;
  old.swap(entry_->value);
  return true;
}

int32_t GlobalStatusCacheBase::EntryHandle::UseCount() const noexcept { return entry_->references.load(); }

}  // namespace share_ns
