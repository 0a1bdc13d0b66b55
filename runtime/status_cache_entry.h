// The layout of one status-cache entry, shared by the status cache, the
// cache arrays and the memoised queries. Hidden from the host, which sees
// entries only through share_ns::GlobalStatusCacheBase::EntryHandle.
//
// The key and hash never change after creation. The value is guarded by the
// entry's own lock; references change by atomic operations, and the last one
// is dropped under the owner's cache lock (GlobalStatusCache::ReleaseEntry).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync.h"
#include "qeengine/status_cache.h"
#include "runtime/heap_array.h"

struct share_ns::GlobalStatusCacheBase::Entry {
  uint32_t hash = 0;                // CRC-32C of the key bytes
  qe_ns::HeapArray<uint8_t> key;    // never changes once created
  qe_platform::CriticalSection value_lock;
  std::shared_ptr<void> value;      // null until computed; guarded by value_lock
  qe_ns::GlobalStatusCache* owner = nullptr;  // set once, when inserted
  std::atomic<int32_t> references{1};
};
