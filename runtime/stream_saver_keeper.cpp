/*
 * Collects an ordered list of items and replays it as one stream. Literals are copied into a
 * shared byte array and found by offset, bound values stay with the caller, and sources are cloned
 * and owned. The Add and Append methods only extend the list; SaveLoad later walks it in insertion
 * order, and that one walk measures, writes or reads depending on the cursor, size and mode it
 * gets. Order and number of items are therefore part of the format.
 */
#include "qeengine/stream_saver_keeper.h"

#include <cstring>
#include <limits>

#include "qeengine/state_digest.h"
#include "runtime/heap_array.h"
#include "runtime/result_codes.h"
#include "runtime/state_buffer.h"

namespace qe_ns {
namespace {

// An exponent field of all ones covers infinities as well as NaNs, so all of them become one
// pattern. 0.0 and -0.0 keep different bits.
inline uint64_t StreamBitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) bits = kStreamDoubleNaNBits;
  return bits;
}

// Shifting fixes the byte order whatever the host's: 0x0102 is stored as 02 01 followed by six
// zeros.
inline void StoreLittle64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void StoreLittle32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::unique_ptr<StateSource> CloneSource(const StateSource& source) {
  StateSource* copy = source.Clone();
  if (copy == nullptr) throw 1;
  return std::unique_ptr<StateSource>(copy);
}

}  // namespace

StateSource::~StateSource() = default;

// The copy gets its own clone of the source but shares the bound value's pointer, so both items
// act on the same caller variable.
StreamSaverKeeper::Item::Item(const Item& other)
    : kind(other.kind),
      length(other.length),
      offset(other.offset),
      routine(other.routine),
      invoke(other.invoke),
      value(other.value),
      source(other.source ? CloneSource(*other.source) : nullptr) {}

StreamSaverKeeper::Item& StreamSaverKeeper::Item::operator=(const Item& other) {
  if (this != &other) {
    // Cloning may throw, so it happens on a temporary first; the target is still unchanged if it
    // does.
    Item copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Items hold offsets into the byte array, not pointers, so the two members stay valid when copied
// together.
StreamSaverKeeper::StreamSaverKeeper(const StreamSaverKeeper& other) : items_(other.items_), bytes_(other.bytes_) {}

StreamSaverKeeper& StreamSaverKeeper::operator=(const StreamSaverKeeper& other) {
  if (this != &other) {
    StreamSaverKeeper copy(other);
    *this = std::move(copy);
  }
  return *this;
}

StreamSaverKeeper::~StreamSaverKeeper() = default;

int StreamSaverKeeper::getCurState(uint8_t (&digest)[16]) const { return MakeMD5(digest, *this); }

// Returns where the caller must write the bytes; the next append may move the array, so use the
// pointer at once. The range check subtracts to avoid wrapping: offset 4294967290 with count 6
// would end at 2^32 and throws.
uint8_t* StreamSaverKeeper::AppendLiteral(uint32_t count) {
  const size_t offset = bytes_.size();
  // Offsets and lengths are 32-bit words of the item record.
  if (offset > std::numeric_limits<uint32_t>::max() - count) throw 1;
  Item item;
  item.kind = ItemKind::kLiteral;
  item.length = count;
  item.offset = static_cast<uint32_t>(offset);
  bytes_.resize(offset + count);
  try {
    items_.push_back(std::move(item));
  } catch (...) {
    // Takes the bytes back so that no bytes remain without an item describing them.
    bytes_.resize(offset);
    throw;
  }
  return bytes_.data() + offset;
}

void StreamSaverKeeper::AddByte(uint8_t value) { *AppendLiteral(1) = value; }

// A count of 0 permits a null pointer but still adds an item, which changes the item count in the
// stream.
void StreamSaverKeeper::AddBytes(uint32_t count, const void* bytes) {
  uint8_t* at = AppendLiteral(count);
  if (count != 0) std::memcpy(at, bytes, count);
}

void StreamSaverKeeper::AddTag(const char* text) {
  // Null text gives the same item as an empty string: a single zero byte.
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length >= std::numeric_limits<uint32_t>::max()) throw 1;
  uint8_t* at = AppendLiteral(static_cast<uint32_t>(length + 1));
  if (length != 0) std::memcpy(at, text, length);
  at[length] = 0;
}

void StreamSaverKeeper::AddDigest(const uint8_t* digest) { AddBytes(16, digest); }

void StreamSaverKeeper::AddInt32(uint32_t value) { StoreLittle32(AppendLiteral(4), value); }

void StreamSaverKeeper::AddInt32x2(const int32_t* values) { AddInt32Array(2, values); }

void StreamSaverKeeper::AddInt32x4(const int32_t* values) { AddInt32Array(4, values); }

void StreamSaverKeeper::AddInt64(uint64_t value) { StoreLittle64(AppendLiteral(8), value); }

void StreamSaverKeeper::AddDouble(double value) { StoreLittle64(AppendLiteral(8), StreamBitsOf(value)); }

void StreamSaverKeeper::AddDouble4(const double* values) { AddDoubleArray(4, values); }

void StreamSaverKeeper::AddInt32Array(uint32_t count, const int32_t* values) {
  // Checked before multiplying, since 1073741824 * 4 would wrap to 0 and the loop would write past
  // the literal.
  if (count > std::numeric_limits<uint32_t>::max() / 4) throw 1;
  uint8_t* at = AppendLiteral(count * 4);
  for (uint32_t i = 0; i < count; ++i) StoreLittle32(at + 4 * i, static_cast<uint32_t>(values[i]));
}

void StreamSaverKeeper::AddDoubleArray(uint32_t count, const double* values) {
  if (count > std::numeric_limits<uint32_t>::max() / 8) throw 1;
  uint8_t* at = AppendLiteral(count * 8);
  for (uint32_t i = 0; i < count; ++i) StoreLittle64(at + 8 * i, StreamBitsOf(values[i]));
}

// The value is not read here. SaveLoad passes the pointer to invoke, so the variable must still
// exist then.
void StreamSaverKeeper::AppendValue(void* value, AnyRoutine routine, ValueInvoke invoke) {
  Item item;
  item.kind = ItemKind::kValue;
  item.value = value;
  item.routine = routine;
  item.invoke = invoke;
  items_.push_back(std::move(item));
}

void StreamSaverKeeper::AddSource(const StateSource& source) {
  Item item;
  item.kind = ItemKind::kSource;
  item.source = CloneSource(source);
  items_.push_back(std::move(item));
}

void StreamSaverKeeper::AppendItemsOf(const StreamSaverKeeper& other) {
  // Appending to the list being iterated would invalidate the loop and the literal pointer, so a
  // copy is walked instead.
  if (&other == this) {
    const StreamSaverKeeper copy(other);
    AppendItemsOf(copy);
    return;
  }
  for (const Item& item : other.items_) {
    if (item.kind == ItemKind::kLiteral) {
      // Literals are added afresh because their offsets refer to the other keeper's bytes; the
      // other kinds carry no offset.
      AddBytes(item.length, other.bytes_.data() + item.offset);
    } else {
      items_.push_back(item);
    }
  }
}

void StreamSaverKeeper::Clear() {
  items_.clear();
  bytes_.clear();
}

// The first non-zero code ends the walk, and items already processed are not undone.
int StreamSaverKeeper::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) const {
  if (!SaveLoadTag(kTag, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(kVersion, cursor, size, mode)) return kStreamMismatch;
  if (items_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kStreamMismatch;
  if (!SaveLoadCheckInt32(static_cast<int32_t>(items_.size()), cursor, size, mode)) return kStreamMismatch;
  for (const Item& item : items_) {
    switch (item.kind) {
      case ItemKind::kLiteral: {
        if (cursor != nullptr && item.length != 0) {
          const uint8_t* own = bytes_.data() + item.offset;
          uint8_t* at = cursor->Claim(item.length, mode);
          if (at == nullptr) return kStreamMismatch;
          if ((mode & kStreamWrite) != 0) std::memcpy(at, own, item.length);
          // Literals are constants of the keeper: reading compares them with the stream instead of
          // loading them.
          if ((mode & kStreamRead) != 0 && std::memcmp(at, own, item.length) != 0) return kStreamMismatch;
        }
        if (size != nullptr) *size += item.length;
        break;
      }
      case ItemKind::kValue:
        if (int code = item.invoke(item.value, item.routine, cursor, size, mode)) return code;
        break;
      case ItemKind::kSource:
        if (int code = item.source->SaveLoad(cursor, size, mode)) return code;
        break;
    }
  }
  // A nested routine may have run out of stream in a primitive that cannot
  // report it (SaveLoadBool); the keeper reports it.
  if (cursor != nullptr && cursor->Failed()) return kStreamMismatch;
  return kSuccess;
}

int StreamSaverKeeper::SaveLoadToBuffer(HeapArray<uint8_t>& buffer, const StreamSaverKeeper& keeper, int mode) {
  return SerializeState(StateRoutineRef::Of(keeper), buffer, mode);
}

}  // namespace qe_ns
