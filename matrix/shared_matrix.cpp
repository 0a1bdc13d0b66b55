#include "matrix/shared_matrix.h"

#include <new>

#include "matrix/cache_entry.h"
#include "runtime/bad_allocation.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {

uint32_t SharedNode::DependantCount() const {
  uint32_t count = 0;
  auto& list = const_cast<ListHead&>(dependants_);
  if (list.Empty()) return 0;
  for (ListLink* l = list.Last(); l != nullptr; l = list.Before(l)) ++count;
  return count;
}

void SharedNode::Release() {
  if (--refcount_ != 0) return;
  // The entry's table unlinks every link of the entry, this one included, so
  // the list is read afresh each time: an erase may also release results
  // whose own deaths erase further entries linked here.
  while (!dependants_.Empty()) {
    CacheEntryBase* entry = DependantLink::FromLink(dependants_.Last())->entry;
    entry->table->Erase(entry);
  }
  delete this;
}

namespace shared_matrix_detail {

void ThrowBadAllocation() { throw BadAllocation(); }

}  // namespace shared_matrix_detail

namespace {

// Reading replaces the value; with both mode bits the value is written and
// kept, and a null cursor only counts what the handle holds.
bool IsReading(const StreamCursor* cursor, int mode) {
  return cursor != nullptr && (mode & kStreamRead) != 0 && (mode & kStreamWrite) == 0;
}

}  // namespace

int SaveLoadMatrix(AlignedMatrix<double>& matrix, StreamCursor* cursor, uint32_t* size, int mode) {
  const bool reading = IsReading(cursor, mode);
  uint32_t rows = matrix.Rows();
  uint32_t cols = matrix.Cols();
  if (int code = SaveLoadWord32(rows, cursor, size, mode)) return code;
  if (int code = SaveLoadWord32(cols, cursor, size, mode)) return code;
  const uint64_t count = uint64_t{rows} * cols;
  if (reading) {
    // The sizes come from a file: they must fit the bytes that are left
    // before anything is allocated for them.
    if (!StreamHasRoom(cursor, count, sizeof(double))) return kStreamMismatch;
    try {
      matrix.Resize(rows, cols);
    } catch (...) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
  }
  if (count == 0) return kSuccess;
  if (count > UINT32_MAX) return kStreamMismatch;  // beyond what one block can count
  return SaveLoadDoubles(static_cast<uint32_t>(count), matrix.Values(), cursor, size, mode);
}

int SharedMatrix::SaveLoadOptionalMatrix(SharedMatrix& handle, StreamCursor* cursor, uint32_t* size, int mode,
                                         ContextSlot& slot) {
  const bool reading = IsReading(cursor, mode);
  uint8_t absent = handle.Empty() ? 1 : 0;
  if (int code = SaveLoadByte(absent, cursor, size, mode)) return code;
  if (!reading) {
    if (absent == 1) return kSuccess;
    return SaveLoadMatrix(handle.Matrix<double>(), cursor, size, mode);
  }
  if (absent == 1) {
    handle.Reset();
    return kSuccess;
  }
  if (absent != 0) return kStreamMismatch;
  try {
    handle.CreateMatrixNode<double>(slot);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  return SaveLoadMatrix(handle.Matrix<double>(), cursor, size, mode);
}

}  // namespace qe_ns
