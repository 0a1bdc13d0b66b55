/*
 * These tests put planar, segment, integer and three-axis storages through declaring, appending,
 * building, querying, saving and loading. The helpers follow the order the storage needs: Declare
 * sets up the fields, Append adds records, BuildNodes sorts them into a tree, and CircleQuery
 * binds a cursor that Collect drains. Expected counts come from small grids that can be worked out
 * by hand, while the save tests compare raw file bytes. The fixture remembers each save name it
 * hands out and removes the files when the test ends.
 */
#include "qeengine/data_storage.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/feature_storage_2d.h"
#include "support/child_process.h"
#include "support/hex_bytes.h"
#include "support/save_set_files.h"

namespace {

using share_ns::FieldStorageBase;
using Id = FieldStorageBase::eFieldID;
using qe_ns::DataStorage2D;
using qe_ns::FeatureStorage2D;
using StatusSaver::kLoad;
using StatusSaver::kSave;
using Pos = DataStorage2D::RecordPos;

// Fields 1 (a value) and 24 (a link), records (x, y).
void Declare(share_ns::DataStorage<double, 1, 2>& storage) {
  // Must run before Append, which writes both of these fields. A failed ASSERT in here leaves only
  // this helper, not the test that called it.
  const Id ids[] = {FieldStorageBase::kValue, FieldStorageBase::kLinkIndex};
  ASSERT_TRUE(storage.Init(2, ids, nullptr));
}

// The index from AddRecord holds only until a build reorders the records. A test that needs to
// recognise a record after that passes a link, which travels with it.
void Append(share_ns::DataStorage<double, 1, 2>& storage, double x, double y, int64_t link = 0) {
  const int64_t i = storage.AddRecord(true);
  ASSERT_GE(i, 0);
  const double xy[2] = {x, y};
  const double value = x + y;
  ASSERT_TRUE(storage.SetCoordinates(i, xy, 0));
  ASSERT_TRUE(storage.SetField<1>(i, &value));
  ASSERT_TRUE(storage.SetField<24>(i, &link));
}

// Drains the cursor and accepts only -1 as its end. Distances are appended to the caller's vector
// without clearing it first.
std::vector<int64_t> Collect(const share_ns::DataStorage<double, 1, 2>& storage, Pos& pos,
                             std::vector<double>* distances = nullptr) {
  std::vector<int64_t> out;
  for (;;) {
    double d;
    double offsets[2];
    const int64_t r = storage.NextRecord(pos, &d, offsets);
    if (r < 0) {
      EXPECT_EQ(r, -1);
      return out;
    }
    out.push_back(r);
    if (distances != nullptr) distances->push_back(d);
  }
}

// The limit is a squared distance and is inclusive. With scale 1.0, a limit of 4 reaches records
// up to 2 away, which on a unit grid is 13 points: one at squared distance 0 and four each at 1, 2
// and 4.
std::vector<int64_t> CircleQuery(const share_ns::DataStorage<double, 1, 2>& storage, Pos& pos, double x, double y,
                                 double limit, bool sorted = false, int count = 0) {
  const double c[2] = {x, y};
  storage.InitQuery(pos, -1, false, c, 1.0, limit, sorted, count, false);
  return Collect(storage, pos);
}

class DataStorageTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so a broken test does not leave its files behind.
  void TearDown() override {
    for (const std::wstring& name : names_) qe_test::RemoveSaveSet(name);
  }
  // The name is recorded before anything is saved under it, so a save that fails halfway is still
  // cleaned up. It is returned by value because a later call may reallocate the vector.
  std::wstring Name(const std::string& tag) {
    names_.push_back(qe_test::UniqueSaveName(tag));
    return names_.back();
  }

 private:
  std::vector<std::wstring> names_;
};

TEST_F(DataStorageTest, SeventeenRecordsSaveTheirGoldenNodes) {
  DataStorage2D storage;
  Declare(storage);
  // Appended from 16 down to 0, so finding x equal to the index after the build shows that the
  // records were physically reordered.
  for (int x = 16; x >= 0; --x) Append(storage, x, 5.0);
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  for (int i = 0; i < 17; ++i) {
    double xy[2];
    ASSERT_TRUE(storage.GetCoordinates(i, xy, 0));
    EXPECT_EQ(xy[0], double(i));
  }
  EXPECT_EQ(storage.GetnCoincident(), 0);
  double box[2][2];
  ASSERT_TRUE(storage.QueryBox(box));
  EXPECT_EQ(box[0][0], 0.0);
  EXPECT_EQ(box[1][0], 16.0);

  const std::wstring name = Name("seventeen");
  ASSERT_TRUE(storage.SaveLoadFile(name.c_str(), kSave));
  // Each node takes 64 bytes: the record range, the two child indices, then the low and high
  // corners of the box. Leaves have -1 for both children. The root's range [0, 17) is split into
  // [0, 9) and [9, 17), and each box fits its own records tightly.
  const std::string nodes =
      // {0, 17, 1, 2}, box (0, 5) .. (16, 5)
      "0000000000000000 1100000000000000 0100000000000000 0200000000000000 "
      "0000000000000000 0000000000001440 0000000000003040 0000000000001440 "
      // {0, 9, -1, -1}, box (0, 5) .. (8, 5)
      "0000000000000000 0900000000000000 FFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFF "
      "0000000000000000 0000000000001440 0000000000002040 0000000000001440 "
      // {9, 17, -1, -1}, box (9, 5) .. (16, 5)
      "0900000000000000 1100000000000000 FFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFF "
      "0000000000002240 0000000000001440 0000000000003040 0000000000001440";
  // Only the payload is compared; the trailer that follows it in the file is left out.
  EXPECT_EQ(qe_test::ToHex(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds02"))),
            qe_test::ToHex(qe_test::HexBytes(nodes)));
  std::ifstream runs(qe_test::SaveSetFile(name, "ds03"));
  EXPECT_FALSE(runs.good()) << "no run, no part";

  // The saved storage still answers its queries.
  Pos pos;
  // Records 8 and 9 both lie at squared distance 0.25, exactly on the limit. They sit in different
  // leaves, so the query has to visit both.
  EXPECT_EQ(CircleQuery(storage, pos, 8.5, 5, 0.25).size(), 2u);
}

TEST_F(DataStorageTest, DigestIsTakenBeforeTheReordering) {
  DataStorage2D built;
  // Filled with the same records but never built, so its digest reflects the append order.
  DataStorage2D twin(true);
  Declare(built);
  Declare(twin);
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> u(0, 10);
  for (int i = 0; i < 500; ++i) {
    const double x = u(random), y = u(random);
    Append(built, x, y, i);
    Append(twin, x, y, i);
  }
  ASSERT_TRUE(built.BuildNodes(nullptr));
  unsigned char a[16], b[16];
  ASSERT_EQ(built.QueryMD5(a, true), 0);
  ASSERT_EQ(twin.QueryMD5(b, true), 0);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

TEST_F(DataStorageTest, TypesModesAndEmptyStorages) {
  DataStorage2D storage;
  FeatureStorage2D features;
  share_ns::DataTable<double, 1, 2> table;
  EXPECT_EQ(storage.GetType(), share_ns::kDataStorageType);
  EXPECT_EQ(features.GetType(), share_ns::kDataStorageType);
  EXPECT_EQ(table.GetType(), share_ns::kDataTableType);
  EXPECT_FALSE(storage.IsMemory());
  EXPECT_FALSE(features.IsMemory());

  Declare(storage);
  Pos pos;
  EXPECT_TRUE(CircleQuery(storage, pos, 0, 0, 1e300, true, 10).empty()) << "never built";
  EXPECT_FALSE(storage.SaveLoadFile(Name("unbuilt").c_str(), kSave)) << "no tree to save";
  // Building over no records succeeds, and that separates an empty tree from an absent one: there
  // is still no box and no hit, but the storage can now be saved.
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  double box[2][2];
  EXPECT_FALSE(storage.QueryBox(box));
  EXPECT_TRUE(CircleQuery(storage, pos, 0, 0, 1e300, true, 10).empty());
  EXPECT_TRUE(storage.SaveLoadFile(Name("empty").c_str(), kSave));

  // An in-memory storage builds and answers queries like the others, but refuses to be saved.
  DataStorage2D memory(true);
  Declare(memory);
  Append(memory, 1, 1);
  ASSERT_TRUE(memory.BuildNodes(nullptr));
  EXPECT_FALSE(memory.SaveLoadFile(Name("memory").c_str(), kSave));
  EXPECT_EQ(CircleQuery(memory, pos, 1, 1, 0).size(), 1u) << "one cursor serves several storages";
}

TEST_F(DataStorageTest, CancelAndFailedBuildsLeaveNoTree) {
  DataStorage2D storage;
  Declare(storage);
  // 97 and 89 share no factor, so positions repeat only after 8633 records and these 3000 are all
  // distinct.
  for (int i = 0; i < 3000; ++i) Append(storage, i % 97, i % 89);
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  Pos pos;
  EXPECT_EQ(CircleQuery(storage, pos, 5, 5, 1e300).size(), 3000u);
  // A cancelled build also throws away the good tree that was there before, so the box and the
  // queries go with it.
  const volatile int32_t raised = 1;
  EXPECT_FALSE(storage.BuildNodes(&raised));
  double box[2][2];
  EXPECT_FALSE(storage.QueryBox(box));
  EXPECT_TRUE(CircleQuery(storage, pos, 5, 5, 1e300).empty()) << "no half tree is queried";
  EXPECT_EQ(storage.GetnCoincident(), 0);
  // The cancelled build keeps the records themselves, so building again brings all 3000 back.
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  EXPECT_EQ(CircleQuery(storage, pos, 5, 5, 1e300).size(), 3000u);
}

TEST_F(DataStorageTest, CoincidentRunsAndCountNearest) {
  DataStorage2D storage;
  Declare(storage);
  // Every third record goes to (7, 7), ten in all, and the other twenty lie at distinct points (i,
  // -i). With the five added below at (-2, -2), that gives two runs totalling 15 records.
  for (int i = 0; i < 30; ++i) Append(storage, i % 3 == 0 ? 7.0 : i, i % 3 == 0 ? 7.0 : -i, i);
  for (int i = 0; i < 5; ++i) Append(storage, -2, -2, 100 + i);
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  ASSERT_EQ(storage.GetnCoincident(), 2);
  const auto first = storage.GetCoincident(0);
  const auto second = storage.GetCoincident(1);
  // Runs are half-open ranges in ascending order, so the first may end exactly where the second
  // begins but may not overlap it.
  EXPECT_LT(first.second, second.first + 1);
  EXPECT_EQ((first.second - first.first) + (second.second - second.first), 15);
  EXPECT_EQ(storage.GetCoincident(2), std::make_pair(int64_t{-1}, int64_t{-1}));

  Pos pos;
  std::vector<double> distances;
  const double c[2] = {7, 7};
  // The count is a minimum and not a cap: whatever lies within the limit is returned even when
  // that exceeds it. Ten records lie at distance 0, so asking for 3 still gives all 10.
  storage.InitQuery(pos, -1, false, c, 1.0, 0.0, true, 3, false);
  const auto hits = Collect(storage, pos, &distances);
  EXPECT_EQ(hits.size(), 10u) << "the 3 nearest, then every record at the centre";
  for (double d : distances) EXPECT_EQ(d, 0.0);

  // By field 24: the link value 100 leaves out exactly one record.
  const double corner[2] = {-2, -2};
  storage.InitQuery(pos, 100, true, corner, 1.0, 0.0, true, 0, false);
  EXPECT_EQ(Collect(storage, pos).size(), 4u);
  // With the flag off, the value 100 is not looked up among the links, so the record that carries
  // it is returned as well.
  storage.InitQuery(pos, 100, false, corner, 1.0, 0.0, true, 0, false);
  EXPECT_EQ(Collect(storage, pos).size(), 5u);

  const double at[2] = {-2, -2};
  // The form without radius or limit finds the records lying exactly at the point.
  storage.InitQuery(pos, -1, false, at);
  EXPECT_EQ(Collect(storage, pos).size(), 5u);
}

// Global so that the count outlives the holders. The test resets it first, since it would
// otherwise carry over between repeated runs.
int g_holders_deleted = 0;
// The storage it is given to owns and deletes it, whereas the target is only borrowed.
class Holder : public DataStorage2D::DataStorageHolder {
 public:
  explicit Holder(share_ns::DataStorage<double, 1, 2>* target) : target_(target) {}
  ~Holder() override { ++g_holders_deleted; }
  share_ns::DataStorage<double, 1, 2>* GetDataStorage() override { return target_; }

 private:
  share_ns::DataStorage<double, 1, 2>* target_;
};

TEST_F(DataStorageTest, HolderIsOwnedAndDroppedByBuildAndClean) {
  g_holders_deleted = 0;
  DataStorage2D original;
  DataStorage2D storage;
  Declare(storage);
  Append(storage, 1, 2);
  EXPECT_EQ(storage.GetOriginalDataStorage(), &storage);
  storage.SetOriginalDataStorage(new Holder(&original));
  EXPECT_EQ(storage.GetOriginalDataStorage(), &original);
  // Copied while the holder is still set. The copy names itself as its original, so the holder
  // keeps a single owner and is deleted once.
  DataStorage2D copy(storage);
  EXPECT_EQ(copy.GetOriginalDataStorage(), &copy) << "a copy owns no holder";
  // Setting a new holder deletes the one it replaces.
  storage.SetOriginalDataStorage(new Holder(&original));
  EXPECT_EQ(g_holders_deleted, 1);
  // A build makes the storage its own original again and so drops the holder, just as Clean does
  // below.
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  EXPECT_EQ(g_holders_deleted, 2);
  EXPECT_EQ(storage.GetOriginalDataStorage(), &storage);
  storage.SetOriginalDataStorage(new Holder(&original));
  storage.Clean();
  EXPECT_EQ(g_holders_deleted, 3);
}

TEST_F(DataStorageTest, CopiesAndCursorsOutliveTheirStores) {
  for (bool memory : {false, true}) {
    auto source = std::make_unique<DataStorage2D>(memory);
    Declare(*source);
    // Fills a grid 50 wide and 40 high with one record per point, so a circle of squared radius 4
    // around (10, 10) lies wholly inside it and holds 13 records.
    for (int i = 0; i < 2000; ++i) Append(*source, i % 50, i / 50);
    ASSERT_TRUE(source->BuildNodes(nullptr));
    DataStorage2D copy(*source);
    DataStorage2D assigned;
    assigned = *source;
    Pos pos;
    // Held on the heap so that the test can choose when it is destroyed.
    auto cursor = std::make_unique<Pos>();
    EXPECT_EQ(CircleQuery(*source, *cursor, 10, 10, 4).size(), 13u);
    // A cursor left holding frames while its storage is rebuilt, declared
    // anew and destroyed never hands them back into the old stores.
    ASSERT_TRUE(source->BuildNodes(nullptr));
    EXPECT_EQ(CircleQuery(*source, pos, 10, 10, 4).size(), 13u);
    EXPECT_EQ(CircleQuery(*source, *cursor, 10, 10, 4, true, 2).size(), 13u);
    // Declaring the fields anew drops the records and the tree, while the earlier copy and the
    // assigned storage keep theirs.
    source->Init(0, nullptr, nullptr);
    EXPECT_TRUE(CircleQuery(*source, pos, 10, 10, 4).empty());
    // The cursor now moves between two storages, one with a tree and one without. Each InitQuery
    // must release what it held in the previous storage before taking anything from the next.
    EXPECT_EQ(CircleQuery(copy, *cursor, 10, 10, 4).size(), 13u);
    EXPECT_EQ(CircleQuery(*source, *cursor, 10, 10, 4).size(), 0u);
    EXPECT_EQ(CircleQuery(copy, *cursor, 10, 10, 4).size(), 13u);
    source.reset();
    EXPECT_EQ(CircleQuery(copy, pos, 10, 10, 4).size(), 13u);
    EXPECT_EQ(CircleQuery(assigned, pos, 10, 10, 4, true, 1).size(), 13u);
    // A copied cursor has to work on its own, here even against a different storage. With limit 0
    // and count 1, only the record at the centre qualifies.
    Pos copied_cursor(pos);
    EXPECT_EQ(CircleQuery(assigned, copied_cursor, 10, 10, 0, true, 1).size(), 1u);
    // The heap cursor last queried this copy, so its destruction below happens after the stores it
    // used have been dropped.
    copy.Clean();
    EXPECT_TRUE(CircleQuery(copy, pos, 10, 10, 4).empty());
    cursor.reset();
  }
}

TEST_F(DataStorageTest, RecordsAppendedAfterTheBuildAreNotInTheTree) {
  DataStorage2D storage;
  Declare(storage);
  for (int i = 0; i < 40; ++i) Append(storage, i, 0);
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  // This duplicate becomes record 40, while the tree covers records 0 to 39, so the query at (5,
  // 0) still finds only one.
  Append(storage, 5, 0);
  Pos pos;
  EXPECT_EQ(CircleQuery(storage, pos, 5, 0, 0).size(), 1u);
  // The first removal takes the appended record and the second takes one the tree refers to. With
  // 39 records left under a tree built for 40, queries must stop using it.
  storage.RemoveLastRecord();
  storage.RemoveLastRecord();
  EXPECT_TRUE(CircleQuery(storage, pos, 5, 0, 0).empty()) << "a tree over records that are gone is not used";
}

TEST_F(DataStorageTest, SaveLoadInAnotherProcessGivesTheSameTree) {
  const std::wstring name = Name("process");
  const std::wstring again = Name("process-again");
  DataStorage2D storage;
  Declare(storage);
  std::mt19937_64 random(9);
  std::uniform_real_distribution<double> u(0, 100);
  for (int i = 0; i < 20000; ++i) {
    // Every tenth record is rounded onto a grid of 10 by 10 points. That puts 2000 records on 100
    // places, so coincident runs are certain and the runs part gets written.
    if (i % 10 == 0) {
      Append(storage, std::floor(u(random) / 10), std::floor(u(random) / 10), i);
    } else {
      Append(storage, u(random), u(random), i);
    }
  }
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  ASSERT_GT(storage.GetnCoincident(), 0);
  ASSERT_TRUE(storage.SaveLoadFile(name.c_str(), kSave));
  const std::vector<uint8_t> nodes = qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds02"));
  const std::vector<uint8_t> runs = qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds03"));
  ASSERT_FALSE(nodes.empty());
  // Each run is stored as two 64-bit integers, its first record and its end.
  ASSERT_EQ(runs.size(), static_cast<size_t>(storage.GetnCoincident()) * 16);
  Pos pos;
  std::vector<int64_t> expected;
  for (int q = 0; q < 50; ++q) {
    // The queries alternate between sorted and unsorted and use counts from 0 to 6, so both result
    // orders and the widening by count are compared after loading.
    const auto hits = CircleQuery(storage, pos, q * 2.0, 100 - q * 2.0, 9.0, q % 2 == 0, q % 7);
    expected.insert(expected.end(), hits.begin(), hits.end());
  }

  // The parent sees only the exit code, so each step returns its own number to show which one
  // failed.
  const int code = qe_test::RunInChildProcess([&]() -> int {
    DataStorage2D loaded;
    if (!loaded.SaveLoadFile(name.c_str(), kLoad)) return 1;
    if (loaded.GetnCoincident() != static_cast<int64_t>(runs.size() / 16)) return 2;
    for (int64_t k = 0; k < loaded.GetnCoincident(); ++k) {
      int64_t stored[2];
      std::memcpy(stored, runs.data() + k * 16, 16);
      if (loaded.GetCoincident(k) != std::make_pair(stored[0], stored[1])) return 3;
    }
    Pos cursor;
    std::vector<int64_t> found;
    for (int q = 0; q < 50; ++q) {
      const auto hits = CircleQuery(loaded, cursor, q * 2.0, 100 - q * 2.0, 9.0, q % 2 == 0, q % 7);
      found.insert(found.end(), hits.begin(), hits.end());
    }
    // Compares order as well as content, so the loaded tree has to be walked exactly as the saved
    // one was.
    if (found != expected) return 4;
    if (loaded.BuildNodes(nullptr)) return 5;  // the loaded records are read-only
    // Saved again under another name, the loaded tree's bytes are unchanged.
    DataStorage2D reloaded;
    // Loads the original files into a fresh storage, so the refused build above cannot influence
    // the bytes that are saved again.
    if (!reloaded.SaveLoadFile(name.c_str(), kLoad) || !reloaded.SaveLoadFile(again.c_str(), kSave)) return 6;
    if (qe_test::StorageFileData(qe_test::SaveSetFile(again, "ds02")) != nodes) return 7;
    if (qe_test::StorageFileData(qe_test::SaveSetFile(again, "ds03")) != runs) return 8;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DataStorageTest, DamagedNodePartsAreRefused) {
  const std::wstring name = Name("damaged");
  DataStorage2D storage;
  Declare(storage);
  // 23 times 19 is 437, so the last 63 records repeat the positions of the first 63 and the tree
  // contains coincident pairs.
  for (int i = 0; i < 500; ++i) Append(storage, i % 23, i % 19);
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  ASSERT_TRUE(storage.SaveLoadFile(name.c_str(), kSave));
  const std::string path = qe_test::SaveSetFile(name, "ds02");
  const std::vector<uint8_t> whole = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  const std::vector<uint8_t> data = qe_test::StorageFileData(path);
  // The file is the payload followed by a trailer of 72 bytes, which is why the offsets below are
  // counted from the end of data.
  ASSERT_EQ(whole.size(), data.size() + 72);
  const auto write = [&](const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  {
    // Shows that the untouched files load, so the later refusals come from the damage alone. The
    // inner scope destroys this storage before the file is rewritten.
    DataStorage2D loaded;
    ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  }
  // Takes the first and last trailer bytes and two in between. Flipping a single bit in any of
  // them must be enough for the load to be refused.
  for (size_t at : {size_t{0}, size_t{17}, size_t{40}, size_t{71}}) {
    std::vector<uint8_t> flipped = whole;
    flipped[data.size() + at] ^= 0x10;  // one trailer byte
    write(flipped);
    DataStorage2D loaded;
    EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad)) << "trailer byte " << at;
  }
  // A valid trailer over a broken tree: node 0 points at a child past the end.
  std::vector<uint8_t> broken = data;
  const int64_t wrong = 1 << 20;
  // Bytes 24 to 31 of a node hold its second child index. The new value, 1048576, is far more than
  // the nodes needed for 500 records, so the load has to check the tree itself and not just the
  // trailer.
  std::memcpy(broken.data() + 24, &wrong, 8);
  ASSERT_TRUE(qe_test::WriteStorageFile(path, broken, 64));
  DataStorage2D loaded;
  EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad));
  Pos pos;
  EXPECT_TRUE(CircleQuery(loaded, pos, 0, 0, 1e300).empty());
  ASSERT_TRUE(qe_test::WriteStorageFile(path, data, 64));
  // The object that refused the broken file can load the restored one, so a failed load leaves it
  // usable.
  EXPECT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(CircleQuery(loaded, pos, 0, 0, 1e300).size(), 500u);
}

TEST_F(DataStorageTest, FeatureStorageTestsSegmentsByTheirBoxes) {
  FeatureStorage2D features;
  ASSERT_TRUE(features.Init(0, nullptr, nullptr));
  for (int i = 0; i < 100; ++i) {
    const int64_t r = features.AddRecord(true);
    // Each segment runs from (i, 0) to (i + 0.5, 10). The boxes are half a unit wide with gaps
    // between them, so the point (10.25, 5) lies in the box of segment 10 only.
    const double p0[2] = {double(i), 0.0};
    const double p1[2] = {double(i) + 0.5, 10.0};
    ASSERT_TRUE(features.SetCoordinates(r, p0, 0));
    ASSERT_TRUE(features.SetCoordinates(r, p1, 1));
  }
  ASSERT_TRUE(features.BuildNodes(nullptr));
  double box[2][2];
  ASSERT_TRUE(features.QueryBox(box));
  EXPECT_EQ(box[1][1], 10.0) << "the box of all points";
  FeatureStorage2D::RecordPos pos;
  const double at[2] = {10.25, 5.0};
  features.InitQuery(pos, -1, false, at);
  int n = 0;
  while (features.NextRecord(pos, nullptr, nullptr) >= 0) ++n;
  EXPECT_EQ(n, 1);
  // The nearest point of that box is (10.25, 10), which gives squared distance 100 and offsets (0,
  // -10), measured from the centre to the box. The segment itself comes no closer than this, and
  // its endpoint (10.5, 10) would give 100.0625, so the result is the distance to the box.
  const double c[2] = {10.25, 20.0};
  features.InitQuery(pos, -1, false, c, 1.0, 100.0, true, 0, false);
  double d = -1;
  double offsets[2];
  ASSERT_GE(features.NextRecord(pos, &d, offsets), 0);
  EXPECT_EQ(d, 100.0);
  EXPECT_EQ(offsets[0], 0.0);
  EXPECT_EQ(offsets[1], -10.0);
}

TEST_F(DataStorageTest, IntegerCellStorages) {
  share_ns::DataStorage<int32_t, 1, 2> cells(true);
  EXPECT_FALSE(cells.IsMemory()) << "cell storages are always file-backed";
  ASSERT_TRUE(cells.Init(0, nullptr, nullptr));
  const int32_t points[][2] = {{9, 9}, {10, 3}, {0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}};
  for (const auto& p : points) {
    const int64_t r = cells.AddRecord(true);
    ASSERT_TRUE(cells.SetCoordinates(r, p, 0));
  }
  ASSERT_TRUE(cells.BuildNodes(nullptr));
  share_ns::DataStorage<int32_t, 1, 2>::RecordPos pos;
  // The lower bound belongs to the box and the upper does not: (0, 0) is counted and (10, 3) is
  // not.
  const int32_t box[2][2] = {{0, 0}, {10, 10}};
  cells.InitQuery(pos, -1, false, box);
  int n = 0;
  while (cells.NextRecord(pos, nullptr, nullptr) >= 0) ++n;
  EXPECT_EQ(n, 6) << "(10, 3) lies on the exclusive upper bound";
  // The centre may be fractional even though the cells are integers. The four cells around it each
  // lie at 0.25 + 0.25 = 0.5, exactly on the limit, while (2, 0) is at 2.25 + 0.25 = 2.5 and stays
  // out.
  const double centre[2] = {0.5, 0.5};
  cells.InitQuery(pos, -1, false, centre, 1.0, 0.5, false, 0, false);
  n = 0;
  double d;
  while (cells.NextRecord(pos, &d, nullptr) >= 0) {
    EXPECT_EQ(d, 0.5);
    ++n;
  }
  EXPECT_EQ(n, 4);
}

}  // namespace

namespace {

TEST(DataStorage3DTest, CirclesSpanThreeAxesAndEllipsesThePlane) {
  share_ns::DataStorage<double, 1, 3> storage;
  ASSERT_TRUE(storage.Init(0, nullptr, nullptr));
  for (int i = 0; i < 300; ++i) {
    const int64_t r = storage.AddRecord(true);
    // Makes three layers of 10 by 10 points at z = 0, 10 and 20. The integer division i / 100
    // picks the layer: record 155, for example, becomes (5, 5, 10).
    const double p[3] = {double(i % 10), double((i / 10) % 10), double(i / 100) * 10};
    ASSERT_TRUE(storage.SetCoordinates(r, p, 0));
  }
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  double box[2][3];
  ASSERT_TRUE(storage.QueryBox(box));
  EXPECT_EQ(box[1][2], 20.0);
  share_ns::DataStorage<double, 1, 3>::RecordPos pos;
  const double centre[3] = {5, 5, 10};
  // All three axes count here, so the records above and below the centre, 10 away in z, are far
  // outside a squared limit of 1.
  storage.InitQuery(pos, -1, false, centre, 1.0, 1.0, false, 0, false);
  int n = 0;
  double offsets[3];
  while (storage.NextRecord(pos, nullptr, offsets) >= 0) ++n;
  EXPECT_EQ(n, 5) << "the centre and its four neighbours in the plane z = 10";
  // The ellipse ignores z: one record per height.
  storage.InitQuery(pos, -1, false, centre, 1.0, 1.0, 0.0, 0.0, true, 0);
  n = 0;
  double d;
  while (storage.NextRecord(pos, &d, offsets) >= 0) {
    // The distance is measured in the plane alone, so (5, 5) gives zero at all three heights.
    EXPECT_EQ(d, 0.0);
    ++n;
  }
  EXPECT_EQ(n, 3);
}

}  // namespace
