/*
 * Keeps a manager's names and, in PairsManager1, the pairs set that works on the data. Both
 * classes own what they point to: copying duplicates names and set, and assignment finishes the
 * duplicates before it releases anything, so a failed one leaves the target as it was. SaveLoad
 * runs through one field order for writing and reading; PairsManager1 nests the base's block in
 * its own and streams nothing of the set but an identity word.
 */
#include "qeengine/pairs_manager.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "models/kriging/block_body_check.h"
#include "models/kriging/pairs_set.h"
#include "platform/wide_text.h"
#include "runtime/result_codes.h"

using qe_ns::kNotEnoughMemory;
using qe_ns::kStreamMismatch;
using qe_ns::kStreamRead;
using qe_ns::kSuccess;
using qe_ns::StreamCursor;

namespace {

// Used by the blocks of both managers, so raising it for a new layout of one raises it for the
// other too.
constexpr int32_t kVersion = 1;

// A new copy of a name, or null when memory runs out (a null name gives
// null as well).
wchar_t* Duplicate(const wchar_t* name) {
  if (name == nullptr) return nullptr;
  const size_t length = std::wcslen(name);
  auto* copy = new (std::nothrow) wchar_t[length + 1];
  if (copy != nullptr) std::wmemcpy(copy, name, length + 1);
  return copy;
}

// One name of the stream: a presence byte, then for a present name its
// UTF-16 units with the terminating zero, preceded by their byte count.
int32_t SaveLoadName(wchar_t*& name, StreamCursor* cursor, uint32_t* size, int32_t mode) {
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  std::u16string units;
  if (name != nullptr) units = qe_platform::ToUtf16(name);
  uint8_t present = name != nullptr ? 1 : 0;
  if (qe_ns::SaveLoadByte(present, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (reading && present > 1) return kStreamMismatch;
  if (present == 0) {
    if (reading) {
      delete[] name;
      name = nullptr;
    }
    return kSuccess;
  }
  // Computed from the current name, then replaced by the stream's count on a read. The name ab has
  // two units and the zero, so 6 bytes.
  uint32_t bytes = static_cast<uint32_t>(2 * (units.size() + 1));
  if (qe_ns::SaveLoadWord32(bytes, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (reading) {
    // The count is outside input: it must fit what is left before anything
    // is allocated for it.
    if (bytes % 2 != 0 || !cursor->HasRoom(bytes, 1)) return kStreamMismatch;
  }
  std::vector<char16_t> buffer(bytes / 2);
  if (!reading || (mode & qe_ns::kStreamWrite) != 0) {
    for (size_t i = 0; i < units.size() && i < buffer.size(); ++i) buffer[i] = units[i];
  }
  // Stored little-endian, one unit after another.
  std::vector<uint8_t> raw(bytes);
  for (size_t i = 0; i < buffer.size(); ++i) {
    // The low byte goes first whatever the machine's own order: unit 0x0416 becomes 16 04.
    raw[2 * i] = static_cast<uint8_t>(buffer[i] & 0xFF);
    raw[2 * i + 1] = static_cast<uint8_t>(buffer[i] >> 8);
  }
  if (qe_ns::SaveLoadBytes(bytes, raw.data(), cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (!reading) return kSuccess;
  // The old name goes before the new text is checked, so a refusal from here on leaves a null
  // name.
  delete[] name;
  name = nullptr;
  // A count of 0 leaves the name null, and back() below needs at least one unit.
  if (bytes == 0) return kSuccess;
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  }
  if (buffer.back() != u'\0') return kStreamMismatch;
  // The terminator stays out of the conversion. Duplicate measures up to the first zero, so a zero
  // inside the text ends the name there.
  const std::wstring text = qe_platform::FromUtf16(std::u16string_view(buffer.data(), buffer.size() - 1));
  name = Duplicate(text.c_str());
  return name != nullptr ? kSuccess : kNotEnoughMemory;
}

}  // namespace

// Folds both halves of an address into 32 bits: 0x0000000100000010 gives 0x10 ^ 0x1 = 0x11, so two
// objects can share a word. Widening to 64 bits keeps the shift by 32 defined where pointers have
// 32 bits.
uint32_t StreamIdentityWord(const void* object) {
  const auto address = reinterpret_cast<uintptr_t>(object);
  return static_cast<uint32_t>(address) ^ static_cast<uint32_t>(static_cast<uint64_t>(address) >> 32);
}

// ---- PairsManagerBase ------------------------------------------------------------------------

PairsManagerBase::PairsManagerBase(const PairsManagerBase& other) : nVariablesField(other.nVariablesField) {
  for (int32_t i = 0; i < kNameCount; ++i) {
    // Null names are skipped first, so that a null from Duplicate can only mean that memory ran
    // out.
    if (other.names[i] == nullptr) continue;
    names[i] = Duplicate(other.names[i]);
    if (names[i] == nullptr) {
      // The destructor does not run for a constructor that throws, so the names copied so far are
      // freed here.
      FreeNames();
      throw std::bad_alloc();
    }
  }
}

PairsManagerBase& PairsManagerBase::operator=(const PairsManagerBase& other) {
  if (this == &other) return *this;
  wchar_t* copies[kNameCount] = {};
  for (int32_t i = 0; i < kNameCount; ++i) {
    if (other.names[i] == nullptr) continue;
    copies[i] = Duplicate(other.names[i]);
    if (copies[i] == nullptr) {
      for (wchar_t* copy : copies) delete[] copy;
      throw std::bad_alloc();
    }
  }
  FreeNames();
  std::memcpy(names, copies, sizeof(names));
  nVariablesField = other.nVariablesField;
  return *this;
}

PairsManagerBase::~PairsManagerBase() { FreeNames(); }

void PairsManagerBase::FreeNames() {
  for (wchar_t*& name : names) {
    delete[] name;
    name = nullptr;
  }
}

const wchar_t* PairsManagerBase::GetName(int32_t i) {
  if (i < 0 || i >= kNameCount) return nullptr;
  return names[i];
}

int32_t PairsManagerBase::SetName(int32_t i, const wchar_t* name) {
  if (i < 0 || i >= kNameCount) return qe_ns::kUnspecifiedError;
  delete[] names[i];
  names[i] = nullptr;
  if (name == nullptr) return kSuccess;
  names[i] = Duplicate(name);
  return names[i] != nullptr ? kSuccess : kNotEnoughMemory;
}

int32_t PairsManagerBase::SaveLoad(StreamCursor* cursor, uint32_t* size, int32_t mode) {
  qe_ns::SaveLoadBlock block;
  if (const int code = block.Open(cursor, size, mode, kVersion, kVersion)) return code;
  const uint8_t* body = qe_ns::BlockBodyStart(cursor);
  if (qe_ns::SaveLoadInt32(nVariablesField, cursor, size, mode) != kSuccess) return kStreamMismatch;
  for (wchar_t*& name : names) {
    if (const int32_t code = SaveLoadName(name, cursor, size, mode)) return code;
  }
  if (!qe_ns::BlockBodyMatches(cursor, mode, body)) return kStreamMismatch;
  block.Close();
  return kSuccess;
}

// ---- PairsManager1 ---------------------------------------------------------------------------

PairsManager1::PairsManager1(const PairsManager1& other) : PairsManagerBase(other) {
  // The cast relies on the set being a PairsSet, as Init creates it. The copy is a separate set
  // that points to the same data arrays.
  if (other.pairsSet != nullptr) pairsSet = new qe_ns::PairsSet(*static_cast<qe_ns::PairsSet*>(other.pairsSet));
}

PairsManager1& PairsManager1::operator=(const PairsManager1& other) {
  if (this == &other) return *this;
  PairsBase* copy = nullptr;
  if (other.pairsSet != nullptr) copy = new qe_ns::PairsSet(*static_cast<qe_ns::PairsSet*>(other.pairsSet));
  try {
    PairsManagerBase::operator=(other);
  } catch (...) {
    delete copy;
    throw;
  }
  delete pairsSet;
  pairsSet = copy;
  return *this;
}

PairsManager1::~PairsManager1() { delete pairsSet; }

// Starts over with an empty set. Pointers to the old one are dead afterwards, and the new one
// needs SetData and SetType before it offers pairs.
int32_t PairsManager1::Init() {
  delete pairsSet;
  pairsSet = new (std::nothrow) qe_ns::PairsSet();
  return pairsSet != nullptr ? kSuccess : kNotEnoughMemory;
}

int32_t PairsManager1::SaveLoad(StreamCursor* cursor, uint32_t* size, int32_t mode) {
  qe_ns::SaveLoadBlock block;
  if (const int code = block.Open(cursor, size, mode, kVersion, kVersion)) return code;
  const uint8_t* body = qe_ns::BlockBodyStart(cursor);
  if (const int32_t code = PairsManagerBase::SaveLoad(cursor, size, mode)) return code;
  // The flag adds a word to the layout, so a stream must be read with the flag it was written
  // with. A word read back is dropped; pairsSet stays.
  if ((mode & kStreamIdentities) != 0) {
    uint32_t identity = StreamIdentityWord(pairsSet);
    if (qe_ns::SaveLoadWord32(identity, cursor, size, mode) != kSuccess) return kStreamMismatch;
  }
  if (!qe_ns::BlockBodyMatches(cursor, mode, body)) return kStreamMismatch;
  block.Close();
  return kSuccess;
}
