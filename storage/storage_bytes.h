// Byte-range transfers over a byte store, frame by frame: the read and write
// primitive beneath the record tables and the save sets.
//
// Each routine copies (or zeroes) one range through the store's windows, one
// window and lock token at a time, with no buffer of its own. A storage
// failure (the store throws the integer 1 when a frame cannot be mapped or
// the file cannot grow) is caught: the floating-point state is reset and the
// routine answers false. Ranges are checked before any byte moves: a read
// must lie inside the store's size, and nothing is written into a file store
// bound read-only (a loaded save-set part), whose frames are mapped without
// write access.
//
// Thread safety: as the store's (concurrent transfers touch different bytes;
// growth excludes every other use of the store).
#pragma once

#include <cstdint>

#include "qeengine/abstract_storage.h"

namespace share_ns {

using ByteStorage = AbstractStorage<char, int64_t>;

// Copies the bytes [offset, offset + size) of the store into destination.
// True for size 0 without touching the store; false when the range does not
// lie inside the store's size or a window cannot be had.
bool ReadStorageBytes(const ByteStorage& storage, void* destination, int64_t offset, uint32_t size);

// Copies size bytes from source into the store at offset, first growing the
// store to offset + size when it is smaller (a write of size 0 still grows
// it to offset). False for a negative offset, a read-only store, or a
// failed growth or window.
bool WriteStorageBytes(ByteStorage& storage, const void* source, int64_t offset, uint32_t size);

// As WriteStorageBytes with size zero bytes in place of a source.
bool GrowStorageZeroed(ByteStorage& storage, int64_t offset, int64_t size);

// False for a file store bound read-only (modes 3 and 4); true otherwise.
bool IsWritableByteStorage(const ByteStorage& storage);

namespace storage_bytes_detail {
// The transfers without the read-only test, for owners that track the
// writability of their own store.
bool Write(ByteStorage& storage, const void* source, int64_t offset, uint64_t size, bool zero);
}  // namespace storage_bytes_detail

}  // namespace share_ns
