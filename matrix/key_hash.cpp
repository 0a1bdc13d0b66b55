#include "matrix/key_hash.h"

#include <nmmintrin.h>

#include "matrix/shared_matrix.h"
#include "runtime/process_values.h"

namespace qe_ns {
namespace {

// The matrix engine's copy of the processor flag, taken while the library
// loads. A key hashed before the copy is taken uses the table, which gives
// the same values.
const KeyHashPath g_key_hash_path = CpuSse42Flag() ? KeyHashPath::kHardware : KeyHashPath::kTable;

}  // namespace

uint32_t Crc32cAppendFloat(uint32_t running, float value) {
  return Crc32cAppendWord(running, std::bit_cast<uint32_t>(value));
}

uint32_t Crc32cFloat(float value) { return Crc32cAppendFloat(kCrc32cStart, value); }

uint32_t Crc32cAppendDouble(uint32_t running, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  return Crc32cAppendWord(Crc32cAppendWord(running, static_cast<uint32_t>(bits)), static_cast<uint32_t>(bits >> 32));
}

uint32_t Crc32cDouble(double value) { return Crc32cAppendDouble(kCrc32cStart, value); }

KeyHashPath DefaultKeyHashPath() { return g_key_hash_path; }

__attribute__((target("sse4.2"))) uint32_t Crc32cWordsHardware(const uint32_t* words, size_t count) {
  uint32_t c = kCrc32cStart;
  for (size_t i = 0; i < count; ++i) c = _mm_crc32_u32(c, words[i]);
  return c;
}

OperandField Operand(const SharedMatrix& value) { return {value.Id()}; }

}  // namespace qe_ns
