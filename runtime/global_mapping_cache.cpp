/*
 * Keeps a process-wide queue of mapped file views and unmaps the oldest unheld ones when there are
 * more than the budget allows. Each registration owns a table of atomic entries, and an entry
 * packs a view's address and its lock count into one word. Lock counts change without the cache's
 * mutex, while the queue and the registrations change under it. A caller registers, maps frames
 * and adds them to the queue, and unregisters at the end, which unmaps what is still queued.
 */
#include "runtime/global_mapping_cache.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/file_mapping.h"
#include "runtime/lazy_static_guard.h"
#include "runtime/process_values.h"

namespace qe_ns {
namespace {

LazyStaticGuard<GlobalMappingCache> g_mapping_cache;

// Budgets count frames, not bytes; they are compared with the queue's length.
constexpr uint32_t kSmallBudget = 64;
constexpr uint32_t kLargeBudget = 256;

}  // namespace

// Returns the entry with the new lock counted in, or 0 when the count is at its limit. An entry
// without a view is locked too, going from 0 to 1, so the address bits tell whether there is a
// view.
FrameEntry TryLockFrameEntry(FrameEntry* entry) {
  std::atomic_ref<FrameEntry> ref(*entry);
  FrameEntry value = ref.load(std::memory_order_relaxed);
  for (;;) {
    if ((value & kFrameLockMask) == kFrameLockLimit) return 0;
    // A failed exchange reloads value, so the limit is tested again on each round.
    if (ref.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return value + 1;
    }
  }
}

// The caller must hold a lock: subtracting from a count of zero would borrow from the address
// bits.
void UnlockFrameEntry(FrameEntry* entry) {
  std::atomic_ref<FrameEntry>(*entry).fetch_sub(1, std::memory_order_acq_rel);
}

FrameEntry LoadFrameEntry(const FrameEntry* entry) {
  return std::atomic_ref<FrameEntry>(*const_cast<FrameEntry*>(entry)).load(std::memory_order_acquire);
}

// The queue must not be empty.
GlobalMappingCache::FrameItem GlobalMappingCache::FrameQueue::PopFront() {
  const FrameItem item = items_[head_];
  head_ = (head_ + 1) % items_.Size();
  --count_;
  return item;
}

void GlobalMappingCache::FrameQueue::PushBack(const FrameItem& item) {
  if (count_ == items_.Size()) {
    // The larger array is allocated before anything changes, so a failure leaves the queue intact.
    // Copying straightens the ring: with 64 items and head_ at 60, slots 60 to 63 move to 0 to 3
    // and the rest follow.
    HeapArray<FrameItem> larger(items_.Size() == 0 ? 64 : items_.Size() * 2);
    for (size_t i = 0; i < count_; ++i) larger[i] = items_[(head_ + i) % items_.Size()];
    items_ = std::move(larger);
    head_ = 0;
  }
  items_[(head_ + count_) % items_.Size()] = item;
  ++count_;
}

// Compacts in place and keeps the order. The write position never passes the read position, so no
// unread item is overwritten.
template <class Keep>
void GlobalMappingCache::FrameQueue::Retain(Keep keep) {
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    const FrameItem item = items_[(head_ + i) % items_.Size()];
    if (keep(item)) items_[(head_ + kept++) % items_.Size()] = item;
  }
  count_ = kept;
}

GlobalMappingCache& GlobalMappingCache::Instance() { return g_mapping_cache.Get(); }

GlobalMappingCache::GlobalMappingCache() = default;

GlobalMappingCache::~GlobalMappingCache() {
  while (queue_.Size() != 0) ReleaseView(queue_.PopFront());
}

uint32_t GlobalMappingCache::Budget() const {
  return AddressSpaceScale::Instance().large ? kLargeBudget : kSmallBudget;
}

int32_t GlobalMappingCache::RegisterMapping(uint32_t frame_count, FrameEntry** table) {
  std::lock_guard<qe_platform::CriticalSection> guard(lock_);
  try {
    int32_t number;
    // Released numbers are reused first; they are chained through next_free, with -1 as the end.
    if (free_head_ < 0) {
      slots_.emplace_back();
      number = static_cast<int32_t>(slots_.size() - 1);
    } else {
      number = free_head_;
      free_head_ = slots_[static_cast<size_t>(number)].next_free;
      slots_[static_cast<size_t>(number)].next_free = -1;
    }
    Slot& slot = slots_[static_cast<size_t>(number)];
    try {
      slot.table.Resize(frame_count);
    } catch (...) {
      // Back on the free list, so the number is not lost.
      slot.next_free = free_head_;
      free_head_ = number;
      throw;
    }
    for (FrameEntry& entry : slot.table) std::atomic_ref<FrameEntry>(entry).store(0);
    slot.in_use = true;
    *table = slot.table.Data();
    ++registered_count_;
    return number;
  } catch (...) {
    share_ns::RaiseFileStorageError();
    *table = nullptr;
    return -1;
  }
}

// Unmaps whatever the lock count says, so nobody may still be using the view.
void GlobalMappingCache::ReleaseView(const FrameItem& item) {
  const FrameEntry value = LoadFrameEntry(item.entry);
  qe_platform::UnmapFileView(reinterpret_cast<void*>(value & kFrameAddressMask), item.view_length);
}

void GlobalMappingCache::EvictFrames() {
  const uint32_t budget = Budget();
  // Each item is looked at once at most, so the step ends even when every
  // frame is held; the queue then stays over the budget.
  for (size_t n = queue_.Size(); n != 0 && queue_.Size() > budget; --n) {
    const FrameItem item = queue_.PopFront();
    std::atomic_ref<FrameEntry> entry(*item.entry);
    FrameEntry value = entry.load(std::memory_order_acquire);
    // Another thread may take a lock after the load; the exchange then fails and the frame stays.
    // On success the entry is 0 before the view goes, so no later locker can pick up its address.
    if ((value & kFrameLockMask) == 0 &&
        entry.compare_exchange_strong(value, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      qe_platform::UnmapFileView(reinterpret_cast<void*>(value & kFrameAddressMask), item.view_length);
    } else {
      queue_.PushBack(item);  // the slot just popped is free: this never allocates
    }
  }
}

bool GlobalMappingCache::AddMappedFrame(int32_t registration, FrameEntry* entry, uint32_t view_length) {
  std::lock_guard<qe_platform::CriticalSection> guard(lock_);
  // Evicting before the append keeps the new frame out of this round, so a budget of 64 can leave
  // 65 queued.
  EvictFrames();
  try {
    queue_.PushBack(FrameItem{entry, registration, view_length});
    return true;
  } catch (...) {
    share_ns::RaiseFileStorageError();
    return false;
  }
}

void GlobalMappingCache::UnregisterMapping(int32_t registration) {
  // The views are unmapped once the lock is left: unmapping a large store
  // takes milliseconds, and other stores go on mapping frames meanwhile.
  // Out of the queue, the views are out of every other thread's reach.
  // Without room for the list they are unmapped under the lock.
  std::vector<std::pair<void*, uint32_t>> views;
  {
    std::lock_guard<qe_platform::CriticalSection> guard(lock_);
    if (registration < 0 || static_cast<size_t>(registration) >= slots_.size()) return;
    Slot& slot = slots_[static_cast<size_t>(registration)];
    if (!slot.in_use) return;
    bool listed = true;
    try {
      // Room for one view per table entry is taken up front, so that Retain need not allocate
      // while the queue is half compacted.
      views.reserve(slot.table.Size());
    } catch (...) {
      listed = false;
    }
    --registered_count_;
    queue_.Retain([registration, listed, &views](const FrameItem& item) {
      if (item.registration != registration) return true;
      if (listed) {
        const FrameEntry value = LoadFrameEntry(item.entry);
        views.emplace_back(reinterpret_cast<void*>(value & kFrameAddressMask), item.view_length);
      } else {
        ReleaseView(item);
      }
      return false;
    });
    // The queue items point into this table, so it can be cleared only after Retain has read and
    // dropped them.
    slot.table.Clear();
    slot.in_use = false;
    slot.next_free = free_head_;
    free_head_ = registration;
  }
  for (const auto& [address, length] : views) qe_platform::UnmapFileView(address, length);
}

size_t GlobalMappingCache::QueuedFrames() const {
  std::lock_guard<qe_platform::CriticalSection> guard(lock_);
  return queue_.Size();
}

uint32_t GlobalMappingCache::RegisteredCount() const {
  std::lock_guard<qe_platform::CriticalSection> guard(lock_);
  return registered_count_;
}

}  // namespace qe_ns
