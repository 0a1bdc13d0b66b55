/*
 * Computes CRC-32C in two interchangeable ways, by a table built at compile time and by the SSE4.2
 * instructions. Crc32cAppend chooses between them on each call, and Crc32cHash is the same from
 * the fixed start value. The running value is passed in and returned unmodified, so a buffer may
 * be hashed in pieces.
 */
#include "runtime/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

#include "runtime/process_values.h"

namespace qe_ns {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

// Entry i is the effect of shifting byte i out through eight steps. For i = 128 seven shifts leave
// 1, and the eighth gives the polynomial itself, 0x82F63B78.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

inline uint32_t TableStep(uint32_t c, uint8_t byte) { return kTable[(c ^ byte) & 0xFFu] ^ (c >> 8); }

}  // namespace

uint32_t Crc32cAppendTable(uint32_t running, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t c = running;
  // One byte at a time, lowest address first.
  for (size_t i = 0; i < length; ++i) c = TableStep(c, p[i]);
  return c;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cAppendHardware(uint32_t running, const void* bytes,
                                                                  size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  // The 64-bit instruction keeps the checksum in the low half and zeroes the upper one, so
  // narrowing afterwards loses nothing.
  uint64_t c = running;
  // The instruction consumes the bytes of a word lowest first, which on a
  // little-endian machine is address order: the result equals the table's.
  while (length >= 8) {
    uint64_t word;
    // Copied because the buffer may have any alignment.
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    length -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  // At most 7 bytes remain, and each size is needed at most once: 7 is taken as 4, 2 and 1.
  if (length >= 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    c32 = _mm_crc32_u32(c32, word);
    p += 4;
    length -= 4;
  }
  if (length >= 2) {
    uint16_t half;
    std::memcpy(&half, p, 2);
    c32 = _mm_crc32_u16(c32, half);
    p += 2;
    length -= 2;
  }
  if (length != 0) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

uint32_t Crc32cAppend(uint32_t running, const void* bytes, size_t length) {
  return CpuSse42Flag() ? Crc32cAppendHardware(running, bytes, length)
                        : Crc32cAppendTable(running, bytes, length);
}

uint32_t Crc32cHash(const void* bytes, size_t length) { return Crc32cAppend(kCrc32cStart, bytes, length); }

uint32_t Crc32cAppendWord(uint32_t running, uint32_t word) {
  uint32_t c = running;
  // Lowest byte first, to match the instruction: 0x11223344 is fed as 44, 33, 22, 11.
  for (int i = 0; i < 4; ++i) c = TableStep(c, static_cast<uint8_t>(word >> (8 * i)));
  return c;
}

uint32_t Crc32cWord(uint32_t word) { return Crc32cAppendWord(kCrc32cStart, word); }

__attribute__((target("sse4.2"))) uint32_t Crc32cAppendWordHardware(uint32_t running, uint32_t word) {
  return _mm_crc32_u32(running, word);
}

}  // namespace qe_ns
