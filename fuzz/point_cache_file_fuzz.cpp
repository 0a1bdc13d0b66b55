// Reads damaged contour cache files. The reader must refuse or accept
// cleanly, and an accepted file must be exactly what it describes: the cache
// read back encodes to the same bytes again.
//
// The first input byte picks the damage, the rest gives it:
//   0 the bytes are the whole file,
//   1 the bytes XORed over a valid file of three entries,
//   2 a valid file of n entries (n the second byte) cut to a length (two
//     bytes, little-endian).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contour/point_cache_file.h"
#include "storage/storage_file_trailer.h"

namespace {

using Cache = PointCache<R8Point, QEResult>;

// The file of a cache, as the format lays it out.
std::vector<unsigned char> Encode(const Cache& cache) {
  std::vector<unsigned char> bytes;
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(qe_ns::kPointCacheFileVersion, 4);
  put(share_ns::StorageOpenOptions(), 8);
  put(cache.size(), 8);
  for (const auto& [p, v] : cache.entries()) {
    for (double d : {p.x, p.y, v.value}) {
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      put(bits, 8);
    }
  }
  return bytes;
}

std::vector<unsigned char> ValidFile(size_t entries) {
  Cache cache;
  for (size_t k = 0; k < entries; ++k) cache.Set({static_cast<double>(k % 7), static_cast<double>(k / 7)}, {k * 0.5});
  return Encode(cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> file;
  const uint8_t mode = data[0] % 3;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  if (mode == 0) {
    file.assign(rest, rest + n);
  } else if (mode == 1) {
    file = ValidFile(3);
    for (size_t k = 0; k < n && k < file.size(); ++k) file[k] ^= rest[k];
  } else {
    if (n < 3) return 0;
    file = ValidFile(rest[0]);
    const size_t cut = static_cast<size_t>(rest[1]) | (static_cast<size_t>(rest[2]) << 8);
    if (cut < file.size()) file.resize(cut);
  }
  Cache cache;
  cache.Set({1e300, -1e300}, {1});
  const bool accepted = qe_ns::ParsePointCacheFile(file.data(), file.size(), cache);
  if (!accepted) {
    if (cache.size() != 0) std::abort();
    return 0;
  }
  if ((file.size() - qe_ns::kPointCacheFileHeader) / qe_ns::kPointCacheFileEntry != cache.size()) std::abort();
  // Keys in strict order keep every entry, so the cache encodes to the very
  // bytes it was read from.
  if (Encode(cache) != file) std::abort();
  return 0;
}
