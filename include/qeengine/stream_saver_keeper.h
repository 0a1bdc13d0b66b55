// StreamSaverKeeper: an ordered record of everything that identifies an
// operation or a configured object, written as one state stream.
//
// Items are appended in order and never removed (Clear empties the keeper):
//  - literal bytes (kind 1): an operation tag with its zero, a version byte,
//    parameters, the 16-byte digests of input tables. They are copied into the
//    keeper. Writing copies them to the stream; reading compares the stored
//    bytes with the keeper's own.
//  - values (kind 2): the address of a caller's variable and the primitive
//    that saves and restores it (a result code, a result value). Borrowed.
//  - state sources (kind 3): an owned object that forwards to the state
//    routine of a borrowed object (a model's SaveLoad).
// Borrowed variables and objects must outlive every SaveLoad or getCurState
// of the keeper.
//
// The keeper's stream is the tag "StreamSaverKeeper" with its zero, the
// version 12 and the item count as int32, then the item contents back to
// back; item kinds and lengths are not written, so only a keeper built the
// same way reads a stream back (a different tag, version, count or literal
// byte gives 29). The MD5 state digest of that stream (getCurState) names the
// configured object in cache keys, shared file names and mutex names.
//
// Add operations throw (std::bad_alloc, or the integer 1 when a state source
// cannot be cloned) when memory is short. A keeper belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "qeengine/export.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

template <class T>
class HeapArray;

// An owned object with a state routine, held by a kind-3 item.
class QE_EXPORT StateSource {
 public:
  virtual ~StateSource();
  // A new copy, or null when memory is short.
  virtual StateSource* Clone() const = 0;
  virtual int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) = 0;
};

// The state source that binds a borrowed object to one of its member state
// routines (SaveLoad, StreamSaverCheckVersionFunction, or a const member that
// only writes).
template <class T, class Member>
class MemberStateSource final : public StateSource {
 public:
  MemberStateSource(T* object, Member member) : object_(object), member_(member) {}
  StateSource* Clone() const override { return new (std::nothrow) MemberStateSource(*this); }
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) override {
    return static_cast<int>(std::invoke(member_, object_, cursor, size, mode));
  }

 private:
  T* object_;
  Member member_;
};

class QE_EXPORT StreamSaverKeeper {
 public:
  static constexpr const char* kTag = "StreamSaverKeeper";
  static constexpr int32_t kVersion = 12;

  enum class ItemKind : int32_t { kLiteral = 1, kValue = 2, kSource = 3 };

  StreamSaverKeeper() = default;
  // Copies clone the state sources (the integer 1 is thrown when a clone
  // fails); values and bound objects stay borrowed from the same owners.
  StreamSaverKeeper(const StreamSaverKeeper& other);
  StreamSaverKeeper& operator=(const StreamSaverKeeper& other);
  StreamSaverKeeper(StreamSaverKeeper&&) noexcept = default;
  StreamSaverKeeper& operator=(StreamSaverKeeper&&) noexcept = default;
  virtual ~StreamSaverKeeper();

  // The MD5 state digest of the keeper's stream (MakeMD5); 0 or the first
  // non-zero code of an item, 2 when memory is short. No digest is written on
  // failure.
  virtual int getCurState(uint8_t (&digest)[16]) const;

  // Literal bytes; each call appends one item.
  void AddByte(uint8_t value);
  void AddBytes(uint32_t count, const void* bytes);
  // A narrow text with its terminating zero ("GPI2 | CalculateCVAll" adds 22).
  void AddTag(const char* text);
  void AddDigest(const uint8_t* digest);  // 16 bytes
  void AddInt32(uint32_t value);          // 4 bytes, little-endian
  void AddInt32x2(const int32_t* values);  // 8 bytes
  void AddInt32x4(const int32_t* values);  // 16 bytes
  void AddInt64(uint64_t value);          // 8 bytes, low word first
  // 8 bytes; a non-finite value as kStreamDoubleNaNBits (so +inf and NaN add
  // the same bytes).
  void AddDouble(double value);
  void AddDouble4(const double* values);  // 32 bytes, the same rule each
  void AddInt32Array(uint32_t count, const int32_t* values);  // 4n; n = 0 adds an empty item
  void AddDoubleArray(uint32_t count, const double* values);  // 8n, the same rule each

  // A caller's variable saved and restored by a primitive for its type
  // (SaveLoadInt32 for a result code, SaveLoadDouble for a double result,
  // SaveLoadByte for a flag, or a routine of the caller's for a record).
  template <class T>
  void AddValue(T* value, int (*routine)(T&, StreamCursor*, uint32_t*, int)) {
    AppendValue(const_cast<void*>(static_cast<const void*>(value)), reinterpret_cast<void (*)()>(routine),
                [](void* v, void (*r)(), StreamCursor* c, uint32_t* s, int m) {
                  return reinterpret_cast<int (*)(T&, StreamCursor*, uint32_t*, int)>(r)(*static_cast<T*>(v), c,
                                                                                          s, m);
                });
  }
  void AddInt32Ref(int32_t* value) { AddValue(value, &SaveLoadInt32); }
  void AddDoubleRef(double* value) { AddValue(value, &SaveLoadDouble); }

  // The state routine of a borrowed object (for instance &Model::SaveLoad or
  // &Model::StreamSaverCheckVersionFunction), as an owned state source.
  template <class T, class Member>
  void AddMember(T* object, Member member) {
    MemberStateSource<T, Member> source(object, member);
    AddSource(source);
  }
  template <class T, class Member>
  void AddMemberState(T* object, Member member) {
    AddMember(object, member);
  }
  // Appends a clone of any state source (an adaptor of the caller's).
  void AddSource(const StateSource& source);

  // Appends every item of another keeper: its literal bytes are copied into
  // this keeper as items of the same lengths, the other items as they are
  // (sources cloned).
  void AppendItemsOf(const StreamSaverKeeper& other);

  void Clear();
  size_t ItemCount() const { return items_.size(); }

  // The keeper's state routine (see the class comment).
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) const;

  // Serialises the keeper into a new buffer (size pass, then write pass in
  // mode). Returns 0 or the error code; equal keepers give equal buffers.
  static int SaveLoadToBuffer(HeapArray<uint8_t>& buffer, const StreamSaverKeeper& keeper,
                              int mode = kStreamWrite);

 private:
  using AnyRoutine = void (*)();
  using ValueInvoke = int (*)(void* value, AnyRoutine routine, StreamCursor* cursor, uint32_t* size, int mode);

  struct Item {
    ItemKind kind = ItemKind::kLiteral;
    uint32_t length = 0;  // kind 1
    uint32_t offset = 0;  // kind 1, into bytes_
    AnyRoutine routine = nullptr;  // kind 2
    ValueInvoke invoke = nullptr;  // kind 2
    void* value = nullptr;         // kind 2, borrowed
    std::unique_ptr<StateSource> source;  // kind 3, owned

    Item() = default;
    Item(const Item& other);
    Item& operator=(const Item& other);
    Item(Item&&) noexcept = default;
    Item& operator=(Item&&) noexcept = default;
  };

  // Appends room for count literal bytes as one item and returns it.
  uint8_t* AppendLiteral(uint32_t count);
  void AppendValue(void* value, AnyRoutine routine, ValueInvoke invoke);

  std::deque<Item> items_;
  std::vector<uint8_t> bytes_;
};

}  // namespace qe_ns
