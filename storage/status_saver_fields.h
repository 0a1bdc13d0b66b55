// The field routines of save sets: each saves (kSave) or loads (kLoad) one
// field of a register stream at a running offset of a byte storage, and the
// part-file routine that moves a member storage into the save set.
//
// Every routine takes (register storage, offset, value, operation), returns
// true when the field was transferred (and, on load, matched and was valid)
// and then advances the offset past it; on false the offset is unspecified
// and the chain of fields ends. Operations other than kSave and kLoad
// transfer nothing and answer false. Integers are little-endian, unpadded;
// doubles keep their bits unchanged (unlike state streams, NaN payloads are
// kept).
//
// A register stream being loaded is outside input: every read must lie
// inside the storage, a count is checked against the bytes left before
// anything is allocated, and a flag byte must be 0 or 1.
//
// Thread safety: none of their own; the caller owns the storage and values.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "qeengine/file_storage2.h"
#include "qeengine/status_saver.h"

namespace StatusSaver {

using RegisterStorage = share_ns::FileStorage2<char, int64_t, 1>;

// An 8-byte vector element of two 32-bit values.
struct Pair32 {
  uint32_t first;
  uint32_t second;
};
static_assert(sizeof(Pair32) == 8);

// Byte transfer of one field: writes size bytes (kSave) or reads them into
// bytes (kLoad) and advances offset.
bool TransferField(RegisterStorage& file, int64_t& offset, void* bytes, uint64_t size, Operation op);

// int32 given by value; a load fails unless the stored value equals it.
bool RegisterInt32Checked(RegisterStorage& file, int64_t& offset, int32_t value, Operation op);
// int32 length in UTF-16 units, then the units; a load fails unless both the
// length and every unit match the expected tag.
bool RegisterTag(RegisterStorage& file, int64_t& offset, const wchar_t* tag, Operation op);
// One byte, 0 or 1.
bool RegisterBool(RegisterStorage& file, int64_t& offset, bool& value, Operation op);
bool RegisterInt32(RegisterStorage& file, int64_t& offset, int32_t& value, Operation op);
bool RegisterInt32(RegisterStorage& file, int64_t& offset, uint32_t& value, Operation op);
bool RegisterInt64(RegisterStorage& file, int64_t& offset, int64_t& value, Operation op);
bool RegisterInt64(RegisterStorage& file, int64_t& offset, uint64_t& value, Operation op);
bool RegisterInt64(RegisterStorage& file, int64_t& offset, double& value, Operation op);
bool RegisterDigest(RegisterStorage& file, int64_t& offset, uint8_t (&digest)[16], Operation op);
// The 75 entries of a record table's field table.
bool RegisterFieldTable(RegisterStorage& file, int64_t& offset, uint32_t (&table)[75], Operation op);
bool RegisterFieldTable(RegisterStorage& file, int64_t& offset, int32_t (&table)[75], Operation op);
// k 4-byte values.
bool RegisterInt32Array(RegisterStorage& file, int64_t& offset, int32_t* values, uint32_t k, Operation op);
// The byte 0x21 ("!"); a load fails unless it is stored.
bool RegisterMarker(RegisterStorage& file, int64_t& offset, Operation op);
// One byte given by value; a load fails unless it is stored.
bool RegisterCharChecked(RegisterStorage& file, int64_t& offset, char value, Operation op);

inline constexpr uint64_t kAnyCount = std::numeric_limits<uint64_t>::max();

// uint32 element count k, then the k 8-byte elements. A load fails when k
// elements do not fit in the bytes left or k differs from expected (unless
// kAnyCount); the vector is resized to k only then.
template <class E>
bool RegisterVector(RegisterStorage& file, int64_t& offset, std::vector<E>& vector, Operation op,
                    uint64_t expected = kAnyCount) {
  static_assert(sizeof(E) == 8 && std::is_trivially_copyable_v<E>, "vector elements are 8 bytes");
  if (op == kSave) {
    if (vector.size() > std::numeric_limits<uint32_t>::max()) return false;
    uint32_t count = static_cast<uint32_t>(vector.size());
    return TransferField(file, offset, &count, 4, op) &&
           TransferField(file, offset, vector.data(), uint64_t{count} * 8, op);
  }
  if (op != kLoad) return false;
  uint32_t count = 0;
  if (!TransferField(file, offset, &count, 4, op)) return false;
  if (expected != kAnyCount && count != expected) return false;
  const int64_t left = file.size() - offset;
  if (left < 0 || uint64_t{count} > static_cast<uint64_t>(left) / 8) return false;
  try {
    vector.assign(count, E{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return TransferField(file, offset, vector.data(), uint64_t{count} * 8, op);
}

// The part-file routine for any member storage (the typed forms below call
// it): one flag byte, 1 when the member is empty. Save: an empty member is
// deleted and writes no part; a non-empty one is closed and its file moved
// to "<folder of file>/<saveName>.<partName>", then reopened there read-only
// (a member already bound to that very file keeps it untouched). Load: flag
// 1 gives the member a new empty temporary file; flag 0 opens the part file
// read-only after checking its trailer against the member.
bool RegisterPartFile(RegisterStorage& file, int64_t& offset, share_ns::PagedFileStorage& member,
                      const wchar_t* saveName, const wchar_t* partName, Operation op);

template <class T>
bool RegisterStorageFile(RegisterStorage& file, int64_t& offset, share_ns::FileStorage2<T, int64_t, 1>& member,
                         const wchar_t* saveName, const wchar_t* partName, Operation op) {
  return RegisterPartFile(file, offset, member, saveName, partName, op);
}

}  // namespace StatusSaver
