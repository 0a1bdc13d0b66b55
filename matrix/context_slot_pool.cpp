#include "matrix/context_slot_pool.h"

#include "platform/spin_wait.h"
#include "platform/sync.h"
#include "runtime/bad_allocation.h"

namespace qe_ns {
namespace {

// Bits of a free-list node's state word (all others stay 0).
constexpr uint32_t kLinked = 0x00E00000;        // in the list
constexpr uint32_t kBusy = 0x000D0000;          // being inserted or unlinked
constexpr uint32_t kReserved = 0x0000AA00;      // sentinel: an acquirer works; node: chosen by it
constexpr uint32_t kNextLock = 0x00000001;      // the next pointer is being changed
constexpr uint32_t kAcquirerMark = 0x000000F0;  // sentinel: an acquirer gave way to an unlinker
constexpr uint32_t kPrevLock = 0x10000000;      // the prev pointer is being changed
constexpr uint32_t kUnlinkWait = 0x0F000000;    // the node's unlinker gave way on its prev-lock
// Clears linked, busy, both locks and the unlink-wait bits at the end of an unlink.
constexpr uint32_t kUnlinkedMask = 0xE012FFFE;

using Node = ContextFreeListNode;

// A waiter that has paused this many times in a row gives up the rest of its
// time slice between checks: with more threads than processors, the thread it
// waits for may not be running.
constexpr uint32_t kPausesBeforeYield = 64;

class Backoff {
 public:
  void Pause() {
    if (++pauses_ < kPausesBeforeYield) {
      qe_platform::CpuRelax();
    } else {
      qe_platform::YieldProcessor();
    }
  }

 private:
  uint32_t pauses_ = 0;
};

// Every change of a state word is one compare-and-swap from the value read
// (sequentially consistent, so each is a full barrier); a failed test or swap
// pauses and reads again.
template <class Update>
void WaitThenUpdate(std::atomic<uint32_t>& state, uint32_t mask, uint32_t wanted, Update update) {
  Backoff backoff;
  for (;;) {
    uint32_t v = state.load();
    if ((v & mask) == wanted && state.compare_exchange_strong(v, update(v))) return;
    backoff.Pause();
  }
}

void SetBits(std::atomic<uint32_t>& state, uint32_t bits) {
  uint32_t v = state.load();
  while (!state.compare_exchange_weak(v, v | bits)) {
  }
}

void ClearBits(std::atomic<uint32_t>& state, uint32_t bits) {
  uint32_t v = state.load();
  while (!state.compare_exchange_weak(v, v & ~bits)) {
  }
}

struct Pool {
  Node sentinel;
  ContextSlot slots[kContextSlotCount];

  Pool() {
    sentinel.state.store(kLinked);
    sentinel.prev.store(&sentinel);
    sentinel.next.store(&sentinel);
    // Released in array order, so the list reads 39, 38, ..., 0 from the front.
    for (uint32_t i = 0; i < kContextSlotCount; ++i) {
      slots[i].id = static_cast<uint8_t>(i);
      slots[i].counter = uint64_t{i} << 56;
      Insert(slots[i].node);
    }
  }

  ContextSlot& SlotOf(Node* node) {
    const auto offset = reinterpret_cast<char*>(node) - reinterpret_cast<char*>(&slots[0].node);
    return slots[offset / static_cast<std::ptrdiff_t>(sizeof(ContextSlot))];
  }

  // Takes n's next-lock and the prev-lock of the node after it; returns that node.
  static Node* LockNextLink(Node& n) {
    WaitThenUpdate(n.state, kLinked | kAcquirerMark | kNextLock, kLinked, [](uint32_t v) { return v | kNextLock; });
    Node* m = n.next.load();
    // Taking the prev-lock also ends a wait of m's unlinker, which gave way to us.
    WaitThenUpdate(m->state, kPrevLock | kLinked, kLinked,
                   [](uint32_t v) { return (v & ~kUnlinkWait) | kPrevLock; });
    return m;
  }

  // Used only by the thread unlinking x: takes x's prev-lock and the
  // next-lock of the node before it; returns that node.
  static Node* LockLinkBefore(Node& x) {
    for (;;) {
      WaitThenUpdate(x.state, kPrevLock | kUnlinkWait | kLinked, kLinked,
                     [](uint32_t v) { return v | kPrevLock | kUnlinkWait; });
      Node* p = x.prev.load();
      Backoff backoff;
      for (;;) {
        uint32_t v = p->state.load();
        // p's next-lock is held by a thread that will next need x's prev-lock.
        if ((v & (kAcquirerMark | kNextLock)) == kNextLock) break;
        // Taking the lock clears the mark of an acquirer that gave way to us.
        if ((v & (kLinked | kNextLock)) == kLinked &&
            p->state.compare_exchange_strong(v, (v & ~kAcquirerMark) | kNextLock)) {
          return p;
        }
        backoff.Pause();
      }
      // Give the prev-lock away, keeping the unlink-wait bits: the first step
      // then waits until the other thread has taken and dropped it.
      ClearBits(x.state, kPrevLock);
      qe_platform::CpuRelax();
    }
  }

  // Unlinks x, whose busy bits the caller has set.
  static void UnlinkBusy(Node& x) {
    Node* p = LockLinkBefore(x);
    Node* n = LockNextLink(x);
    p->next.exchange(n);
    n->prev.exchange(p);
    ClearBits(p->state, kNextLock);
    ClearBits(n->state, kPrevLock);
    x.state.fetch_and(kUnlinkedMask);
  }

  void Insert(Node& x) {
    SetBits(x.state, kBusy);
    x.prev.exchange(&sentinel);
    Node* m = LockNextLink(sentinel);
    x.next.exchange(m);
    sentinel.next.exchange(&x);
    m->prev.exchange(&x);
    uint32_t v = x.state.load();
    while (!x.state.compare_exchange_weak(v, (v & ~kBusy) | kLinked)) {
    }
    ClearBits(sentinel.state, kNextLock);
    ClearBits(m->state, kPrevLock);
  }

  static void Remove(Node& x) {
    Backoff backoff;
    for (;;) {
      uint32_t v = x.state.load();
      if ((v & kLinked) == 0) return;
      if ((v & (kLinked | kBusy | kReserved)) == kLinked && x.state.compare_exchange_strong(v, v | kBusy)) break;
      backoff.Pause();
    }
    UnlinkBusy(x);
  }

  ContextSlot& Take() {
    // One acquirer at a time gets past this reservation.
    WaitThenUpdate(sentinel.state, kLinked | kBusy | kReserved, kLinked, [](uint32_t v) { return v | kReserved; });
    Node* x = nullptr;
    for (bool reserved = false; !reserved;) {
      WaitThenUpdate(sentinel.state, kLinked | kBusy | kReserved | kAcquirerMark | kNextLock, kLinked | kReserved,
                     [](uint32_t v) { return v | kAcquirerMark | kNextLock; });
      x = sentinel.next.load();
      if (x == &sentinel) {
        ClearBits(sentinel.state, kReserved | kAcquirerMark | kNextLock);
        throw BadAllocation();
      }
      Backoff backoff;
      for (;;) {
        uint32_t v = x->state.load();
        if ((v & (kLinked | kBusy | kReserved)) == kLinked) {
          if (x->state.compare_exchange_strong(v, v | kReserved)) {
            ClearBits(sentinel.state, kReserved | kAcquirerMark | kNextLock);
            reserved = true;
            break;
          }
        } else if ((v & (kLinked | kBusy)) == (kLinked | kBusy)) {
          // Another thread unlinks the first node and needs the sentinel's
          // next-lock: give it up, keeping the mark, and look again after it.
          ClearBits(sentinel.state, kNextLock);
          qe_platform::CpuRelax();
          break;
        }
        backoff.Pause();
      }
    }
    WaitThenUpdate(x->state, kLinked | kBusy | kReserved, kLinked | kReserved,
                   [](uint32_t v) { return (v & ~kReserved) | kBusy; });
    UnlinkBusy(*x);
    return SlotOf(x);
  }
};

// Built at load, never destroyed: holders may outlive every static object.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

[[maybe_unused]] Pool& g_pool_at_load = ThePool();

}  // namespace

ContextSlot& ContextSlotPool::Acquire() { return ThePool().Take(); }

void ContextSlotPool::Release(ContextSlot& slot) { ThePool().Insert(slot.node); }

void ContextSlotPool::Unlink(ContextSlot& slot) { Pool::Remove(slot.node); }

ContextSlot& ContextSlotPool::SlotAt(uint32_t i) { return ThePool().slots[i]; }

}  // namespace qe_ns
