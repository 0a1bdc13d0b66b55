/*
 * Moves byte ranges between caller memory and a store by walking the windows the store maps.
 * Reading and writing use the same loop: ask for the window that holds offset, transfer up to the
 * nearer of the window's end and the range's end, give the token back, then continue from there.
 * The public writers test writability first and then share one routine, which grows the store
 * before asking for a window.
 */
#include "storage/storage_bytes.h"

#include <cstring>

#include "qeengine/file_storage2.h"
#include "runtime/floating_point_reset.h"

namespace share_ns {

bool ReadStorageBytes(const ByteStorage& storage, void* destination, int64_t offset, uint32_t size) {
  if (size == 0) return true;
  try {
    const int64_t stored = storage.size();
    // Subtracting from stored instead of adding to offset keeps the test from overflowing: with
    // 100 bytes stored and offset 90, size 10 passes and size 11 fails.
    if (offset < 0 || offset > stored || static_cast<int64_t>(size) > stored - offset) return false;
    auto* out = static_cast<char*>(destination);
    const int64_t end = offset + size;
    while (offset < end) {
      const char* window = nullptr;
      int64_t first = 0;
      int64_t window_end = 0;
      const ByteStorage::LockToken token = storage.QueryPointer(window, first, window_end, offset);
      const int64_t stop = window_end < end ? window_end : end;
      // first is the store position of window[0]: if a window starts at 4096, offset 4100 is read
      // from window + 4.
      std::memcpy(out, window + (offset - first), static_cast<size_t>(stop - offset));
      if (token != 0) storage.ReleaseLock(token);
      out += stop - offset;
      offset = stop;
    }
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

bool WriteStorageBytes(ByteStorage& storage, const void* source, int64_t offset, uint32_t size) {
  if (!IsWritableByteStorage(storage)) return false;
  return storage_bytes_detail::Write(storage, source, offset, size, false);
}

bool GrowStorageZeroed(ByteStorage& storage, int64_t offset, int64_t size) {
  if (size < 0 || !IsWritableByteStorage(storage)) return false;
  return storage_bytes_detail::Write(storage, nullptr, offset, static_cast<uint64_t>(size), true);
}

bool IsWritableByteStorage(const ByteStorage& storage) {
  // A store of another type fails the cast and counts as writable.
  const auto* file = dynamic_cast<const PagedFileStorage*>(&storage);
  if (file == nullptr) return true;
  const FileStorageMode::Mode mode = file->GetFileMode();
  return mode != FileStorageMode::kReadOnly && mode != FileStorageMode::kReadOnlyKeep;
}

namespace storage_bytes_detail {

bool Write(ByteStorage& storage, const void* source, int64_t offset, uint64_t size, bool zero) {
  // Keeps end within int64_t before it is computed below.
  if (offset < 0 || size > static_cast<uint64_t>(INT64_MAX - offset)) return false;
  try {
    const int64_t end = offset + static_cast<int64_t>(size);
    // Growth only: a larger store keeps its size. A failure further on undoes neither the growth
    // nor the windows already written.
    if (storage.size() < end) storage.resize(end);
    const auto* in = static_cast<const char*>(source);
    while (offset < end) {
      char* window = nullptr;
      int64_t first = 0;
      int64_t window_end = 0;
      const ByteStorage::LockToken token = storage.QueryPointer(window, first, window_end, offset);
      const int64_t stop = window_end < end ? window_end : end;
      const size_t chunk = static_cast<size_t>(stop - offset);
      if (zero) {
        std::memset(window + (offset - first), 0, chunk);
      } else {
        std::memcpy(window + (offset - first), in, chunk);
        in += chunk;
      }
      if (token != 0) storage.ReleaseLock(token);
      offset = stop;
    }
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

}  // namespace storage_bytes_detail
}  // namespace share_ns
