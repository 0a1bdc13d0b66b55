// The two parallel phases of a contour build (node pre-evaluation and tile
// contouring) on the worker pool: work items run in order runs of a given
// length per task, each worker with its own status object of the model,
// created by its first task; serially on the calling thread with one status
// when the pool cannot be used. The cancel flag is tested before each item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qeengine/in_w_approximator.h"
#include "runtime/cancel_flag.h"
#include "runtime/parallel_section.h"
#include "runtime/result_codes.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {

// work(index, status) returns 0 or a code. Returns 0, 25, 2 (no status for a
// model that needs one) or the first code of an item.
template <class Work>
int RunContourTasks(InWApproximator* model, size_t count, size_t per_task, CancelPointer cancel, Work& work) {
  struct Run {
    size_t first;
    size_t count;
  };
  using Slot = TaskSlot<Run, sb_ns::BaseClassStatus>;
  const bool with_status = model->GetMaxThreads() != 0;
  auto task = [&](Slot& slot, CancelPointer volatile& flag) -> int32_t {
    try {
      if (with_status && slot.state == nullptr) {
        slot.state.reset(model->CreateNeighborWeightsStatus());
        if (slot.state == nullptr) return kNotEnoughMemory;
      }
      const size_t end = slot.payload.first + slot.payload.count;
      for (size_t k = slot.payload.first; k < end; ++k) {
        if (IsCancelRaised(flag)) return kCancelled;
        if (int code = work(k, slot.state.get())) return code;
      }
      return 0;
    } catch (...) {
      return kNotEnoughMemory;
    }
  };
  ThreadTaskGroup<Slot> group;
  group.SetCancelFlag(cancel);
  ParallelSection section(model->GetMaxThreads(), group.ThreadCount());
  if (section.active()) {
    for (size_t k = 0; k < count; k += per_task) {
      const Run run{k, count - k < per_task ? count - k : per_task};
      if (int code = group.Run(run, task)) {
        const int first = group.Wait();
        return first != 0 ? first : code;
      }
    }
    return group.Wait();
  }
  std::unique_ptr<sb_ns::BaseClassStatus> status;
  if (with_status) {
    status.reset(model->CreateNeighborWeightsStatus());
    if (status == nullptr) return kNotEnoughMemory;
  }
  for (size_t k = 0; k < count; ++k) {
    if (IsFlagRaised(cancel)) return kCancelled;
    if (int code = work(k, status.get())) return code;
  }
  return 0;
}

}  // namespace qe_ns
