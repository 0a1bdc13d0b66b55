/*
 * Each overload passes copies of the expected values through the stream and compares them
 * afterwards, so a reading pass may overwrite them. A failed transfer returns false before the
 * next word is tried.
 */
#include "models/ebk/fit/stream_check_values.h"

namespace qe_ns {

bool StreamSaverCheckValue(uint8_t expected, StreamCursor* cursor, uint32_t* size, int mode) {
  uint8_t value = expected;
  if (SaveLoadByte(value, cursor, size, mode) != 0) return false;
  return value == expected;
}

bool StreamSaverCheckValue(StreamCursor* cursor, uint32_t* size, int mode, uint32_t a, uint32_t b) {
  uint32_t first = a;
  uint32_t second = b;
  if (SaveLoadWord32(first, cursor, size, mode) != 0) return false;
  if (SaveLoadWord32(second, cursor, size, mode) != 0) return false;
  return first == a && second == b;
}

bool StreamSaverCheckValue(StreamCursor* cursor, uint32_t* size, int64_t expected, int mode) {
  // Split as unsigned so that negative values keep their bits: -2 becomes low 0xFFFFFFFE and high
  // 0xFFFFFFFF.
  const uint64_t bits = static_cast<uint64_t>(expected);
  uint32_t low = static_cast<uint32_t>(bits);
  uint32_t high = static_cast<uint32_t>(bits >> 32);
  if (SaveLoadWord32(low, cursor, size, mode) != 0) return false;
  if (SaveLoadWord32(high, cursor, size, mode) != 0) return false;
  return (static_cast<uint64_t>(high) << 32 | low) == bits;
}

}  // namespace qe_ns
