// The 40 computation contexts of the matrix engine and the lock-free pool
// that hands them out.
//
// A thread that computes with the engine holds one ContextSlot for as long as
// it works (through a ContextSlotHolder). Every value it creates belongs to
// that slot and takes its identity from the slot's counter, and every
// memoised operation it runs uses the slot's own cache tables; so values,
// reference counts and tables need no locks. Only taking and returning a slot
// is synchronised: the free slots form a doubly linked list behind a
// sentinel, guarded by lock bits in each node's state word, changed only by
// compare-and-swap (pointers by atomic exchange) and waited on by spinning
// with a pause hint, never in the kernel.
//
// A slot keeps its counter and its cache tables across holders: values and
// cached results made by an earlier holder stay valid for the next one, and
// new identities never repeat earlier ones. The pool is built at load and
// never destroyed.
#pragma once

#include <atomic>
#include <cstdint>

namespace qe_ns {

inline constexpr uint32_t kContextSlotCount = 40;

// A node of the pool's free list.
struct ContextFreeListNode {
  std::atomic<uint32_t> state{0};
  std::atomic<ContextFreeListNode*> prev{nullptr};
  std::atomic<ContextFreeListNode*> next{nullptr};
};

struct ContextSlot {
  uint8_t id = 0;        // 0 ... 39; selects the slot's table of each operation
  uint64_t counter = 0;  // starts at id << 56; incremented before each new value
  ContextFreeListNode node;

  // The identity of a new value made in this slot.
  uint64_t NextId() { return ++counter; }
};

class ContextSlotPool {
 public:
  // The most recently released free slot, removed from the pool. Throws
  // BadAllocation ("bad allocation") when all 40 are held.
  static ContextSlot& Acquire();
  // Links a slot that is not in the pool at the front of the pool.
  static void Release(ContextSlot& slot);
  // Removes the slot from the pool if it is there, first waiting while
  // another thread inserts, unlinks or acquires it; returns at once when it is
  // not (or no longer) in the pool.
  static void Unlink(ContextSlot& slot);

  // Slot i of the static array (for tests and diagnostics).
  static ContextSlot& SlotAt(uint32_t i);
};

// The base of every object that holds a slot for its lifetime: the
// constructor acquires one (the exception propagates and no object exists),
// the destructor returns it. Not copyable; one thread uses it at a time.
class ContextSlotHolder {
 public:
  ContextSlotHolder() : slot_(&ContextSlotPool::Acquire()) {}
  ContextSlotHolder(const ContextSlotHolder&) = delete;
  ContextSlotHolder& operator=(const ContextSlotHolder&) = delete;
  virtual ~ContextSlotHolder() {
    ContextSlotPool::Unlink(*slot_);
    ContextSlotPool::Release(*slot_);
  }

  ContextSlot& Slot() const { return *slot_; }

 private:
  ContextSlot* slot_;
};

}  // namespace qe_ns
