/*
 * Checks that a geodesic point storage survives being written to a set of part files and read
 * back, and that unsuitable or damaged input is refused. The tests build a storage from points,
 * save it, and then either compare the bytes of the parts with expected ones, load them into a
 * second object, or alter a part before loading. Building has to come before saving, because a
 * storage without a tree is refused. The fixture collects the names of the sets used and removes
 * their files after each test.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/data_storage_3d.h"
#include "qeengine/data_storage_geodesic.h"
#include "storage/status_saver_fields.h"
#include "support/geodesic_oracle.h"
#include "support/hex_bytes.h"
#include "support/save_set_files.h"
#include "support/scratch_folder.h"

namespace {

using Geodesic = share_ns::DataStorageGeodesic<double>;
using qe_ns::DataStorage3DGeodesic;
using qe_test::Point3;
using StatusSaver::kLoad;
using StatusSaver::kSave;
constexpr double kDegree = 0.017453292519943295;

class GeodesicSaveSet : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::wstring& name : names_) qe_test::RemoveSaveSet(name);
  }
  // Records the name before anything is written under it, so the files are removed even when an
  // assertion ends the test early or the save was expected to fail.
  std::wstring Name(const std::string& tag) {
    names_.push_back(qe_test::UniqueSaveName(tag));
    return names_.back();
  }
  // Fills the table first and builds the tree from it afterwards. The unit name is just carried
  // along: the scale stays kDegree whatever text is passed. The checks are EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  static std::unique_ptr<DataStorage3DGeodesic> Earth(const std::vector<Point3>& points, bool in_memory = false,
                                                      const wchar_t* unit = L"Degree") {
    auto storage = std::make_unique<DataStorage3DGeodesic>(in_memory, qe_test::kWgs84A, qe_test::kWgs84E2, -180.0,
                                                           kDegree, unit);
    EXPECT_TRUE(qe_test::FillPointTable(*storage, points));
    EXPECT_TRUE(storage->BuildNodes(nullptr));
    return storage;
  }
  static std::string Digest(const Geodesic& storage) {
    unsigned char digest[16];
    EXPECT_EQ(storage.QueryMD5(digest, true), 0);
    return qe_test::ToHex(digest, 16);
  }
  static std::vector<uint8_t> NodeBytes(const Geodesic& storage) {
    const auto nodes = qe_test::ReadNodes(storage);
    std::vector<uint8_t> bytes(nodes.size() * sizeof(nodes[0]));
    // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), nodes.data(), bytes.size());
    return bytes;
  }
  // Returns the records in the order the sorted query delivers them, so comparing two results
  // checks the ranking as well as the set. The excluded index -1 matches no record, and a negative
  // return ends the loop.
  static std::vector<int64_t> Nearest(const Geodesic& storage, const Point3& centre, int count) {
    Geodesic::RecordPos pos;
    storage.InitQuery(pos, -1, false, centre.data(), qe_test::kWgs84A, 0.0, true, count, false);
    std::vector<int64_t> found;
    for (int64_t r; (r = storage.NextRecord(pos, nullptr, nullptr)) >= 0;) found.push_back(r);
    return found;
  }

  std::vector<std::wstring> names_;
};

TEST_F(GeodesicSaveSet, GoldenRegisterStreamAndPartFiles) {
  const std::wstring name = Name("golden");
  // Five copies of one point give the smallest storage that still has a run. They exceed the leaf
  // capacity of 4, but coincident points are not split, hence the single node expected below.
  auto storage = Earth(std::vector<Point3>(5, qe_test::WgsPoint(10, 20)));
  ASSERT_TRUE(storage->SaveLoadFile(name.c_str(), kSave));
  const std::vector<uint8_t> state = qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds00"));
  // Two fields (1 and 24) give a record table block of 980 + 8 x 2 + 40 x 2
  // + 16 bytes.
  constexpr size_t kTable = 1092;
  const std::string head =
      "0A 00 00 00 "
      "02 00 00 00 "
      "15 00 00 00 44 00 61 00 74 00 61 00 53 00 74 00 6F 00 72 00 61 00 67 00 65 00 33 00 44 00 47 00 65 00 6F 00 "
      "64 00 65 00 73 00 69 00 63 00 "
      "01 00 00 00 "
      "13 00 00 00 44 00 61 00 74 00 61 00 53 00 74 00 6F 00 72 00 61 00 67 00 65 00 47 00 65 00 6F 00 64 00 65 00 "
      "73 00 69 00 63 00";
  const std::string tail =
      "04 00 00 00 00 00 00 00 "  // leaf capacity
      "D7 97 E1 DF 9A 1B F0 3F "  // k = 1 / (1 - e2)
      "00 "                       // nodes: part ds28
      "01 "                       // coincident runs present
      "00 "                       // runs: part ds29
      "06 00 00 00 "
      "11 00 00 00 44 00 61 00 74 00 61 00 53 00 74 00 6F 00 72 00 61 00 67 00 65 00 33 00 44 00 42 00 61 00 73 00 "
      "65 00 "
      "00 00 00 40 A6 54 58 41 "  // a
      "02 8F FE F1 90 6B 7B 3F "  // e2
      "00 00 00 00 00 80 66 C0 "  // left longitude -180
      "39 9D 52 A2 46 DF 91 3F "  // radians per unit
      "06 00 00 00 44 00 65 00 67 00 72 00 65 00 65 00";
  const std::vector<uint8_t> head_bytes = qe_test::HexBytes(head);
  const std::vector<uint8_t> tail_bytes = qe_test::HexBytes(tail);
  // Has to be fatal: the comparisons below index into the state by these lengths. Of the table
  // block only the first four bytes are compared, while its length is checked through this sum.
  ASSERT_EQ(state.size(), head_bytes.size() + kTable + tail_bytes.size());
  EXPECT_EQ(qe_test::ToHex(state.data(), head_bytes.size()), qe_test::ToHex(head_bytes));
  EXPECT_EQ(qe_test::ToHex(state.data() + head_bytes.size(), 4), "1F 00 00 00");  // the table's version 31
  EXPECT_EQ(qe_test::ToHex(state.data() + head_bytes.size() + kTable, tail_bytes.size()), qe_test::ToHex(tail_bytes));
  // One 144-byte node, one 16-byte run, five records of 24 + 8 + 8 bytes.
  const auto nodes = qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds28"));
  EXPECT_EQ(nodes.size(), 144u);
  EXPECT_EQ(qe_test::ToHex(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds29"))),
            "00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00");
  EXPECT_EQ(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds01")).size(), 5u * 40u);
}

TEST_F(GeodesicSaveSet, LoadRestoresTheTreeWithoutARebuild) {
  const std::wstring name = Name("restore");
  const auto points = qe_test::ClusteredWgsPoints(30000, 41);
  // The last character lies outside the basic plane and needs two UTF-16 units, so the stored
  // count differs from the number of characters. The name must come back unchanged whatever the
  // width of wchar_t.
  auto saved = Earth(points, false, L"Grad \U0001D53E");
  const std::string digest = Digest(*saved);
  const auto nodes = NodeBytes(*saved);
  const auto runs = qe_test::ReadRuns(*saved);
  // Without runs the comparison of the loaded runs further down would pass without checking
  // anything.
  ASSERT_FALSE(runs.empty());
  // Taken before the save, so it serves as the reference for both the saved object and the loaded
  // one.
  const auto expected = Nearest(*saved, points[5], 15);
  ASSERT_TRUE(saved->SaveLoadFile(name.c_str(), kSave));
  // The saved object stays usable (its stores are now the part files).
  EXPECT_EQ(Nearest(*saved, points[5], 15), expected);
  EXPECT_EQ(NodeBytes(*saved), nodes);

  // Default constructed, so the spheroid values and the unit name checked below can only have come
  // from the files.
  DataStorage3DGeodesic loaded;
  ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(Digest(loaded), digest);
  EXPECT_EQ(NodeBytes(loaded), nodes);
  const auto loaded_runs = qe_test::ReadRuns(loaded);
  // Fatal, since the loop indexes both lists by the size of the first.
  ASSERT_EQ(loaded_runs.size(), runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(loaded_runs[i].first, runs[i].first);
    EXPECT_EQ(loaded_runs[i].end, runs[i].end);
  }
  EXPECT_EQ(qe_test::ReadPoints(loaded), qe_test::ReadPoints(*saved));
  EXPECT_EQ(Nearest(loaded, points[5], 15), expected);
  EXPECT_EQ(loaded.GetA(), qe_test::kWgs84A);
  EXPECT_EQ(loaded.GetE2(), qe_test::kWgs84E2);
  EXPECT_EQ(loaded.GetLeftLongitude(), -180.0);
  EXPECT_EQ(loaded.GetRadiansPerUnit(), kDegree);
  EXPECT_EQ(std::wstring(loaded.GetAngularUnitName()), L"Grad \U0001D53E");
  EXPECT_EQ(loaded.GetSurfaceFactor(), saved->GetSurfaceFactor());
  // The records of a loaded set are read-only: a rebuild is refused and the
  // loaded tree stays.
  EXPECT_FALSE(loaded.BuildNodes(nullptr));
  EXPECT_EQ(Nearest(loaded, points[5], 15), expected);
}

TEST_F(GeodesicSaveSet, EmptyAndUnbuiltStorages) {
  const std::wstring name = Name("empty");
  // A storage with no records still counts as built and can be saved. The null unit name must
  // return as null and not as an empty string.
  auto empty = Earth({}, false, nullptr);
  ASSERT_TRUE(empty->SaveLoadFile(name.c_str(), kSave));
  DataStorage3DGeodesic loaded;
  ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(loaded.GetnRecords(), 0);
  EXPECT_EQ(loaded.GetnNodes(), 0);
  EXPECT_EQ(loaded.GetAngularUnitName(), nullptr);

  // Without a tree, after Clean, or in memory: refused.
  DataStorage3DGeodesic unbuilt(false, 1, 0, 0, 1, nullptr);
  ASSERT_TRUE(qe_test::FillPointTable(unbuilt, qe_test::UniformWgsPoints(10, 1)));
  EXPECT_FALSE(unbuilt.SaveLoadFile(Name("unbuilt").c_str(), kSave));
  auto cleaned = Earth(qe_test::UniformWgsPoints(10, 2));
  cleaned->Clean();
  EXPECT_FALSE(cleaned->SaveLoadFile(Name("cleaned").c_str(), kSave));
  auto memory = Earth(qe_test::UniformWgsPoints(10, 3), true);
  EXPECT_FALSE(memory->SaveLoadFile(Name("memory").c_str(), kSave));
  // The set under this name has just been loaded successfully, so the refusal here is due to the
  // in-memory mode and not to the files.
  DataStorage3DGeodesic memory_load(true);
  EXPECT_FALSE(memory_load.SaveLoadFile(name.c_str(), kLoad));
  // A plain geodesic storage refuses in memory too.
  Geodesic plain(0.0, true);
  share_ns::FileStorage2<char, int64_t, 1> file;
  ASSERT_TRUE(file.InitFile(share_ns::FileStorageMode::kReadWrite, nullptr, nullptr, nullptr));
  int64_t offset = 0;
  EXPECT_FALSE(plain.Register(L"x", file, offset, kSave));
  EXPECT_FALSE(plain.Register(L"x", file, offset, kLoad));
}

// Each damage of a saved set makes the load fail, never crash.
TEST_F(GeodesicSaveSet, DamagedSetsAreRefused) {
  const std::wstring name = Name("damaged");
  const auto points = qe_test::UniformWgsPoints(3000, 42);
  {
    // The scope destroys the saved object before the parts are rewritten, because after a save its
    // stores are the part files themselves.
    auto saved = Earth(points);
    ASSERT_TRUE(saved->SaveLoadFile(name.c_str(), kSave));
  }
  const std::string nodes_path = qe_test::SaveSetFile(name, "ds28");
  const std::string state_path = qe_test::SaveSetFile(name, "ds00");
  const std::vector<uint8_t> nodes = qe_test::StorageFileData(nodes_path);
  const std::vector<uint8_t> state = qe_test::StorageFileData(state_path);
  ASSERT_EQ(nodes.size() % 144, 0u);
  {
    DataStorage3DGeodesic loaded;
    // Shows that the untouched set loads, so that the failures below can be put down to the
    // damage.
    ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  }
  // Takes the bytes by value, so each damage starts from an intact copy. In a 144-byte node the
  // eight bytes at 136 are the last ones, and 88 holds a bound that may not exceed the record
  // count: 3001 is one too many for 3000 points.
  auto patch_int64 = [](std::vector<uint8_t> bytes, size_t at, int64_t value) {
    std::memcpy(bytes.data() + at, &value, 8);
    return bytes;
  };
  // Node damages: the root's second child pointing back at the root, a
  // range beyond the records, a missing node (element count).
  const std::vector<std::vector<uint8_t>> node_damages = {
      patch_int64(nodes, 136, 0),
      patch_int64(nodes, 88, static_cast<int64_t>(points.size()) + 1),
      std::vector<uint8_t>(nodes.begin(), nodes.end() - 144),
  };
  for (const auto& damaged : node_damages) {
    // Written with the right element size of 144, so the load gets past that check and must find
    // the fault in the nodes.
    ASSERT_TRUE(qe_test::WriteStorageFile(nodes_path, damaged, 144));
    DataStorage3DGeodesic loaded;
    EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad));
    // A refused load must leave no partly loaded tree behind.
    EXPECT_EQ(loaded.GetnNodes(), 0);
  }
  // Node records written as another element size fail at the trailer.
  ASSERT_TRUE(qe_test::WriteStorageFile(nodes_path, nodes, 16));
  {
    DataStorage3DGeodesic loaded;
    EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad));
  }
  // Puts the intact nodes back; otherwise the loads below would fail because of the node part,
  // whatever the stream contains.
  ASSERT_TRUE(qe_test::WriteStorageFile(nodes_path, nodes, 144));

  // Stream damages, located from the end: the unit name's count, then
  // beyond the bytes left (huge and negative), the leaf capacity and the
  // class versions.
  const size_t name_count = state.size() - 4 - 2 * 6;
  const size_t base_version = name_count - 32 - (4 + 34) - 4;
  // Uniform points have no coincident runs: the presence byte is 0 and no
  // run part follows.
  const size_t presence = base_version - 1;
  // Steps back over the node flag, the factor k and the capacity itself, which puts the leaf
  // capacity 108 bytes before the end.
  const size_t leaf = presence - 1 - 8 - 8;
  // These four checks pin the computed offsets to known contents. If the stream layout changes,
  // the test stops here and does not patch unrelated bytes.
  ASSERT_EQ(qe_test::ToHex(state.data() + name_count, 4), "06 00 00 00");
  ASSERT_EQ(qe_test::ToHex(state.data() + base_version, 8), "06 00 00 00 11 00 00 00");
  ASSERT_EQ(qe_test::ToHex(state.data() + leaf, 8), "04 00 00 00 00 00 00 00");
  ASSERT_EQ(qe_test::ToHex(state.data() + presence - 1, 2), "00 00");
  auto patch_int32 = [&](size_t at, int32_t value) {
    std::vector<uint8_t> bytes = state;
    std::memcpy(bytes.data() + at, &value, 4);
    return bytes;
  };
  struct Damage {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each entry changes one thing in a fresh copy. A name count of 7 asks for 14 bytes where 12
  // remain. Offset 54 is the first 8 bytes plus the first class name, a 4-byte count and 21
  // characters of two bytes. The capacity patch writes only the low half of an eight-byte value
  // whose high half is 0.
  const Damage damages[] = {
      {"name count beyond the bytes left", patch_int32(name_count, 7)},
      {"huge name count", patch_int32(name_count, 0x7FFFFFFF)},
      {"negative name count", patch_int32(name_count, -1)},
      {"base version", patch_int32(base_version, 5)},
      {"leaf capacity", patch_int32(leaf, 16)},
      {"data set version", patch_int32(4, 3)},
      {"geodesic version", patch_int32(4 + 4 + 46, 2)},
      {"truncated", std::vector<uint8_t>(state.begin(), state.end() - 3)},
  };
  for (const Damage& damage : damages) {
    ASSERT_TRUE(qe_test::WriteStorageFile(state_path, damage.bytes, 1));
    DataStorage3DGeodesic loaded(false, 1.0, 0.0, 2.0, 3.0, L"unit");
    EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad)) << damage.what;
  }
  // The intact set still loads.
  ASSERT_TRUE(qe_test::WriteStorageFile(state_path, state, 1));
  // Also shows that the refused loads did not alter the files of the set.
  DataStorage3DGeodesic loaded;
  EXPECT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
}

TEST_F(GeodesicSaveSet, SpheroidPartKeepsItsValuesWhenItsLoadFails) {
  // RegisterInternal through a register storage of its own.
  DataStorage3DGeodesic storage(false, 2.0, 0.5, 3.0, 4.0, L"deg");
  auto source = Earth(qe_test::UniformWgsPoints(50, 5));
  share_ns::FileStorage2<char, int64_t, 1> file;
  ASSERT_TRUE(file.InitFile(share_ns::FileStorageMode::kReadWrite, nullptr, nullptr, nullptr));
  int64_t offset = 0;
  const std::wstring name = Name("spheroid");
  // The save advances offset to the end of what it wrote, which gives the length of the stream.
  ASSERT_TRUE(source->Register(name.c_str(), file, offset, kSave));
  // Cut the stream inside the name: the load fails at the name's count.
  const int64_t full = offset;
  // Removes the last UTF-16 unit, leaving 10 bytes for a count of 6. The four numbers precede the
  // name and are complete, so they may be stored in the object only once the name has been read
  // too.
  file.resize(full - 2);
  // Register reads from the given offset, so it must go back to the start of the stream before the
  // load.
  offset = 0;
  EXPECT_FALSE(storage.Register(name.c_str(), file, offset, kLoad));
  EXPECT_EQ(storage.GetA(), 2.0);
  EXPECT_EQ(storage.GetE2(), 0.5);
  EXPECT_EQ(storage.GetLeftLongitude(), 3.0);
  EXPECT_EQ(storage.GetRadiansPerUnit(), 4.0);
  EXPECT_EQ(std::wstring(storage.GetAngularUnitName()), L"deg");
}

}  // namespace
