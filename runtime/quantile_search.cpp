#include "runtime/cancel_flag.h"
#include "runtime/quantile_search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <set>

#include "runtime/floating_point_reset.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"
#include "runtime/value_accessors.h"

namespace qe_ns {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A gap gets splits down to this depth: 2^5 - 1 = 31 points.
constexpr int kSplitDepth = 5;

// One bin per split value s: the values v with previous split <= v < s (all
// values below s for the smallest split), the largest of them with its
// count, and the smallest value v with s <= v < next split (v >= s for the
// largest split) with its count.
struct SplitBin {
  int64_t count = 0;
  double below = -DBL_MAX;
  int64_t below_count = 0;
  double at_or_above = DBL_MAX;
  int64_t at_or_above_count = 0;
};

}  // namespace

void InitNaNIndexTriples(QuantileSlot* records, size_t n) {
  for (size_t i = 0; i < n; ++i) records[i] = QuantileSlot{kNaN, -1, -1};
}

template <class Values>
QuantileSearch<Values>::QuantileSearch(Values values, int64_t first, int64_t last)
    : values_(values), first_(first), last_(last), n_(last > first ? last - first : 0) {}

template <class Values>
int QuantileSearch<Values>::Init(const volatile int32_t* cancel) {
  ready_ = false;
  passes_ = 0;
  try {
    runs_.clear();
    if (n_ == 0) return kSuccess;
    double min = DBL_MAX;
    double max = -DBL_MAX;
    int64_t min_count = 0;
    int64_t max_count = 0;
    for (int64_t i = first_; i < last_; ++i) {
      if (qe_ns::IsFlagRaised(cancel)) return kCancelled;
      const double v = values_(i);
      if (!std::isfinite(v)) return kSuccess;
      if (v < min) {
        min = v;
        min_count = 1;
      } else if (v == min) {
        ++min_count;
      }
      if (v > max) {
        max = v;
        max_count = 1;
      } else if (v == max) {
        ++max_count;
      }
    }
    runs_[0] = ValueRun{min, min_count};
    if (min != max) runs_[n_ - max_count] = ValueRun{max, max_count};
    ready_ = true;
    return kSuccess;
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

template <class Values>
int QuantileSearch<Values>::Quartiles(const bool* wanted, double* results, const volatile int32_t* cancel) {
  for (int k = 0; k < 3; ++k) results[k] = kNaN;
  if (!ready_) return kUnusableInput;
  QuantileSlot slots[3];
  InitNaNIndexTriples(slots, 3);
  int64_t ranks[6];
  size_t rank_count = 0;
  const double n = static_cast<double>(n_);
  for (int k = 0; k < 3; ++k) {
    if (wanted != nullptr && !wanted[k]) continue;
    const double p = (k + 1) / 4.0;
    // The midpoint rule: 1-based plotting position n p + 0.5.
    const double position = std::clamp(n * p - 0.5, 0.0, n - 1.0);
    slots[k] = QuantileSlot{position, static_cast<int64_t>(std::floor(position)),
                            static_cast<int64_t>(std::ceil(position))};
    ranks[rank_count++] = slots[k].lower_rank;
    ranks[rank_count++] = slots[k].upper_rank;
  }
  double values[6];
  if (const int code = SelectRanks(rank_count, ranks, values, cancel); code != kSuccess) return code;
  size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    if (slots[k].lower_rank < 0) continue;
    const double f = slots[k].position - static_cast<double>(slots[k].lower_rank);
    results[k] = (1.0 - f) * values[at] + f * values[at + 1];
    at += 2;
  }
  return kSuccess;
}

template <class Values>
int QuantileSearch<Values>::SelectRanks(size_t count, const int64_t* ranks, double* results,
                                        const volatile int32_t* cancel) {
  if (!ready_) return kUnusableInput;
  for (size_t i = 0; i < count; ++i) {
    if (ranks[i] < 0 || ranks[i] >= n_) return kUnusableInput;
  }
  try {
    std::vector<size_t> pending(count);
    for (size_t i = 0; i < count; ++i) pending[i] = i;
    std::vector<size_t> still_pending;
    std::set<int64_t> split_gaps;  // gaps (by the rank of the run below) split in this pass
    for (;;) {
      if (qe_ns::IsFlagRaised(cancel)) return kCancelled;
      splits_.clear();
      split_gaps.clear();
      still_pending.clear();
      for (size_t index : pending) {
        if (qe_ns::IsFlagRaised(cancel)) return kCancelled;
        const int64_t r = ranks[index];
        // The run with the greatest first rank <= r; rank 0 always has one.
        auto run = std::prev(runs_.upper_bound(r));
        if (r < run->first + run->second.count) {
          results[index] = run->second.value;
          continue;
        }
        // r lies in the gap up to the next run, whose values are strictly
        // between the two runs' values. The last run always ends at n - 1.
        const auto next = std::next(run);
        if (next == runs_.end()) {
          results[index] = run->second.value;
          continue;
        }
        if (split_gaps.count(run->first) == 0) {
          const size_t before = splits_.size();
          AddSplits(0, run->second.value, next->second.value);
          if (splits_.size() == before) {
            // No double lies strictly between the runs.
            results[index] = run->second.value;
            continue;
          }
          split_gaps.insert(run->first);
        }
        still_pending.push_back(index);
      }
      if (still_pending.empty()) return kSuccess;
      pending.swap(still_pending);
      if (const int code = CountPass(cancel); code != kSuccess) return code;
    }
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

template <class Values>
void QuantileSearch<Values>::AddSplits(int depth, double a, double b) {
  if (depth >= kSplitDepth) return;
  const double m = SafeMidpoint(a, b);
  if (!(a < m && m < b)) return;
  splits_.push_back(m);
  AddSplits(depth + 1, a, m);
  AddSplits(depth + 1, m, b);
}

template <class Values>
int QuantileSearch<Values>::CountPass(const volatile int32_t* cancel) {
  ++passes_;
  // The splits in ascending order, equal ones merged.
  std::sort(splits_.begin(), splits_.end());
  splits_.erase(std::unique(splits_.begin(), splits_.end()), splits_.end());
  const double* const splits = splits_.data();
  const ptrdiff_t m = static_cast<ptrdiff_t>(splits_.size());
  std::vector<SplitBin> bins(splits_.size());

  for (int64_t i = first_; i < last_; ++i) {
    if (qe_ns::IsFlagRaised(cancel)) return kCancelled;
    const double v = values_(i);
    // j: the smallest split greater than v (m when none is).
    const ptrdiff_t j = std::upper_bound(splits, splits + m, v) - splits;
    if (j > 0) {
      SplitBin& bin = bins[j - 1];
      if (v < bin.at_or_above) {
        bin.at_or_above = v;
        bin.at_or_above_count = 1;
      } else if (v == bin.at_or_above) {
        ++bin.at_or_above_count;
      }
    }
    if (j < m) {
      SplitBin& bin = bins[j];
      ++bin.count;
      if (v > bin.below) {
        bin.below = v;
        bin.below_count = 1;
      } else if (v == bin.below) {
        ++bin.below_count;
      }
    }
  }

  // After a bin's count is added, c is the number of values below its split,
  // so both runs land on their exact ranks. Existing runs are rewritten with
  // the same content.
  int64_t c = 0;
  for (const SplitBin& bin : bins) {
    if (bin.count != 0) {
      c += bin.count;
      runs_[c - bin.below_count] = ValueRun{bin.below, bin.below_count};
    }
    if (bin.at_or_above_count != 0) runs_[c] = ValueRun{bin.at_or_above, bin.at_or_above_count};
  }
  return kSuccess;
}

template class QuantileSearch<ArrayValues>;
template class QuantileSearch<SourceValues>;
template class QuantileSearch<DataVectArrValues>;

}  // namespace qe_ns
