// LogGridSearch: the one-dimensional search of the regression optimisers
// over a parameter range [lo, hi] (a range of log bandwidths).
//
// The range is halved M times, first while it is at least the coarse step
// (m halvings), then while it is at least the fine step: the grid has N =
// 2^M + 1 points lo + (i / N)(hi - lo), i = 0 .. N. The coarse pass scores
// every 2^(M - m)-th point; then, around the best point, ever finer pairs of
// neighbours b - half and b + half are scored, staying at a half while the
// best point moves and halving it when it does not. No index is scored
// twice. Only finite scores count; the smaller wins and a tie goes to the
// larger index (the larger parameter), so the result does not depend on the
// order in which tasks finish.
//
// The callback scores one parameter: callback(value, result, parameter,
// owner, cancel) -> code; a non-zero code ends the search with that code.
// Result is what the caller keeps with the best value (the parameter echoed,
// or a whole record of parameters).
//
// Pool use: in parallel on the worker pool when it has more than one worker
// and the caller is not one of them, else one evaluation after another on
// the calling thread. The callback must be safe to run on several threads at
// once; the search's own state is guarded by its lock, never held while
// scoring. A raised cancel flag ends the search with 25.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/sync.h"
#include "qeengine/static_thread_pool.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"
#include "runtime/uint64_hash_map.h"

namespace qe_ns {

// ln 1.001 and ln 1.5, the steps of the bandwidth searches, as the literals
// the searches were tuned with (the first differs from log(1.001) in its
// last bits).
inline constexpr double kLogGridFineStep = 0.0009995003330835331;
inline constexpr double kLogGridCoarseStep = 0.4054651081081644;

template <class Result>
class LogGridSearch {
 public:
  using Callback = int (*)(double& value, Result& result, double parameter, void* owner,
                           const volatile int32_t& cancel);

  LogGridSearch(void* owner, Callback callback) : owner_(owner), callback_(callback) {}
  LogGridSearch(const LogGridSearch&) = delete;
  LogGridSearch& operator=(const LogGridSearch&) = delete;

  // The search over [lo, hi]; 0, 25, 2 (memory) or the callback's code.
  // pool: a given pool (tests); null: the process pool.
  int Run(double lo, double hi, double fine, double coarse, const volatile int32_t& cancel,
          WorkerPool* pool = nullptr) {
    lo_ = lo;
    hi_ = hi;
    double range = hi - lo;
    int32_t m = 0;
    while (range >= coarse && m + 1 < 64) {
      ++m;
      range /= 2.0;
    }
    level_ = m;
    while (level_ + 1 < 64 && range >= fine) {
      ++level_;
      range /= 2.0;
    }
    size_ = uint64_t{1} << level_;
    step_ = 1.0 / static_cast<double>(size_);
    const uint64_t stride = uint64_t{1} << (level_ - m);
    evaluated_.clear();
    found_ = false;
    best_index_ = -1;
    best_value_ = std::numeric_limits<double>::infinity();
    best_result_ = Result{};

    using Slot = TaskSlot<uint64_t, int>;
    std::optional<ThreadTaskGroup<Slot>> group;
    try {
      if (pool != nullptr) {
        group.emplace(*pool);
      } else {
        group.emplace();
      }
    } catch (...) {
      return kNotEnoughMemory;
    }
    group->SetCancelFlag(&cancel);
    const bool outside =
        pool != nullptr ? !pool->IsWorkerThread() : static_thread_pool<static_thread_poolT>::IsOutsideCall();
    parallel_ = group->ThreadCount() > 1 && outside;
    group_ = &*group;
    cancel_ = &cancel;
    // Set once, before any task runs: the workers read it.
    task_.self = this;

    for (uint64_t i = 0; i <= size_; i += stride) {
      if (IsFlagRaised(&cancel)) return Finish(kCancelled);
      if (const int code = Submit(i); code != kSuccess) return Finish(code);
      if (i > size_ - stride) break;  // the last point; i + stride would wrap at 2^63
    }
    if (const int code = Join(); code != kSuccess) return code;
    if (best_value_ == std::numeric_limits<double>::infinity()) return kSuccess;

    for (uint64_t half = stride / 2; half > 0;) {
      const int64_t b = best_index_;
      const uint64_t ub = static_cast<uint64_t>(b);
      if (ub >= half) {
        if (const int code = Submit(ub - half); code != kSuccess) return Finish(code);
      }
      if (ub + half <= size_) {
        if (const int code = Submit(ub + half); code != kSuccess) return Finish(code);
      }
      if (const int code = Join(); code != kSuccess) return code;
      if (best_index_ == b) half /= 2;
    }
    return kSuccess;
  }

  bool Found() const { return found_; }
  double BestValue() const { return best_value_; }
  const Result& BestResult() const { return best_result_; }
  int64_t BestIndex() const { return best_index_; }
  int32_t Level() const { return level_; }
  uint64_t GridSize() const { return size_; }
  // How many distinct indices were scored.
  size_t EvaluatedCount() const { return evaluated_.entries().size(); }

 private:
  int Submit(uint64_t i) {
    if (!parallel_) return Evaluate(i, *cancel_);
    return group_->Run(i, task_);
  }
  int Join() { return parallel_ ? group_->Wait() : kSuccess; }
  int Finish(int code) {
    if (parallel_) group_->Wait();
    return code;
  }

  int Evaluate(uint64_t i, const volatile int32_t& cancel) {
    {
      std::lock_guard<qe_platform::CriticalSection> hold(lock_);
      if (evaluated_.find(i) != evaluated_.end()) return kSuccess;
    }
    if (IsFlagRaised(&cancel)) return kCancelled;
    const double t = static_cast<double>(i) * step_;
    const double parameter = (1.0 - t) * lo_ + t * hi_;
    double value = std::numeric_limits<double>::quiet_NaN();
    Result result{};
    if (const int code = callback_(value, result, parameter, owner_, cancel); code != kSuccess) return code;
    std::lock_guard<qe_platform::CriticalSection> hold(lock_);
    const int64_t index = static_cast<int64_t>(i);
    if (std::isfinite(value) && (value < best_value_ || (value == best_value_ && best_index_ < index))) {
      found_ = true;
      best_index_ = index;
      best_result_ = result;
      best_value_ = value;
    }
    try {
      evaluated_.insert(i);
    } catch (...) {
      return kNotEnoughMemory;
    }
    return kSuccess;
  }

  struct Task {
    LogGridSearch* self = nullptr;
    int32_t operator()(TaskSlot<uint64_t, int>& slot, CancelPointer volatile& pointer) const {
      const volatile int32_t* flag = __atomic_load_n(&pointer, __ATOMIC_SEQ_CST);
      return self->Evaluate(slot.payload, *flag);
    }
  };

  int32_t level_ = 0;
  uint64_t size_ = 1;
  double step_ = 1.0;
  UInt64HashMap<void, uint64_t> evaluated_;
  void* owner_;
  Callback callback_;
  double lo_ = 0.0, hi_ = 0.0;
  qe_platform::CriticalSection lock_{1024};
  bool found_ = false;
  int64_t best_index_ = -1;
  Result best_result_{};
  double best_value_ = std::numeric_limits<double>::infinity();

  bool parallel_ = false;
  ThreadTaskGroup<TaskSlot<uint64_t, int>>* group_ = nullptr;
  const volatile int32_t* cancel_ = nullptr;
  Task task_{};
};

}  // namespace qe_ns
