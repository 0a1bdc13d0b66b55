// The process-wide registry of mapped storage frames and their budget.
//
// Every paged file store registers each mapping it makes here and gets back a
// frame table: one FrameEntry per 1 MiB frame of the mapping, owned by the
// registry. An entry holds the base address of the frame's mapped view in its
// bits above kFrameLockMask (0 while unmapped) and, in its 12 low bits, the
// number of locks taken on the frame. View addresses are page aligned, so the
// two parts never overlap, and TryLockFrameEntry refuses a 4096th lock rather
// than let the count carry into the address.
//
// All mapped views of all stores sit in one first-in first-out queue. Before
// a store queues a newly mapped frame, the registry unmaps the oldest frames
// that nobody holds until the queue is back within the budget (64 frames, or
// 256 in a large address space). A held frame is never unmapped by the
// budget: it goes to the back of the queue. Unmapping is a compare-exchange
// of an unheld entry to 0, so a store taking a lock at the same moment either
// keeps the frame or finds it unmapped and maps it again.
//
// Thread safety: one critical section guards the slots, the free list and
// the queue; entries are shared with the stores without it, through atomic
// operations only. Lock order: a store's lock, then the registry's; the
// registry takes no store's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sync.h"
#include "runtime/heap_array.h"

namespace qe_ns {

using FrameEntry = uintptr_t;

inline constexpr uint32_t kFramePageSize = 4096;
inline constexpr FrameEntry kFrameLockMask = kFramePageSize - 1;
inline constexpr FrameEntry kFrameAddressMask = ~kFrameLockMask;
// The most locks one frame can carry at a time.
inline constexpr uint32_t kFrameLockLimit = 4095;

// Takes a lock on the frame: increments the lock count unless it is at the
// limit. Returns the entry's new value, or 0 when the limit was reached (the
// entry is then unchanged; a taken lock always leaves a non-zero value).
FrameEntry TryLockFrameEntry(FrameEntry* entry);
// Gives back one lock.
void UnlockFrameEntry(FrameEntry* entry);
// The entry's current value (acquire).
FrameEntry LoadFrameEntry(const FrameEntry* entry);

class GlobalMappingCache {
 public:
  // The single registry of the process, built on first use, never destroyed.
  static GlobalMappingCache& Instance();

  // A registry of its own (tests); the process uses Instance().
  GlobalMappingCache();
  // Unmaps every queued view and frees every frame table.
  ~GlobalMappingCache();
  GlobalMappingCache(const GlobalMappingCache&) = delete;
  GlobalMappingCache& operator=(const GlobalMappingCache&) = delete;

  // The number of queued frames above which unheld frames are unmapped: 256
  // when AddressSpaceScale reports a large address space, else 64. It follows
  // AddressSpaceScale, which is fixed for a process (tests force it).
  uint32_t Budget() const;

  // Registers a mapping of frame_count frames. Returns its registration
  // number and sets table to its frame table, all entries 0; -1 (and the
  // storage-error flag) when memory is short. Numbers of unregistered
  // mappings are reused, the most recently freed first.
  int32_t RegisterMapping(uint32_t frame_count, FrameEntry** table);

  // Queues a view that the caller has just mapped for the entry and holds a
  // lock on, after unmapping unheld frames over the budget. The caller
  // publishes the view's address in the entry only after this returns true;
  // false (and the flag) when memory is short, with nothing queued.
  bool AddMappedFrame(int32_t registration, FrameEntry* entry, uint32_t view_length);

  // Unmaps every queued view of the registration whatever its lock count,
  // frees its frame table and returns the number to the free list. The
  // registration's store must not be in use by any other thread.
  void UnregisterMapping(int32_t registration);

  // Observers for tests and benchmarks.
  size_t QueuedFrames() const;
  uint32_t RegisteredCount() const;

 private:
  struct Slot {
    HeapArray<FrameEntry> table;
    bool in_use = false;
    int32_t next_free = -1;
  };
  struct FrameItem {
    FrameEntry* entry;
    int32_t registration;
    uint32_t view_length;
  };
  // A ring buffer: popping one item and pushing it back never allocates, so
  // the budget step cannot fail half-way.
  class FrameQueue {
   public:
    size_t Size() const { return count_; }
    FrameItem PopFront();
    void PushBack(const FrameItem& item);  // throws 1 when it cannot grow
    // Keeps, in order, the items for which keep() is true.
    template <class Keep>
    void Retain(Keep keep);

   private:
    HeapArray<FrameItem> items_;
    size_t head_ = 0;
    size_t count_ = 0;
  };

  void EvictFrames();
  static void ReleaseView(const FrameItem& item);

  mutable qe_platform::CriticalSection lock_{1024};
  uint32_t registered_count_ = 0;
  int32_t free_head_ = -1;
  std::vector<Slot> slots_;
  FrameQueue queue_;
};

}  // namespace qe_ns
