// ThreadTaskGroup: one batch of tasks of one parallel driver on the worker
// pool.
//
// A group hands each task to an idle worker (Run), counts the tasks still
// running, keeps the first failure and lets the driver wait for all of them
// (Wait). Tasks are member routines (or callables) called with the worker's
// slot and a reference to the group's cancel pointer:
//
//   int32_t Model::TaskCV(Slot& slot, CancelPointer volatile& cancel);
//
// A task tests IsCancelRaised(cancel) and stops early when it is raised.
//
// Slots: the group holds 32 slots of the driver's Slot type, slot i belonging
// to worker i, constructed and destroyed with the group. Run copies the
// task's payload into the slot of the worker it claims; everything else in the
// slot (typically the worker's state, e.g. a model's per-thread status created
// by the first task on that worker) stays from one task to the next, so it is
// created at most once per worker. A Slot type provides a `Payload` type and
// a `payload` member; TaskSlot<Payload, State> is the usual one.
//
// First error wins: the first task that returns non-zero (an exception counts
// as 2) has its code kept; the group raises its own flag and points the
// cancel pointer at it, so running siblings stop, and further Run calls start
// nothing and return that code. Cancellation: after SetCancelFlag(host flag)
// the tasks and the group test the host's flag (read, never written); once it
// is raised Run starts nothing and returns 25. Wait returns the first error,
// else 25 when the flag is raised, else 0, and makes the group ready for a
// further batch (no error, own flag down, the cancel pointer back at the
// host's flag), keeping the slots.
//
// Serial fallback: when the pool has no workers, or the caller is itself one
// of its workers (a task never waits for the pool it runs on), Run calls the
// task on the calling thread with slot 0, with the same error and cancel
// rules.
//
// Threads: a group is driven by one thread (Run, Wait, SetCancelFlag, slot
// access between batches); its tasks run on the workers. The destructor waits
// for running tasks before the slots are destroyed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/spin_wait.h"
#include "runtime/cancel_flag.h"
#include "runtime/thread_pool.h"

namespace qe_ns {

// The usual slot: the payload of the current task and the worker's state.
template <class PayloadType, class State>
struct TaskSlot {
  using Payload = PayloadType;
  Payload payload{};
  std::unique_ptr<State> state;
};

// The part of a group that does not depend on the slot layout.
class TaskGroupBase {
 public:
  TaskGroupBase(const TaskGroupBase&) = delete;
  TaskGroupBase& operator=(const TaskGroupBase&) = delete;

  // The workers the group may use (0: every task runs on the caller).
  uint32_t ThreadCount() const { return thread_count_; }

  // Makes tasks and the group test the host's flag (null: only the group's own
  // flag). Call between batches.
  void SetCancelFlag(CancelPointer host_flag);

  // Waits for every submitted task; returns the first error, else 25 when the
  // cancel flag is raised, else 0. The group is then ready for a new batch.
  int32_t Wait();
  // Whether every submitted task has returned (Wait would not block), for a
  // caller that watches for the end of a batch before it sleeps in Wait.
  bool TasksReturned() const { return pending_.load(std::memory_order_acquire) == 1; }

  // The redirectable pointer tasks receive (for a driver that tests it).
  CancelPointer volatile& CancelPointerRef() { return cancel_pointer_; }

 protected:
  TaskGroupBase(WorkerPool& pool, uint32_t thread_count);
  ~TaskGroupBase();

  enum class Start { kOnWorker, kOnCaller, kRefused };
  // Decides where the next task runs. kOnWorker: *worker is claimed for it.
  // kRefused: *refusal is the first error or 25.
  Start Claim(thread_info** worker, int32_t* refusal);
  // Runs routine(argument) on the claimed worker, or on the caller.
  void Dispatch(thread_info* worker, int32_t (*routine)(void*, CancelPointer volatile*),
                void* argument);
  void RunOnCaller(int32_t (*routine)(void*, CancelPointer volatile*), void* argument);

 private:
  PoolTask MakeTask(int32_t (*routine)(void*, CancelPointer volatile*), void* argument);
  // Non-zero when nothing may start: the first error, else 25.
  int32_t Refusal();

  WorkerPool* pool_;
  uint32_t thread_count_;
  std::atomic<int32_t> pending_{1};
  qe_platform::WakeSignal done_;
  std::atomic<int32_t> first_error_{0};
  CancelPointer volatile cancel_pointer_;
  int32_t own_flag_ = 0;
  CancelPointer host_flag_ = nullptr;
};

template <class Slot>
class ThreadTaskGroup : public TaskGroupBase {
 public:
  using Payload = typename Slot::Payload;
  template <class Object>
  using Task = int32_t (Object::*)(Slot& slot, CancelPointer volatile& cancel);

  // A group on the process-wide pool; starts the pool if needed.
  ThreadTaskGroup();
  // A group on a given pool (tests, benchmarks); the pool is not started.
  explicit ThreadTaskGroup(WorkerPool& pool) : TaskGroupBase(pool, pool.StartedCount()) {}
  ~ThreadTaskGroup() { Wait(); }

  // Submits (object->*task)(slot, cancel) with the payload in the slot.
  // Returns 0 when the task was started, else the first error or 25 (nothing
  // started). The object must outlive Wait.
  template <class Object>
  int32_t Run(const Payload& payload, Object* object, Task<Object> task) {
    Binding binding;
    binding.object = object;
    binding.member = reinterpret_cast<ErasedTask>(task);
    binding.invoke = &MemberTaskInvoker<Object>;
    return Submit(payload, binding);
  }

  // Submits callable(slot, cancel); the callable must outlive Wait.
  template <class Callable>
  int32_t Run(const Payload& payload, Callable& callable) {
    Binding binding;
    binding.object = const_cast<void*>(static_cast<const void*>(&callable));
    binding.invoke = &CallableInvoker<Callable>;
    return Submit(payload, binding);
  }

  // Slot i (worker i's). Read or prepare slots only between batches.
  Slot& slot(uint32_t i) { return entries_[i].slot; }
  static constexpr uint32_t SlotCount() { return kMaxPoolThreads; }

 private:
  class Erased {};
  using ErasedTask = int32_t (Erased::*)(Slot&, CancelPointer volatile&);

  struct Binding {
    void* object = nullptr;
    ErasedTask member = nullptr;
    int32_t (*invoke)(const Binding&, Slot&, CancelPointer volatile&) = nullptr;
  };
  struct Entry {
    Slot slot;
    Binding binding;
  };

  template <class Object>
  static int32_t MemberTaskInvoker(const Binding& b, Slot& slot, CancelPointer volatile& cancel) {
    const auto task = reinterpret_cast<Task<Object>>(b.member);
    return (static_cast<Object*>(b.object)->*task)(slot, cancel);
  }
  template <class Callable>
  static int32_t CallableInvoker(const Binding& b, Slot& slot, CancelPointer volatile& cancel) {
    return (*static_cast<Callable*>(b.object))(slot, cancel);
  }
  static int32_t Trampoline(void* argument, CancelPointer volatile* cancel) {
    Entry& entry = *static_cast<Entry*>(argument);
    return entry.binding.invoke(entry.binding, entry.slot, *cancel);
  }

  int32_t Submit(const Payload& payload, const Binding& binding) {
    thread_info* worker = nullptr;
    int32_t refusal = 0;
    const Start start = Claim(&worker, &refusal);
    if (start == Start::kRefused) return refusal;
    Entry& entry = entries_[start == Start::kOnWorker ? worker->index : 0];
    entry.slot.payload = payload;
    entry.binding = binding;
    if (start == Start::kOnWorker) {
      Dispatch(worker, &Trampoline, &entry);
    } else {
      RunOnCaller(&Trampoline, &entry);
    }
    return 0;
  }

  std::array<Entry, kMaxPoolThreads> entries_{};
};

// The number of workers of the process-wide pool, starting it if needed.
uint32_t StartProcessPool();

template <class Slot>
ThreadTaskGroup<Slot>::ThreadTaskGroup() : TaskGroupBase(ProcessWorkerPool(), StartProcessPool()) {}

}  // namespace qe_ns
