// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) as the caches use it:
// start value 0xFFFFFFFF and no final inversion, so an empty input hashes to
// 0xFFFFFFFF and "123456789" to 0x1CF96D7C (the inverse of the usual check
// value 0xE3069283).
//
// Crc32cHash picks the processor's crc32 instruction when CpuSse42Flag() is
// set and the 256-entry table otherwise; both give identical values, so a
// hash table never mixes two hash functions. The two paths are reachable
// directly for tests and benchmarks. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe_ns {

inline constexpr uint32_t kCrc32cStart = 0xFFFFFFFFu;

// The hash of a key buffer.
uint32_t Crc32cHash(const void* bytes, size_t length);

// Continues a running value over more bytes (no inversion at either end).
uint32_t Crc32cAppend(uint32_t running, const void* bytes, size_t length);
uint32_t Crc32cAppendTable(uint32_t running, const void* bytes, size_t length);
// Requires SSE4.2: only call when CpuSse42Flag() is true.
uint32_t Crc32cAppendHardware(uint32_t running, const void* bytes, size_t length);

// The four little-endian bytes of one word, by the table. Crc32cWord(w) ==
// Crc32cAppendWord(kCrc32cStart, w).
uint32_t Crc32cWord(uint32_t word);
uint32_t Crc32cAppendWord(uint32_t running, uint32_t word);
// One 32-bit crc32 instruction; requires SSE4.2. Equal to Crc32cAppendWord.
uint32_t Crc32cAppendWordHardware(uint32_t running, uint32_t word);

}  // namespace qe_ns
