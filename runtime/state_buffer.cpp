#include "runtime/state_buffer.h"

#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {

int SerializeState(StateRoutineRef routine, HeapArray<uint8_t>& buffer, int mode) {
  try {
    uint32_t size = 0;
    if (int code = routine(nullptr, &size, mode)) {
      buffer.Clear();
      return code;
    }
    buffer.Resize(size);
    if (size == 0) return kSuccess;
    StreamCursor cursor(buffer.Data(), buffer.Size());
    int code = routine(&cursor, nullptr, mode);
    // A routine whose write pass disagrees with its size pass (state changed
    // in between, or a faulty routine) yields no buffer rather than a short
    // or overrun one.
    if (code == kSuccess && (cursor.Failed() || cursor.Left() != 0)) code = kStreamMismatch;
    if (code != kSuccess) buffer.Clear();
    return code;
  } catch (...) {
    ResetFloatingPointUnit();
    buffer.Clear();
    return kNotEnoughMemory;
  }
}

int RestoreState(StateRoutineRef routine, const uint8_t* bytes, size_t length, int mode) {
  try {
    StreamCursor cursor = StreamCursor::ForReading(bytes, length);
    const int code = routine(&cursor, nullptr, mode);
    if (code == kSuccess && cursor.Failed()) return kStreamMismatch;
    return code;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
