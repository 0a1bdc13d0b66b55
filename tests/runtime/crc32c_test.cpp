/*
 * Compares the CRC-32C routines, in their whole-buffer, append and single-word forms, with a slow
 * bit-by-bit loop and with fixed values. The running state is handed on without a final inversion,
 * so one call's result can be the start of the next. Hardware routines are called only when the
 * CPU flag is set, because their instruction faults on a processor without SSE4.2.
 */
#include "runtime/crc32c.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/process_values.h"

namespace {

using qe_ns::Crc32cAppendHardware;
using qe_ns::Crc32cAppendTable;
using qe_ns::kCrc32cStart;

// A bit-at-a-time oracle of the reflected Castagnoli polynomial.
uint32_t BitwiseCrc(const uint8_t* p, size_t n, uint32_t c = 0xFFFFFFFFu) {
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The reflected form consumes the lowest bit first, hence the right shift and the bit-reversed
    // constant.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return c;
}

TEST(Crc32c, CheckValueWithoutFinalInversion) {
  const char* check = "123456789";
  EXPECT_EQ(qe_ns::Crc32cHash(check, 9), 0x1CF96D7Cu);
  EXPECT_EQ(~qe_ns::Crc32cHash(check, 9), 0xE3069283u);
  EXPECT_EQ(Crc32cAppendTable(kCrc32cStart, check, 9), 0x1CF96D7Cu);
  // With length zero no byte is read, so null is acceptable and the start value comes back.
  EXPECT_EQ(qe_ns::Crc32cHash(nullptr, 0), 0xFFFFFFFFu);
  if (qe_ns::CpuSse42Flag()) {
    EXPECT_EQ(Crc32cAppendHardware(kCrc32cStart, check, 9), 0x1CF96D7Cu);
  }
}

// Every length 0..1024 at every start offset 0..7: the hardware path (8-, 4-,
// 2- and 1-byte steps) and the table agree with the bitwise oracle.
TEST(Crc32c, HardwareEqualsTableForEveryLengthAndOffset) {
  std::mt19937 random(20240611);
  // The eight spare bytes keep offset 7 with length 1024 inside the buffer.
  std::vector<uint8_t> data(1024 + 8);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
  const bool hardware = qe_ns::CpuSse42Flag();
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 1024; ++length) {
      const uint8_t* p = data.data() + offset;
      const uint32_t table = Crc32cAppendTable(kCrc32cStart, p, length);
      ASSERT_EQ(table, BitwiseCrc(p, length)) << "offset " << offset << " length " << length;
      if (hardware) {
        ASSERT_EQ(Crc32cAppendHardware(kCrc32cStart, p, length), table) << offset << " " << length;
      }
    }
  }
  // The skip comes after the loops, so the table has already been checked at every length.
  if (!hardware) GTEST_SKIP() << "no SSE4.2: only the table path was checked";
}

TEST(Crc32c, WordFormsHashFourLittleEndianBytes) {
  std::mt19937 random(7);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t a = random(), b = random();
    uint8_t bytes[8];
    std::memcpy(bytes, &a, 4);
    std::memcpy(bytes + 4, &b, 4);
    EXPECT_EQ(qe_ns::Crc32cWord(a), BitwiseCrc(bytes, 4));
    EXPECT_EQ(qe_ns::Crc32cWord(a), qe_ns::Crc32cAppendWord(kCrc32cStart, a));
    // Seeding the second word with the first word's result must equal hashing all eight bytes at
    // once.
    EXPECT_EQ(qe_ns::Crc32cAppendWord(qe_ns::Crc32cWord(a), b), qe_ns::Crc32cHash(bytes, 8));
    if (qe_ns::CpuSse42Flag()) {
      EXPECT_EQ(qe_ns::Crc32cAppendWordHardware(kCrc32cStart, a), qe_ns::Crc32cWord(a));
    }
  }
  EXPECT_EQ(qe_ns::Crc32cWord(0x12345678u), 0x4DECE20Cu);
}

}  // namespace
