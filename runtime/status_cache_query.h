// StatusCacheQuery: one memoised call against the process-wide caches,
// built on the stack of the call.
//
// It carries three keepers: the key (the operation tag with its zero, the
// operation's version byte, further key values), the input (the state of the
// computing object, usually one member item bound to the model's own state
// routine) and the output (the result code and result values, as value items
// over the caller's variables). The cache key is the key keeper's stream
// followed by the input keeper's stream.
//
//   StatusCacheKeyLock guard;
//   if (!query.Lookup(guard)) return 2;
//   if (query.Found()) return code;              // outputs restored
//   code = Compute();                            // this thread computes
//   if (code == 2 || code == 25) return code;    // never stored
//   if (!query.Store()) return 2;
//
// Lookup holds the key lock in guard on a miss, so that other threads asking
// for the same key wait and then find the stored result. A found or stored
// result is pinned in the model's cache array (keep 1, when one is set) and,
// for a keep count above 0, in GlobalCacheArray under the key keeper's
// stream. RunMemoised (memoised_call.h) packages the whole pattern.
//
// A query belongs to one thread. Variables and objects bound in its keepers
// are borrowed and must outlive it.
#pragma once

#include <cstdint>

#include "qeengine/cache_array.h"
#include "qeengine/status_cache.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/heap_array.h"

namespace qe_ns {

// The value of a memoised result: the serialised output keeper. Users that
// attach an object of their own give its deleter, which runs when the blob
// goes.
struct StatusCacheBlob {
  HeapArray<uint8_t> bytes;
  void* object = nullptr;
  void (*deleter)(void* object) = nullptr;

  StatusCacheBlob() = default;
  StatusCacheBlob(const StatusCacheBlob&) = delete;
  StatusCacheBlob& operator=(const StatusCacheBlob&) = delete;
  ~StatusCacheBlob() {
    if (deleter != nullptr) deleter(object);
  }
};

class StatusCacheQuery {
 public:
  // cache_array: the model's own array, borrowed, or null. keep_count: how
  // many results of the operation GlobalCacheArray keeps (0: none).
  StatusCacheQuery(gs_ns::CacheArray* cache_array, uint32_t keep_count)
      : cache_array_(cache_array), keep_count_(keep_count) {}
  StatusCacheQuery(const StatusCacheQuery&) = delete;
  StatusCacheQuery& operator=(const StatusCacheQuery&) = delete;

  StreamSaverKeeper& Key() { return key_; }
  StreamSaverKeeper& Input() { return input_; }
  StreamSaverKeeper& Output() { return output_; }

  // Builds the key, finds or inserts its entry and, when it holds a value,
  // restores the outputs from it and pins it (Found() is then true).
  // True on a hit and on a miss; a miss normally holds the key lock in guard.
  // A value that does not fit the outputs (29: another shape of the same
  // operation) is dropped and counts as a miss without the key lock. False
  // when the key cannot be built (a keeper item failed), memory is short, a
  // stored value cannot be read for another reason, or pinning fails.
  bool Lookup(StatusCacheKeyLock& guard);
  bool Found() const { return found_; }
  // After a miss: serialises the outputs as the entry's value (replacing a
  // previous one, which stays alive for readers that hold it) and pins it.
  bool Store();
  // Pins the entry in the model's array and in GlobalCacheArray.
  bool Pin();

  const share_ns::GlobalStatusCacheBase::EntryHandle& Handle() const { return handle_; }

 private:
  StreamSaverKeeper key_;
  StreamSaverKeeper input_;
  StreamSaverKeeper output_;
  gs_ns::CacheArray* cache_array_;
  uint32_t keep_count_;
  share_ns::GlobalStatusCacheBase::EntryHandle handle_;
  uint32_t key_length_ = 0;  // the key keeper's bytes at the front of the entry key
  bool found_ = false;
};

}  // namespace qe_ns
