// Plain accessors that let one numeric routine read values from a host
// array, a value source or a memory block: each is a small copyable object
// whose call operator returns the value at a 64-bit position. The routines
// are templates over them, so a memory block costs no virtual call per value.
#pragma once

#include <cstdint>

#include "qeengine/descriptive_statistics.h"
#include "runtime/value_source.h"

namespace qe_ns {

struct ArrayValues {
  const double* values;
  double operator()(int64_t position) const { return values[position]; }
};

struct SourceValues {
  const ValueSource* source;
  double operator()(int64_t position) const { return source->GetValue(position); }
};

// Positions stay below the array's 32-bit count.
struct DataVectArrValues {
  const DataVectArr* array;
  double operator()(int64_t position) const { return array->GetValue(static_cast<uint32_t>(position)); }
};

}  // namespace qe_ns
