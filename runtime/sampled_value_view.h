// A thinned view of a value source for the sample lists the models hand to
// the host: about (s - 1) * 2500 + 2 items for s requested samples, whatever
// the number of values.
//
// With stride 1 the view is the source itself. Otherwise item 0 is the
// minimum, item 1 the maximum (both given by the caller) and item i >= 2 the
// source's value at position (i - 2) * stride. With s <= 1 the view holds
// just the two extremes. Counts are 64-bit. The view borrows the source,
// which must outlive it; it only reads it.
#pragma once

#include <cstdint>

#include "runtime/value_source.h"

namespace qe_ns {

class SampledValueView {
 public:
  // samples: how many samples the host asked for; count: the source's number
  // of values.
  SampledValueView(uint32_t samples, uint64_t count, const ValueSource* source, double min, double max);

  // Item i, 0 <= i < size; NaN for an index outside the view.
  double GetValue(uint64_t i) const;

  uint64_t size;
  const ValueSource* source;
  double min;
  double max;
  uint64_t stride;
};

}  // namespace qe_ns
