/*
 * Copies bytes between a caller's buffer and windowed storage, keeping the last window held so
 * that later transfers inside it need no new query.
 */
#include "qeengine/data_table_status.h"

namespace share_ns {

void DataTableStatus::Transfer(int64_t offset, void* buffer, uint32_t size, bool write) {
  if (size == 0) {
    position_ = offset;
    return;
  }
  if (storage_ == nullptr) throw 1;
  const int64_t limit = storage_->size();
  // Subtracting first keeps the sum from overflowing: with limit 100, offset 90 and size 20, 20 >
  // 10 throws before any byte moves.
  if (offset < 0 || offset > limit || static_cast<int64_t>(size) > limit - offset) throw 1;
  auto* bytes = static_cast<char*>(buffer);
  const int64_t end = offset + size;
  while (offset < end) {
    if (offset < first_ || offset >= end_) {
      ReleaseFrame();
      char* memory = nullptr;
      int64_t first = 0;
      int64_t window_end = 0;
      token_ = storage_->QueryPointer(memory, first, window_end, offset);
      memory_ = memory;
      first_ = first;
      end_ = window_end < limit ? window_end : limit;
    }
    const int64_t stop = end_ < end ? end_ : end;
    const size_t chunk = static_cast<size_t>(stop - offset);
    if (write) {
      std::memcpy(memory_ + (offset - first_), bytes, chunk);
    } else {
      std::memcpy(bytes, memory_ + (offset - first_), chunk);
    }
    bytes += chunk;
    offset = stop;
  }
  // Reached only after the whole range is copied, so a throw leaves the position unchanged.
  position_ = end;
}

}  // namespace share_ns
