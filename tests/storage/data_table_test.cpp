/*
 * Exercises DataTable from its record layout up to its cached digest, together with
 * DataTableStatus, the cursor that holds one window of the store between reads. A table is first
 * given its layout by Init, then gets records through AddRecord or SetnRecords, and only then
 * accepts coordinates and field values. The record tests run against both the file store and the
 * memory store, since both must behave alike. The cursor tests replace the table with a small
 * counting store, so that fetching and giving back windows can be observed directly. The last test
 * ties the parts together by checking which writes make a cached digest invalid.
 */
#include "qeengine/data_table.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using share_ns::DataTable;
using share_ns::DataTableStatus;
using share_ns::FieldStorageBase;
using Id = FieldStorageBase::eFieldID;
using Planar = DataTable<double, 1, 2>;
using Segments = DataTable<double, 2, 2>;

constexpr Id kValue = FieldStorageBase::kValue;
constexpr Id kSourceId = FieldStorageBase::kSourceId;
constexpr Id kWeight = FieldStorageBase::kWeight;

// Call it only after a successful Init: before that the record size reads 0xFFFFFFFF, which would
// become the length of the buffer. It uses EXPECT because the ASSERT macros return without a value
// and cannot be used in a function that returns one.
template <class Table>
std::vector<char> Record(const Table& table, int64_t i) {
  std::vector<char> bytes(table.GetnRecordSize());
  EXPECT_TRUE(table.GetRecord(i, bytes.data()));
  return bytes;
}

// ---- layout --------------------------------------------------------------------

TEST(DataTableLayout, RecordSizesOfTheDeclaredLayouts) {
  Planar table;
  EXPECT_FALSE(table.IsInit());
  // All bits set marks a table without a layout. Zero could not serve for this, since a table with
  // neither coordinates nor fields has a valid record size of 0.
  EXPECT_EQ(table.GetnRecordSize(), 0xFFFFFFFFu);

  ASSERT_TRUE(table.Init(0, nullptr, nullptr));
  EXPECT_TRUE(table.IsInit());
  EXPECT_EQ(table.GetnRecordSize(), 16u);
  EXPECT_EQ(table.GetnSequentialFields(), 0);

  // A kNoField entry is skipped, not refused: two ids are passed but one field results, and the
  // record is 16 coordinate bytes plus one 8-byte weight. Passing no counts gives each field one
  // value.
  const Id weight_only[] = {kWeight, FieldStorageBase::kNoField};
  ASSERT_TRUE(table.Init(2, weight_only, nullptr));
  EXPECT_EQ(table.GetnFields(), 1u);
  EXPECT_EQ(table.GetnRecordSize(), 24u);
  EXPECT_EQ(table.GetFieldOffset(kWeight), 16);
  EXPECT_FALSE(table.IsField(FieldStorageBase::kNoField));

  // x at 0, y at 8, field 1 values at 16 and 24, field 0 at 32.
  const Id ids[] = {kValue, kSourceId};
  const unsigned counts[] = {2, 1};
  // Init on an initialised table replaces the layout, so the weight field from the call before is
  // gone and its offset reads -1. The new size is 16 + 2 x 8 + 4 = 36.
  ASSERT_TRUE(table.Init(2, ids, counts));
  EXPECT_EQ(table.GetnRecordSize(), 36u);
  EXPECT_EQ(table.GetFieldOffset(kValue), 16);
  EXPECT_EQ(table.GetFieldOffset(kSourceId), 32);
  EXPECT_EQ(table.GetFieldOffset(kWeight), -1);
}

// The size is element size x points per record x dimensions, the last two being the second and
// third template arguments: two points of two doubles take 8 x 2 x 2 = 32 bytes, while one point
// of two int32 takes 8. With zero points the record consists of fields alone.
TEST(DataTableLayout, InitialRecordSizeOfEveryInstance) {
  EXPECT_EQ((DataTable<double, 1, 3>::kCoordinateBytes), 24u);
  EXPECT_EQ((DataTable<double, 2, 2>::kCoordinateBytes), 32u);
  EXPECT_EQ((DataTable<double, 0, 2>::kCoordinateBytes), 0u);
  EXPECT_EQ((DataTable<double, 1, 1>::kCoordinateBytes), 8u);
  EXPECT_EQ((DataTable<int32_t, 1, 2>::kCoordinateBytes), 8u);
  EXPECT_EQ((DataTable<int32_t, 2, 2>::kCoordinateBytes), 16u);
  DataTable<int32_t, 2, 2> cells(true);
  ASSERT_TRUE(cells.Init(0, nullptr, nullptr));
  EXPECT_EQ(cells.GetnRecordSize(), 16u);
  DataTable<double, 0, 2> fields_only(true);
  ASSERT_TRUE(fields_only.Init(0, nullptr, nullptr));
  EXPECT_EQ(fields_only.GetnRecordSize(), 0u);
}

TEST(DataTableLayout, SequentialListFollowsTheDeclarationAndCanBeSortedById) {
  Planar table(true);
  const Id ids[] = {FieldStorageBase::kX, kValue, kSourceId};
  const unsigned counts[] = {1, 3, 2};
  ASSERT_TRUE(table.Init(3, ids, counts));
  ASSERT_EQ(table.GetnSequentialFields(), 6);
  // Each field appears once per value, as a pair of id and value index, in the order given to
  // Init. The counts 1, 3 and 2 therefore make six entries, and entry 6 is the first one past the
  // end.
  const std::pair<int, unsigned> declared[] = {{27, 0}, {1, 0}, {1, 1}, {1, 2}, {0, 0}, {0, 1}};
  for (unsigned s = 0; s < 6; ++s) {
    EXPECT_EQ(table.GetSequentialFieldID(s), declared[s].first);
    EXPECT_EQ(table.GetSequentialFieldValue(s), declared[s].second);
  }
  EXPECT_EQ(table.GetSequentialFieldID(6), FieldStorageBase::kNoField);
  // Value k of field 1 is addressed as entry s = 1 + k.
  const double v = 4.5;
  ASSERT_TRUE(table.AddRecord(true) == 0);
  // Entry 3 stands for value 2 of field 1, so the number written here must come back from GetField
  // with value index 2.
  ASSERT_TRUE(table.SetSequentialField(0, 3, &v, table.GetSequentialFieldValue(3)));
  double back = 0;
  ASSERT_TRUE(table.GetField(0, kValue, &back, 2));
  EXPECT_EQ(back, 4.5);

  // Sorts the sequential list by id and then by value index. Only the list moves: the bytes in the
  // records stay where Init placed them, so an entry number saved before this call may name
  // another value afterwards.
  table.CorrectOrderOfFields();
  const std::pair<int, unsigned> sorted[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {27, 0}};
  for (unsigned s = 0; s < 6; ++s) {
    EXPECT_EQ(table.GetSequentialFieldID(s), sorted[s].first);
    EXPECT_EQ(table.GetSequentialFieldValue(s), sorted[s].second);
  }
  // The layout is untouched.
  EXPECT_EQ(table.GetFieldOffset(FieldStorageBase::kX), 16);
  // Still in declared order: 16 coordinate bytes, 8 for kX and 3 x 8 for kValue put kSourceId at
  // 48, although it now comes first in the list.
  EXPECT_EQ(table.GetFieldOffset(kSourceId), 48);
}

TEST(DataTableLayout, InvalidIdListsLeaveTheTableUninitialised) {
  // Ids must lie in 0 to 74 and may not repeat. The cases take one id just past the range, a
  // negative one, a repeat next to its twin and a repeat with another id in between, so comparing
  // neighbours alone would not be enough.
  const struct {
    std::vector<int32_t> ids;
  } cases[] = {{{75}}, {{-2}}, {{1, 1}}, {{3, 40, 3}}};
  for (const auto& c : cases) {
    Planar table(true);
    // The table gets a valid layout and a record first, which shows that a refused Init does not
    // fall back to the earlier state: layout and records are both gone, and AddRecord answers -1
    // until an Init succeeds.
    ASSERT_TRUE(table.Init(0, nullptr, nullptr));
    ASSERT_EQ(table.AddRecord(true), 0);
    EXPECT_FALSE(table.Init(static_cast<unsigned>(c.ids.size()), reinterpret_cast<const Id*>(c.ids.data()), nullptr));
    EXPECT_FALSE(table.IsInit());
    EXPECT_EQ(table.GetnRecords(), 0);
    EXPECT_EQ(table.AddRecord(true), -1);
  }
  // A record that would not fit 32 bits.
  Planar table(true);
  const Id ids[] = {kValue};
  // 0x20000000 values of 8 bytes are exactly 2^32 bytes, a product that wraps to 0 in 32-bit
  // arithmetic. The size therefore has to be checked in a wider type or before multiplying.
  const unsigned huge[] = {0x20000000u};
  EXPECT_FALSE(table.Init(1, ids, huge));
  // A count above zero needs an id list. A null list is accepted only together with a count of 0,
  // as in the tests above.
  EXPECT_FALSE(table.Init(1, nullptr, nullptr));
}

// ---- records ----------------------------------------------------------------------

class DataTableRecords : public ::testing::TestWithParam<bool> {};

TEST_P(DataTableRecords, AddSetAndRemoveRecords) {
  Planar table(GetParam());
  const Id ids[] = {kValue};
  ASSERT_TRUE(table.Init(1, ids, nullptr));
  EXPECT_EQ(table.AddRecord(true), 0);
  EXPECT_EQ(table.AddRecord(true), 1);
  EXPECT_EQ(Record(table, 0), std::vector<char>(24, '\0'));
  EXPECT_EQ(Record(table, 1), std::vector<char>(24, '\0'));

  // Distinct non-zero bytes, so that a shifted, shortened or zeroed record cannot compare equal.
  std::vector<char> bytes(24);
  for (int i = 0; i < 24; ++i) bytes[i] = static_cast<char>(i + 1);
  ASSERT_TRUE(table.SetRecord(0, bytes.data()));
  EXPECT_EQ(Record(table, 0), bytes);
  EXPECT_FALSE(table.SetRecord(2, bytes.data()));  // not counted yet
  EXPECT_FALSE(table.SetRecord(-1, bytes.data()));

  // Zero filling on a new count covers the records already written.
  ASSERT_TRUE(table.SetnRecords(5, true));
  EXPECT_EQ(table.GetnRecords(), 5);
  EXPECT_EQ(Record(table, 0), std::vector<char>(24, '\0'));

  // Removing the last record keeps its bytes: adding without zero filling
  // finds them again.
  ASSERT_TRUE(table.SetnRecords(3, false));
  ASSERT_TRUE(table.SetRecord(2, bytes.data()));
  table.RemoveLastRecord();
  EXPECT_EQ(table.GetnRecords(), 2);
  EXPECT_EQ(table.AddRecord(false), 2);
  EXPECT_EQ(Record(table, 2), bytes);
  EXPECT_FALSE(table.SetnRecords(-1, false));

  // Records added without zero filling read back (as zeros) before they are
  // written.
  EXPECT_EQ(table.AddRecord(false), 3);
  EXPECT_EQ(Record(table, 3), std::vector<char>(24, '\0'));
}

TEST_P(DataTableRecords, FieldsAreAddressedById) {
  Planar table(GetParam());
  // An int32 before a double puts the double at an odd offset.
  const Id ids[] = {kSourceId, kValue, FieldStorageBase::kIncluded, FieldStorageBase::kLinkIndex};
  const unsigned counts[] = {1, 2, 1, 1};
  // Fields are packed without padding, in declared order: kSourceId at 16, the two kValue doubles
  // at 20 and 28, kIncluded at 36 and kLinkIndex at 37, which makes 45 bytes in all.
  ASSERT_TRUE(table.Init(4, ids, counts));
  EXPECT_EQ(table.GetnRecordSize(), 16u + 4 + 16 + 1 + 8);
  ASSERT_EQ(table.AddRecord(true), 0);
  ASSERT_EQ(table.AddRecord(true), 1);

  const int32_t source = -7;
  const double v0 = 1.25, v1 = -3.5;
  const uint8_t included = 3;
  // 2^40 does not fit in 32 bits, so a copy of only four of the field's eight bytes would lose it.
  const int64_t link = int64_t{1} << 40;
  // Only record 1 is written, so a mistake in the record offset shows up as well; with record 0
  // that offset would be zero and prove nothing. The numbers in the template arguments are the
  // same field ids as the named constants, chosen at compile time.
  ASSERT_TRUE(table.SetFieldValue<0>(1, &source, 0));
  ASSERT_TRUE(table.SetField(1, kValue, &v0, 0));
  ASSERT_TRUE(table.SetField(1, kValue, &v1, 1));
  ASSERT_TRUE(table.SetField<26>(1, &included));
  ASSERT_TRUE(table.SetField<24>(1, &link));
  const double point[2] = {10.0, 20.0};
  ASSERT_TRUE(table.SetCoordinates(1, point, 0));

  int32_t source_back = 0;
  double values[2] = {};
  uint8_t included_back = 0;
  int64_t link_back = 0;
  EXPECT_TRUE(table.GetField<0>(1, &source_back));
  EXPECT_TRUE(table.GetFieldValue<1>(1, &values[0], 0));
  EXPECT_TRUE(table.GetFieldValue<1>(1, &values[1], 1));
  EXPECT_TRUE(table.GetField(1, FieldStorageBase::kIncluded, &included_back, 0));
  EXPECT_TRUE(table.GetField<24>(1, &link_back));
  EXPECT_EQ(source_back, -7);
  EXPECT_EQ(values[0], 1.25);
  EXPECT_EQ(values[1], -3.5);
  EXPECT_EQ(included_back, 3);
  EXPECT_EQ(link_back, link);
  // The bytes sit at offset(id) + k x size(id) of the record.
  const std::vector<char> record = Record(table, 1);
  double raw;
  // Value 1 sits at byte 28, which is not a multiple of 8. Copying the bytes avoids reading a
  // double through a misaligned pointer.
  std::memcpy(&raw, record.data() + 20 + 8, 8);
  EXPECT_EQ(raw, -3.5);
  EXPECT_EQ(static_cast<uint8_t>(record[36]), 3);

  DataTableStatus cursor;
  // The cursor has to be bound to the table before the first read through it. The reads below must
  // give the same values as the direct ones above.
  table.InitStatus(cursor);
  double cached = 0;
  EXPECT_TRUE(table.GetFieldValueCached<1>(1, &cached, 1, cursor));
  EXPECT_EQ(cached, -3.5);
  double xy[2] = {};
  EXPECT_TRUE(table.GetCoordinates(1, xy, 0, cursor));
  EXPECT_EQ(xy[0], 10.0);
  EXPECT_EQ(xy[1], 20.0);
  double y = 0;
  EXPECT_TRUE(table.GetCoordinate(1, 1, y, 0));
  EXPECT_EQ(y, 20.0);

  // Absent fields, value indices beyond the count, records beyond the
  // count, coordinates beyond the point: refused without touching anything.
  double dummy = 99;
  EXPECT_FALSE(table.GetField(0, kWeight, &dummy, 0));
  EXPECT_FALSE(table.SetField(0, kWeight, &dummy, 0));
  EXPECT_FALSE(table.GetField(0, kValue, &dummy, 2));
  EXPECT_FALSE(table.GetField(0, static_cast<Id>(75), &dummy, 0));
  EXPECT_FALSE(table.GetField(2, kValue, &dummy, 0));
  EXPECT_FALSE(table.GetField(2, kValue, &dummy, 0, cursor));
  EXPECT_FALSE(table.GetCoordinates(0, xy, 1));
  EXPECT_FALSE(table.GetCoordinate(0, 2, y, 0));
  EXPECT_FALSE(table.GetSequentialField(0, 5, &dummy, 0));
  EXPECT_EQ(dummy, 99);
}

TEST_P(DataTableRecords, AddedFieldsMoveTheRecordsAndStartAtZero) {
  DataTable<double, 0, 2> table(GetParam());
  const Id first[] = {FieldStorageBase::kX, FieldStorageBase::kY};
  ASSERT_TRUE(table.Init(0, nullptr, nullptr));
  ASSERT_TRUE(table.AddFields(2, first, nullptr));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(table.AddRecord(true), i);
    const double x = i, y = 10.0 * i;
    ASSERT_TRUE(table.SetField<27>(i, &x));
    ASSERT_TRUE(table.SetField<28>(i, &y));
  }
  // Computed before the layout changes, so the mean checked at the end, (0 + 10 + 20) / 3 = 10,
  // has to survive AddFields.
  ASSERT_TRUE(table.ComputeFieldStats(FieldStorageBase::kY));
  const Id more[] = {kSourceId, FieldStorageBase::kPredicted};
  // The record grows from 16 to 28 bytes, so each stored record has to move: record 2 starts at
  // byte 32 before and at byte 56 after. Its old fields must arrive with their values, and the new
  // bytes must be zero.
  ASSERT_TRUE(table.AddFields(2, more, nullptr));
  EXPECT_EQ(table.GetnRecordSize(), 8u + 8 + 4 + 8);
  for (int i = 0; i < 3; ++i) {
    // Starting at -1 tells a real zero read from the table apart from an output that was never
    // written.
    double x = -1, y = -1, predicted = -1;
    int32_t source = -1;
    ASSERT_TRUE(table.GetField<27>(i, &x));
    ASSERT_TRUE(table.GetField<28>(i, &y));
    ASSERT_TRUE(table.GetField(i, FieldStorageBase::kPredicted, &predicted, 0));
    ASSERT_TRUE(table.GetField<0>(i, &source));
    EXPECT_EQ(x, i);
    EXPECT_EQ(y, 10.0 * i);
    EXPECT_EQ(predicted, 0.0);
    EXPECT_EQ(source, 0);
  }
  // The statistics of the existing values stay; a present id is refused
  // without any change.
  EXPECT_EQ(table.GetMean(FieldStorageBase::kY, 0), 10.0);
  const Id again[] = {FieldStorageBase::kX};
  // Unlike a refused Init, a refused AddFields leaves the table initialised, with its four fields
  // and its records intact.
  EXPECT_FALSE(table.AddFields(1, again, nullptr));
  EXPECT_TRUE(table.IsInit());
  EXPECT_EQ(table.GetnFields(), 4u);
}

TEST_P(DataTableRecords, RemovingTheLastFieldGivesBackTheTableBeforeIt) {
  const Id first[] = {FieldStorageBase::kX, kSourceId, FieldStorageBase::kPredicted};
  const unsigned counts[] = {1, 1, 2};
  // Writes value 1 of kPredicted and leaves value 0 at the zero it got from AddRecord(true). Both
  // tables receive identical bytes, so any later difference comes from adding and removing the
  // field.
  const auto fill = [](DataTable<double, 0, 2>& table) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(table.AddRecord(true), i);
      const double x = 1.5 * i, p1 = -i;
      const int32_t source = 7 * i;
      ASSERT_TRUE(table.SetField<27>(i, &x));
      ASSERT_TRUE(table.SetField<0>(i, &source));
      ASSERT_TRUE(table.SetField(i, FieldStorageBase::kPredicted, &p1, 1));
    }
  };
  DataTable<double, 0, 2> plain(GetParam());
  ASSERT_TRUE(plain.Init(3, first, counts));
  fill(plain);
  DataTable<double, 0, 2> table(GetParam());
  ASSERT_TRUE(table.Init(3, first, counts));
  fill(table);
  const Id normal[] = {FieldStorageBase::kNormalScore};
  // From here on table carries one field more than plain, and removing it must make the two equal
  // again in layout, sequential list, record bytes and digest.
  ASSERT_TRUE(table.AddFields(1, normal, nullptr));
  // Only the field added last can go; anything else changes nothing.
  EXPECT_FALSE(table.RemoveLastField(kSourceId));
  EXPECT_FALSE(table.RemoveLastField(FieldStorageBase::kPredicted));
  EXPECT_FALSE(table.RemoveLastField(FieldStorageBase::kStandardError));
  EXPECT_TRUE(table.IsField(FieldStorageBase::kNormalScore));
  ASSERT_TRUE(table.RemoveLastField(FieldStorageBase::kNormalScore));
  EXPECT_FALSE(table.IsField(FieldStorageBase::kNormalScore));
  EXPECT_FALSE(table.IsMD5Valid());
  ASSERT_EQ(table.GetnRecordSize(), plain.GetnRecordSize());
  ASSERT_EQ(table.GetnRecords(), plain.GetnRecords());
  EXPECT_EQ(table.GetnFields(), plain.GetnFields());
  ASSERT_EQ(table.GetnSequentialFields(), plain.GetnSequentialFields());
  for (int s = 0; s < plain.GetnSequentialFields(); ++s) {
    EXPECT_EQ(table.GetSequentialFieldID(s), plain.GetSequentialFieldID(s));
    EXPECT_EQ(table.GetSequentialFieldValue(s), plain.GetSequentialFieldValue(s));
  }
  std::vector<char> a(plain.GetnRecordSize()), b(plain.GetnRecordSize());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(plain.GetRecord(i, a.data()));
    ASSERT_TRUE(table.GetRecord(i, b.data()));
    EXPECT_EQ(a, b) << "record " << i;
  }
  unsigned char da[16], db[16];
  ASSERT_EQ(plain.QueryMD5(da, true), 0);
  ASSERT_EQ(table.QueryMD5(db, true), 0);
  // The digest covers the layout arrays as well as the records, so equal digests also show that
  // the removed field left no count or offset behind.
  EXPECT_EQ(std::memcmp(da, db, 16), 0);
  // The table goes on as if the field had never been there.
  ASSERT_TRUE(table.AddFields(1, normal, nullptr));
  ASSERT_TRUE(plain.AddFields(1, normal, nullptr));
  EXPECT_EQ(table.GetFieldOffset(FieldStorageBase::kNormalScore), plain.GetFieldOffset(FieldStorageBase::kNormalScore));
  ASSERT_TRUE(table.ComputeFieldStats(FieldStorageBase::kX));
  EXPECT_EQ(table.GetMean(FieldStorageBase::kX, 0), 3.0);
}

// Runs each TEST_P of this suite twice. The parameter goes to the table constructor: false selects
// the file store and true the memory store, and the name function makes the test names say which.
INSTANTIATE_TEST_SUITE_P(Stores, DataTableRecords, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "File"; });

// An int32 point table ignores the zero flag of AddRecord, unlike the double tables above. Code
// that adds such a record must write its coordinates itself, or it sees those of the record
// removed earlier.
TEST(DataTableRecords, PointCellTableOnlyCountsNewRecords) {
  DataTable<int32_t, 1, 2> cells(true);
  ASSERT_TRUE(cells.Init(0, nullptr, nullptr));
  ASSERT_EQ(cells.AddRecord(true), 0);
  const int32_t cell[2] = {-3, 7};
  ASSERT_TRUE(cells.SetCoordinates(0, cell, 0));
  cells.RemoveLastRecord();
  // Even with zero filling asked for, the old bytes stay.
  ASSERT_EQ(cells.AddRecord(true), 0);
  int32_t back[2] = {};
  ASSERT_TRUE(cells.GetCoordinates(0, back, 0));
  EXPECT_EQ(back[0], -3);
  EXPECT_EQ(back[1], 7);
}

TEST(DataTableRecords, CopiesOwnTheirRecords) {
  for (bool memory : {false, true}) {
    Planar table(memory);
    const Id ids[] = {kValue};
    ASSERT_TRUE(table.Init(1, ids, nullptr));
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(table.AddRecord(true), i);
      const double v = i;
      ASSERT_TRUE(table.SetField<1>(i, &v));
    }
    ASSERT_EQ(table.BuildMD5(true), 0);
    // The copy takes over the kept digest together with the records, so it is valid without a new
    // computation. Afterwards the two are independent: the write below clears the copy's digest
    // and leaves the original's value and digest alone.
    Planar copy(table);
    EXPECT_TRUE(copy.IsMD5Valid());
    const double changed = 100;
    ASSERT_TRUE(copy.SetField<1>(2, &changed));
    double original = -1;
    ASSERT_TRUE(table.GetField<1>(2, &original));
    EXPECT_EQ(original, 2.0);
    EXPECT_TRUE(table.IsMD5Valid());
    EXPECT_FALSE(copy.IsMD5Valid());

    Planar assigned(memory);
    // Assignment copies the records too, including the changed 100. Cleaning the source next shows
    // that assigned does not read from the source's store.
    assigned = copy;
    double v = -1;
    ASSERT_TRUE(assigned.GetField<1>(2, &v));
    EXPECT_EQ(v, 100.0);
    copy.Clean();
    ASSERT_TRUE(assigned.GetField<1>(3, &v));
    EXPECT_EQ(v, 3.0);
  }
}

// ---- statistics ---------------------------------------------------------------------

TEST(DataTableStatistics, FiniteValuesOfValueZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> values;
    bool ok;
    double min, max, mean, deviation;
  } cases[] = {
      {{1, nan, 3}, true, 1, 3, 2, std::sqrt(2.0)},
      {{5}, true, 5, 5, 5, 0},
      {{2, 2, 2}, true, 2, 2, 2, 0},
      {{-inf, 4, inf, 8}, true, 4, 8, 6, std::sqrt(8.0)},
      {{nan}, false, 0, 0, 0, 0},
      {{}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.size());
    Planar table(true);
    const Id ids[] = {kSourceId, kValue};
    const unsigned counts[] = {1, 2};
    ASSERT_TRUE(table.Init(2, ids, counts));
    for (size_t i = 0; i < c.values.size(); ++i) {
      ASSERT_EQ(table.AddRecord(true), static_cast<int64_t>(i));
      // Writes value 0 only. Value 1 of each record stays zero, so statistics that mixed the two
      // would show a wrong minimum or mean.
      ASSERT_TRUE(table.SetField<1>(static_cast<int64_t>(i), &c.values[i]));
    }
    // Before: the type's maximum as minimum and its minimum as maximum.
    double low = 0, high = 0;
    ASSERT_TRUE(table.QueryMinMax(kValue, &low, &high, 0));
    EXPECT_EQ(low, std::numeric_limits<double>::max());
    // These starting limits are inverted, so the first finite value replaces both. The lower one
    // is -max() because min() of a double is the smallest positive normal number.
    EXPECT_EQ(high, -std::numeric_limits<double>::max());
    EXPECT_EQ(table.GetMean(kValue, 0), 0.0);

    EXPECT_EQ(table.ComputeFieldStats(kValue), c.ok);
    if (c.ok) {
      ASSERT_TRUE(table.QueryMinMax(kValue, &low, &high, 0));
      EXPECT_EQ(low, c.min);
      EXPECT_EQ(high, c.max);
      EXPECT_EQ(table.GetMean(kValue, 0), c.mean);
      EXPECT_DOUBLE_EQ(table.GetStandardDeviation(kValue, 0), c.deviation);
    }
    // Cached: a later write changes nothing until the next Init.
    if (!c.values.empty()) {
      const double finite = 50;
      // For the case with NaN alone, this write would turn a fresh computation into a success. The
      // unchanged result below shows that a failure is remembered too.
      ASSERT_TRUE(table.SetField<1>(0, &finite));
    }
    EXPECT_EQ(table.ComputeFieldStats(kValue), c.ok);
  }
}

TEST(DataTableStatistics, AbsentAndNonDoubleFieldsAreRefused) {
  Planar table(true);
  EXPECT_FALSE(table.ComputeFieldStats(kValue));  // not initialised
  const Id ids[] = {kSourceId, kValue};
  // A count of 0 declares the field with no values, which is a different case from the absent
  // kWeight, yet both are refused.
  const unsigned counts[] = {1, 0};
  ASSERT_TRUE(table.Init(2, ids, counts));
  ASSERT_EQ(table.AddRecord(true), 0);
  EXPECT_FALSE(table.ComputeFieldStats(kSourceId));  // int32
  EXPECT_FALSE(table.ComputeFieldStats(kValue));     // no values
  EXPECT_FALSE(table.ComputeFieldStats(kWeight));    // absent
  EXPECT_FALSE(table.ComputeFieldStats(static_cast<Id>(80)));
  int32_t low = 0, high = 0;
  ASSERT_TRUE(table.QueryMinMax(kSourceId, &low, &high, 0));
  // For an int32 the lowest value is min() itself, where the double case needs -max(). Reading the
  // limits works for integer fields even though computing their statistics is refused.
  EXPECT_EQ(low, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(high, std::numeric_limits<int32_t>::min());
  EXPECT_FALSE(table.QueryMinMax(kSourceId, &low, &high, 1));
  EXPECT_FALSE(table.QueryMinMax(kWeight, &low, &high, 0));
  // NaN means there is no such value to describe. A present value whose statistics have not been
  // computed gives a mean of 0 instead, so the two can be told apart.
  EXPECT_TRUE(std::isnan(table.GetMean(kWeight, 0)));
  EXPECT_TRUE(std::isnan(table.GetStandardDeviation(kValue, 0)));
}

// ---- coordinate interface ------------------------------------------------------------

TEST(DataTableCoordinates, BoxesAndAveragesOfPointsAndSegments) {
  Segments segments(true);
  ASSERT_TRUE(segments.Init(0, nullptr, nullptr));
  // The three segments fall in one dimension while rising in the other, rise in both, and fall in
  // both. The box must take minimum and maximum separately per dimension: (3, 1) to (2, 5) gives
  // (2, 1) and (3, 5), neither of which is an end point.
  const double points[][2][2] = {{{3, 1}, {2, 5}}, {{0, 0}, {2, 4}}, {{2, 4}, {0, 0}}};
  for (int i = 0; i < 3; ++i) {
    // Zero filling can be left out here because both end points are written straight away.
    ASSERT_EQ(segments.AddRecord(false), i);
    ASSERT_TRUE(segments.SetCoordinates(i, points[i][0], 0));
    ASSERT_TRUE(segments.SetCoordinates(i, points[i][1], 1));
  }
  const double boxes[][2][2] = {{{2, 1}, {3, 5}}, {{0, 0}, {2, 4}}, {{0, 0}, {2, 4}}};
  DataTableStatus cursor;
  segments.InitStatus(cursor);
  for (int i = 0; i < 3; ++i) {
    double box[2][2] = {};
    ASSERT_TRUE(segments.GetBox(i, box));
    double cached[2][2] = {};
    ASSERT_TRUE(segments.GetBox(i, cached, cursor));
    for (int r = 0; r < 2; ++r) {
      for (int d = 0; d < 2; ++d) {
        EXPECT_EQ(box[r][d], boxes[i][r][d]);
        EXPECT_EQ(cached[r][d], boxes[i][r][d]);
      }
    }
  }
  double average[2] = {};
  ASSERT_TRUE(segments.GetAverageCoordinates(1, average));
  EXPECT_EQ(average[0], 1.0);
  EXPECT_EQ(average[1], 2.0);
  double one = 0;
  // Dimension 1 of segment 0: (1 + 5) / 2 = 3.
  ASSERT_TRUE(segments.GetAverageCoordinate(0, 1, one));
  EXPECT_EQ(one, 3.0);
  EXPECT_FALSE(segments.GetAverageCoordinates(3, average));

  Planar table(true);
  ASSERT_TRUE(table.Init(0, nullptr, nullptr));
  ASSERT_EQ(table.AddRecord(false), 0);
  const double p[2] = {-1.5, 7};
  ASSERT_TRUE(table.SetCoordinates(0, p, 0));
  double box[2][2] = {};
  ASSERT_TRUE(table.GetBox(0, box));
  // A single point gives a box of no extent, with both corners equal to the point, and its average
  // is the point itself.
  EXPECT_EQ(box[0][0], -1.5);
  EXPECT_EQ(box[1][0], -1.5);
  EXPECT_EQ(box[0][1], 7.0);
  EXPECT_EQ(box[1][1], 7.0);
  ASSERT_TRUE(table.GetAverageCoordinates(0, average));
  EXPECT_EQ(average[0], -1.5);

  // Planar tables convert nothing and leave the outputs alone.
  double xyz[3] = {9, 9, 9};
  double value = 9;
  EXPECT_FALSE(table.Convert2Dto3D(1, 2, xyz));
  EXPECT_FALSE(table.ConvertDegreeToDistance(value, 1));
  EXPECT_FALSE(table.ConvertDistanceToDegree(value, 1));
  EXPECT_EQ(xyz[0], 9.0);
  EXPECT_EQ(value, 9.0);
  EXPECT_EQ(table.GetType(), share_ns::kDataTableType);
  EXPECT_FALSE(table.QueryBox(box));
}

TEST(DataTableCoordinates, CellSegmentsAverageWithoutOverflow) {
  DataTable<int32_t, 2, 2> cells(true);
  ASSERT_TRUE(cells.Init(0, nullptr, nullptr));
  ASSERT_EQ(cells.AddRecord(true), 0);
  // The first pair adds up to 4294967246, beyond the int32 maximum of 2147483647, so the sum needs
  // a wider type before it is halved to 2147483623. The second pair gives 3 / 2.
  const int32_t a[2] = {2147483600, -5}, b[2] = {2147483646, 8};
  ASSERT_TRUE(cells.SetCoordinates(0, a, 0));
  ASSERT_TRUE(cells.SetCoordinates(0, b, 1));
  int32_t average[2] = {};
  ASSERT_TRUE(cells.GetAverageCoordinates(0, average));
  EXPECT_EQ(average[0], 2147483623);
  EXPECT_EQ(average[1], 1);  // 1.5 truncated
}

// ---- cursor ------------------------------------------------------------------------------

// A byte store of 64-byte windows that counts the windows asked for.
class CountingStore : public share_ns::AbstractStorage<char, int64_t> {
 public:
  explicit CountingStore(int64_t n) : bytes_(static_cast<size_t>(n)) {
    // Each byte holds its own position, so a test can tell from the data where it was read. This
    // works for positions up to 127, which the size of 100 used below respects.
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>(i);
  }
  void clear() override {}
  bool empty() const override { return bytes_.empty(); }
  int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
  // The store has a fixed size. Throwing an int makes an unexpected resize fail the test.
  void resize(int64_t) override { throw 1; }
  void ReleaseLock(LockToken token) const override {
    // The token given back must be the one handed out last, so releasing twice or with a stale
    // token is reported.
    EXPECT_EQ(token, held_);
    held_ = 0;
  }
  LockToken QueryPointer(const char*& pointer, int64_t& first, int64_t& end, int64_t position) const override {
    char* p;
    // Forwards to the non-const overload so that both share one counter and one held window.
    // Casting away const is well defined here because the tests create their stores as non-const
    // objects.
    const LockToken token = const_cast<CountingStore*>(this)->QueryPointer(p, first, end, position);
    pointer = p;
    return token;
  }
  LockToken QueryPointer(char*& pointer, int64_t& first, int64_t& end, int64_t position) override {
    // Allows one window at a time: a cursor must release the old one before it asks for the next.
    EXPECT_EQ(held_, 0u) << "a window was not given back";
    ++queries_;
    // Rounds down to a multiple of 64, so position 70 gives the window from 64 to 128. For a store
    // of 100 bytes that end lies past the data, and cutting it at size() is left to the cursor.
    first = position & ~int64_t{63};
    end = first + 64;
    pointer = bytes_.data() + first;
    // One is added because token 0 means that no window is held, and the first window starts at 0.
    held_ = static_cast<LockToken>(first + 1);
    return held_;
  }
  int queries() const { return queries_; }
  LockToken held() const { return held_; }

 private:
  std::vector<char> bytes_;
  mutable LockToken held_ = 0;
  int queries_ = 0;
};

TEST(DataTableCursor, KeepsOneWindowBetweenReads) {
  CountingStore store(100);  // the last window is cut at the size
  DataTableStatus cursor;
  cursor.Attach(&store);
  char bytes[24];
  // Bytes 8 to 23 twice and then 40 to 63 all lie in the first window, the last read ending
  // exactly on its edge, so one query must do for all three.
  cursor.Read(8, bytes, 16);
  cursor.Read(8, bytes, 16);
  cursor.Read(40, bytes, 24);
  EXPECT_EQ(store.queries(), 1);
  EXPECT_EQ(bytes[0], 40);
  // A range across the window end fetches the next window.
  cursor.Read(60, bytes, 8);
  // Bytes 60 to 63 come from the window already held and 64 to 67 from the next, which costs one
  // more query.
  EXPECT_EQ(store.queries(), 2);
  EXPECT_EQ(bytes[3], 63);
  EXPECT_EQ(bytes[4], 64);
  EXPECT_EQ(cursor.window_end(), 100);
  // Beyond the size: refused before any byte moves.
  bytes[0] = 'x';
  // 96 + 8 = 104 exceeds 100, although the first four bytes exist. The range has to be checked as
  // a whole before copying, or bytes[0] would change ahead of the exception.
  EXPECT_THROW(cursor.Read(96, bytes, 8), int);
  EXPECT_EQ(bytes[0], 'x');
  const char patch[2] = {'a', 'b'};
  cursor.Write(70, patch, 2);
  // Reads one byte before and one after the patch, so the two written bytes are expected at
  // indices 1 and 2.
  cursor.Read(69, bytes, 4);
  EXPECT_EQ(std::string(bytes + 1, 2), "ab");
  // A copy takes no window; the original gives its own back.
  DataTableStatus copy(cursor);
  EXPECT_EQ(copy.token(), 0u);
  EXPECT_NE(cursor.token(), 0u);
  cursor.ReleaseFrame();
  EXPECT_EQ(store.held(), 0u);
}

// Bytes in place only within the held window, and no window fetched.
TEST(DataTableCursor, PeeksOnlyWithinTheHeldWindow) {
  CountingStore store(100);
  DataTableStatus cursor;
  cursor.Attach(&store);
  EXPECT_EQ(cursor.Peek(0, 8), nullptr) << "no window held yet";
  char bytes[8];
  cursor.Read(8, bytes, 8);
  // 40 + 24 = 64 ends exactly at the window edge and is still allowed. Starting one byte later is
  // not, and Peek then answers null where Read would fetch the next window.
  const char* in_place = cursor.Peek(40, 24);
  ASSERT_NE(in_place, nullptr);
  EXPECT_EQ(in_place[0], 40);
  EXPECT_EQ(in_place[23], 63);
  EXPECT_EQ(cursor.Peek(41, 24), nullptr) << "one byte past the window";
  EXPECT_EQ(cursor.Peek(64, 1), nullptr);
  EXPECT_EQ(cursor.Peek(-1, 1), nullptr);
  EXPECT_EQ(store.queries(), 1);
  // The earlier Read left the position at 8 + 8 = 16.
  EXPECT_EQ(cursor.position(), 16) << "a peek is no transfer";
  cursor.ReleaseFrame();
  EXPECT_EQ(cursor.Peek(8, 1), nullptr);
}

TEST(DataTableCursor, RecordsAcrossFileFramesReadAsDirectReads) {
  Planar table;
  const Id ids[] = {kValue};
  ASSERT_TRUE(table.Init(1, ids, nullptr));
  // 24-byte records: record 43690 straddles the first 1 MiB frame boundary.
  const int64_t n = 43700;
  ASSERT_TRUE(table.SetnRecords(n, false));
  // Only the twenty records around the boundary are written and compared; the ones before them
  // merely provide the offset.
  for (int64_t i = 43680; i < n; ++i) {
    const double xy[2] = {static_cast<double>(i), -static_cast<double>(i)};
    const double v = i * 0.5;
    ASSERT_TRUE(table.SetCoordinates(i, xy, 0));
    ASSERT_TRUE(table.SetField<1>(i, &v));
  }
  DataTableStatus cursor;
  table.InitStatus(cursor);
  std::vector<char> direct(24), cached(24);
  for (int64_t i = 43680; i < n; ++i) {
    ASSERT_TRUE(table.GetRecord(i, direct.data()));
    ASSERT_TRUE(table.GetRecord(i, cached.data(), cursor));
    ASSERT_EQ(direct, cached) << i;
  }
  double xy[2];
  // The cursor last read record 43699, so this read has to go backwards across the boundary.
  ASSERT_TRUE(table.GetCoordinates(43690, xy, 0, cursor));
  EXPECT_EQ(xy[0], 43690.0);
  EXPECT_EQ(xy[1], -43690.0);
  cursor.ReleaseFrame();
}

// ---- digest invalidation -----------------------------------------------------------------

class ReorderingTable : public Planar {
 public:
  using Planar::Planar;
  using Planar::SetRecordKeepDigest;
};

// ReorderingTable gives SetRecordKeepDigest public access so the test can call it. That method
// writes a record like SetRecord but leaves the kept digest in place, which suits changes in
// record order alone.
TEST(DataTableDigest, SettersClearTheCachedDigestAndReorderingKeepsIt) {
  ReorderingTable table;
  const Id ids[] = {kValue};
  ASSERT_TRUE(table.Init(1, ids, nullptr));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(table.AddRecord(true), i);
  unsigned char first[16], second[16];
  ASSERT_EQ(table.QueryMD5(first, true), 0);

  // Each host-facing write (or count change) forgets the digest, so the next
  // query describes the new content.
  const double v = 2;
  const double xy[2] = {1, 1};
  const std::vector<char> record(24, '\x01');
  // The order of the last three matters: AddRecord makes four records, RemoveLastRecord returns to
  // three, and SetnRecords(3) then sets the count it already has, which must still clear the
  // digest.
  const std::function<void()> writes[] = {
      [&] { table.SetField(0, kValue, &v, 0); },
      [&] { table.SetField<1>(1, &v); },
      [&] { table.SetSequentialField(2, 0, &v, 0); },
      [&] { table.SetCoordinates(0, xy, 0); },
      [&] { table.SetRecord(1, record.data()); },
      [&] {
        DataTableStatus cursor;
        table.InitStatus(cursor);
        table.SetRecord(2, record.data(), cursor);
      },
      [&] { table.AddRecord(true); },
      [&] { table.RemoveLastRecord(); },
      [&] { table.SetnRecords(3, false); },
  };
  for (size_t w = 0; w < std::size(writes); ++w) {
    // Built again in each round; otherwise the digest cleared by one write would let the next one
    // pass without doing anything.
    ASSERT_EQ(table.BuildMD5(true), 0);
    ASSERT_TRUE(table.IsMD5Valid());
    writes[w]();
    EXPECT_FALSE(table.IsMD5Valid()) << w;
  }
  ASSERT_EQ(table.QueryMD5(first, true), 0);
  // Swapping records through the reordering path keeps the digest taken
  // before the reordering.
  DataTableStatus a, b;
  table.InitStatus(a);
  table.InitStatus(b);
  std::vector<char> r0(24), r1(24);
  // Both records are read into buffers before either is written, or the first write would destroy
  // the bytes needed for the second.
  ASSERT_TRUE(table.GetRecord(0, r0.data(), a));
  ASSERT_TRUE(table.GetRecord(1, r1.data(), b));
  ASSERT_TRUE(table.SetRecordKeepDigest(0, r1.data(), a));
  ASSERT_TRUE(table.SetRecordKeepDigest(1, r0.data(), b));
  EXPECT_TRUE(table.IsMD5Valid());
  // The two records differ, since record 0 holds 1, 1 and 2 as doubles and record 1 is filled with
  // 0x01 bytes. The equal digest thus comes from the kept value and not from hashing the swapped
  // records.
  ASSERT_EQ(table.QueryMD5(second, true), 0);
  EXPECT_EQ(std::memcmp(first, second, 16), 0);
  a.ReleaseFrame();
  b.ReleaseFrame();
  // Init computes anew.
  ASSERT_TRUE(table.Init(1, ids, nullptr));
  // Init clears the digest even though the layout passed is the same as before.
  EXPECT_FALSE(table.IsMD5Valid());
}

}  // namespace
