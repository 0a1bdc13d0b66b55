/*
 * Pins the field schema against a second, hand-written copy of it: one letter per field id picks
 * the element type, size and value range that the schema row must have. The rows are compared as
 * raw bytes, and a few compile-time checks tie the static field types to the same letters. The
 * last test moves from the schema to a table and checks which ids count as present before and
 * after it is initialised.
 */
#include "qeengine/field_storage_base.h"

#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "qeengine/data_table.h"

namespace {

using share_ns::FieldElementType;
using share_ns::FieldStorageBase;
using Id = FieldStorageBase::eFieldID;

// The schema written out by hand, one letter per id 0..74: i = int32,
// l = int64, b = unsigned byte, d = double.
constexpr char kTypes[] =
    "idddddddddddddddddddddi"  // 0..22
    "illbddd"                  // 23..29
    "dddddddddddddddddddddddddddddddddddd"  // 30..65
    "dlilii"                   // 66..71
    "lld";                     // 72..74
// The array also holds the terminating NUL, hence the minus one. A letter too many or too few
// would shift the later ids, so the count is checked at compile time.
static_assert(sizeof(kTypes) - 1 == 75);

// Copies the value's own memory, so a limit is compared in the byte order of the machine, just as
// the schema row stores it.
template <class V>
std::string Bytes(V value) {
  std::string bytes(sizeof(V), '\0');
  std::memcpy(bytes.data(), &value, sizeof(V));
  return bytes;
}

TEST(FieldSchema, SeventyFiveRowsWithTheirTypesSizesAndRanges) {
  ASSERT_EQ(FieldStorageBase::kFieldCount, 75u);
  const share_ns::FieldRange* schema = FieldStorageBase::FieldRangeSchema();
  for (int id = 0; id < 75; ++id) {
    SCOPED_TRACE(id);
    const share_ns::FieldRange& row = schema[id];
    EXPECT_EQ(&row, &FieldStorageBase::GetFieldRange(static_cast<Id>(id)));
    std::string min(reinterpret_cast<const char*>(row.min), row.size);
    std::string max(reinterpret_cast<const char*>(row.max), row.size);
    switch (kTypes[id]) {
      case 'i':
        EXPECT_EQ(FieldStorageBase::ElementType(id), FieldElementType::kInt32);
        ASSERT_EQ(row.size, 4u);
        EXPECT_EQ(min, Bytes(std::numeric_limits<int32_t>::min()));
        EXPECT_EQ(max, Bytes(std::numeric_limits<int32_t>::max()));
        break;
      case 'l':
        EXPECT_EQ(FieldStorageBase::ElementType(id), FieldElementType::kInt64);
        ASSERT_EQ(row.size, 8u);
        EXPECT_EQ(min, Bytes(std::numeric_limits<int64_t>::min()));
        EXPECT_EQ(max, Bytes(std::numeric_limits<int64_t>::max()));
        break;
      case 'b':
        EXPECT_EQ(FieldStorageBase::ElementType(id), FieldElementType::kByte);
        ASSERT_EQ(row.size, 1u);
        // The byte type is unsigned: its range runs from 0 to 255, not from -128 to 127.
        EXPECT_EQ(min, std::string(1, '\0'));
        EXPECT_EQ(max, std::string(1, '\xFF'));
        break;
      default:
        EXPECT_EQ(FieldStorageBase::ElementType(id), FieldElementType::kDouble);
        ASSERT_EQ(row.size, 8u);
        // The minimum of a double field is the most negative finite value.
        // numeric_limits<double>::min() would be the smallest positive normal number and must not
        // be used here.
        EXPECT_EQ(min, Bytes(-1.7976931348623157e308));
        EXPECT_EQ(max, Bytes(1.7976931348623157e308));
        break;
    }
    EXPECT_EQ(FieldStorageBase::FieldSize(id), row.size);
  }
}

TEST(FieldSchema, MinimaHaveTheWidthOfTheirType) {
  // Field 0: 0x80000000 little-endian; field 26: one zero byte; field 24:
  // the smallest 64-bit value.
  const auto& f0 = FieldStorageBase::GetFieldRange(FieldStorageBase::kSourceId);
  // The explicit length 4 is needed because a string built from the bare literal would stop at its
  // first zero byte and be empty.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f0.min), f0.size), std::string("\x00\x00\x00\x80", 4));
  const auto& f26 = FieldStorageBase::GetFieldRange(FieldStorageBase::kIncluded);
  EXPECT_EQ(f26.size, 1u);
  EXPECT_EQ(f26.min[0], 0);
  const auto& f24 = FieldStorageBase::GetFieldRange(FieldStorageBase::kLinkIndex);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f24.min), f24.size),
            std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8));
  static_assert(std::is_same_v<share_ns::FieldValueType<0>, int32_t>);
  static_assert(std::is_same_v<share_ns::FieldValueType<24>, int64_t>);
  static_assert(std::is_same_v<share_ns::FieldValueType<26>, uint8_t>);
  static_assert(std::is_same_v<share_ns::FieldValueType<27>, double>);
}

TEST(FieldSchema, IsFieldAnswersForDeclaredIdsOnly) {
  share_ns::DataTable<double, 1, 2> table(true);
  EXPECT_FALSE(table.IsField(FieldStorageBase::kValue));  // not initialised
  const Id ids[] = {FieldStorageBase::kValue, FieldStorageBase::kWeight};
  ASSERT_TRUE(table.Init(2, ids, nullptr));
  EXPECT_TRUE(table.IsField(FieldStorageBase::kValue));
  EXPECT_TRUE(table.IsField(FieldStorageBase::kWeight));
  EXPECT_FALSE(table.IsField(FieldStorageBase::kRecordWeight));
  // Asking for the value count of an absent field answers 0 rather than failing. Without a count
  // array, a declared field such as kValue gets one value.
  EXPECT_EQ(table.GetFieldnValues(FieldStorageBase::kRecordWeight), 0u);
  EXPECT_EQ(table.GetFieldnValues(FieldStorageBase::kValue), 1u);
  EXPECT_FALSE(table.IsField(FieldStorageBase::kNoField));
  // 75 is the first id past the schema's last row, 74, and 1 << 30 lies far beyond it; both must
  // be turned down.
  EXPECT_FALSE(table.IsField(static_cast<Id>(75)));
  EXPECT_FALSE(table.IsField(static_cast<Id>(1 << 30)));
  EXPECT_EQ(table.GetFieldnValues(static_cast<Id>(75)), 0u);

  // A field declared with no values is present and takes no bytes.
  const Id zero_ids[] = {FieldStorageBase::kX};
  const unsigned zero_counts[] = {0};
  ASSERT_TRUE(table.Init(1, zero_ids, zero_counts));
  EXPECT_TRUE(table.IsField(FieldStorageBase::kX));
  EXPECT_EQ(table.GetFieldnValues(FieldStorageBase::kX), 0u);
  // Two double coordinates make 2 * 8 = 16 bytes and kX adds none. The kValue and kWeight fields
  // of the earlier Init no longer count either, so a second Init replaces the layout.
  EXPECT_EQ(table.GetnRecordSize(), 16u);
}

}  // namespace
