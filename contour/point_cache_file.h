// The result cache file of a contour point cache: its name, its writer and a
// validating reader.
//
// Layout (little-endian, no padding): int32 version 5; the 64-bit
// compatibility word of stored files (low half 0x4000, or 0x4008 under Wine,
// high half the math kernel's branch); uint64 entry count n; then n entries
// of x, y and value (three doubles) in key order (y, then x).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qeengine/point_cache.h"

namespace qe_ns {

inline constexpr int32_t kPointCacheFileVersion = 5;
inline constexpr size_t kPointCacheFileHeader = 20;
inline constexpr size_t kPointCacheFileEntry = 24;
// Longest path the file may have (folder, separator and name).
inline constexpr size_t kPointCacheMaxPath = 260;

// "qe-res-cache" + the digest's bytes 0..7 and 8..15, each read as a
// little-endian 64-bit number, in upper-case hexadecimal without leading
// zeros, joined by "_".
std::string PointCacheFileName(const unsigned char (&digest)[16]);

// Writes the cache to folder/name under a temporary name in the folder,
// renamed into place once every write and the close succeeded; the cache's
// fileTime then takes the file's modification time. False (no file left,
// the cache unchanged) when the path is longer than kPointCacheMaxPath or a
// step fails.
bool WritePointCacheFile(PointCache<R8Point, QEResult>& cache, const std::wstring& folder, const std::string& name);

// Reads a cache file's bytes back into cache (emptied first). Refuses
// (false, cache left empty) a size other than the header plus the stated
// count of entries, another version or compatibility word, and keys that are
// NaN or not in strictly increasing key order.
bool ParsePointCacheFile(const unsigned char* bytes, size_t size, PointCache<R8Point, QEResult>& cache);

// The same from a file.
bool ReadPointCacheFile(const std::string& path, PointCache<R8Point, QEResult>& cache);

}  // namespace qe_ns
