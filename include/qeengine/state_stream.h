// State streams: the one flat byte stream through which every configurable
// object sizes, writes and reads its state.
//
// A state routine has the form  int Routine(StreamCursor* cursor, uint32_t*
// size, int mode)  (a class's SaveLoad or StreamSaverCheckVersionFunction):
//  - cursor: where the next field is written or read; null makes a size pass
//    (nothing is read or written, only counted). Size passes use mode 1.
//  - size: a counter, or null; every field handled adds its width, in every
//    mode, whether the cursor is null or not.
//  - mode: bit 0 (kStreamWrite) stores the value at the cursor, bit 1
//    (kStreamRead) takes it from the cursor and compares tags, versions and
//    fixed constants. Both bits: written, then read back. Further bits pass
//    unchanged to nested routines; the primitives ignore them.
// Fields are little-endian in their natural width, unpadded. The result is 0
// or a result code; the first non-zero code ends the routine at once and the
// cursor stays where it stopped. A failed read leaves the object partly
// loaded.
//
// A stream being read is outside input. The cursor knows where its buffer
// ends: a field that does not fit is refused with 29 without touching the
// bytes beyond the end, and the cursor is marked failed so that every later
// primitive also refuses (a primitive that returns a value rather than a code,
// such as SaveLoadBool, cannot report; the next primitive, or RestoreState at
// the end, does). Writes are bounded the same way, so a write pass that would
// outgrow the buffer its size pass measured is refused instead of overrunning
// it. A cursor made for reading refuses writes.
//
// Nothing here is shared between threads except read-only bytes: a cursor and
// the object whose state it handles belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "qeengine/export.h"

namespace qe_ns {

inline constexpr int kStreamWrite = 1;
inline constexpr int kStreamRead = 2;

// The non-finite patterns of doubles and floats in a stream; both read back
// as the quiet NaN.
inline constexpr uint64_t kStreamDoubleNaNBits = 0x7FF0000000000001ull;
inline constexpr uint32_t kStreamFloatNaNBits = 0x7F800001u;

class QE_EXPORT StreamCursor {
 public:
  // A cursor over length bytes that fields may be written to and read from.
  StreamCursor(uint8_t* begin, size_t length) : position_(begin), end_(begin + length), writable_(true) {}
  // A cursor over bytes that are only read (shared cache values): writes are
  // refused.
  static StreamCursor ForReading(const uint8_t* begin, size_t length) {
    StreamCursor cursor(const_cast<uint8_t*>(begin), length);
    cursor.writable_ = false;
    return cursor;
  }

  uint8_t* Position() const { return position_; }
  size_t Left() const { return static_cast<size_t>(end_ - position_); }
  // True once a field did not fit (or a write was refused); every later
  // field is refused too.
  bool Failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }

  // True when count elements of width bytes fit in what is left; use it
  // before allocating for a count read from the stream. A failed cursor has
  // no room.
  bool HasRoom(uint64_t count, size_t width) const {
    if (failed_) return false;
    if (width == 0) return true;
    return count <= Left() / width;
  }

  // Claims width bytes for one field handled in mode: returns their address
  // and advances, or returns null (and marks the cursor failed) when they do
  // not fit or mode writes to a read-only cursor.
  uint8_t* Claim(size_t width, int mode) {
    if (failed_ || width > Left() || ((mode & kStreamWrite) != 0 && !writable_)) {
      failed_ = true;
      return nullptr;
    }
    uint8_t* at = position_;
    position_ += width;
    return at;
  }

  // Moves the position back to an address previously returned by Position();
  // used by a tag that did not match, so that another tag may be tried.
  void Rewind(uint8_t* position) { position_ = position; }

 private:
  uint8_t* position_;
  uint8_t* end_;
  bool writable_;
  bool failed_ = false;
};

// True when a null cursor (size pass) or one with room for count elements of
// width bytes. Readers check counts with it before allocating.
inline bool StreamHasRoom(const StreamCursor* cursor, uint64_t count, size_t width) {
  return cursor == nullptr || cursor->HasRoom(count, width);
}

// Field primitives. All return 0, or 29 when the field does not fit the
// stream, unless stated otherwise.

// 4 bytes; read assigns the stored value.
QE_EXPORT int SaveLoadInt32(int32_t& value, StreamCursor* cursor, uint32_t* size, int mode);
// The same for an unsigned word.
QE_EXPORT int SaveLoadWord32(uint32_t& value, StreamCursor* cursor, uint32_t* size, int mode);
// 4 bytes: writes expected; on read compares the stored value with it. True
// when equal, and whenever bit 1 is clear; false also for a short stream.
QE_EXPORT bool SaveLoadCheckInt32(int32_t expected, StreamCursor* cursor, uint32_t* size, int mode);
// The same for an unsigned count.
QE_EXPORT bool SaveLoadCount(uint32_t count, StreamCursor* cursor, uint32_t* size, int mode);
// 1 byte; read assigns the stored byte.
QE_EXPORT int SaveLoadByte(uint8_t& value, StreamCursor* cursor, uint32_t* size, int mode);
// 1 byte: 1 when value, else 0. Returns the stored byte (non-zero: true) on
// read, else value. A short stream returns false and fails the cursor.
QE_EXPORT bool SaveLoadBool(bool value, StreamCursor* cursor, uint32_t* size, int mode);
// count bytes as they are.
QE_EXPORT int SaveLoadBytes(uint32_t count, void* bytes, StreamCursor* cursor, uint32_t* size, int mode);
// 8 bytes: the value's bits; any non-finite value is written as
// kStreamDoubleNaNBits, which reads back as the quiet NaN. Other stored bits
// (other NaNs included) are read as they are.
QE_EXPORT int SaveLoadDouble(double& value, StreamCursor* cursor, uint32_t* size, int mode);
// count doubles, each as SaveLoadDouble; a count of 0 touches nothing.
QE_EXPORT int SaveLoadDoubles(uint32_t count, double* values, StreamCursor* cursor, uint32_t* size, int mode);
// 4 bytes: the value's bits, a non-finite value as kStreamFloatNaNBits, which
// reads back as the quiet float NaN.
QE_EXPORT int SaveLoadFloat(float& value, StreamCursor* cursor, uint32_t* size, int mode);
// 16 bytes of a digest, copied out or in; never compared.
QE_EXPORT int SaveLoadDigest(uint8_t* digest, StreamCursor* cursor, uint32_t* size, int mode);
// A class tag: its narrow characters and one zero byte (a null tag is the
// empty tag). On read the stored characters must equal the tag's and be
// followed by a zero byte. Returns false on any difference (callers return
// 29), leaving the cursor and the size where they were so that another tag
// may be tried; true otherwise and whenever bit 1 is clear.
QE_EXPORT bool SaveLoadTag(const char* tag, StreamCursor* cursor, uint32_t* size, int mode);
// A count and an owned array (array new[], may be null): the count as int32,
// a presence byte (1 when the array exists), then the doubles when present.
// On read the stored count is assigned; when present the old array is freed
// and a new one of count doubles allocated (none for 0) after the count has
// been checked against the bytes left; 2 when the allocation fails. When
// absent the array is freed and set to null in every mode. A negative count
// is refused with 29. With both mode bits the array is kept as it is.
QE_EXPORT int SaveLoadOptionalDoubleArray(int32_t& count, double*& array, StreamCursor* cursor, uint32_t* size,
                                          int mode);

// A versioned block: {int32 version, int32 length of the body}, opened before
// the fields and closed after them.
//
//   SaveLoadBlock block;
//   if (int code = block.Open(cursor, size, mode, 1, 4)) return code;
//   ... fields ...
//   block.Close();
//
// Open writes the current version (read: takes the stored one) and a length
// placeholder 0 (read: takes the stored length); a size pass adds 8. On read,
// a version outside [lowest, current] makes the block invalid: the cursor and
// the size skip the stored length and Open returns 29. A stored length that is
// negative or runs past the end of the stream is refused with 29 without
// skipping. Close, in write mode with a cursor and a valid block, sets the
// length word to the bytes written after it; in read mode it does nothing.
class QE_EXPORT SaveLoadBlock {
 public:
  int Open(StreamCursor* cursor, uint32_t* size, int mode, int32_t lowest, int32_t current);
  bool IsValid() const { return valid_; }
  // The version written, or the version read.
  int32_t Version() const { return version_; }
  void Close();

 private:
  StreamCursor* cursor_ = nullptr;
  uint8_t* length_word_ = nullptr;
  int mode_ = 0;
  int32_t version_ = 0;
  bool valid_ = false;
};

// A borrowed reference to a state routine: an object and how to call it, for
// the helpers that serialise or digest any object. It must not outlive the
// object (or the callable) it refers to.
class StateRoutineRef {
 public:
  using Invoke = int (*)(void* object, StreamCursor* cursor, uint32_t* size, int mode);

  StateRoutineRef(void* object, Invoke invoke) : object_(object), invoke_(invoke) {}

  // Any callable taking (cursor, size, mode) and returning the code.
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<int, F&, StreamCursor*, uint32_t*, int> &&
                                              !std::is_same_v<std::decay_t<F>, StateRoutineRef>>>
  StateRoutineRef(F&& callable)  // NOLINT(google-explicit-constructor): a view, like a function reference
      : object_(const_cast<void*>(static_cast<const void*>(&callable))),
        invoke_([](void* o, StreamCursor* c, uint32_t* s, int m) {
          return static_cast<int>((*static_cast<std::remove_reference_t<F>*>(o))(c, s, m));
        }) {}

  // The object's SaveLoad member.
  template <class T>
  static StateRoutineRef Of(T& object) {
    return Member<&std::remove_cv_t<T>::SaveLoad>(object);
  }
  // Another member state routine, such as &T::StreamSaverCheckVersionFunction.
  template <auto Routine, class T>
  static StateRoutineRef Member(T& object) {
    return StateRoutineRef(const_cast<void*>(static_cast<const void*>(&object)),
                           [](void* o, StreamCursor* c, uint32_t* s, int m) {
                             return static_cast<int>((static_cast<T*>(o)->*Routine)(c, s, m));
                           });
  }

  int operator()(StreamCursor* cursor, uint32_t* size, int mode) const { return invoke_(object_, cursor, size, mode); }

 private:
  void* object_;
  Invoke invoke_;
};

}  // namespace qe_ns
