/*
 * Saves and loads fields through one set of functions, so a routine describes its layout once and
 * runs it for measuring, writing or reading. With a null cursor the fields only add their width to
 * size; with a cursor they claim bytes, and the mode bits choose copying out, copying in, or both.
 * Numbers are copied in the machine's own byte order. Each pass must issue the same fields in the
 * same order, since nothing but tags, checks and block headers identifies them in the stream.
 */
#include "qeengine/state_stream.h"

#include <cstring>
#include <limits>
#include <new>

#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// Handles one fixed-width field: claims its bytes from a non-null cursor,
// stores the encoded value when writing, decodes it when reading, and counts
// its width. Returns false (nothing counted) when the field does not fit.
template <size_t Width, class Store, class Load>
bool Field(StreamCursor* cursor, uint32_t* size, int mode, Store&& store, Load&& load) {
  if (cursor != nullptr) {
    uint8_t* at = cursor->Claim(Width, mode);
    if (at == nullptr) return false;
    // Store runs first, so with both bits set the value is read back from the bytes just written;
    // an infinite double then becomes NaN in memory as well.
    if ((mode & kStreamWrite) != 0) store(at);
    if ((mode & kStreamRead) != 0) load(at);
  }
  if (size != nullptr) *size += static_cast<uint32_t>(Width);
  return true;
}

// All exponent bits set means an infinity or a NaN; 1.0 has 0x3FF in that place and passes as
// finite.
inline bool IsNonFinite64(uint64_t bits) { return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull; }
inline bool IsNonFinite32(uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u; }

}  // namespace

int SaveLoadInt32(int32_t& value, StreamCursor* cursor, uint32_t* size, int mode) {
  const bool ok = Field<4>(
      cursor, size, mode, [&](uint8_t* at) { std::memcpy(at, &value, 4); },
      [&](const uint8_t* at) { std::memcpy(&value, at, 4); });
  return ok ? kSuccess : kStreamMismatch;
}

int SaveLoadWord32(uint32_t& value, StreamCursor* cursor, uint32_t* size, int mode) {
  const bool ok = Field<4>(
      cursor, size, mode, [&](uint8_t* at) { std::memcpy(at, &value, 4); },
      [&](const uint8_t* at) { std::memcpy(&value, at, 4); });
  return ok ? kSuccess : kStreamMismatch;
}

bool SaveLoadCheckInt32(int32_t expected, StreamCursor* cursor, uint32_t* size, int mode) {
  // Starting from expected lets measuring and plain writing succeed; only a read can bring in a
  // different number. The field is consumed and counted even when it differs.
  int32_t stored = expected;
  const bool ok = Field<4>(
      cursor, size, mode, [&](uint8_t* at) { std::memcpy(at, &expected, 4); },
      [&](const uint8_t* at) { std::memcpy(&stored, at, 4); });
  return ok && stored == expected;
}

bool SaveLoadCount(uint32_t count, StreamCursor* cursor, uint32_t* size, int mode) {
  uint32_t stored = count;
  const bool ok = Field<4>(
      cursor, size, mode, [&](uint8_t* at) { std::memcpy(at, &count, 4); },
      [&](const uint8_t* at) { std::memcpy(&stored, at, 4); });
  return ok && stored == count;
}

int SaveLoadByte(uint8_t& value, StreamCursor* cursor, uint32_t* size, int mode) {
  const bool ok = Field<1>(
      cursor, size, mode, [&](uint8_t* at) { *at = value; }, [&](const uint8_t* at) { value = *at; });
  return ok ? kSuccess : kStreamMismatch;
}

// Returns the flag itself, so false can mean a stored false or a field that did not fit. Any
// non-zero byte reads as true.
bool SaveLoadBool(bool value, StreamCursor* cursor, uint32_t* size, int mode) {
  bool result = value;
  const bool ok = Field<1>(
      cursor, size, mode, [&](uint8_t* at) { *at = value ? 1 : 0; }, [&](const uint8_t* at) { result = *at != 0; });
  return ok && result;
}

int SaveLoadBytes(uint32_t count, void* bytes, StreamCursor* cursor, uint32_t* size, int mode) {
  if (cursor != nullptr && count != 0) {
    uint8_t* at = cursor->Claim(count, mode);
    if (at == nullptr) return kStreamMismatch;
    if ((mode & kStreamWrite) != 0) std::memcpy(at, bytes, count);
    if ((mode & kStreamRead) != 0) std::memcpy(bytes, at, count);
  }
  if (size != nullptr) *size += count;
  return kSuccess;
}

int SaveLoadDouble(double& value, StreamCursor* cursor, uint32_t* size, int mode) {
  const bool ok = Field<8>(
      cursor, size, mode,
      [&](uint8_t* at) {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        // Infinities and NaNs of whatever payload are stored as one pattern, so the bytes do not
        // depend on the payload, but an infinity comes back as NaN.
        if (IsNonFinite64(bits)) bits = kStreamDoubleNaNBits;
        std::memcpy(at, &bits, 8);
      },
      [&](const uint8_t* at) {
        uint64_t bits;
        std::memcpy(&bits, at, 8);
        if (bits == kStreamDoubleNaNBits) {
          value = std::numeric_limits<double>::quiet_NaN();
        } else {
          std::memcpy(&value, &bits, 8);
        }
      });
  return ok ? kSuccess : kStreamMismatch;
}

int SaveLoadDoubles(uint32_t count, double* values, StreamCursor* cursor, uint32_t* size, int mode) {
  // Checked as a whole first, so that a short stream reads none of them.
  if (cursor != nullptr && !cursor->HasRoom(count, 8)) {
    cursor->MarkFailed();
    return kStreamMismatch;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (int code = SaveLoadDouble(values[i], cursor, size, mode)) return code;
  }
  return kSuccess;
}

int SaveLoadFloat(float& value, StreamCursor* cursor, uint32_t* size, int mode) {
  const bool ok = Field<4>(
      cursor, size, mode,
      [&](uint8_t* at) {
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        if (IsNonFinite32(bits)) bits = kStreamFloatNaNBits;
        std::memcpy(at, &bits, 4);
      },
      [&](const uint8_t* at) {
        uint32_t bits;
        std::memcpy(&bits, at, 4);
        if (bits == kStreamFloatNaNBits) {
          value = std::numeric_limits<float>::quiet_NaN();
        } else {
          std::memcpy(&value, &bits, 4);
        }
      });
  return ok ? kSuccess : kStreamMismatch;
}

int SaveLoadDigest(uint8_t* digest, StreamCursor* cursor, uint32_t* size, int mode) {
  return SaveLoadBytes(16, digest, cursor, size, mode);
}

// The terminating zero is part of the field: a two-letter tag takes 3 bytes, and a null tag is
// stored like an empty one, as a single zero. After a failed read the caller can try another tag
// at the same place.
bool SaveLoadTag(const char* tag, StreamCursor* cursor, uint32_t* size, int mode) {
  const size_t length = tag == nullptr ? 0 : std::strlen(tag);
  const size_t width = length + 1;
  if (cursor != nullptr) {
    uint8_t* start = cursor->Position();
    if ((mode & kStreamRead) != 0 && (mode & kStreamWrite) == 0) {
      // Compared in place: a mismatch, or a stream too short to hold the tag,
      // leaves the cursor at the start of the tag and does not fail it.
      if (cursor->Failed() || cursor->Left() < width) return false;
      if (length != 0 && std::memcmp(start, tag, length) != 0) return false;
      if (start[length] != 0) return false;
      cursor->Claim(width, mode);
    } else {
      uint8_t* at = cursor->Claim(width, mode);
      if (at == nullptr) return false;
      if ((mode & kStreamWrite) != 0) {
        if (length != 0) std::memcpy(at, tag, length);
        at[length] = 0;
      }
    }
  }
  if (size != nullptr) *size += static_cast<uint32_t>(width);
  return true;
}

// The layout is a 4-byte count, a presence byte and, if present, the values: 2 doubles take 21
// bytes, an absent array 5 whatever its count. The array must be null or come from new[], because
// a plain read deletes it.
int SaveLoadOptionalDoubleArray(int32_t& count, double*& array, StreamCursor* cursor, uint32_t* size, int mode) {
  // Stops a size or plain write pass before it emits a negative count; the test after the field
  // catches one that was read.
  if (count < 0 && (mode & kStreamRead) == 0) return kStreamMismatch;
  if (int code = SaveLoadInt32(count, cursor, size, mode)) return code;
  if (count < 0) return kStreamMismatch;
  uint8_t present = array != nullptr ? 1 : 0;
  if (int code = SaveLoadByte(present, cursor, size, mode)) return code;
  if (present == 0) {
    delete[] array;
    array = nullptr;
    return kSuccess;
  }
  const uint32_t n = static_cast<uint32_t>(count);
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  // Read and write together leave the array as it is (the stream holds what
  // it holds); a pure read replaces it.
  if (reading && (mode & kStreamWrite) == 0) {
    // Tested before allocating, so a damaged count cannot ask for more memory than the stream
    // could fill.
    if (!cursor->HasRoom(n, 8)) {
      cursor->MarkFailed();
      return kStreamMismatch;
    }
    delete[] array;
    array = nullptr;
    if (n != 0) {
      array = new (std::nothrow) double[n];
      if (array == nullptr) return kNotEnoughMemory;
    }
  }
  return SaveLoadDoubles(n, array, cursor, size, mode);
}

// Handles the version and a length word that is written as zero, which Close fills in once the
// body is complete. With lowest 1 and current 3, a stored 2 is accepted and kept in version_; a
// stored 4 with a plausible length is stepped over and gives 29 without marking the cursor failed,
// so reading can go on after the block.
int SaveLoadBlock::Open(StreamCursor* cursor, uint32_t* size, int mode, int32_t lowest, int32_t current) {
  cursor_ = cursor;
  mode_ = mode;
  version_ = current;
  valid_ = false;
  length_word_ = nullptr;
  if (int code = SaveLoadInt32(version_, cursor, size, mode)) return code;
  if (cursor != nullptr) length_word_ = cursor->Position();
  int32_t length = 0;
  if (int code = SaveLoadInt32(length, cursor, size, mode)) return code;
  if (cursor == nullptr || (mode & kStreamRead) == 0) {
    valid_ = true;
    return kSuccess;
  }
  if (version_ >= lowest && version_ <= current) {
    valid_ = true;
    return kSuccess;
  }
  // A block of a version this code does not know is skipped whole, when its
  // length is plausible.
  if (length < 0 || static_cast<size_t>(length) > cursor->Left()) {
    cursor->MarkFailed();
    return kStreamMismatch;
  }
  cursor->Claim(static_cast<size_t>(length), kStreamRead);
  if (size != nullptr) *size += static_cast<uint32_t>(length);
  return kStreamMismatch;
}

void SaveLoadBlock::Close() {
  if (!valid_ || cursor_ == nullptr || length_word_ == nullptr || (mode_ & kStreamWrite) == 0) return;
  if (cursor_->Failed()) return;
  // The body only: the bytes after the length word.
  const int32_t length = static_cast<int32_t>(cursor_->Position() - length_word_ - 4);
  std::memcpy(length_word_, &length, 4);
}

}  // namespace qe_ns
