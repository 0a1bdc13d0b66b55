/*
 * Checks that a DataTable written out and read back is the same table, and that a damaged or
 * unsuitable source is refused without changing the table loaded into. The first group of tests
 * drives Register directly: it writes the table's description into a storage at a running offset
 * and puts the records in a separate part file next to that storage. The second group uses
 * SaveLoadFile, which keeps both pieces as files of a named set and tracks which objects hold it.
 * Most comparisons go through the MD5 digest, while one test pins the block byte for byte. A saved
 * or loaded table reads its records from the part file and refuses writes until Init is called
 * again.
 */
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wide_text.h"
#include "qeengine/data_table.h"
#include "qeengine/status_saver.h"
#include "storage/status_saver_fields.h"
#include "storage/storage_bytes.h"
#include "support/child_process.h"
#include "support/hex_bytes.h"
#include "support/save_set_files.h"
#include "support/scratch_folder.h"

namespace {

using share_ns::DataTable;
using share_ns::FieldStorageBase;
using share_ns::FileStorage2;
using Id = FieldStorageBase::eFieldID;
using Planar = DataTable<double, 1, 2>;
using namespace share_ns::FileStorageMode;
using StatusSaver::kLoad;
using StatusSaver::kSave;

// Each copy ends in a space, so pieces can be joined without gluing two hex groups together.
// Repeat("00000000", 73) stands for 73 four-byte entries, 292 bytes, and n = 0 gives an empty
// string.
std::string Repeat(const std::string& hex, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += hex + " ";
  return text;
}

// Reads exactly 16 bytes, high nibble first, in lower case: 0xC5 becomes "c5". The bytes must be
// unsigned, or the shift of a value above 127 could give a negative index. Expected digests in the
// tests are therefore written in lower case.
std::string Hex(const unsigned char* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// A failed query is recorded as a test failure but still returns text, so a caller's comparison
// runs on whatever the buffer holds.
std::string Digest(const Planar& table) {
  unsigned char digest[16];
  EXPECT_EQ(table.QueryMD5(digest, true), 0);
  return Hex(digest);
}

// Ten records (i, 2i) with field 1 = i / 2.
void FillTen(Planar& table) {
  // With null counts the field gets one value, so a record is 2 x 8 bytes of coordinates and 8
  // bytes of value, 24 in all. The sizes 240 and 312 used below rest on this. The ASSERT macros
  // leave just this helper when they fail; the calling test goes on.
  const Id ids[] = {FieldStorageBase::kValue};
  ASSERT_TRUE(table.Init(1, ids, nullptr));
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(table.AddRecord(false), i);
    const double xy[2] = {static_cast<double>(i), 2.0 * i};
    const double v = i * 0.5;
    ASSERT_TRUE(table.SetCoordinates(i, xy, 0));
    ASSERT_TRUE(table.SetField<1>(i, &v));
  }
}

// Reads the half-open range [from, to). The caller must keep to >= from, since the difference
// becomes an unsigned size. After a failed read the returned bytes are not meaningful, but the
// failure is already recorded.
std::vector<uint8_t> StorageBytes(const share_ns::ByteStorage& storage, int64_t from, int64_t to) {
  std::vector<uint8_t> bytes(static_cast<size_t>(to - from));
  EXPECT_TRUE(share_ns::ReadStorageBytes(storage, bytes.data(), from, static_cast<uint32_t>(to - from)));
  return bytes;
}

// A missing file gives the largest uint64, which no real length matches, so tests can tell "not
// there" from "empty" and can assert that a file is gone.
uint64_t FileLength(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : ~uint64_t{0};
}

// A register storage of the test's own in a scratch folder: the part files
// of a Register land beside it.
class RegisterBlock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(file_.InitFile(kReadWrite, where().c_str(), L"block", L"bin")); }
  std::wstring where() const { return folder_.wide_path(); }
  // Declared before file_ and so destroyed after it: the folder outlives the storage opened inside
  // it.
  qe_test::ScratchFolder folder_{"register"};
  FileStorage2<char> file_;
};

// Pins the on-disk layout. A change to the order, width or initial value of a field breaks this
// test, and with it the reading of sets that were saved earlier.
TEST_F(RegisterBlock, OneFieldTableWritesItsGoldenBlockAndItsRecordPart) {
  Planar table;
  FillTen(table);
  int64_t offset = 0;
  ASSERT_TRUE(table.Register(L"set", file_, offset, kSave));
  // 4 version, 22 tag, 12 for nRec, nDim and id count, 12 sizes, 12 sequential list, 3 x 300
  // tables, 12 finite counts, 20 minimum and maximum, 12 mean, 12 deviation, 8 record count, 1
  // store flag and 17 digest: 1044 bytes.
  ASSERT_EQ(offset, 1044);
  // Numbers are little-endian. The three tables have one entry per field id, so the second entry
  // belongs to field 1: one value, first value index 0, byte offset 16 after the two coordinates.
  // Absent ids have count 0 and FFFFFFFF in the other two tables. The running minimum starts at
  // the largest double and the maximum at its negative, so that the first finite value replaces
  // both. The digest is present although the test never asked for one before saving.
  const std::string expected =
      "1F000000 "                                                  // version 31
      "09000000 4400 6100 7400 6100 5400 6100 6200 6C00 6500 "     // "DataTable"
      "01000000 02000000 4B000000 "                                // nRec 1, nDim 2, 75 ids
      "01000000 01000000 18000000 "                                // nFields, nValues, recordSize 24
      "01000000 01000000 00000000 "                                // sequential list: {1, 0}
      "00000000 01000000 " + Repeat("00000000", 73) +              // count
      "FFFFFFFF 00000000 " + Repeat("FFFFFFFF", 73) +              // first
      "FFFFFFFF 10000000 " + Repeat("FFFFFFFF", 73) +              // offset
      "01000000 0000000000000000 "                                 // finite count: not computed
      "02000000 FFFFFFFFFFFFEF7F FFFFFFFFFFFFEFFF "                // running minimum and maximum
      "01000000 0000000000000000 "                                 // mean
      "01000000 0000000000000000 "                                 // standard deviation
      "0A00000000000000 "                                          // 10 records
      "00 "                                                        // the record store is not empty
      "01 C58FD6D312A2379D9979F89EB0BF188D";                       // digest (independent MD5)
  EXPECT_EQ(qe_test::ToHex(StorageBytes(file_, 0, 1044)), qe_test::ToHex(qe_test::HexBytes(expected)));

  // The records became the part "set.ds01": 10 x 24 bytes and the trailer.
  const std::string part = folder_.File("set.ds01");
  EXPECT_EQ(FileLength(part), 240u + 72u);
  const std::vector<uint8_t> data = qe_test::StorageFileData(part);
  ASSERT_EQ(data.size(), 240u);
  double x9, v9;
  // Record 9 starts at byte 216 and its value lies 16 bytes further, after x and y. memcpy is used
  // because a byte buffer may not be read through a double pointer.
  std::memcpy(&x9, data.data() + 9 * 24, 8);
  std::memcpy(&v9, data.data() + 9 * 24 + 16, 8);
  EXPECT_EQ(x9, 9.0);
  EXPECT_EQ(v9, 4.5);

  // Saved, the table reads its part file and refuses writes until Init.
  double v = 0;
  // Reading must still work after the save, now from the part file, while both ways of writing
  // below are refused: SetField with false and AddRecord with -1.
  ASSERT_TRUE(table.GetField<1>(3, &v));
  EXPECT_EQ(v, 1.5);
  EXPECT_FALSE(table.SetField<1>(3, &v));
  EXPECT_EQ(table.AddRecord(true), -1);
  EXPECT_EQ(Digest(table), "c58fd6d312a2379d9979f89eb0bf188d");
}

TEST_F(RegisterBlock, ALoadedTableIsTheSavedOne) {
  Planar saved;
  FillTen(saved);
  ASSERT_TRUE(saved.ComputeFieldStats(FieldStorageBase::kValue));
  int64_t offset = 0;
  ASSERT_TRUE(saved.Register(L"set", file_, offset, kSave));

  Planar loaded;
  int64_t read = 0;
  ASSERT_TRUE(loaded.Register(L"set", file_, read, kLoad));
  // Equal offsets show that the load consumed exactly the bytes the save produced, which matters
  // when several blocks follow each other in one storage.
  EXPECT_EQ(read, offset);
  // The digest travels in the block, so the loaded table has it without hashing its records.
  EXPECT_TRUE(loaded.IsMD5Valid());
  EXPECT_EQ(Digest(loaded), Digest(saved));
  EXPECT_EQ(loaded.GetnRecords(), 10);
  EXPECT_EQ(loaded.GetnRecordSize(), 24u);
  // The values 0, 0.5 to 4.5 add up to 22.5, and over ten records that is 2.25. The mean comes
  // from the block, as nothing is computed after the load.
  EXPECT_EQ(loaded.GetMean(FieldStorageBase::kValue, 0), 2.25);
  for (int i = 0; i < 10; ++i) {
    double xy[2], v;
    ASSERT_TRUE(loaded.GetCoordinates(i, xy, 0));
    ASSERT_TRUE(loaded.GetField<1>(i, &v));
    EXPECT_EQ(xy[1], 2.0 * i);
    EXPECT_EQ(v, i * 0.5);
  }
  // Read-only until the next Init, which moves it to a temporary store.
  const double v = 7;
  EXPECT_FALSE(loaded.SetField<1>(0, &v));
  const Id ids[] = {FieldStorageBase::kValue};
  // Init with the same layout drops the loaded records, so the next AddRecord returns index 0, and
  // writing works again.
  ASSERT_TRUE(loaded.Init(1, ids, nullptr));
  ASSERT_EQ(loaded.AddRecord(true), 0);
  EXPECT_TRUE(loaded.SetField<1>(0, &v));
  // The part file is still there for other loaders.
  EXPECT_EQ(FileLength(folder_.File("set.ds01")), 312u);
}

TEST_F(RegisterBlock, LoadsIntoAnotherInstanceOrFromMemoryTablesFail) {
  Planar table;
  FillTen(table);
  int64_t offset = 0;
  ASSERT_TRUE(table.Register(L"set", file_, offset, kSave));

  // Differs from the saved table in its dimension and also in its field, so the checks after the
  // refused load can show that neither the layout nor the record count was taken over.
  DataTable<double, 1, 3> solid;
  const Id ids[] = {FieldStorageBase::kWeight};
  ASSERT_TRUE(solid.Init(1, ids, nullptr));
  ASSERT_EQ(solid.AddRecord(true), 0);
  int64_t read = 0;
  EXPECT_FALSE(solid.Register(L"set", file_, read, kLoad));  // nDim 3 against 2
  EXPECT_TRUE(solid.IsField(FieldStorageBase::kWeight));  // untouched
  EXPECT_EQ(solid.GetnRecords(), 1);

  Planar memory(true);
  FillTen(memory);
  // Starts at the end of the first block, so a partial write would not damage it. A refused save
  // must leave the offset where it was.
  int64_t at = offset;
  EXPECT_FALSE(memory.Register(L"memory", file_, at, kSave));
  EXPECT_EQ(at, offset);
  at = 0;
  EXPECT_FALSE(memory.Register(L"set", file_, at, kLoad));
  EXPECT_EQ(memory.GetnRecords(), 10);
  at = 0;
  // A value outside the two known operations must be refused, even for a table that could
  // otherwise be saved.
  EXPECT_FALSE(table.Register(L"set", file_, at, static_cast<StatusSaver::Operation>(3)));
}

// A table with no fields and no records is still a valid table. A flag in the block says that the
// store is empty, so the load does not look for a part file.
TEST_F(RegisterBlock, EmptyRecordStoresWriteNoPart) {
  Planar table;
  ASSERT_TRUE(table.Init(0, nullptr, nullptr));
  int64_t offset = 0;
  ASSERT_TRUE(table.Register(L"empty", file_, offset, kSave));
  // Without fields the lists shrink to their bare counts: 8 bytes less for the sequential entry, 8
  // for the finite count, 16 for minimum and maximum, 8 each for mean and deviation. That is 48
  // less than 1044, so 996.
  EXPECT_EQ(offset, 980 + 16);
  // Byte 978 follows the record count and is the store flag, where 1 means empty. The digest flag
  // comes right after it at 979.
  EXPECT_EQ(StorageBytes(file_, 978, 979), std::vector<uint8_t>{1});
  EXPECT_FALSE(qe_test::ReadWholeFile(folder_.File("empty.ds01")).size() > 0);

  Planar loaded;
  int64_t read = 0;
  ASSERT_TRUE(loaded.Register(L"empty", file_, read, kLoad));
  EXPECT_EQ(loaded.GetnRecords(), 0);
  // A new temporary store: writable.
  EXPECT_EQ(loaded.AddRecord(true), 0);
  EXPECT_EQ(Digest(table), "4746fb2db974ad9504cff01ca72d7529");
}

TEST_F(RegisterBlock, SavingOntoItsOwnPartKeepsTheData) {
  Planar table;
  FillTen(table);
  const std::string digest = Digest(table);
  // From the second round on, the table's own records already lie under the target name. A save
  // that cleared the target before taking over the source would lose them.
  for (int round = 0; round < 3; ++round) {
    int64_t offset = 0;
    ASSERT_TRUE(table.Register(L"same", file_, offset, kSave)) << round;
    EXPECT_EQ(FileLength(folder_.File("same.ds01")), 312u);
    Planar loaded;
    int64_t read = 0;
    ASSERT_TRUE(loaded.Register(L"same", file_, read, kLoad));
    EXPECT_EQ(Digest(loaded), digest);
    // The loaded table saved under the name it came from keeps its records.
    offset = 0;
    ASSERT_TRUE(loaded.Register(L"same", file_, offset, kSave));
    double v = 0;
    ASSERT_TRUE(loaded.GetField<1>(9, &v));
    EXPECT_EQ(v, 4.5);
  }
}

// The records are moved, not copied: one table has one part file, so an earlier block that relied
// on the first name can no longer be loaded.
TEST_F(RegisterBlock, SavingUnderASecondNameMovesThePart) {
  Planar table;
  FillTen(table);
  int64_t offset = 0;
  ASSERT_TRUE(table.Register(L"first", file_, offset, kSave));
  // The offset is carried on, so this block starts at 1044, right behind the first. That is why
  // the later load sets read to 1044.
  ASSERT_TRUE(table.Register(L"second", file_, offset, kSave));
  EXPECT_EQ(FileLength(folder_.File("first.ds01")), ~uint64_t{0});
  EXPECT_EQ(FileLength(folder_.File("second.ds01")), 312u);
  Planar loaded;
  int64_t read = 0;
  EXPECT_FALSE(loaded.Register(L"first", file_, read, kLoad));  // its part is gone
  read = 1044;
  ASSERT_TRUE(loaded.Register(L"second", file_, read, kLoad));
  EXPECT_EQ(Digest(loaded), Digest(table));
}

TEST_F(RegisterBlock, AFailedMoveKeepsTheRecordsReadable) {
  Planar table;
  FillTen(table);
  // A directory that is not empty stands where the part should go.
  ASSERT_EQ(::mkdir(folder_.File("blocked.ds01").c_str(), 0700), 0);
  // An empty directory could be removed to make room for the part; with a file in it, a plain
  // remove fails as well, so the move cannot succeed.
  ASSERT_TRUE(qe_test::WriteWholeFile(folder_.File("blocked.ds01/keep"), {1, 2, 3}));
  int64_t offset = 0;
  EXPECT_FALSE(table.Register(L"blocked", file_, offset, kSave));
  // The failed save must not cost the table its records: each one is still read back with its
  // value.
  for (int i = 0; i < 10; ++i) {
    double v = -1;
    ASSERT_TRUE(table.GetField<1>(i, &v));
    EXPECT_EQ(v, i * 0.5);
  }
  ::unlink(folder_.File("blocked.ds01/keep").c_str());
  ::rmdir(folder_.File("blocked.ds01").c_str());
}

TEST_F(RegisterBlock, PartFilesOfAnotherElementSizeAreRefused) {
  Planar table;
  FillTen(table);
  int64_t offset = 0;
  ASSERT_TRUE(table.Register(L"set", file_, offset, kSave));
  // The part file must outlive the table's own state, because its bytes are read next and used to
  // build the altered files.
  table.Clean();
  // The same bytes as a storage of 16-byte elements.
  const std::vector<uint8_t> data = qe_test::StorageFileData(folder_.File("set.ds01"));
  // 240 bytes are 15 elements of 16, so the length alone fits; the element size stored with the
  // file is what has to be checked.
  ASSERT_TRUE(qe_test::WriteStorageFile(folder_.File("set.ds01"), data, 16));
  Planar loaded;
  int64_t read = 0;
  EXPECT_FALSE(loaded.Register(L"set", file_, read, kLoad));
  // A part with fewer bytes than the counted records.
  ASSERT_TRUE(qe_test::WriteStorageFile(folder_.File("set.ds01"), std::vector<uint8_t>(data.begin(), data.end() - 24), 1));
  read = 0;
  // The shortened part holds 216 bytes, nine records, while the block counts ten.
  EXPECT_FALSE(loaded.Register(L"set", file_, read, kLoad));
  ASSERT_TRUE(qe_test::WriteStorageFile(folder_.File("set.ds01"), data, 1));
  read = 0;
  EXPECT_TRUE(loaded.Register(L"set", file_, read, kLoad));
}

// A tag is stored as a 4-byte length and two bytes per character. Loading compares it with the
// expected text and fails on the first kind of mismatch, be it length or content.
TEST_F(RegisterBlock, TagsCompareTheirLengthAndEveryUnit) {
  std::wstring tag(100, L'T');
  for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<wchar_t>(L'A' + i % 26);
  int64_t offset = 0;
  ASSERT_TRUE(StatusSaver::RegisterTag(file_, offset, L"DataStorage", kSave));
  EXPECT_EQ(offset, 4 + 22);
  ASSERT_TRUE(StatusSaver::RegisterTag(file_, offset, tag.c_str(), kSave));
  // Covers the first and last character and both sides of index 64. The tag has letters A to Z
  // alone, so the '!' is a real difference at each position.
  for (size_t position : {size_t{0}, size_t{63}, size_t{64}, size_t{70}, size_t{99}}) {
    std::wstring other = tag;
    other[position] = L'!';
    // 26 is where the long tag begins, after the 4 + 22 bytes of "DataStorage".
    int64_t read = 26;
    EXPECT_FALSE(StatusSaver::RegisterTag(file_, read, other.c_str(), kLoad)) << position;
  }
  int64_t read = 26;
  EXPECT_TRUE(StatusSaver::RegisterTag(file_, read, tag.c_str(), kLoad));
  EXPECT_EQ(read, offset);
  read = 0;
  // One character short and, below, one too many: a tag that is a prefix of the other must not
  // match.
  EXPECT_FALSE(StatusSaver::RegisterTag(file_, read, L"DataStorag", kLoad));
  read = 0;
  EXPECT_FALSE(StatusSaver::RegisterTag(file_, read, L"DataStorage2", kLoad));
  read = 0;
  EXPECT_TRUE(StatusSaver::RegisterTag(file_, read, L"DataStorage", kLoad));
  // Reading past the stored bytes fails instead of reading beyond them.
  read = offset - 2;
  // Two bytes remain here, too few even for the 4-byte length.
  EXPECT_FALSE(StatusSaver::RegisterTag(file_, read, L"DataStorage", kLoad));
}

// Writes one item of each kind back to back, then reads them in the same order, since the stream
// holds no type information. Wrong expectations are tried in between.
TEST_F(RegisterBlock, FieldRoutinesCheckWhatTheyLoad) {
  int64_t offset = 0;
  bool flag = true;
  ASSERT_TRUE(StatusSaver::RegisterInt32Checked(file_, offset, 31, kSave));
  ASSERT_TRUE(StatusSaver::RegisterMarker(file_, offset, kSave));
  ASSERT_TRUE(StatusSaver::RegisterCharChecked(file_, offset, 'q', kSave));
  ASSERT_TRUE(StatusSaver::RegisterBool(file_, offset, flag, kSave));
  double nan_payload;
  // All exponent bits are set and the fraction is not zero, so this is a NaN. It never compares
  // equal to itself, so the test compares the bits after loading instead of the doubles.
  const uint64_t bits = 0x7FF00000DEADBEEFull;
  std::memcpy(&nan_payload, &bits, 8);
  ASSERT_TRUE(StatusSaver::RegisterInt64(file_, offset, nan_payload, kSave));
  std::vector<double> values = {1, 2, 3};
  ASSERT_TRUE(StatusSaver::RegisterVector(file_, offset, values, kSave));
  int32_t array[3] = {7, 8, 9};
  ASSERT_TRUE(StatusSaver::RegisterInt32Array(file_, offset, array, 3, kSave));
  // The items start at 0, 4, 5, 6, 7, 15 and 43. The damage done further down relies on two of
  // these: the flag at 6 and the vector's count at 15.
  EXPECT_EQ(offset, 4 + 1 + 1 + 1 + 8 + 4 + 24 + 12);

  int64_t read = 0;
  EXPECT_FALSE(StatusSaver::RegisterInt32Checked(file_, read, 30, kLoad));
  read = 0;
  ASSERT_TRUE(StatusSaver::RegisterInt32Checked(file_, read, 31, kLoad));
  ASSERT_TRUE(StatusSaver::RegisterMarker(file_, read, kLoad));
  // The check that is meant to fail runs on a copy of the offset, so read stays on the character
  // for the correct attempt. vector_at does the same for the vector.
  int64_t wrong = read;
  EXPECT_FALSE(StatusSaver::RegisterCharChecked(file_, wrong, 'r', kLoad));
  ASSERT_TRUE(StatusSaver::RegisterCharChecked(file_, read, 'q', kLoad));
  flag = false;
  ASSERT_TRUE(StatusSaver::RegisterBool(file_, read, flag, kLoad));
  EXPECT_TRUE(flag);
  double payload_back = 0;
  ASSERT_TRUE(StatusSaver::RegisterInt64(file_, read, payload_back, kLoad));
  uint64_t back_bits;
  std::memcpy(&back_bits, &payload_back, 8);
  EXPECT_EQ(back_bits, bits);  // NaN payloads are kept
  std::vector<double> back;
  int64_t vector_at = read;
  EXPECT_FALSE(StatusSaver::RegisterVector(file_, vector_at, back, kLoad, 4));  // another expected count
  ASSERT_TRUE(StatusSaver::RegisterVector(file_, read, back, kLoad, 3));
  EXPECT_EQ(back, values);
  int32_t array_back[3] = {};
  ASSERT_TRUE(StatusSaver::RegisterInt32Array(file_, read, array_back, 3, kLoad));
  EXPECT_EQ(array_back[2], 9);
  // read stands at 55, the end of the stored bytes, so even a single element must be refused.
  EXPECT_FALSE(StatusSaver::RegisterInt32Array(file_, read, array_back, 1, kLoad));  // nothing left

  // A flag byte other than 0 and 1, and a count that cannot fit, are refused.
  int64_t at = 6;
  const char two = 2;
  ASSERT_TRUE(share_ns::WriteStorageBytes(file_, &two, at, 1));
  EXPECT_FALSE(StatusSaver::RegisterBool(file_, at, flag, kLoad));
  at = 15;
  // This count of 8-byte values would need about 32 GiB, while 36 bytes follow it. It must be
  // checked against the remaining bytes before the vector is resized, which is why back still has
  // its three values.
  const uint32_t huge = 0xFFFFFFFFu;
  ASSERT_TRUE(share_ns::WriteStorageBytes(file_, &huge, at, 4));
  EXPECT_FALSE(StatusSaver::RegisterVector(file_, at, back, kLoad));
  EXPECT_EQ(back, values);  // not resized
}

// ---- whole save sets in the temporary folder -------------------------------------------

class SaveSet : public ::testing::Test {
 protected:
  // Runs after the test body's tables are destroyed, and also when an ASSERT ended the test early,
  // so the sets do not stay in the temporary folder.
  void TearDown() override {
    for (const std::wstring& name : names_) qe_test::RemoveSaveSet(name);
  }
  // The name is recorded before the test uses it, so cleanup covers a save that fails halfway. It
  // returns a copy, because a later call may reallocate names_ and leave a reference dangling.
  std::wstring Name(const std::string& tag) {
    names_.push_back(qe_test::UniqueSaveName(tag));
    return names_.back();
  }
  std::vector<std::wstring> names_;
};

TEST_F(SaveSet, SavedAndLoadedWhole) {
  const std::wstring name = Name("whole");
  auto table = std::make_unique<Planar>();
  FillTen(*table);
  ASSERT_TRUE(table->SaveLoadFile(name.c_str(), kSave));
  EXPECT_TRUE(table->HoldsStateFile());
  const std::vector<uint8_t> state = qe_test::ReadWholeFile(qe_test::SaveSetFile(name, "ds00"));
  // The save-set version, the register block and the storage trailer. The data starts at byte 0 of
  // the file, so the version can be read from the raw bytes.
  ASSERT_EQ(state.size(), 4u + 1044u + 72u);
  EXPECT_EQ(qe_test::ToHex(state.data(), 4), "0A 00 00 00");
  EXPECT_EQ(FileLength(qe_test::SaveSetFile(name, "ds01")), 312u);

  Planar loaded;
  ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_TRUE(loaded.HoldsStateFile());
  EXPECT_EQ(Digest(loaded), Digest(*table));
  // Saved again under its own name (once the first object let go), the
  // loaded table keeps its data.
  table.reset();
  ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kSave));
  Planar again;
  ASSERT_TRUE(again.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(Digest(again), "c58fd6d312a2379d9979f89eb0bf188d");
}

TEST_F(SaveSet, HeldSetsAreNotReplacedAndMissingOnesDoNotLoad) {
  const std::wstring name = Name("held");
  // Held by pointer so that the test can end the object's life, and with it the hold on the set,
  // at a chosen moment.
  auto owner = std::make_unique<Planar>();
  FillTen(*owner);
  ASSERT_TRUE(owner->SaveLoadFile(name.c_str(), kSave));
  Planar other;
  FillTen(other);
  const double v = 99;
  // Makes this table's digest differ from the owner's. Without that, the last comparison could not
  // tell a replaced set from the old one.
  ASSERT_TRUE(other.SetField<1>(0, &v));
  // The owner holds the set: other objects may load it but not replace it.
  EXPECT_FALSE(other.SaveLoadFile(name.c_str(), kSave));
  auto reader = std::make_unique<Planar>();
  ASSERT_TRUE(reader->SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(Digest(*reader), Digest(*owner));
  owner.reset();
  EXPECT_FALSE(other.SaveLoadFile(name.c_str(), kSave));  // the reader still holds it
  reader.reset();
  ASSERT_TRUE(other.SaveLoadFile(name.c_str(), kSave));
  Planar fresh;
  ASSERT_TRUE(fresh.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(Digest(fresh), Digest(other));

  Planar nothing;
  EXPECT_FALSE(nothing.SaveLoadFile(Name("never-saved").c_str(), kLoad));
  EXPECT_FALSE(nothing.HoldsStateFile());
}

TEST_F(SaveSet, NamesAreSingleFileNameComponents) {
  Planar table;
  FillTen(table);
  // Each of these would name no file, a directory, or something outside the folder of the sets.
  // Save and load must both refuse them.
  for (const wchar_t* bad : {L"", L"..", L".", L"a/b", L"../up", L"/abs"}) {
    EXPECT_FALSE(table.SaveLoadFile(bad, kSave)) << qe_platform::ToUtf8(bad);
    EXPECT_FALSE(table.SaveLoadFile(bad, kLoad));
  }
  EXPECT_FALSE(table.SaveLoadFile(nullptr, kSave));
  EXPECT_FALSE(table.SaveLoadFile(Name("memory").c_str(), static_cast<StatusSaver::Operation>(0)));
  // The records are still in the table's own store.
  double v = 0;
  ASSERT_TRUE(table.GetField<1>(9, &v));
  EXPECT_EQ(v, 4.5);
}

TEST_F(SaveSet, StateVersionAndClassVersionMustMatch) {
  const std::wstring name = Name("versions");
  {
    // The inner scope destroys the table, so nothing holds the set while its state file is
    // rewritten by hand.
    Planar table;
    FillTen(table);
    ASSERT_TRUE(table.SaveLoadFile(name.c_str(), kSave));
  }
  const std::string path = qe_test::SaveSetFile(name, "ds00");
  const std::vector<uint8_t> good = qe_test::StorageFileData(path);
  ASSERT_EQ(good.size(), 1048u);

  // The save-set version, the class version, nRec and nFields.
  const struct {
    size_t at;
    uint8_t value;
  } patches[] = {{0, 11}, {4, 30}, {30, 3}, {42, 2}};
  // Offsets count from the save-set version, so the block begins at 4. Byte 30 is nRec, 26 into
  // the block, and 42 is nFields, 38 into it. Each patch changes one low byte and leaves the rest
  // intact, such as version 10 to 11 or 31 to 30.
  for (const auto& patch : patches) {
    std::vector<uint8_t> bad = good;
    bad[patch.at] = patch.value;
    ASSERT_TRUE(qe_test::WriteStorageFile(path, bad, 1));
    Planar loaded;
    FillTen(loaded);
    EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad)) << patch.at;
    // The table is left as it was, writable.
    EXPECT_EQ(loaded.GetnRecords(), 10);
    const double v = 1;
    EXPECT_TRUE(loaded.SetField<1>(0, &v));
  }
  // Trailing bytes after the register stream are refused too.
  std::vector<uint8_t> longer = good;
  // One extra byte is enough: the stream must end exactly where the file's data ends.
  longer.push_back(0);
  ASSERT_TRUE(qe_test::WriteStorageFile(path, longer, 1));
  Planar loaded;
  EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad));
  ASSERT_TRUE(qe_test::WriteStorageFile(path, good, 1));
  EXPECT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
}

TEST_F(SaveSet, MillionRecordsLoadInAnotherProcessWithTheSameDigest) {
  const std::wstring name = Name("million");
  constexpr int64_t kRecords = 1000000;
  Planar table;
  const Id ids[] = {FieldStorageBase::kValue};
  ASSERT_TRUE(table.Init(1, ids, nullptr));
  ASSERT_TRUE(table.SetnRecords(kRecords, false));
  for (int64_t i = 0; i < kRecords; ++i) {
    // The quotient and remainder together identify the record, so a misplaced one changes the
    // digest. Record 999999 is (168, 987, 999.999).
    const double record[3] = {static_cast<double>(i % 1013), static_cast<double>(i / 1013), i * 0.001};
    ASSERT_TRUE(table.SetRecord(i, reinterpret_cast<const char*>(record)));
  }
  const std::string digest = Digest(table);
  ASSERT_TRUE(table.SaveLoadFile(name.c_str(), kSave));

  // Each step has its own return code, because a check that fails inside another process would not
  // be recorded in this one. 0 means that all of them passed.
  const int code = qe_test::RunInChildProcess([&]() -> int {
    Planar loaded;
    if (!loaded.SaveLoadFile(name.c_str(), kLoad)) return 1;
    if (loaded.GetnRecords() != kRecords) return 2;
    unsigned char kept[16];
    if (loaded.QueryMD5(kept, true) != 0 || Hex(kept) != digest) return 3;
    // The bytes themselves give the same digest when hashed anew.
    Planar rebuilt(true);
    // The loaded table may answer with the digest stored in its block, so the records are copied
    // into a fresh in-memory table, whose digest has to come from the bytes.
    if (!rebuilt.Init(1, ids, nullptr) || !rebuilt.SetnRecords(kRecords, false)) return 4;
    share_ns::DataTableStatus cursor;
    loaded.InitStatus(cursor);
    std::vector<char> record(24);
    for (int64_t i = 0; i < kRecords; ++i) {
      if (!loaded.GetRecord(i, record.data(), cursor) || !rebuilt.SetRecord(i, record.data())) return 5;
    }
    cursor.ReleaseFrame();
    unsigned char fresh[16];
    if (rebuilt.QueryMD5(fresh, true) != 0 || Hex(fresh) != digest) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
