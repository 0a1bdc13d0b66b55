/*
 * Turns a point cache into a flat byte image and back, and refuses any image that does not match
 * exactly. The writer streams entries block by block into a temporary file and renames it only
 * after the flush and close succeed. The file reader loads everything at once and leaves
 * validation to the byte parser. Both directions go through the same little-endian helpers, so
 * their field order must change together, along with the version. Errors come back as false.
 */
#include "contour/point_cache_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file_time.h"
#include "platform/files.h"
#include "platform/leftover_files.h"
#include "platform/wide_text.h"
#include "storage/storage_file_trailer.h"

namespace qe_ns {
namespace {

// Shifting out the lowest byte first fixes the order whatever the host's own is: a 32-bit 5
// becomes 05 00 00 00.
template <class U>
void Put(std::vector<unsigned char>& out, U value) {
  for (size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
// The bit pattern is copied, not converted, so every double reads back exactly, negative zero
// included.
void PutDouble(std::vector<unsigned char>& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  Put(out, bits);
}
// Each byte is widened to U before the shift; as a plain int it could not be shifted by up to 56
// bits. The caller must guarantee sizeof(U) readable bytes.
template <class U>
U Get(const unsigned char* in) {
  U value = 0;
  for (size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(static_cast<U>(in[i]) << (8 * i));
  return value;
}
double GetDouble(const unsigned char* in) {
  const uint64_t bits = Get<uint64_t>(in);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

uint64_t Half(const unsigned char* bytes) { return Get<uint64_t>(bytes); }

// Entries are written in blocks so that a large cache needs no second copy.
constexpr size_t kBlockEntries = 4096;

}  // namespace

std::string PointCacheFileName(const unsigned char (&digest)[16]) {
  // At most 12 + 16 + 1 + 16 characters and the terminator, 46 bytes, so the name is never cut
  // off.
  char text[64];
  std::snprintf(text, sizeof text, "qe-res-cache%llX_%llX", static_cast<unsigned long long>(Half(digest)),
                static_cast<unsigned long long>(Half(digest + 8)));
  return text;
}

bool WritePointCacheFile(PointCache<R8Point, QEResult>& cache, const std::wstring& folder, const std::string& name) {
  if (folder.empty()) return false;
  const std::wstring wide_name = qe_platform::FromUtf8(name);
  // True when a slash has to be added, which then counts towards the path limit: a 200-character
  // folder and a 45-character name make 246.
  const bool separator = folder.back() != L'/';
  if (folder.size() + (separator ? 1 : 0) + wide_name.size() > kPointCacheMaxPath) return false;
  const std::string folder_utf8 = qe_platform::ToUtf8(folder);
  const std::string path = folder_utf8 + (separator ? "/" : "") + name;

  // Being in the target folder keeps the final rename within one directory.
  std::string temporary;
  const int fd = qe_platform::CreateUniqueFile(folder_utf8, std::string(qe_platform::kTemporaryFilePrefix),
                                               std::string(qe_platform::kTemporaryFileSuffix), temporary);
  if (fd == qe_platform::kInvalidFile) return false;
  bool written = true;
  // An exception, such as a failed allocation, must still reach the close and the deletion below.
  try {
    std::vector<unsigned char> block;
    block.reserve(kBlockEntries * kPointCacheFileEntry);
    Put(block, static_cast<uint32_t>(kPointCacheFileVersion));
    Put(block, share_ns::StorageOpenOptions());
    Put(block, static_cast<uint64_t>(cache.size()));
    uint64_t offset = 0;
    // Writes at an explicit offset that advances only after a complete write; a short write counts
    // as failure. An empty block succeeds, so the last call is harmless when the entries ended
    // exactly on a block boundary.
    auto flush = [&] {
      if (block.empty()) return true;
      const int64_t n = qe_platform::WriteFileAt(fd, block.data(), block.size(), offset);
      if (n != static_cast<int64_t>(block.size())) return false;
      offset += block.size();
      block.clear();
      return true;
    };
    for (const auto& [point, value] : cache.entries()) {
      PutDouble(block, point.x);
      PutDouble(block, point.y);
      PutDouble(block, value.value);
      // The first block also carries the 20 header bytes, so it goes out at 98324 bytes and later
      // full ones at 98304, each with 4096 entries.
      if (block.size() >= kBlockEntries * kPointCacheFileEntry && !flush()) {
        written = false;
        break;
      }
    }
    if (written) written = flush() && qe_platform::FlushFile(fd);
  } catch (...) {
    written = false;
  }
  // Closed on every path and before the rename, since a failing close also makes the file
  // unusable.
  if (!qe_platform::CloseFile(fd)) written = false;
  if (!written || !qe_platform::RenameFile(temporary, path)) {
    qe_platform::DeleteFile(temporary);
    return false;
  }
  // A modification time that cannot be read leaves fileTime as it was; the file is in place, so
  // the result is still true.
  if (const auto time = qe_platform::FileModificationTime(path)) cache.fileTime = *time;
  return true;
}

bool ParsePointCacheFile(const unsigned char* bytes, size_t size, PointCache<R8Point, QEResult>& cache) {
  cache.Clear();
  if (bytes == nullptr || size < kPointCacheFileHeader) return false;
  if (Get<uint32_t>(bytes) != static_cast<uint32_t>(kPointCacheFileVersion)) return false;
  if (Get<uint64_t>(bytes + 4) != share_ns::StorageOpenOptions()) return false;
  // Dividing first bounds the count, so the multiplication in the second test cannot wrap round to
  // a matching size. With 68 bytes, 48 / 24 allows exactly 2 entries.
  const uint64_t count = Get<uint64_t>(bytes + 12);
  // The count must describe exactly the bytes that follow.
  if (count > (size - kPointCacheFileHeader) / kPointCacheFileEntry ||
      kPointCacheFileHeader + count * kPointCacheFileEntry != size) {
    return false;
  }
  PointCacheOrder<R8Point> before;
  R8Point previous{0.0, 0.0};
  for (uint64_t k = 0; k < count; ++k) {
    const unsigned char* entry = bytes + kPointCacheFileHeader + k * kPointCacheFileEntry;
    const R8Point point{GetDouble(entry), GetDouble(entry + 8)};
    // NaN is tested separately because it compares false with everything and has no place in the
    // order. Requiring the previous key to be strictly before this one also refuses duplicates.
    // The first entry has no predecessor, and values are not checked.
    if (std::isnan(point.x) || std::isnan(point.y) || (k > 0 && !before(previous, point))) {
      cache.Clear();
      return false;
    }
    cache.Set(point, QEResult{GetDouble(entry + 16)});
    previous = point;
  }
  return true;
}

bool ReadPointCacheFile(const std::string& path, PointCache<R8Point, QEResult>& cache) {
  cache.Clear();
  const int fd = qe_platform::OpenFileForReading(path);
  if (fd == qe_platform::kInvalidFile) return false;
  bool ok = false;
  try {
    const auto size = qe_platform::FileSize(fd);
    // The lower bound comes first so that the unsigned subtraction cannot wrap; both tests spare
    // reading a file whose size cannot fit.
    if (size && *size >= kPointCacheFileHeader && (*size - kPointCacheFileHeader) % kPointCacheFileEntry == 0) {
      std::vector<unsigned char> bytes(static_cast<size_t>(*size));
      ok = qe_platform::ReadFileAt(fd, bytes.data(), bytes.size(), 0) == static_cast<int64_t>(bytes.size()) &&
           ParsePointCacheFile(bytes.data(), bytes.size(), cache);
    }
  } catch (...) {
    ok = false;
  }
  qe_platform::CloseFile(fd);
  // Also drops entries already set when an exception interrupted the parser.
  if (!ok) cache.Clear();
  return ok;
}

}  // namespace qe_ns
