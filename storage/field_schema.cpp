/*
 * Builds a table at compile time that holds, for each field id, the byte size and the lowest and
 * highest value of its element type, and hands it out per field or whole.
 */
#include <array>
#include <bit>
#include <cstddef>
#include <limits>

#include "qeengine/field_storage_base.h"

namespace share_ns {
namespace {

// Uses lowest() because min() of a double is its smallest positive normal value. For int32_t, size
// is 4, min starts 00 00 00 80 and max FF FF FF 7F.
template <class V>
constexpr FieldRange MakeRange() {
  FieldRange range{};
  range.size = sizeof(V);
  // Little-endian bytes of the extreme values, as the slots keep them.
  const auto low = std::bit_cast<std::array<unsigned char, sizeof(V)>>(std::numeric_limits<V>::lowest());
  const auto high = std::bit_cast<std::array<unsigned char, sizeof(V)>>(std::numeric_limits<V>::max());
  for (size_t i = 0; i < sizeof(V); ++i) {
    range.min[i] = low[i];
    range.max[i] = high[i];
  }
  return range;
}

static_assert(std::endian::native == std::endian::little, "stored values are little-endian in native form");

constexpr std::array<FieldRange, FieldStorageBase::kFieldCount> MakeSchema() {
  std::array<FieldRange, FieldStorageBase::kFieldCount> schema{};
  for (int32_t id = 0; id < static_cast<int32_t>(FieldStorageBase::kFieldCount); ++id) {
    switch (FieldStorageBase::ElementType(id)) {
      case FieldElementType::kInt32: schema[id] = MakeRange<int32_t>(); break;
      case FieldElementType::kInt64: schema[id] = MakeRange<int64_t>(); break;
      case FieldElementType::kByte: schema[id] = MakeRange<uint8_t>(); break;
      case FieldElementType::kDouble: schema[id] = MakeRange<double>(); break;
    }
  }
  return schema;
}

// Constant-initialised, so static initialisers elsewhere can already read it.
constexpr std::array<FieldRange, FieldStorageBase::kFieldCount> kSchema = MakeSchema();

}  // namespace

FieldStorageBase::~FieldStorageBase() = default;

// The id indexes the table unchecked, so it must lie between 0 and kFieldCount - 1.
const FieldRange& FieldStorageBase::GetFieldRange(eFieldID id) { return kSchema[static_cast<size_t>(id)]; }

const FieldRange* FieldStorageBase::FieldRangeSchema() { return kSchema.data(); }

}  // namespace share_ns
