/*
 * Converts hexadecimal text to bytes and back, throwing std::invalid_argument when the text holds
 * a foreign character or an unpaired digit.
 */
#include "support/hex_bytes.h"

#include <stdexcept>

namespace qe_test {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> HexBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  // Holds the first digit of a pair, or -1 when none is pending. Skipped whitespace does not reset
  // it, so "4 D" still yields 0x4D.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    const int nibble = Nibble(c);
    if (nibble < 0) throw std::invalid_argument("not a hexadecimal digit");
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hexadecimal digits");
  return bytes;
}

std::string ToHex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    // Separating before each byte but the first leaves no trailing space.
    if (i != 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace qe_test
