// NeighbourCountSearch: the search of the regression optimisers over a number
// of neighbours 1 .. maxN.
//
// The counts 1 and maxN and a geometric bisection of [1, maxN] four levels
// deep are scored first (for maxN = 1000: 1, 2, 3, 6, 9, 14, 21, 32, 49, 76,
// 117, 179, 275, 423, 650, 1000); then, in passes, the geometric midpoints
// between the best count and its nearest scored neighbours below and above,
// until both gaps are closed. No count is scored twice. Only finite scores
// count; the smaller wins and a tie goes to the larger count.
//
// The callback scores one count: callback(value, result, count, owner,
// cancel) -> code (result: the count echoed); a non-zero code ends the
// search. Pool use, locking and cancellation as LogGridSearch's.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/sync.h"
#include "qeengine/static_thread_pool.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {

// min(b - 1, max(a + 1, round(sqrt(a b)))).
inline uint32_t GeometricMidpoint(uint32_t a, uint32_t b) {
  const double g = std::floor(std::sqrt(static_cast<double>(a) * static_cast<double>(b)) + 0.5);
  const uint32_t mid = g < static_cast<double>(a + 1) ? a + 1 : static_cast<uint32_t>(g);
  return mid < b - 1 ? mid : b - 1;
}

// Adds the geometric bisection points of (lo, hi), depth levels deep.
inline void FillGeometricCandidates(uint32_t lo, uint32_t hi, int depth, std::set<uint32_t>& out) {
  while (depth > 0 && lo + 1 < hi) {
    const uint32_t mid = GeometricMidpoint(lo, hi);
    out.insert(mid);
    FillGeometricCandidates(lo, mid, depth - 1, out);
    lo = mid;
    --depth;
  }
}

class NeighbourCountSearch {
 public:
  using Callback = int (*)(double& value, uint32_t& result, uint32_t count, void* owner,
                           const volatile int32_t& cancel);

  NeighbourCountSearch(void* owner, Callback callback) : owner_(owner), callback_(callback) {}
  NeighbourCountSearch(const NeighbourCountSearch&) = delete;
  NeighbourCountSearch& operator=(const NeighbourCountSearch&) = delete;

  // The first counts scored for maxN.
  static std::set<uint32_t> Candidates(uint32_t maxN) {
    std::set<uint32_t> counts{1, maxN};
    FillGeometricCandidates(1, maxN, 4, counts);
    return counts;
  }

  // The search over 1 .. maxN; 0, 25, 2 (memory) or the callback's code.
  int Run(uint32_t maxN, const volatile int32_t& cancel, WorkerPool* pool = nullptr) {
    evaluated_.clear();
    found_ = false;
    best_count_ = 0;
    best_result_ = 0;
    best_value_ = std::numeric_limits<double>::infinity();
    std::optional<ThreadTaskGroup<TaskSlot<uint32_t, int>>> group;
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
    task_.self = this;

    for (uint32_t n : Candidates(maxN)) {
      if (IsFlagRaised(&cancel)) return Finish(kCancelled);
      if (const int code = Submit(n); code != kSuccess) return Finish(code);
    }
    if (const int code = Join(); code != kSuccess) return code;
    if (best_value_ == std::numeric_limits<double>::infinity()) return kSuccess;

    for (;;) {
      uint32_t b, p, q;
      {
        std::lock_guard<qe_platform::CriticalSection> hold(lock_);
        b = best_count_;
        const auto at = evaluated_.find(b);
        p = at == evaluated_.begin() ? b : *std::prev(at);
        const auto next = std::next(at);
        q = next == evaluated_.end() ? b : *next;
      }
      bool submitted = false;
      for (const auto& [first, second] : {std::pair{p, b}, std::pair{b, q}}) {
        if (second > first + 1) {
          if (IsFlagRaised(&cancel)) return Finish(kCancelled);
          if (const int code = Submit(GeometricMidpoint(first, second)); code != kSuccess) return Finish(code);
          submitted = true;
        }
      }
      if (!submitted) return kSuccess;
      if (const int code = Join(); code != kSuccess) return code;
    }
  }

  bool Found() const { return found_; }
  double BestValue() const { return best_value_; }
  uint32_t BestCount() const { return best_count_; }
  uint32_t BestResult() const { return best_result_; }
  // The counts scored so far, in increasing order.
  const std::set<uint32_t>& Evaluated() const { return evaluated_; }

 private:
  struct Task {
    NeighbourCountSearch* self = nullptr;
    int32_t operator()(TaskSlot<uint32_t, int>& slot, CancelPointer volatile& pointer) const {
      const volatile int32_t* flag = __atomic_load_n(&pointer, __ATOMIC_SEQ_CST);
      return self->Evaluate(slot.payload, *flag);
    }
  };

  int Submit(uint32_t n) { return parallel_ ? group_->Run(n, task_) : Evaluate(n, *cancel_); }
  int Join() { return parallel_ ? group_->Wait() : kSuccess; }
  int Finish(int code) {
    if (parallel_) group_->Wait();
    return code;
  }

  int Evaluate(uint32_t n, const volatile int32_t& cancel) {
    {
      std::lock_guard<qe_platform::CriticalSection> hold(lock_);
      if (evaluated_.count(n) != 0) return kSuccess;
    }
    if (IsFlagRaised(&cancel)) return kCancelled;
    double value = std::numeric_limits<double>::quiet_NaN();
    uint32_t result = n;
    if (const int code = callback_(value, result, n, owner_, cancel); code != kSuccess) return code;
    std::lock_guard<qe_platform::CriticalSection> hold(lock_);
    if (std::isfinite(value) && (value < best_value_ || (value == best_value_ && best_count_ < n))) {
      found_ = true;
      best_count_ = n;
      best_result_ = result;
      best_value_ = value;
    }
    try {
      evaluated_.insert(n);
    } catch (...) {
      return kNotEnoughMemory;
    }
    return kSuccess;
  }

  void* owner_;
  Callback callback_;
  qe_platform::CriticalSection lock_{1024};
  std::set<uint32_t> evaluated_;
  bool found_ = false;
  uint32_t best_count_ = 0;
  uint32_t best_result_ = 0;
  double best_value_ = std::numeric_limits<double>::infinity();

  bool parallel_ = false;
  ThreadTaskGroup<TaskSlot<uint32_t, int>>* group_ = nullptr;
  const volatile int32_t* cancel_ = nullptr;
  Task task_{};
};

}  // namespace qe_ns
