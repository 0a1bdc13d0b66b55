// Cache arrays: holders that keep status-cache entries alive (pin them) so
// that a repeated request is answered from the cache. They never answer
// lookups themselves.
//
// gs_ns::CacheArray is the interface; a host may implement it and hand each
// model an array of its own (SetCacheArray), which the library calls with
// keep count 1 after every found or stored result. GlobalCacheArray is the
// process-wide array: for each operation key it keeps the keep-count most
// recently used results, replacing the least recently used one (a 64-bit use
// clock; empty slots first).
//
// GlobalCacheArray is safe from any thread: all its operations are serialised
// on its own lock, which may be held while an entry's last reference is
// dropped (taking the status cache's lock, never the reverse). Values whose
// last pin goes are let go after its lock is left.
#pragma once

#include <cstdint>
#include <memory>

#include "qeengine/export.h"
#include "qeengine/status_cache.h"

namespace gs_ns {

// A borrowed key buffer.
struct CacheKey {
  uint32_t length;
  const uint8_t* bytes;
};

class QE_EXPORT CacheArray {
 public:
  virtual ~CacheArray();
  // Releases every pin.
  virtual void Clear() = 0;
  // The number of occupied slots.
  virtual int Count() = 0;
  // Pins the handle's entry under key (null: the empty key), keeping at most
  // keep entries for that key. False is treated as a failure by the caller.
  virtual bool Put(share_ns::GlobalStatusCacheBase::EntryHandle* handle, const CacheKey* key, uint32_t keep) = 0;
};

}  // namespace gs_ns

namespace qe_ns {

class QE_EXPORT GlobalCacheArray final : public gs_ns::CacheArray {
 public:
  // The process-wide array, built on first use after the status cache (so it
  // goes first at exit) and kept to process exit.
  static GlobalCacheArray& Instance();

  // A separate array with the same behaviour (tests; a host's own array).
  GlobalCacheArray();
  ~GlobalCacheArray() override;
  GlobalCacheArray(const GlobalCacheArray&) = delete;
  GlobalCacheArray& operator=(const GlobalCacheArray&) = delete;

  void Clear() override;
  int Count() override;
  // Under the lock: the clock advances; the key's slot vector is found or
  // made and grown to keep slots (never shrunk). A slot holding an entry with
  // the handle's key is a hit: its clock is refreshed, no reference is added.
  // Otherwise the least recently used slot (the first with the smallest clock;
  // empty slots have clock 0) takes a reference to the handle's entry and
  // drops its previous one. False for an empty handle or when memory is short.
  bool Put(share_ns::GlobalStatusCacheBase::EntryHandle* handle, const gs_ns::CacheKey* key,
           uint32_t keep) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qe_ns
