// State-stream fields of the transformation tables: a uint32 count followed
// by that many elements (lines as two doubles, breakpoints as doubles or
// floats, by the stream's non-finite rules).
//
// On read, the count is checked before anything is allocated: it must fit in
// the bytes left of the stream and, when an expected count is given, equal
// it (or be 0 when orZero); otherwise 29. The vector is then resized to the count (2 when memory
// runs out) and its elements read. On write the vector's own size is
// written. A null cursor only counts, as everywhere. Functions only.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/normalizer.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

// No structural expectation on a count.
inline constexpr uint64_t kAnyCount = UINT64_MAX;

int SaveLoadLineVector(std::vector<NormalizerGaussian_AB>& lines, StreamCursor* cursor, uint32_t* size, int mode);
int SaveLoadDoubleVector(std::vector<double>& values, uint64_t expected, bool orZero, StreamCursor* cursor,
                         uint32_t* size, int mode);
int SaveLoadFloatVector(std::vector<float>& values, uint64_t expected, bool orZero, StreamCursor* cursor,
                        uint32_t* size, int mode);

}  // namespace qe_ns
