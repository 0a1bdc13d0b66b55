/*
 * Predicts the selected records in parallel, one batch at a time, and totals their squared errors.
 * Tasks write to a shared ring, and the calling thread reads it only after the whole batch has
 * finished. The ring is then reused for the next batch, while each worker slot keeps its status.
 */
#include "models/kriging/goodness_of_fit.h"

#include <atomic>
#include <limits>
#include <memory>

#include "models/kriging/kriging_settings.h"
#include "runtime/cancel_flag.h"
#include "runtime/cv_task_buffer.h"
#include "runtime/result_codes.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {

namespace {

// One record's result; done is set last, with an atomic exchange.
struct RingEntry {
  int32_t done;
  int32_t ok;
  double value;
};

struct WorkerState {
  std::unique_ptr<sb_ns::BaseClassStatus> status;
};

using Slot = TaskSlot<uint32_t, WorkerState>;

}  // namespace

int CalculateGoodnessOfFit(const GoodnessOfFitSource& source, const int64_t* records, uint32_t n,
                           const volatile int32_t* cancel, double* rms) {
  *rms = std::numeric_limits<double>::quiet_NaN();
  if (IsFlagRaised(cancel)) return kCancelled;
  if (n == 0) return kSuccess;
  CvTaskBuffer<RingEntry> ring;
  try {
    ring.Allocate();
  } catch (...) {
    return kNotEnoughMemory;
  }
  ThreadTaskGroup<Slot> group;
  group.SetCancelFlag(cancel);
  uint32_t failures = 0;
  double sum = 0.0;
  uint32_t base = 0;
  auto task = [&](Slot& slot, CancelPointer volatile& flag) -> int32_t {
    if (IsCancelRaised(flag)) return kCancelled;
    if (!slot.state) {
      slot.state.reset(new (std::nothrow) WorkerState());
      if (!slot.state) return kNotEnoughMemory;
    }
    // The status is created on a slot's first task and reused by its later ones, so a Predict call
    // must cope with a status that has already served other records.
    if (!slot.state->status) {
      slot.state->status.reset(source.CreateStatus());
      if (!slot.state->status) return kNotEnoughMemory;
    }
    const uint32_t k = slot.payload;
    // Tasks capture base by reference, so it may change only when none is running. Record index
    // 1500 in the batch starting at 1024 uses entry 476.
    RingEntry& entry = ring[k - base];
    double squared = 0.0;
    const int code = source.Predict(slot.state->status.get(), records[k], &squared);
    if (code == kSuccess) {
      entry.ok = 1;
      entry.value = squared;
    } else if (code == kInternalResultOutOfRange || code == kTransformationProblem || code == kTrendRemovalProblem) {
      // These three codes mark the record as failed but let the run go on.
      entry.ok = 0;
      entry.value = std::numeric_limits<double>::quiet_NaN();
    } else {
      return code;
    }
    __atomic_exchange_n(&entry.done, 1, __ATOMIC_SEQ_CST);
    return kSuccess;
  };
  for (base = 0; base < n; base += CvTaskBuffer<RingEntry>::kCapacity) {
    // Comparing n - base avoids computing a batch end beyond n. With n = 1500 the batches are 0 to
    // 1023 and 1024 to 1499.
    const uint32_t end = n - base < CvTaskBuffer<RingEntry>::kCapacity ? n : base + CvTaskBuffer<RingEntry>::kCapacity;
    for (uint32_t k = base; k < end; ++k) ring[k - base] = RingEntry{0, 0, 0.0};
    for (uint32_t k = base; k < end; ++k) {
      if (group.Run(k, task) != 0) break;
    }
    // This wait must come before the ring is read and before base moves on. It also picks up the
    // error when Run has stopped the submission loop early.
    if (int code = group.Wait()) return code;
    // In record order.
    for (uint32_t k = base; k < end; ++k) {
      const RingEntry& entry = ring[k - base];
      // An entry still unset after a successful wait means its task never stored a result, and
      // this is reported as lack of memory rather than summed as zero.
      if (__atomic_load_n(&entry.done, __ATOMIC_SEQ_CST) == 0) return kNotEnoughMemory;
      if (entry.ok != 0) {
        sum += entry.value;
      } else {
        ++failures;
      }
    }
  }
  return GoodnessOfFitVerdict(n, failures, sum, rms);
}

}  // namespace qe_ns
