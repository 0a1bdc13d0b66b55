// Keys of the memoised operations and their CRC-32C hash.
//
// A key is a list of fields in the operation's order: operands (a value's
// 64-bit identity) and scalar parameters (int32, float or double, by their
// bits). The hash is CRC-32C started at 0xFFFFFFFF, without final inversion,
// fed per field: an operand's low 32 bits only, an int32 or float as its 4
// bytes, a double as its low word then its high word. Keys compare bitwise on
// every field (both words of an identity), so 0.0 and -0.0 are two keys and a
// NaN finds the same NaN bits. The processor's crc32 instruction is used when
// it has SSE4.2 (read once at load), the byte table otherwise; both give the
// same values. Everything here is pure and thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "runtime/crc32c.h"

namespace qe_ns {

class SharedMatrix;

// The table CRC-32C of a float's or a double's bytes, lowest first, as
// Crc32cWord and Crc32cAppendWord are for words.
uint32_t Crc32cFloat(float value);
uint32_t Crc32cAppendFloat(uint32_t running, float value);
uint32_t Crc32cDouble(double value);
uint32_t Crc32cAppendDouble(uint32_t running, double value);

enum class KeyHashPath : uint8_t { kTable, kHardware };

// The path picked at load: kHardware when the processor has SSE4.2.
KeyHashPath DefaultKeyHashPath();

// The hardware CRC-32C of words in order; requires SSE4.2.
uint32_t Crc32cWordsHardware(const uint32_t* words, size_t count);

struct OperandField {
  uint64_t id;
  static constexpr size_t kWords = 1;
  void Words(uint32_t* out) const { out[0] = static_cast<uint32_t>(id); }
  uint32_t AppendTable(uint32_t running) const { return Crc32cAppendWord(running, static_cast<uint32_t>(id)); }
  bool operator==(const OperandField&) const = default;
};

struct Int32Field {
  int32_t value;
  static constexpr size_t kWords = 1;
  void Words(uint32_t* out) const { out[0] = static_cast<uint32_t>(value); }
  uint32_t AppendTable(uint32_t running) const { return Crc32cAppendWord(running, static_cast<uint32_t>(value)); }
  bool operator==(const Int32Field&) const = default;
};

struct FloatField {
  uint32_t bits;
  static constexpr size_t kWords = 1;
  void Words(uint32_t* out) const { out[0] = bits; }
  uint32_t AppendTable(uint32_t running) const { return Crc32cAppendFloat(running, std::bit_cast<float>(bits)); }
  bool operator==(const FloatField&) const = default;
};

struct DoubleField {
  uint64_t bits;
  static constexpr size_t kWords = 2;
  void Words(uint32_t* out) const {
    out[0] = static_cast<uint32_t>(bits);
    out[1] = static_cast<uint32_t>(bits >> 32);
  }
  uint32_t AppendTable(uint32_t running) const { return Crc32cAppendDouble(running, std::bit_cast<double>(bits)); }
  bool operator==(const DoubleField&) const = default;
};

// The field of a float or double parameter.
template <class T>
using ScalarField = std::conditional_t<std::is_same_v<T, float>, FloatField, DoubleField>;

// Field makers for building keys.
OperandField Operand(const SharedMatrix& value);
inline Int32Field Param(int32_t value) { return {value}; }
inline FloatField Param(float value) { return {std::bit_cast<uint32_t>(value)}; }
inline DoubleField Param(double value) { return {std::bit_cast<uint64_t>(value)}; }

template <class... Fields>
struct MemoKey {
  std::tuple<Fields...> fields;

  MemoKey() = default;
  explicit MemoKey(Fields... f) : fields(f...) {}

  bool operator==(const MemoKey&) const = default;

  uint32_t Hash(KeyHashPath path) const {
    if (path == KeyHashPath::kTable) {
      return std::apply([](const auto&... f) {
        uint32_t c = kCrc32cStart;
        ((c = f.AppendTable(c)), ...);
        return c;
      }, fields);
    }
    uint32_t words[(Fields::kWords + ... + 0) + 1];
    size_t n = 0;
    std::apply([&](const auto&... f) { ((f.Words(words + n), n += f.kWords), ...); }, fields);
    return Crc32cWordsHardware(words, n);
  }
  uint32_t Hash() const { return Hash(DefaultKeyHashPath()); }
};

template <class... Fields>
MemoKey<Fields...> MakeKey(Fields... fields) {
  return MemoKey<Fields...>(fields...);
}

}  // namespace qe_ns
