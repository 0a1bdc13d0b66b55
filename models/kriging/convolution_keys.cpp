/*
 * Turns polygon and pair keys into CRC-32C hashes and gives a pair its canonical order. The fields
 * are first copied into 32-bit words, so that no padding bytes of the structures enter the hash.
 */
#include <cstring>

#include "qeengine/geostat2_convolution_cache.h"
#include "runtime/crc32c.h"

namespace qe_ns {

ConvolutionPolygonKey::operator unsigned int() const {
  const uint32_t words[5] = {static_cast<uint32_t>(table), static_cast<uint32_t>(static_cast<uint64_t>(record)),
                             static_cast<uint32_t>(static_cast<uint64_t>(record) >> 32), sizeX, sizeY};
  return Crc32cHash(words, sizeof(words));
}

ConvolutionPairKey::operator unsigned int() const {
  const uint32_t words[6] = {static_cast<uint32_t>(tableA),
                             static_cast<uint32_t>(tableB),
                             static_cast<uint32_t>(static_cast<uint64_t>(recordA)),
                             static_cast<uint32_t>(static_cast<uint64_t>(recordA) >> 32),
                             static_cast<uint32_t>(static_cast<uint64_t>(recordB)),
                             static_cast<uint32_t>(static_cast<uint64_t>(recordB) >> 32)};
  return Crc32cHash(words, sizeof(words));
}

// Within one table the larger record goes first, so (5, 9) and (9, 5) both become (9, 5) and share
// a key. Pairs from different tables keep the order given.
ConvolutionPairKey ConvolutionPairKey::Canonical(int32_t tableA, int64_t recordA, int32_t tableB, int64_t recordB) {
  if (tableA == tableB && recordA < recordB) return {tableA, tableB, recordB, recordA};
  return {tableA, tableB, recordA, recordB};
}

}  // namespace qe_ns
