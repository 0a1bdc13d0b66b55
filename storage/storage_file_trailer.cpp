/*
 * Builds, serialises and checks the record that closes a storage file. A writer makes a trailer
 * from the constants and its own process's options and encodes it; a reader decodes the bytes and
 * has them checked against what it expects. StorageOpenOptions serves both making and checking,
 * which is how a file comes to be refused in a process with other settings.
 */
#include "storage/storage_file_trailer.h"

#include <limits>

#include "runtime/process_values.h"
#include "storage/wine_probe.h"

namespace share_ns {
namespace {

constexpr uint64_t kOptionsBase = 0x4000;
constexpr uint64_t kOptionsWine = 8;

// Writes the lowest byte first whatever the host's byte order, so 54 as uint32_t becomes 36 00 00
// 00 in hex. The type of the field passed in sets the number of bytes, so widening a field would
// overwrite the next one.
template <class U>
void Put(unsigned char* out, U value) {
  for (size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Reverse of Put. The byte is cast to U before the shift because shifting a plain int by 32 or
// more is undefined, and the upper half of a 64-bit field needs such shifts.
template <class U>
U Get(const unsigned char* in) {
  U value = 0;
  for (size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(static_cast<U>(in[i]) << (8 * i));
  return value;
}

}  // namespace

uint64_t StorageOpenOptions() {
  const uint64_t low = kOptionsBase | (WineProbe() ? kOptionsWine : 0);
  const uint64_t branch = static_cast<uint32_t>(qe_ns::IntelMKLBranchInfo::Instance().branch);
  // A branch value of 1 with WINEPREFIX present gives 0x100004008; without it, 0x100004000.
  return (branch << 32) | low;
}

StorageFileTrailer MakeStorageFileTrailer(uint32_t element_size, uint64_t used_count, uint64_t key) {
  StorageFileTrailer t{};
  t.format_code = kStorageFormatCode;
  t.reserved = 0;
  t.open_options = StorageOpenOptions();
  t.nan_pattern = kStorageNanPattern;
  t.element_size = element_size;
  t.position_width = kStoragePositionWidth;
  t.page_granularity = kStoragePageGranularity;
  t.frame_size = kStorageFrameSize;
  t.used_count = used_count;
  t.data_length = used_count * element_size;
  t.key = key;
  t.signature = kStorageSignature;
  return t;
}

// The offsets here must match those in DecodeStorageFileTrailer and the asserts beside the struct;
// a change to one needs a change to all.
void EncodeStorageFileTrailer(const StorageFileTrailer& t, unsigned char bytes[kStorageTrailerSize]) {
  Put(bytes + 0, t.format_code);
  Put(bytes + 4, t.reserved);
  Put(bytes + 8, t.open_options);
  Put(bytes + 16, t.nan_pattern);
  Put(bytes + 24, t.element_size);
  Put(bytes + 28, t.position_width);
  Put(bytes + 32, t.page_granularity);
  Put(bytes + 36, t.frame_size);
  Put(bytes + 40, t.used_count);
  Put(bytes + 48, t.data_length);
  Put(bytes + 56, t.key);
  Put(bytes + 64, t.signature);
}

StorageFileTrailer DecodeStorageFileTrailer(const unsigned char bytes[kStorageTrailerSize]) {
  StorageFileTrailer t;
  t.format_code = Get<uint32_t>(bytes + 0);
  t.reserved = Get<uint32_t>(bytes + 4);
  t.open_options = Get<uint64_t>(bytes + 8);
  t.nan_pattern = Get<uint64_t>(bytes + 16);
  t.element_size = Get<uint32_t>(bytes + 24);
  t.position_width = Get<uint32_t>(bytes + 28);
  t.page_granularity = Get<uint32_t>(bytes + 32);
  t.frame_size = Get<uint32_t>(bytes + 36);
  t.used_count = Get<uint64_t>(bytes + 40);
  t.data_length = Get<uint64_t>(bytes + 48);
  t.key = Get<uint64_t>(bytes + 56);
  t.signature = Get<uint64_t>(bytes + 64);
  return t;
}

// Returns at the first mismatch, so a wrong signature is reported as such even when other fields
// differ too. The size checks come last and rely on element_size already matching the caller's.
TrailerCheck CheckStorageFileTrailer(const StorageFileTrailer& t, uint32_t element_size, uint64_t key,
                                     uint64_t file_size) {
  if (t.signature != kStorageSignature) return TrailerCheck::kSignature;
  if (t.key != key) return TrailerCheck::kKey;
  if (t.format_code != kStorageFormatCode) return TrailerCheck::kFormatCode;
  if (t.open_options != StorageOpenOptions()) return TrailerCheck::kOpenOptions;
  if (t.nan_pattern != kStorageNanPattern) return TrailerCheck::kNanPattern;
  if (t.element_size != element_size) return TrailerCheck::kElementSize;
  if (t.position_width != kStoragePositionWidth) return TrailerCheck::kPositionWidth;
  if (t.page_granularity != kStoragePageGranularity) return TrailerCheck::kPageGranularity;
  if (t.frame_size != kStorageFrameSize) return TrailerCheck::kFrameSize;
  // The counts are outside input too: the store maps data_length bytes and
  // reads used_count elements from them.
  if (element_size != 0 && t.used_count > std::numeric_limits<uint64_t>::max() / element_size) {
    return TrailerCheck::kCountExceedsData;
  }
  // The division above has ruled out overflow in this product. Ten elements of 8 bytes need a
  // data_length of at least 80; a larger one is accepted.
  if (t.used_count * element_size > t.data_length) return TrailerCheck::kCountExceedsData;
  // The first half keeps the subtraction from wrapping below zero. A file of 172 bytes can hold a
  // data_length of up to 100.
  if (file_size < kStorageTrailerSize || t.data_length > file_size - kStorageTrailerSize) {
    return TrailerCheck::kDataExceedsFile;
  }
  return TrailerCheck::kAccepted;
}

}  // namespace share_ns
