#include "runtime/thread_task_group.h"

#include "qeengine/static_thread_pool.h"
#include "runtime/result_codes.h"

namespace qe_ns {

uint32_t StartProcessPool() { return static_thread_pool<static_thread_poolT>::init(); }

TaskGroupBase::TaskGroupBase(WorkerPool& pool, uint32_t thread_count)
    : pool_(&pool), thread_count_(thread_count), cancel_pointer_(&own_flag_) {}

TaskGroupBase::~TaskGroupBase() = default;

void TaskGroupBase::SetCancelFlag(CancelPointer host_flag) {
  host_flag_ = host_flag;
  // A failed batch keeps pointing at its raised own flag until Wait.
  if (first_error_.load() == kSuccess) {
    __atomic_store_n(&cancel_pointer_, host_flag != nullptr ? host_flag : &own_flag_,
                     __ATOMIC_SEQ_CST);
  }
}

int32_t TaskGroupBase::Refusal() {
  const int32_t error = first_error_.load();
  if (error != kSuccess) return error;
  if (!IsCancelRaised(cancel_pointer_)) return kSuccess;
  // A failing task records its error before it raises the own flag.
  const int32_t late = first_error_.load();
  return late != kSuccess ? late : kCancelled;
}

TaskGroupBase::Start TaskGroupBase::Claim(thread_info** worker, int32_t* refusal) {
  const bool on_caller = thread_count_ == 0 || !pool_->IsRunning() || pool_->IsWorkerThread();
  // A failed or cancelled group refuses at once, without waiting for a
  // worker; the check is repeated once a worker is free.
  *refusal = Refusal();
  if (*refusal != kSuccess) return Start::kRefused;
  if (!on_caller) pool_->WaitFreeThread();
  *refusal = Refusal();
  if (*refusal != kSuccess) {
    if (!on_caller) pool_->ReleaseFreeThread();
    return Start::kRefused;
  }
  if (on_caller) return Start::kOnCaller;
  *worker = pool_->GetFreeThread();
  return Start::kOnWorker;
}

PoolTask TaskGroupBase::MakeTask(int32_t (*routine)(void*, CancelPointer volatile*), void* argument) {
  PoolTask task;
  task.routine = routine;
  task.argument = argument;
  task.cancel_pointer = &cancel_pointer_;
  task.own_flag = &own_flag_;
  task.first_error = &first_error_;
  task.pending = &pending_;
  task.done = &done_;
  return task;
}

void TaskGroupBase::Dispatch(thread_info* worker, int32_t (*routine)(void*, CancelPointer volatile*),
                             void* argument) {
  pending_.fetch_add(1);
  pool_->Dispatch(worker, MakeTask(routine, argument));
}

void TaskGroupBase::RunOnCaller(int32_t (*routine)(void*, CancelPointer volatile*), void* argument) {
  RunPoolTask(MakeTask(routine, argument));
}

int32_t TaskGroupBase::Wait() {
  if (pending_.fetch_sub(1) != 1) {
    done_.Wait();
  }
  pending_.fetch_add(1);
  int32_t result = first_error_.load();
  if (result == kSuccess && IsCancelRaised(cancel_pointer_)) result = kCancelled;
  // Ready for the next batch, which sees the host's flag again.
  first_error_.store(kSuccess);
  __atomic_store_n(&own_flag_, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&cancel_pointer_, host_flag_ != nullptr ? host_flag_ : &own_flag_,
                   __ATOMIC_SEQ_CST);
  return result;
}

}  // namespace qe_ns
