// Exact order statistics and quartiles of a sequence of values, found by
// counting passes instead of sorting.
//
// The values stay behind their accessor (they may live in a paged file) and
// are neither copied nor reordered. The search keeps a map of value runs:
// a run at first rank k says that sorted positions k .. k + count - 1 hold
// exactly that value and no other position does. Init finds the runs of the
// minimum and the maximum in one pass; each further pass splits every gap
// that still holds a wanted rank at up to 31 dyadic points and counts the
// values against them, which narrows the gap to a thirty-second or resolves
// it. Memory use does not depend on the number of values. All ranks and
// counts are 64-bit.
//
// Values is one of the accessors of runtime/value_accessors.h. The search
// reads the values only; they must not change while it runs. One search
// object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace qe_ns {

struct ValueRun {
  double value;
  int64_t count;
};

// A quantile's position among the sorted values and the two ranks around it.
struct QuantileSlot {
  double position;
  int64_t lower_rank;
  int64_t upper_rank;
};

// Fills n slots with {NaN, -1, -1}.
void InitNaNIndexTriples(QuantileSlot* records, size_t n);

template <class Values>
class QuantileSearch {
 public:
  // The values at positions [first, last) of `values`.
  QuantileSearch(Values values, int64_t first, int64_t last);

  // The first pass. 0 with Ready() true on success; 0 with Ready() false
  // when a value is not finite or the range is empty; 25 when cancelled;
  // 2 when memory runs out.
  int Init(const volatile int32_t* cancel);
  bool Ready() const { return ready_; }

  // The quartiles (p = 0.25, 0.5, 0.75) at position n p - 0.5 clamped to
  // [0, n - 1], interpolated linearly between the two ranks around it.
  // wanted: three flags, or null for all three; a quartile not wanted is
  // NaN. 0, 25 (cancelled), 2 (memory) or 1 when the search is not ready.
  int Quartiles(const bool* wanted, double* results, const volatile int32_t* cancel);

  // results[i] = the value at sorted rank ranks[i], for `count` ranks in
  // ascending order within [0, n). 0, 25, 2, or 1 when the search is not
  // ready or a rank is out of range.
  int SelectRanks(size_t count, const int64_t* ranks, double* results, const volatile int32_t* cancel);

  // Counting passes run so far (Init's pass not included).
  int64_t CountingPasses() const { return passes_; }
  const std::map<int64_t, ValueRun>& Runs() const { return runs_; }

 private:
  // Appends the dyadic points of (a, b) to splits_, at most 31.
  void AddSplits(int depth, double a, double b);
  // One pass over the values against splits_; adds the runs next to every
  // split. 0 or 25.
  int CountPass(const volatile int32_t* cancel);

  Values values_;
  int64_t first_;
  int64_t last_;
  int64_t n_;
  bool ready_ = false;
  int64_t passes_ = 0;
  std::map<int64_t, ValueRun> runs_;
  std::vector<double> splits_;
};

}  // namespace qe_ns
