/*
 * Moves the fields of a save set between memory and a byte storage, with op choosing the
 * direction. The field routines end in TransferField, which copies raw bytes at the running offset
 * and advances it, while expected values such as tags and markers are compared on load. A load
 * must therefore issue the same calls in the same order as the save did. RegisterPartFile differs:
 * the stream receives just an empty flag, and the member's data becomes a file of its own beside
 * the stream.
 */
#include "storage/status_saver_fields.h"

#include <cstring>
#include <optional>
#include <string>

#include "platform/file_locks.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "storage/storage_bytes.h"
#include "storage/storage_path.h"

namespace StatusSaver {
namespace {

constexpr uint8_t kMarker = 0x21;
constexpr uint32_t kTagChunkUnits = 64;
// Keeps each read length within the 32-bit size that ReadStorageBytes is given.
constexpr uint64_t kReadChunk = uint64_t{1} << 30;

// Copies the text and keeps null distinct from empty, so the same arguments can be passed on
// later.
std::optional<std::wstring> OptionalText(const wchar_t* text) {
  return text != nullptr ? std::optional<std::wstring>(text) : std::nullopt;
}
// The pointer is valid only while the optional it came from lives unchanged.
const wchar_t* Text(const std::optional<std::wstring>& text) { return text ? text->c_str() : nullptr; }

// The constant true lets a successful transfer end in one return statement.
bool Advance(int64_t& offset, uint64_t size) {
  offset += static_cast<int64_t>(size);
  return true;
}

template <class V>
bool RegisterPlain(RegisterStorage& file, int64_t& offset, V& value, Operation op) {
  return TransferField(file, offset, &value, sizeof(V), op);
}

// Reads one byte that must equal expected.
bool LoadChecked(RegisterStorage& file, int64_t& offset, const void* expected, uint32_t size) {
  // The buffer limits size to 8; the callers pass 4 and 1.
  unsigned char stored[8];
  if (!TransferField(file, offset, stored, size, kLoad)) return false;
  // The offset has already moved past the field here, even when the comparison fails.
  return std::memcmp(stored, expected, size) == 0;
}

}  // namespace

bool TransferField(RegisterStorage& file, int64_t& offset, void* bytes, uint64_t size, Operation op) {
  // A negative offset is refused before the casts and additions below use it.
  if (offset < 0) return false;
  if (op == kSave) {
    if (!share_ns::IsWritableByteStorage(file)) return false;
    if (!share_ns::storage_bytes_detail::Write(file, bytes, offset, size, false)) return false;
    return Advance(offset, size);
  }
  if (op != kLoad) return false;
  auto* out = static_cast<char*>(bytes);
  // A field of 2.5 GiB is read as 1, 1 and 0.5 GiB. A size of zero skips the loop and succeeds
  // without using the pointer, which lets an empty array load through null.
  for (uint64_t done = 0; done < size;) {
    const uint64_t chunk = size - done < kReadChunk ? size - done : kReadChunk;
    // The offset itself stays put until every chunk has arrived, but a failure in a later chunk
    // leaves the earlier ones already written to the caller's memory.
    if (!share_ns::ReadStorageBytes(file, out + done, offset + static_cast<int64_t>(done),
                                    static_cast<uint32_t>(chunk))) {
      return false;
    }
    done += chunk;
  }
  return Advance(offset, size);
}

bool RegisterInt32Checked(RegisterStorage& file, int64_t& offset, int32_t value, Operation op) {
  // The value is a local copy, so a load compares against it and hands nothing back to the caller.
  if (op == kLoad) return LoadChecked(file, offset, &value, 4);
  return RegisterPlain(file, offset, value, op);
}

bool RegisterTag(RegisterStorage& file, int64_t& offset, const wchar_t* tag, Operation op) {
  if (op != kSave && op != kLoad) return false;
  std::u16string units;
  try {
    // A null tag is treated as an empty one: length 0 and no units.
    units = qe_platform::ToUtf16(tag != nullptr ? std::wstring_view(tag) : std::wstring_view());
  } catch (...) {
    return false;
  }
  if (units.size() > static_cast<size_t>(INT32_MAX)) return false;
  int32_t length = static_cast<int32_t>(units.size());
  if (op == kSave) {
    if (!RegisterPlain(file, offset, length, op)) return false;
    // UTF-16 little-endian, unit by unit, whatever the host byte order.
    std::string bytes(units.size() * 2, '\0');
    for (size_t i = 0; i < units.size(); ++i) {
      bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    return TransferField(file, offset, bytes.data(), bytes.size(), op);
  }
  // The length is compared before any unit is read, so the loop below is bounded by the expected
  // tag and never by a number from the stream.
  if (!LoadChecked(file, offset, &length, 4)) return false;
  unsigned char stored[2 * kTagChunkUnits];
  // A tag of 150 units is compared in runs of 64, 64 and 22, so the stack buffer suffices for any
  // length.
  for (size_t first = 0; first < units.size(); first += kTagChunkUnits) {
    const size_t n = units.size() - first < kTagChunkUnits ? units.size() - first : kTagChunkUnits;
    if (!TransferField(file, offset, stored, 2 * n, op)) return false;
    for (size_t i = 0; i < n; ++i) {
      const char16_t unit = units[first + i];
      if (stored[2 * i] != (unit & 0xFF) || stored[2 * i + 1] != (unit >> 8)) return false;
    }
  }
  return true;
}

bool RegisterBool(RegisterStorage& file, int64_t& offset, bool& value, Operation op) {
  uint8_t byte = value ? 1 : 0;
  if (!RegisterPlain(file, offset, byte, op)) return false;
  if (op == kLoad) {
    // The caller's value is assigned only after the byte proves to be 0 or 1; a bad byte leaves it
    // unchanged.
    if (byte > 1) return false;
    value = byte == 1;
  }
  return true;
}

bool RegisterInt32(RegisterStorage& file, int64_t& offset, int32_t& value, Operation op) {
  return RegisterPlain(file, offset, value, op);
}
bool RegisterInt32(RegisterStorage& file, int64_t& offset, uint32_t& value, Operation op) {
  return RegisterPlain(file, offset, value, op);
}
bool RegisterInt64(RegisterStorage& file, int64_t& offset, int64_t& value, Operation op) {
  return RegisterPlain(file, offset, value, op);
}
bool RegisterInt64(RegisterStorage& file, int64_t& offset, uint64_t& value, Operation op) {
  return RegisterPlain(file, offset, value, op);
}
bool RegisterInt64(RegisterStorage& file, int64_t& offset, double& value, Operation op) {
  return RegisterPlain(file, offset, value, op);
}
bool RegisterDigest(RegisterStorage& file, int64_t& offset, uint8_t (&digest)[16], Operation op) {
  return TransferField(file, offset, digest, 16, op);
}
bool RegisterFieldTable(RegisterStorage& file, int64_t& offset, uint32_t (&table)[75], Operation op) {
  return TransferField(file, offset, table, sizeof(table), op);
}
bool RegisterFieldTable(RegisterStorage& file, int64_t& offset, int32_t (&table)[75], Operation op) {
  return TransferField(file, offset, table, sizeof(table), op);
}
bool RegisterInt32Array(RegisterStorage& file, int64_t& offset, int32_t* values, uint32_t k, Operation op) {
  if (k != 0 && values == nullptr) return false;
  // Widening k before the multiplication keeps the byte count from wrapping when k is 2^30 or
  // more.
  return TransferField(file, offset, values, uint64_t{k} * 4, op);
}

bool RegisterMarker(RegisterStorage& file, int64_t& offset, Operation op) {
  return RegisterCharChecked(file, offset, static_cast<char>(kMarker), op);
}

bool RegisterCharChecked(RegisterStorage& file, int64_t& offset, char value, Operation op) {
  if (op == kLoad) return LoadChecked(file, offset, &value, 1);
  return RegisterPlain(file, offset, value, op);
}

// On a save the member ends up bound to the file in the save set, so its later reads come from
// there. The flag goes into the stream before the file is moved; a false result can therefore
// leave the flag written, and the caller must abandon the whole stream.
bool RegisterPartFile(RegisterStorage& file, int64_t& offset, share_ns::PagedFileStorage& member,
                      const wchar_t* saveName, const wchar_t* partName, Operation op) {
  using namespace share_ns;
  using namespace share_ns::FileStorageMode;
  if (op != kSave && op != kLoad) return false;
  // Both names become part of a path, so each must be a plain file name component; this is settled
  // before the stream or the member is touched.
  if (saveName == nullptr || partName == nullptr || *saveName == L'\0' || *partName == L'\0' ||
      !share_ns::IsFileNameComponent(saveName) || !share_ns::IsFileNameComponent(partName)) {
    return false;
  }
  // The part is placed in the folder of the register stream itself, which therefore needs a path
  // of its own.
  const wchar_t* folder = file.GetPathName();
  if (folder == nullptr || *folder == L'\0') return false;

  if (op == kLoad) {
    bool empty = false;
    if (!RegisterBool(file, offset, empty, op)) return false;
    if (empty) return member.InitFile(kReadWrite, nullptr, nullptr, nullptr);
    return member.InitFile(kReadOnlyKeep, folder, saveName, partName);
  }

  bool empty = member.ElementCount() == 0;
  if (!RegisterBool(file, offset, empty, op)) return false;
  if (empty) {
    member.Delete();
    return true;
  }
  try {
    const std::string destination =
        qe_platform::ToUtf8(share_ns::JoinStoragePath(folder, saveName, partName));
    // The path is taken while the member is still open, since the rename after Close needs it.
    const std::string source = qe_platform::ToUtf8(member.GetFullPathName());
    // A member loaded from (or saved to) this very part keeps its file as it
    // is: deleting the destination would delete the member's own data.
    const bool same_file = !source.empty() && qe_platform::SameFile(source, destination);
    if (same_file && member.GetFileMode() == kReadOnlyKeep && member.HasOpenFile()) return true;
    // These copies are made before Close because the fallback after a failed rename reopens the
    // member from them.
    const std::optional<std::wstring> own_folder = OptionalText(member.GetPathName());
    const std::optional<std::wstring> own_name = OptionalText(member.GetFileName());
    const std::optional<std::wstring> own_extension = OptionalText(member.GetExtName());
    const FileStorageMode::Mode own_mode = member.GetFileMode();
    // A failed close returns before the destination is deleted, so an existing part file survives
    // it.
    if (!member.Close()) return false;
    // When the member already sits on the destination but in another mode, nothing is moved and it
    // is just reopened below as read-only and kept.
    if (!same_file) {
      qe_platform::DeleteFile(destination);  // its result does not matter; the rename below decides
      if (!qe_platform::RenameFile(source, destination)) {
        // The closed file still holds the member's elements: the member reads
        // it again, read-only, and disposes of it as before (a temporary file
        // is still deleted with the member).
        member.InitFile(own_mode == kReadOnlyKeep ? kReadOnlyKeep : kReadOnly, Text(own_folder),
                        Text(own_name), Text(own_extension));
        return false;
      }
    }
  } catch (...) {
    return false;
  }
  // Reopening under the save names in this mode is what lets a repeated save to the same part take
  // the early return above.
  return member.InitFile(kReadOnlyKeep, folder, saveName, partName);
}

}  // namespace StatusSaver
