// Save sets are outside input: damaged whole-state and part files must be
// refused (false) without a crash, an out-of-bounds access or a huge
// allocation. Run under the sanitizers in CI.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/data_table.h"
#include "support/save_set_files.h"
#include "support/scratch_folder.h"

namespace {

using share_ns::DataTable;
using share_ns::DataTableStatus;
using share_ns::FieldStorageBase;
using Id = FieldStorageBase::eFieldID;
using Planar = DataTable<double, 1, 2>;
using StatusSaver::kLoad;
using StatusSaver::kSave;

// Offsets in the whole-state data of the table saved below (s = 3 sequential
// entries, v = 3 values): the save-set version takes the first 4 bytes.
constexpr size_t kBlock = 4;
constexpr size_t kSequentialCount = kBlock + 50;
constexpr size_t kFiniteCount = kBlock + 954 + 8 * 3;
constexpr size_t kMinMaxCount = kBlock + 958 + 8 * 3 + 8 * 3;
constexpr size_t kMeanCount = kBlock + 962 + 8 * 3 + 24 * 3;
constexpr size_t kDeviationCount = kBlock + 966 + 8 * 3 + 32 * 3;
constexpr size_t kRecordCount = kBlock + 970 + 8 * 3 + 40 * 3;

class SaveSetFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = qe_test::UniqueSaveName("fuzz");
    Planar table;
    const Id ids[] = {FieldStorageBase::kValue, FieldStorageBase::kSourceId};
    const unsigned counts[] = {2, 1};
    ASSERT_TRUE(table.Init(2, ids, counts));
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(table.AddRecord(true), i);
      const double xy[2] = {i * 1.0, i * 3.0};
      const double v[2] = {i * 0.5, -i * 1.0};
      const int32_t source = i;
      ASSERT_TRUE(table.SetCoordinates(i, xy, 0));
      ASSERT_TRUE(table.SetField(i, FieldStorageBase::kValue, &v[0], 0));
      ASSERT_TRUE(table.SetField(i, FieldStorageBase::kValue, &v[1], 1));
      ASSERT_TRUE(table.SetField<0>(i, &source));
    }
    ASSERT_TRUE(table.ComputeFieldStats(FieldStorageBase::kValue));
    ASSERT_TRUE(table.SaveLoadFile(name_.c_str(), kSave));
    state_ = qe_test::StorageFileData(qe_test::SaveSetFile(name_, "ds00"));
    part_ = qe_test::StorageFileData(qe_test::SaveSetFile(name_, "ds01"));
    ASSERT_EQ(state_.size(), kRecordCount + 8 + 1 + 1 + 16);
    ASSERT_EQ(part_.size(), 40u * 36u);
  }
  void TearDown() override { qe_test::RemoveSaveSet(name_); }

  // Writes the given whole-state data (and part data) as well-formed storage
  // files and loads them. A load that succeeds must give a table whose every
  // record and field can be read.
  bool Load(const std::vector<uint8_t>& state, const std::vector<uint8_t>& part) {
    EXPECT_TRUE(qe_test::WriteStorageFile(qe_test::SaveSetFile(name_, "ds00"), state, 1));
    EXPECT_TRUE(qe_test::WriteStorageFile(qe_test::SaveSetFile(name_, "ds01"), part, 1));
    Planar table;
    if (!table.SaveLoadFile(name_.c_str(), kLoad)) {
      EXPECT_FALSE(table.HoldsStateFile());
      return false;
    }
    CheckUsable(table);
    return true;
  }
  bool Load(const std::vector<uint8_t>& state) { return Load(state, part_); }

  static void CheckUsable(Planar& table) {
    EXPECT_TRUE(table.IsInit());
    DataTableStatus cursor;
    table.InitStatus(cursor);
    std::vector<char> record(table.GetnRecordSize() + 1);
    for (int64_t i = 0; i < table.GetnRecords(); ++i) {
      ASSERT_TRUE(table.GetRecord(i, record.data()));
      ASSERT_TRUE(table.GetRecord(i, record.data(), cursor));
    }
    cursor.ReleaseFrame();
    for (int s = 0; s < table.GetnSequentialFields(); ++s) {
      unsigned char value[8];
      const Id id = table.GetSequentialFieldID(s);
      if (table.GetnRecords() > 0) {
        EXPECT_TRUE(table.GetField(0, id, value, table.GetSequentialFieldValue(s)));
      }
      table.ComputeFieldStats(id);
      unsigned char low[8], high[8];
      EXPECT_TRUE(table.QueryMinMax(id, low, high, table.GetSequentialFieldValue(s)));
    }
    unsigned char digest[16];
    EXPECT_EQ(table.QueryMD5(digest, false), 0);
    table.CorrectOrderOfFields();
  }

  std::wstring name_;
  std::vector<uint8_t> state_;
  std::vector<uint8_t> part_;
};

TEST_F(SaveSetFuzz, TheUndamagedSetLoads) { EXPECT_TRUE(Load(state_)); }

TEST_F(SaveSetFuzz, EveryTruncationIsRefused) {
  for (size_t length = 0; length < state_.size(); ++length) {
    EXPECT_FALSE(Load(std::vector<uint8_t>(state_.begin(), state_.begin() + length))) << length;
  }
  // Records missing from the part, at the end or entirely.
  for (size_t cut : {size_t{1}, size_t{35}, size_t{36}, part_.size()}) {
    EXPECT_FALSE(Load(state_, std::vector<uint8_t>(part_.begin(), part_.end() - cut))) << cut;
  }
  // Whole files cut short, trailers included.
  const std::string path = qe_test::SaveSetFile(name_, "ds00");
  ASSERT_TRUE(qe_test::WriteStorageFile(path, state_, 1));
  const std::vector<uint8_t> whole = qe_test::ReadWholeFile(path);
  for (size_t length : {size_t{0}, size_t{10}, size_t{71}, whole.size() - 72, whole.size() - 1}) {
    ASSERT_TRUE(qe_test::WriteWholeFile(path, std::vector<uint8_t>(whole.begin(), whole.begin() + length)));
    Planar table;
    EXPECT_FALSE(table.SaveLoadFile(name_.c_str(), kLoad)) << length;
  }
}

TEST_F(SaveSetFuzz, HugeCountsAreRefusedBeforeAnyAllocation) {
  const struct {
    size_t at;
    int width;
    uint64_t value;
  } cases[] = {
      {kSequentialCount, 4, 0xFFFFFFFFu},   {kSequentialCount, 4, 0x10000000u}, {kSequentialCount, 4, 4},
      {kFiniteCount, 4, 0xFFFFFFFFu},       {kFiniteCount, 4, 2},              {kMinMaxCount, 4, 0x7FFFFFFFu},
      {kMinMaxCount, 4, 3},                 {kMeanCount, 4, 0xFFFFFFF0u},      {kDeviationCount, 4, 0x20000000u},
      {kBlock + 38, 4, 0xFFFFFFFFu},        {kBlock + 42, 4, 0xFFFFFFFFu},     {kBlock + 42, 4, 0x7FFFFFFFu},
      {kBlock + 46, 4, 0xFFFFFFFFu},        {kBlock + 46, 4, 0x7FFFFFFFu},     {kBlock + 46, 4, 43},
      {kRecordCount, 8, 0x7FFFFFFFFFFFFFFFull}, {kRecordCount, 8, uint64_t{1} << 40}, {kRecordCount, 8, 41},
      {kRecordCount, 8, ~uint64_t{0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = state_;
    std::memcpy(bad.data() + c.at, &c.value, c.width);
    EXPECT_FALSE(Load(bad)) << c.at << " " << c.value;
  }
  // Statistics that count more values than there are records.
  std::vector<uint8_t> fewer = state_;
  const uint64_t ten = 10;
  std::memcpy(fewer.data() + kRecordCount, &ten, 8);
  EXPECT_FALSE(Load(fewer));
  // A part holding more bytes than the records need is fine.
  std::vector<uint8_t> longer = part_;
  longer.resize(part_.size() + 36);
  EXPECT_TRUE(Load(state_, longer));
}

TEST_F(SaveSetFuzz, LayoutTablesThatDoNotPackTheRecordAreRefused) {
  // Offsets of the count, first and offset tables (75 uint32 each), and the
  // entries of ids 0 and 1.
  const size_t count = kBlock + 54 + 24, first = count + 300, offset = first + 300;
  const struct {
    size_t at;
    uint32_t value;
  } cases[] = {
      {count + 4, 3},         // field 1 with 3 values
      {count + 0, 0},         // field 0 without values
      {first + 0, 1},         // field 0 overlapping field 1's values
      {first + 4, 0xFFFFFFFF},
      {offset + 4, 17},       // field 1 one byte later
      {offset + 0, 24},       // field 0 overlapping field 1
      {offset + 8, 16},       // field 2 present without a count
      {count + 8, 1},         // field 2 counted but absent
      {first + 8, 0},         // field 2 absent with a first value
      {offset + 4, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = state_;
    std::memcpy(bad.data() + c.at, &c.value, 4);
    EXPECT_FALSE(Load(bad)) << c.at << " " << c.value;
  }
  // Sequential entries naming an absent field, a value beyond the count, or
  // one value twice.
  const size_t sequential = kBlock + 54;
  const uint32_t entries[][2] = {{2, 0}, {1, 2}, {1, 0}, {75, 0}};
  for (const auto& entry : entries) {
    std::vector<uint8_t> bad = state_;
    std::memcpy(bad.data() + sequential + 8, entry, 8);
    EXPECT_FALSE(Load(bad)) << entry[0] << "," << entry[1];
  }
  // The flag bytes must be 0 or 1.
  std::vector<uint8_t> bad = state_;
  bad[kRecordCount + 9] = 2;
  EXPECT_FALSE(Load(bad));
}

TEST_F(SaveSetFuzz, RandomDamageNeverCrashes) {
  std::mt19937_64 random(20240611);
  int accepted = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> bad = state_;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int f = 0; f < flips; ++f) bad[random() % bad.size()] = static_cast<uint8_t>(random());
    if (round % 5 == 0) bad.resize(random() % (bad.size() + 64), static_cast<uint8_t>(random()));
    if (Load(bad)) ++accepted;
  }
  // The order of the sequential list and the last bits of a mean or a
  // deviation (within their rounding) are held by no check, so a little
  // damage loads; most does not.
  EXPECT_LT(accepted, 1500);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> noise(random() % 2048);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    EXPECT_FALSE(Load(noise));
    std::vector<uint8_t> part = part_;
    part.resize(random() % (part.size() + 100));
    Load(state_, part);
  }
}

}  // namespace
