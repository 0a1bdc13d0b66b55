// Bounds on the costs of the two-way trials of one split, so that only the
// directions that can still win are selected and summed in entry order.
//
// A trial's cost depends on the order its selection leaves (its sums run in
// entry order), but only within rounding: its two parts are fixed by the
// median key u = x cos - y sin whenever that key is unique. For each
// direction the median key is found over plain keys, the parts' spreads are
// summed in any order, and the result is widened by bounds on the rounding
// of both computations (and a wide margin), so that the interval holds the
// cost the ordered trial computes. A direction whose interval starts above
// another one's end cannot give the smallest cost.
//
// One thread; the key buffer belongs to the caller's split scratch.
#pragma once

#include <cstdint>

#include "models/ebk/build/split_scratch.h"
#include "qeengine/abstract_storage.h"

namespace qe_ns {

struct TrialCostInterval {
  double low;
  double high;
};

// intervals[d] for the trial along (cosines[d], sines[d]) over the n points
// of source (u, v holding x, y), with keys (3n elements) as work space. An
// interval is (-inf, inf) where no bound is known: a tie in u at the
// median, too few points, coordinates too large to bound, or keys not one
// array in memory. False when cancelled.
bool BoundTrialCosts(TrialCostInterval* intervals, const double* cosines, const double* sines, int directions,
                     const share_ns::AbstractStorage<SplitTrialEntry, int64_t>& source, int64_t n,
                     share_ns::AbstractStorage<double, int64_t>* keys, const volatile int32_t& cancel);

// The same intervals from orders (directions blocks of n source positions,
// block d by ascending u of direction d, ties in any order), so that no
// median is selected.
bool BoundTrialCostsFromOrders(TrialCostInterval* intervals, const double* cosines, const double* sines,
                               int directions, const share_ns::AbstractStorage<SplitTrialEntry, int64_t>& source,
                               int64_t n, const int32_t* orders, const volatile int32_t& cancel);

}  // namespace qe_ns
