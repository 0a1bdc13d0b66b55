/*
 * Each field is handled by one code path in every mode. The shared helper streams the count and,
 * on a read, resizes the vector to it, so the element loops that follow visit the right number of
 * slots whether they write, read or only count. The first nonzero code ends the field, and a read
 * that stops among the elements leaves the vector resized but only partly filled.
 */
#include "transform/table_stream.h"

#include <limits>
#include <new>

#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// The count field: written from the vector, read and checked against the
// bytes left and the expectation, then the vector resized.
template <class T>
int SaveLoadCountAndResize(std::vector<T>& values, size_t width, uint64_t expected, bool orZero,
                           StreamCursor* cursor, uint32_t* size, int mode) {
  // A larger size would be cut by the cast below, and the count would no longer match the
  // elements.
  if (values.size() > std::numeric_limits<uint32_t>::max()) return kStreamMismatch;
  uint32_t count = static_cast<uint32_t>(values.size());
  if (int code = SaveLoadWord32(count, cursor, size, mode)) return code;
  if (cursor == nullptr || (mode & kStreamRead) == 0) return kSuccess;
  // With 3 lines the caller expects 4 breakpoints; with no lines it expects 1 and sets orZero, so
  // 0 passes too.
  const bool expectedCount = expected == kAnyCount || count == expected || (orZero && count == 0);
  // Checked before the resize: a corrupt count of 4294967295 at width 16 would otherwise request
  // about 64 GiB.
  if (!expectedCount || !cursor->HasRoom(count, width)) {
    cursor->MarkFailed();
    return kStreamMismatch;
  }
  try {
    values.resize(count);
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  return kSuccess;
}

}  // namespace

int SaveLoadLineVector(std::vector<NormalizerGaussian_AB>& lines, StreamCursor* cursor, uint32_t* size, int mode) {
  if (int code = SaveLoadCountAndResize(lines, 16, kAnyCount, false, cursor, size, mode)) return code;
  for (NormalizerGaussian_AB& line : lines) {
    if (int code = SaveLoadDouble(line.a, cursor, size, mode)) return code;
    if (int code = SaveLoadDouble(line.b, cursor, size, mode)) return code;
  }
  return kSuccess;
}

int SaveLoadDoubleVector(std::vector<double>& values, uint64_t expected, bool orZero, StreamCursor* cursor,
                         uint32_t* size, int mode) {
  if (int code = SaveLoadCountAndResize(values, 8, expected, orZero, cursor, size, mode)) return code;
  for (double& value : values) {
    if (int code = SaveLoadDouble(value, cursor, size, mode)) return code;
  }
  return kSuccess;
}

int SaveLoadFloatVector(std::vector<float>& values, uint64_t expected, bool orZero, StreamCursor* cursor,
                        uint32_t* size, int mode) {
  if (int code = SaveLoadCountAndResize(values, 4, expected, orZero, cursor, size, mode)) return code;
  for (float& value : values) {
    if (int code = SaveLoadFloat(value, cursor, size, mode)) return code;
  }
  return kSuccess;
}

}  // namespace qe_ns
