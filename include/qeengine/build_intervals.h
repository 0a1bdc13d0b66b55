// BuildIntervals: class breaks for colouring a model's surface, computed on
// the model's memoised sample of its data values (InWApproximator::
// FillSamplesCache), so the surface is never evaluated and repeated requests
// on one model cost one sampling.
//
// The caller sizes `breaks` with one element per break (classes + 1); for
// equal intervals its first and last elements may carry a wanted range (a
// NaN element means that bound is not given). Safe to call on different
// models at once; calls on one model are serialised by the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/export.h"
#include "qeengine/in_w_approximator.h"

enum enumIntervalType : int32_t {
  // Equal intervals between the given range or the samples' range.
  eEqualIntervals = 1,
  // Intervals whose widths follow a geometric progression chosen to balance
  // the class counts.
  eGeometricIntervals = 2,
  // Quantiles of the samples.
  eQuantileIntervals = 3,
  // 1, f, f^2, ... with f = 10^(2 GetResultTypeOrder() / (breaks - 1)).
  ePowersOfTenIntervals = 5,
};

// Fills breaks. Returns 0; 1 for a type without an algorithm; 2 (memory);
// 3 when there are fewer than half as many samples as breaks (every type
// but 1 and 5); 8 for fewer than 2 breaks with types 1 and 3, or fewer than 3
// (a single class) with type 2; 10 when the model gives no samples; 25 when
// cancelled; or the code of FillSamplesCache unchanged. breaks keeps its size; on failure
// its contents are unspecified.
QE_EXPORT int32_t BuildIntervals(InWApproximator* model, enumIntervalType type, std::vector<double>& breaks,
                                 const volatile int32_t& cancel);
