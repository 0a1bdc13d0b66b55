// The 72-byte record that ends every finished storage file, and the open
// options word that ties a file to the numeric environment of the process
// that wrote it.
//
// A storage file is its element data (used count x element size bytes, in
// position order) followed by this trailer, little-endian. The trailer lets
// an opening store refuse a file written for another element type, another
// frame geometry, another caller key or under another math kernel branch or
// WINEPREFIX setting. A trailer read back is outside input: CheckStorageFileTrailer
// also refuses counts and lengths that the file cannot hold, so that nothing
// is ever mapped past the end of a file. Plain functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace share_ns {

struct StorageFileTrailer {
  uint32_t format_code;       // 54
  uint32_t reserved;          // 0, not compared
  uint64_t open_options;      // StorageOpenOptions() of the writer
  uint64_t nan_pattern;       // the bits of the standard quiet NaN
  uint32_t element_size;      // bytes per element
  uint32_t position_width;    // 8: positions are 64-bit
  uint32_t page_granularity;  // 4096
  uint32_t frame_size;        // 1,048,576
  uint64_t used_count;        // elements in the file
  uint64_t data_length;       // bytes of element data before the trailer
  uint64_t key;               // the writing store's key
  uint64_t signature;         // kStorageSignature
};
static_assert(sizeof(StorageFileTrailer) == 72);
static_assert(offsetof(StorageFileTrailer, format_code) == 0);
static_assert(offsetof(StorageFileTrailer, reserved) == 4);
static_assert(offsetof(StorageFileTrailer, open_options) == 8);
static_assert(offsetof(StorageFileTrailer, nan_pattern) == 16);
static_assert(offsetof(StorageFileTrailer, element_size) == 24);
static_assert(offsetof(StorageFileTrailer, position_width) == 28);
static_assert(offsetof(StorageFileTrailer, page_granularity) == 32);
static_assert(offsetof(StorageFileTrailer, frame_size) == 36);
static_assert(offsetof(StorageFileTrailer, used_count) == 40);
static_assert(offsetof(StorageFileTrailer, data_length) == 48);
static_assert(offsetof(StorageFileTrailer, key) == 56);
static_assert(offsetof(StorageFileTrailer, signature) == 64);

inline constexpr size_t kStorageTrailerSize = 72;
inline constexpr uint32_t kStorageFormatCode = 54;
inline constexpr uint64_t kStorageNanPattern = 0x7FF8000000000000ull;
inline constexpr uint32_t kStoragePositionWidth = 8;
inline constexpr uint32_t kStoragePageGranularity = 4096;
inline constexpr uint32_t kStorageFrameShift = 20;
inline constexpr uint32_t kStorageFrameSize = 1u << kStorageFrameShift;
inline constexpr uint64_t kStorageSignature = 0xBC2F2B086AB82AA4ull;

// Low 32 bits: 0x4000, plus 8 when WINEPREFIX is present; high 32 bits: the
// math kernel branch of the process.
uint64_t StorageOpenOptions();

// The trailer a store writes: every constant field, this process's options,
// and used_count x element_size as the data length.
StorageFileTrailer MakeStorageFileTrailer(uint32_t element_size, uint64_t used_count, uint64_t key);

void EncodeStorageFileTrailer(const StorageFileTrailer& trailer, unsigned char bytes[kStorageTrailerSize]);
StorageFileTrailer DecodeStorageFileTrailer(const unsigned char bytes[kStorageTrailerSize]);

// The outcome of checking a trailer read back, naming the first field that
// failed. The fields are compared in the order listed.
enum class TrailerCheck {
  kAccepted,
  kSignature,
  kKey,
  kFormatCode,
  kOpenOptions,
  kNanPattern,
  kElementSize,
  kPositionWidth,
  kPageGranularity,
  kFrameSize,
  // The file cannot hold what the trailer claims: used count x element size
  // exceeds the data length (or overflows), or the data and the trailer
  // exceed the file.
  kCountExceedsData,
  kDataExceedsFile,
};

TrailerCheck CheckStorageFileTrailer(const StorageFileTrailer& trailer, uint32_t element_size, uint64_t key,
                                     uint64_t file_size);

}  // namespace share_ns
