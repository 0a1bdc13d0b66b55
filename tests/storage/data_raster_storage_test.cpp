/*
 * Tests a storage whose records sit on the nodes of a regular lattice and are found through a map
 * from cell to record. One helper fills a 5 x 4 lattice whose record numbers follow from the cell,
 * and point and disc queries are drained from a cursor and compared with fixed lists. Further
 * tests cover the cell enumeration in an ellipse, the digest over grid and table, and the
 * converter's answers. The save tests write a set, read it again in a new start of the program,
 * and then damage its parts one at a time to see each load refused.
 */
#include "storage/data_raster_storage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/wide_text.h"
#include "runtime/md5.h"
#include "storage/cells_in_ellipse.h"
#include "storage/data_raster_storage_converter.h"
#include "support/fresh_process.h"
#include "support/hex_bytes.h"
#include "support/save_set_files.h"

namespace {

using share_ns::DataRasterStorage;
using share_ns::kQueryError;
using StatusSaver::kLoad;
using StatusSaver::kSave;
using Id = share_ns::FieldStorageBase::eFieldID;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kColumns = 5;
constexpr int32_t kRows = 4;

// A 5 x 4 lattice with origin (10, -20) and cell size (2, 3): the node of
// cell (x, y) is (10 + 2x, -20 + 3y) and holds record y * 5 + x, whose field
// 24 (when the table has it) is 1000 + the record.
void Fill(DataRasterStorage& s, bool withId) {
  s.origin[0] = 10;
  s.origin[1] = -20;
  s.cellSize[0] = 2;
  s.cellSize[1] = 3;
  // The upper ends are exclusive: x runs from 0 to 4 and y from 0 to 3.
  const int32_t range[4] = {0, 0, kColumns, kRows};
  std::memcpy(s.cellRange, range, sizeof(range));
  // Unlike the cell range, the box includes its upper corner, the last node: 10 + 2 * 4 = 18 and
  // -20 + 3 * 3 = -11.
  const int32_t box[4] = {10, -20, 18, -11};
  std::memcpy(s.box, box, sizeof(box));
  const Id ids[2] = {static_cast<Id>(17), static_cast<Id>(24)};
  // Only as many ids as the count says are declared, so without the id just field 17 exists.
  ASSERT_TRUE(s.Init(withId ? 2 : 1, ids, nullptr));
  ASSERT_TRUE(s.InitIndexStores());
  for (int32_t y = 0; y < kRows; ++y) {
    for (int32_t x = 0; x < kColumns; ++x) {
      const int64_t r = s.AddRecord(true);
      // The expected lists below rely on this numbering, with x running fastest.
      ASSERT_EQ(r, y * kColumns + x);
      const double value = 0.5 * static_cast<double>(r);
      ASSERT_TRUE(s.SetField(r, ids[0], &value));
      const int64_t id = 1000 + r;
      if (withId) {
        ASSERT_TRUE(s.SetField(r, ids[1], &id));
      }
      const int32_t cell[2] = {x, y};
      // Links the cell to its record. Queries go from a position to a cell and then to the record,
      // so a record without this link would not be found.
      s.SetCellRecord(cell, r);
    }
  }
}

// Keeps the closing negative value in the list, so a case can tell a normal end (-1) from a
// refused query (kQueryError). The guard makes a cursor that never ends fail the comparison
// instead of hanging; a full result has at most 20 records and the end mark.
std::vector<int64_t> Drain(const DataRasterStorage& s, DataRasterStorage::RecordPos& pos) {
  std::vector<int64_t> out;
  for (int guard = 0; guard < 100; ++guard) {
    const int64_t r = s.NextRecord(pos, nullptr, nullptr);
    out.push_back(r);
    if (r < 0) break;
  }
  return out;
}

struct QueryCase {
  const char* what;
  bool disc;
  double centre[2];  // the point of a point query
  // Scales the distance: a node is inside when its squared distance divided by a * a is below
  // limit, so the radius is a * sqrt(limit). With a = 2 and limit 3.8 * 3.8 / 4 it is again 3.8.
  double a;
  double limit;
  bool sorted;
  int64_t excluded;
  bool byField;
  bool withId;       // the table has field 24
  bool wideBox;      // box widened past the range, so the range test decides
  std::vector<int64_t> expected;  // with the closing -1 or kQueryError
};

// The double centre selects the disc overload and the integer point the node lookup. The cast is
// reached for point cases only, whose centres are whole numbers, so the NaN centre is never
// converted.
std::vector<int64_t> RunQuery(const DataRasterStorage& s, const QueryCase& c) {
  DataRasterStorage::RecordPos pos;
  if (c.disc) {
    s.InitQuery(pos, c.excluded, c.byField, c.centre, c.a, c.limit, c.sorted, 0, false);
  } else {
    const int32_t point[2] = {static_cast<int32_t>(c.centre[0]), static_cast<int32_t>(c.centre[1])};
    s.InitQuery(pos, c.excluded, c.byField, point);
  }
  return Drain(s, pos);
}

// Most cases centre on node (14, -14), which is cell (2, 2) and record 12. Its neighbours are 2
// away in x, 3 in y and 3.61 on the diagonal. Results run from high y to low and within a row from
// high x to low, hence 18, 17, 16, 13 and so on. A limit of 4 with a = 1 puts the x neighbours
// exactly on the border, and they are left out. A scale of 1e200 squares to infinity and finds
// nothing, while 1e100 still squares to a finite number and finds the whole lattice.
const std::vector<QueryCase>& Cases() {
  // The 3 x 3 block around cell (2, 2), top-right first: a radius of 3.8
  // reaches the diagonal nodes (3.61 away) and not the ones two cells off.
  static const std::vector<QueryCase> cases = {
      {"node of cell (2, 2)", false, {14, -14}, 0, 0, false, -1, false, true, false, {12, -1}},
      {"between nodes along x", false, {15, -14}, 0, 0, false, -1, false, true, false, {-1}},
      {"between nodes along y", false, {14, -13}, 0, 0, false, -1, false, true, false, {-1}},
      {"outside the box", false, {20, -20}, 0, 0, false, -1, false, true, false, {-1}},
      {"a node outside the range", false, {20, -20}, 0, 0, false, -1, false, true, true, {-1}},
      {"a node below the range", false, {8, -23}, 0, 0, false, -1, false, true, true, {-1}},
      {"the excluded record", false, {14, -14}, 0, 0, false, 12, false, true, false, {-1}},
      {"by field, still the index", false, {14, -14}, 0, 0, false, 12, true, true, false, {-1}},
      {"by field, the id is not compared", false, {14, -14}, 0, 0, false, 1012, true, true, false, {12, -1}},
      {"3 x 3 block", true, {14, -14}, 1, 3.8 * 3.8, false, -1, false, true, false,
       {18, 17, 16, 13, 12, 11, 8, 7, 6, -1}},
      {"the same with a = 2", true, {14, -14}, 2, 3.8 * 3.8 / 4, false, -1, false, true, false,
       {18, 17, 16, 13, 12, 11, 8, 7, 6, -1}},
      {"a border through the x neighbours", true, {14, -14}, 1, 4, false, -1, false, true, false, {12, -1}},
      {"limit 0", true, {14, -14}, 1, 0, false, -1, false, true, false, {-1}},
      {"limit below 0", true, {14, -14}, 1, -1, false, -1, false, true, false, {-1}},
      {"a = 0", true, {14, -14}, 0, 100, false, -1, false, true, false, {-1}},
      {"sorted is not served", true, {14, -14}, 1, 100, true, -1, false, true, false, {kQueryError}},
      {"excluded by index", true, {14, -14}, 1, 3.8 * 3.8, false, 12, false, true, false,
       {18, 17, 16, 13, 11, 8, 7, 6, -1}},
      {"excluded by field 24", true, {14, -14}, 1, 3.8 * 3.8, false, 1012, true, true, false,
       {18, 17, 16, 13, 11, 8, 7, 6, -1}},
      {"by field: an index is no id", true, {14, -14}, 1, 3.8 * 3.8, false, 12, true, true, false,
       {18, 17, 16, 13, 12, 11, 8, 7, 6, -1}},
      {"no field 24: the index", true, {14, -14}, 1, 3.8 * 3.8, false, 12, true, false, false,
       {18, 17, 16, 13, 11, 8, 7, 6, -1}},
      {"clipped at the low corner", true, {10, -20}, 1, 3.8 * 3.8, false, -1, false, true, false, {6, 5, 1, 0, -1}},
      {"far off the range", true, {1000, 1000}, 1, 100, false, -1, false, true, false, {-1}},
      {"a huge radius is clipped", true, {14, -14}, 1e100, 1, false, -1, false, true, false,
       {19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1}},
      {"a radius whose square overflows", true, {14, -14}, 1e200, 1, false, -1, false, true, false, {-1}},
      {"NaN radius", true, {14, -14}, kNaN, 1, false, -1, false, true, false, {-1}},
      {"infinite limit", true, {14, -14}, 1, kInf, false, -1, false, true, false, {-1}},
      {"NaN centre", true, {kNaN, -14}, 1, 100, false, -1, false, true, false, {-1}},
  };
  return cases;
}

TEST(DataRasterStorageTest, PointAndDiscQueries) {
  DataRasterStorage withId;
  DataRasterStorage withoutId;
  Fill(withId, true);
  Fill(withoutId, false);
  for (const QueryCase& c : Cases()) {
    DataRasterStorage& s = c.withId ? withId : withoutId;
    // The storage is shared by the cases, so the box is kept here and put back after each query.
    const int32_t box[4] = {s.box[0], s.box[1], s.box[2], s.box[3]};
    if (c.wideBox) {
      // With the wide box, point (20, -20) passes the box test and is cell (5, 0), one past the
      // range; (8, -23) is cell (-1, -1). Only the range test can refuse them.
      s.box[0] = s.box[1] = -100;
      s.box[2] = s.box[3] = 100;
    }
    EXPECT_EQ(RunQuery(s, c), c.expected) << c.what;
    std::memcpy(s.box, box, sizeof(box));
  }
}

TEST(DataRasterStorageTest, DistancesCoordinatesAndEmptyKinds) {
  DataRasterStorage s;
  Fill(s, true);
  DataRasterStorage::RecordPos pos;
  const double centre[2] = {13, -15};
  // The offsets come back divided by a = 2: node (14, -14) is 1 away on each axis, so 0.5 and 0.5,
  // and the distance is the sum of their squares, 0.5.
  s.InitQuery(pos, -1, false, centre, 2.0, 1.0, false, 0, false);
  double distance = -1;
  double offsets[2] = {-1, -1};
  // Within radius 2 of (13, -15): the nodes (12, -14) and (14, -14).
  EXPECT_EQ(s.NextRecord(pos, &distance, offsets), 12);
  EXPECT_DOUBLE_EQ(offsets[0], 0.5);
  EXPECT_DOUBLE_EQ(offsets[1], 0.5);
  EXPECT_DOUBLE_EQ(distance, 0.5);
  // Reset so that a write by the next call, which passes no offsets, would be noticed.
  distance = -1;
  EXPECT_EQ(s.NextRecord(pos, &distance, nullptr), 11);
  EXPECT_EQ(distance, -1) << "written only when both outputs are given";
  EXPECT_EQ(s.NextRecord(pos, &distance, offsets), -1);

  // This is cell (1, 1), record 1 * 5 + 1 = 6. A point query hits the node itself, so distance and
  // offsets are 0.
  const int32_t node[2] = {12, -17};
  s.InitQuery(pos, -1, false, node);
  EXPECT_EQ(s.NextRecord(pos, &distance, offsets), 6);
  EXPECT_EQ(distance, 0);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(s.NextRecord(pos, &distance, offsets), -1) << "the single record once";

  // Box and ellipse queries drop what the cursor held.
  s.InitQuery(pos, -1, false, centre, 10.0, 1.0, false, 0, false);
  const int32_t box[2][2] = {{0, -100}, {100, 100}};
  // The box covers the whole lattice, so the -1 can't come from an empty area: this kind of query
  // gives no records here, and the disc prepared just before must not show through.
  s.InitQuery(pos, -1, false, box);
  EXPECT_EQ(s.NextRecord(pos, nullptr, nullptr), -1);
  // Loads the cursor with a disc again, so that leftovers would show after the ellipse query too.
  s.InitQuery(pos, -1, false, centre, 10.0, 1.0, false, 0, false);
  s.InitQuery(pos, -1, false, centre, 10.0, 10.0, 0.0, 1.0, false, 0);
  EXPECT_EQ(s.NextRecord(pos, nullptr, nullptr), -1);

  int32_t point[2];
  ASSERT_TRUE(s.GetCoordinates(13, point));
  EXPECT_EQ(point[0], 16);  // cell (3, 2)
  EXPECT_EQ(point[1], -14);
  int32_t y = 0;
  ASSERT_TRUE(s.GetCoordinate(13, 1, y));
  EXPECT_EQ(y, -14);
  // Record 20 is the first one past the end.
  EXPECT_FALSE(s.GetCoordinates(20, point));
  int32_t all[2][2];
  ASSERT_TRUE(s.QueryBox(all));
  EXPECT_EQ(all[1][1], -11);
  EXPECT_EQ(s.GetType(), 2);
}

TEST(DataRasterStorageTest, CellsInEllipseClipAndOrder) {
  // Unit coefficients, centre (0.5, 0.5), R = 2.6: the 2 x 2 block around
  // the centre (0.5 away, squared) and the eight cells 2.5 away are inside,
  // the corners 4.5 away are not.
  const double d[2] = {1, 1};
  const double c[2] = {0.5, 0.5};
  const int32_t open[4] = {-100, -100, 100, 100};
  std::vector<std::pair<int32_t, int32_t>> cells;
  // Returning true asks the enumeration to go on; the order of the calls is part of what is
  // checked.
  const auto collect = [&](int32_t x, int32_t y) {
    cells.emplace_back(x, y);
    return true;
  };
  ASSERT_TRUE(share_ns::EnumerateCellsInEllipse(d, c, 2.6, open, collect));
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                                              {-1, 1}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}};
  EXPECT_EQ(cells, expected);
  cells.clear();
  // The clip's upper ends are exclusive, so it keeps x = 0 and 1 in row 0.
  const int32_t clip[4] = {0, 0, 2, 1};
  ASSERT_TRUE(share_ns::EnumerateCellsInEllipse(d, c, 2.6, clip, collect));
  EXPECT_EQ(cells, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 0}}));
  cells.clear();
  // A radius that is NaN, infinite, zero or negative counts as an empty ellipse: the call succeeds
  // and visits nothing.
  const double bad[] = {kNaN, kInf, 0.0, -1.0};
  for (double r : bad) ASSERT_TRUE(share_ns::EnumerateCellsInEllipse(d, c, r, open, collect));
  // This centre is far outside the int32 range, so the enumeration must find it off the clip
  // without relying on a conversion to an integer cell.
  const double far[2] = {1e300, 0};
  ASSERT_TRUE(share_ns::EnumerateCellsInEllipse(d, far, 1e10, open, collect));
  EXPECT_TRUE(cells.empty());
  int calls = 0;
  // Four cells lie within 2.25, the 2 x 2 block at 0.5 each. The callback returns false at its
  // third call, which must stop the walk before the fourth and make the result false.
  EXPECT_FALSE(share_ns::EnumerateCellsInEllipse(d, c, 2.25, open, [&](int32_t, int32_t) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

// The expected digest is built by hand: first the listed grid bytes, then the 16 bytes of the
// table's own digest. Changing the order or width of a grid member would change the digest of each
// storage.
TEST(DataRasterStorageTest, DigestOfTheListedBytes) {
  DataRasterStorage s;
  Fill(s, true);
  ASSERT_EQ(s.BuildMD5(), 0);
  ASSERT_TRUE(s.IsDigestValid());
  unsigned char table[16];
  ASSERT_EQ(s.QueryMD5(table, true), 0);
  // The grid numbers are little-endian int32 as Fill set them: ECFFFFFF is -20, 12000000 is 18 and
  // F5FFFFFF is -11.
  const std::vector<uint8_t> listed = qe_test::HexBytes(
      "01000000 00 000000000000F87F"                                      // int32 1, zero byte, quiet NaN
      "4461746152617374657253746F7261676500"                              // "DataRasterStorage\0"
      "0A000000 ECFFFFFF 02000000 03000000"                               // origin, cell size
      "00000000 00000000 05000000 04000000"                               // cell range
      "0A000000 ECFFFFFF 12000000 F5FFFFFF");                             // box
  qe_ns::Md5Context context;
  context.Update(listed.data(), listed.size());
  context.Update(table, sizeof(table));
  unsigned char expected[16];
  context.Final(expected);
  // Compared as hex text so that a failure prints both digests in readable form.
  EXPECT_EQ(qe_test::ToHex(s.Digest(), 16), qe_test::ToHex(expected, 16));

  // A kept digest answers at once; Clean drops it and keeps the grid.
  s.origin[0] = 11;
  // The origin has changed, yet the kept digest is returned. Code that alters the grid after a
  // digest was built has to drop it before asking again.
  ASSERT_EQ(s.BuildMD5(), 0);
  EXPECT_EQ(qe_test::ToHex(s.Digest(), 16), qe_test::ToHex(expected, 16));
  // Puts the origin back, so the different digest at the end comes from the removed records and
  // not from the grid.
  s.origin[0] = 10;
  s.Clean();
  EXPECT_FALSE(s.IsDigestValid());
  EXPECT_EQ(s.cellRange[2], kColumns);
  EXPECT_EQ(s.box[3], -11);
  EXPECT_EQ(s.cellSize[1], 3);
  ASSERT_EQ(s.BuildMD5(), 0);
  EXPECT_NE(qe_test::ToHex(s.Digest(), 16), qe_test::ToHex(expected, 16)) << "the cleaned table has other content";
}

class DataRasterSaveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Only the process that saved the sets removes them; the restarted one just reads.
    if (!qe_test::InFreshProcess())
      for (const std::wstring& name : names_) qe_test::RemoveSaveSet(name);
  }
  std::wstring Name(const std::string& tag) {
    names_.push_back(qe_test::UniqueSaveName(tag));
    return names_.back();
  }

  // Open to the tests and not private, because the conversion test adds a name that the converter
  // has made.
  std::vector<std::wstring> names_;
};

// A storage constructed with true is kept in memory: saving it is refused, and no state part is
// left behind.
TEST_F(DataRasterSaveTest, MemoryTablesAreNotSaved) {
  DataRasterStorage s(true);
  Fill(s, true);
  const std::wstring name = Name("raster-memory");
  EXPECT_FALSE(s.SaveLoadFile(name.c_str(), kSave));
  EXPECT_TRUE(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds00")).empty());
}

// Saved here, loaded in a new start of the program, where every query of the
// table gives what a storage filled in that process gives.
TEST_F(DataRasterSaveTest, ReloadedInAnotherProcess) {
  // The environment variable that hands the name of the saved set to the second run.
  constexpr char kVariable[] = "QE_TEST_DATA_RASTER_SET";
  // The same test body runs in both processes. This branch is the reading side and returns before
  // the saving code below.
  if (qe_test::InFreshProcess()) {
    const char* set = std::getenv(kVariable);
    ASSERT_NE(set, nullptr);
    const std::wstring name = qe_platform::FromUtf8(set);
    DataRasterStorage loaded;
    ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
    // Filled afresh in this process as the reference, so nothing but the files carries over from
    // the saving run.
    DataRasterStorage filled;
    Fill(filled, true);
    ASSERT_TRUE(loaded.IsDigestValid());
    ASSERT_EQ(filled.BuildMD5(), 0);
    EXPECT_EQ(qe_test::ToHex(loaded.Digest(), 16), qe_test::ToHex(filled.Digest(), 16));
    EXPECT_EQ(loaded.GetnRecords(), filled.GetnRecords());
    for (const QueryCase& c : Cases()) {
      // The saved table has field 24 and an unchanged box, so the cases that need a table without
      // the field or a widened box don't apply.
      if (!c.withId || c.wideBox) continue;
      EXPECT_EQ(RunQuery(loaded, c), RunQuery(filled, c)) << c.what;
    }
    double value = 0;
    ASSERT_TRUE(loaded.GetField(7, static_cast<Id>(17), &value));
    // Record 7 holds 0.5 * 7.
    EXPECT_EQ(value, 3.5);
    return;
  }
  const std::wstring name = Name("raster-reload");
  DataRasterStorage s;
  Fill(s, true);
  // Built before saving so that the digest goes into the set; the reading side expects it to be
  // valid right after the load.
  ASSERT_EQ(s.BuildMD5(), 0);
  ASSERT_TRUE(s.SaveLoadFile(name.c_str(), kSave));
  // Eight bytes for each index of the index space, not for each cell. The space has gaps, so it is
  // larger than the 20 cells.
  EXPECT_EQ(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds04")).size(),
            8u * static_cast<size_t>(s.GetIndexConverter().GetIndexCount()))
      << "the whole index space of 5 x 4 cells";
  // The opposite map needs one entry per record: 20 of 8 bytes.
  EXPECT_EQ(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds05")).size(), 8u * 20u);
  const qe_test::RerunResult rerun =
      qe_test::RerunCurrentTest({std::string(kVariable) + "=" + qe_platform::ToUtf8(name)});
  EXPECT_TRUE(rerun.passed) << rerun.command.output;
}

// Damaged maps: every load is refused and leaves no records behind.
TEST_F(DataRasterSaveTest, DamagedMapsAreRefused) {
  const std::wstring name = Name("raster-damaged");
  DataRasterStorage s;
  Fill(s, true);
  ASSERT_TRUE(s.SaveLoadFile(name.c_str(), kSave));
  // The two parts are inverse maps: ds04 gives the record of a cell index, ds05 the cell index of
  // a record. The load has to check each on its own and against the other.
  const std::string cellsPart = qe_test::SaveSetFile(name, "ds04");
  const std::string recordsPart = qe_test::SaveSetFile(name, "ds05");
  const std::vector<uint8_t> cells = qe_test::StorageFileData(cellsPart);
  const std::vector<uint8_t> records = qe_test::StorageFileData(recordsPart);
  // Takes the bytes by value, so each damaged copy starts from the good map. Elements are 8 bytes
  // wide, so element 4 begins at byte 32.
  const auto put = [](std::vector<uint8_t> bytes, size_t element, int64_t value) {
    std::memcpy(bytes.data() + 8 * element, &value, 8);
    return bytes;
  };
  const int32_t cell[2] = {3, 2};
  // Cell (3, 2) holds record 13. Writing 20 there names a record one past the end, and writing 12
  // names the one that cell (2, 2) already holds.
  const auto at = static_cast<size_t>(s.GetIndexConverter().CellToIndex(cell));
  const int64_t count = s.GetIndexConverter().GetIndexCount();
  // x offset 5 (bits 0 and 4), y offset 0: inside the index space, no cell.
  const int64_t noCell = 17;
  int32_t decoded[2];
  // Confirms that index 17 is inside the space but decodes to no cell; otherwise the case below
  // would test something else.
  ASSERT_LT(noCell, count);
  ASSERT_FALSE(s.GetIndexConverter().IndexToCell(decoded, noCell));
  struct Damage {
    const char* what;
    std::vector<uint8_t> cells;
    std::vector<uint8_t> records;
  };
  const Damage damages[] = {
      {"a cell's record beyond the count", put(cells, at, 20), records},
      {"a cell's record below -1", put(cells, at, -2), records},
      {"two cells hold one record", put(cells, at, 12), records},
      {"a record's cell beyond the index space", cells, put(records, 4, count)},
      {"a record's cell outside the box", cells, put(records, 4, noCell)},
      {"a record's cell index negative", cells, put(records, 4, -1)},
      {"the cell map cut short", std::vector<uint8_t>(cells.begin(), cells.end() - 8), records},
      {"the record map cut short", cells, std::vector<uint8_t>(records.begin(), records.end() - 8)},
  };
  // Both parts are written in each round, which also undoes the damage of the round before.
  for (const Damage& d : damages) {
    ASSERT_TRUE(qe_test::WriteStorageFile(cellsPart, d.cells, 8));
    ASSERT_TRUE(qe_test::WriteStorageFile(recordsPart, d.records, 8));
    // A new storage each time, so the count of 0 speaks for this load alone.
    DataRasterStorage loaded;
    EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad)) << d.what;
    EXPECT_EQ(loaded.GetnRecords(), 0) << d.what;
  }
  // With the good bytes written back the same way the set loads again, which shows that the
  // refusals came from the damage and not from rewriting the files.
  ASSERT_TRUE(qe_test::WriteStorageFile(cellsPart, cells, 8));
  ASSERT_TRUE(qe_test::WriteStorageFile(recordsPart, records, 8));
  DataRasterStorage loaded;
  ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_FALSE(loaded.IsDigestValid()) << "saved without a digest";

  // A zero cell size in the whole-state record.
  const std::string state = qe_test::SaveSetFile(name, "ds00");
  std::vector<uint8_t> bytes = qe_test::StorageFileData(state);
  // Origin and cell size as they lie in the state: 10, -20, 2, 3. Used as a search pattern, so the
  // test does not depend on where the record begins; byte 8 of a match starts the x cell size.
  const std::vector<uint8_t> grid = qe_test::HexBytes("0A000000 ECFFFFFF 02000000 03000000");
  auto found = std::search(bytes.begin(), bytes.end(), grid.begin(), grid.end());
  ASSERT_NE(found, bytes.end());
  const std::vector<uint8_t> good = bytes;
  std::fill(found + 8, found + 12, uint8_t{0});
  ASSERT_TRUE(qe_test::WriteStorageFile(state, bytes, 1));
  DataRasterStorage zero;
  EXPECT_FALSE(zero.SaveLoadFile(name.c_str(), kLoad));
  // A cell size whose far nodes leave int32.
  bytes = good;
  // Assigning to the vector has invalidated the earlier iterator, so the place is searched again.
  found = std::search(bytes.begin(), bytes.end(), grid.begin(), grid.end());
  // Little-endian for 1073741823. The size itself is valid, but the node of cell x = 4 would lie
  // at 10 + 4 * 1073741823 = 4294967302, above the int32 maximum of 2147483647.
  const uint8_t wide[4] = {0xFF, 0xFF, 0xFF, 0x3F};
  std::copy(wide, wide + 4, found + 8);
  ASSERT_TRUE(qe_test::WriteStorageFile(state, bytes, 1));
  DataRasterStorage far;
  EXPECT_FALSE(far.SaveLoadFile(name.c_str(), kLoad));
}

// The lattice conversion has nothing to convert in such a source: records
// are refused, an empty source gives an empty saved output.
TEST_F(DataRasterSaveTest, ConversionOfALatticeSource) {
  DataRasterStorage filled;
  Fill(filled, true);
  share_ns::DataRasterStorageConverter converter;
  converter.box[2] = converter.box[3] = 100;
  const volatile int32_t quiet = 0;
  const volatile int32_t raised = 1;
  // A source with records is refused with 1, with or without a flag to watch. A raised flag gives
  // 25 instead, so the stop is reported ahead of the refusal.
  EXPECT_EQ(converter.ConvertData(filled, &quiet), 1);
  EXPECT_EQ(converter.ConvertData(filled, &raised), 25);
  EXPECT_EQ(converter.ConvertData(filled, nullptr), 1);

  DataRasterStorage empty;
  empty.origin[0] = static_cast<int32_t>(::getpid() % 100000);  // a set no other run made
  const Id ids[1] = {static_cast<Id>(17)};
  ASSERT_TRUE(empty.Init(1, ids, nullptr));
  // The origin has to be set before this call: it enters the digest, and the name of the output
  // set is made from the digest.
  ASSERT_EQ(empty.BuildMD5(), 0);
  uint8_t digest[16];
  std::memcpy(digest, empty.Digest(), sizeof(digest));
  std::wstring name;
  ASSERT_EQ(converter.SaveName(digest, name), 0);
  // Registered before the conversion writes anything, so TearDown removes the set even if a later
  // check fails.
  names_.push_back(name);
  ASSERT_EQ(converter.ConvertData(empty, &quiet), 0);
  EXPECT_EQ(converter.output.GetnRecords(), 0);
  EXPECT_TRUE(converter.output.IsField(share_ns::FieldStorageBase::kLinkIndex));
  share_ns::DataRasterStorageConverter again;
  again.box[2] = again.box[3] = 100;
  // A second converter with the same box meets the set that the first one left, and has to succeed
  // as well.
  EXPECT_EQ(again.ConvertData(empty, &quiet), 0);
  EXPECT_FALSE(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds00")).empty());
}

}  // namespace
