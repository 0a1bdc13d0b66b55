// A loaded save set must hold the content its identity describes: damaged or
// foreign record bytes, statistics, node records and runs are refused, and a
// clean set still loads and answers exactly as the saved object did.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/data_table.h"
#include "qeengine/feature_storage_2d.h"
#include "support/geodesic_oracle.h"
#include "support/hex_bytes.h"
#include "support/save_set_files.h"

namespace {

using share_ns::FieldStorageBase;
using Id = FieldStorageBase::eFieldID;
using Planar = share_ns::DataTable<double, 1, 2>;
using qe_ns::DataStorage2D;
using qe_ns::DataStorage3D;
using qe_ns::DataStorage3DGeodesic;
using qe_ns::FeatureStorage2D;
using StatusSaver::kLoad;
using StatusSaver::kSave;

// Offsets in the whole-state data of a set whose first block is a table with
// s sequential entries and v values (after the save-set version).
struct TableBlock {
  size_t s;
  size_t v;
  size_t FiniteCount(size_t value) const { return 4 + 954 + 8 * s + 4 + 8 * value; }
  size_t Minimum(size_t value) const { return 4 + 958 + 8 * s + 8 * v + 4 + 16 * value; }
  size_t Maximum(size_t value) const { return Minimum(value) + 8; }
  size_t Mean(size_t value) const { return 4 + 962 + 8 * s + 24 * v + 4 + 8 * value; }
  size_t Deviation(size_t value) const { return 4 + 966 + 8 * s + 32 * v + 4 + 8 * value; }
  size_t Digest() const { return 4 + 980 + 8 * s + 40 * v; }
};

// One damage of one part of a saved set, applied to the part's element data.
struct Damage {
  std::string what;
  std::string part;
  uint32_t element_size;
  std::function<void(std::vector<uint8_t>&)> apply;
};

std::function<void(std::vector<uint8_t>&)> Flip(size_t at, uint8_t mask) {
  return [at, mask](std::vector<uint8_t>& bytes) { bytes.at(at) ^= mask; };
}

template <class V>
std::function<void(std::vector<uint8_t>&)> Put(size_t at, V value) {
  return [at, value](std::vector<uint8_t>& bytes) {
    ASSERT_LE(at + sizeof(value), bytes.size());
    std::memcpy(bytes.data() + at, &value, sizeof(value));
  };
}

std::function<void(std::vector<uint8_t>&)> Replace(std::vector<uint8_t> other) {
  return [other](std::vector<uint8_t>& bytes) { bytes = other; };
}

template <class V>
V At(const std::vector<uint8_t>& bytes, size_t at) {
  V value;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

std::string Bits(double v) { return qe_test::ToHex(reinterpret_cast<const uint8_t*>(&v), 8); }

std::string Digest(const Planar& table) {
  unsigned char digest[16];
  EXPECT_EQ(table.QueryMD5(digest, true), 0);
  return qe_test::ToHex(digest, 16);
}

// What a loaded table answers about its statistics, bit for bit.
std::string Statistics(const Planar& table, Id id) {
  double low = 0, high = 0;
  EXPECT_TRUE(table.QueryMinMax(id, &low, &high, 0));
  return Bits(low) + "|" + Bits(high) + "|" + Bits(table.GetMean(id, 0)) + "|" +
         Bits(table.GetStandardDeviation(id, 0));
}

// The box of a stored node record follows its range and children; the box of
// the average points of a segment node follows that.
constexpr size_t kNodeBox = 32;
constexpr size_t kSegmentAverageBox = 64;

// Node record i of a stored node part.
template <class Node>
Node NodeAt(const std::vector<uint8_t>& part, size_t i) {
  return At<Node>(part, i * sizeof(Node));
}

// The first leaf and the first inner node below the root of a stored tree.
template <class Node>
std::pair<size_t, size_t> LeafAndInner(const std::vector<uint8_t>& part) {
  size_t leaf = 0, inner = 0;
  for (size_t i = part.size() / sizeof(Node); i-- > 1;) {
    const Node node = NodeAt<Node>(part, i);
    (node.child[0] < 0 ? leaf : inner) = i;
  }
  return {leaf, inner};
}

class SavedContent : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::wstring& name : names_) qe_test::RemoveSaveSet(name);
  }
  std::wstring Name(const std::string& tag) {
    names_.push_back(qe_test::UniqueSaveName(tag));
    return names_.back();
  }
  static std::vector<uint8_t> Part(const std::wstring& name, const std::string& part) {
    return qe_test::StorageFileData(qe_test::SaveSetFile(name, part));
  }

  // Each damage alone (the other parts clean) must make load() fail; the
  // clean set then still loads.
  static void ExpectEachRefused(const std::wstring& name, const std::vector<Damage>& damages,
                                const std::function<bool()>& load) {
    for (const Damage& damage : damages) {
      const std::vector<uint8_t> clean = Part(name, damage.part);
      ASSERT_FALSE(clean.empty()) << damage.what;
      std::vector<uint8_t> bad = clean;
      damage.apply(bad);
      ASSERT_NE(bad, clean) << damage.what;
      const std::string path = qe_test::SaveSetFile(name, damage.part);
      ASSERT_TRUE(qe_test::WriteStorageFile(path, bad, damage.element_size)) << damage.what;
      EXPECT_FALSE(load()) << damage.what;
      ASSERT_TRUE(qe_test::WriteStorageFile(path, clean, damage.element_size));
    }
    EXPECT_TRUE(load()) << "the clean set";
  }

 private:
  std::vector<std::wstring> names_;
};

// ---- record tables ---------------------------------------------------------------

// Twelve records (i, 2i) with a value, a weight and a source id; the value's
// statistics are computed, the weight's are not.
std::unique_ptr<Planar> Table(double scale) {
  auto table = std::make_unique<Planar>();
  const Id ids[] = {FieldStorageBase::kValue, FieldStorageBase::kRecordWeight, FieldStorageBase::kSourceId};
  EXPECT_TRUE(table->Init(3, ids, nullptr));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(table->AddRecord(true), i);
    const double xy[2] = {double(i), 2.0 * i};
    const double value = scale * (i % 5) + 0.25 * i;
    const double weight = 1.0 / (i + 1);
    const int32_t source = 100 + i;
    EXPECT_TRUE(table->SetCoordinates(i, xy, 0));
    EXPECT_TRUE(table->SetField<1>(i, &value));
    EXPECT_TRUE(table->SetField<2>(i, &weight));
    EXPECT_TRUE(table->SetField<0>(i, &source));
  }
  EXPECT_TRUE(table->ComputeFieldStats(FieldStorageBase::kValue));
  return table;
}

TEST_F(SavedContent, DamagedOrForeignTablePartsAreRefused) {
  const std::wstring name = Name("table");
  const std::wstring other = Name("table-other");
  auto saved = Table(1.0);
  const std::string digest = Digest(*saved);
  const std::string statistics = Statistics(*saved, FieldStorageBase::kValue);
  ASSERT_TRUE(saved->SaveLoadFile(name.c_str(), kSave));
  // The same shape saved with other values.
  ASSERT_TRUE(Table(3.0)->SaveLoadFile(other.c_str(), kSave));
  saved.reset();

  const TableBlock block{3, 3};
  ASSERT_EQ(Part(name, "ds00").size(), block.Digest() + 16);
  constexpr size_t kRecord = 16 + 8 + 8 + 4;
  ASSERT_EQ(Part(name, "ds01").size(), 12 * kRecord);
  const std::vector<Damage> damages = {
      {"the lowest bit of a coordinate", "ds01", 1, Flip(5 * kRecord + 0, 0x01)},
      {"a value's exponent", "ds01", 1, Flip(7 * kRecord + 16 + 7, 0x01)},
      {"four bytes of a weight", "ds01", 1,
       [](std::vector<uint8_t>& b) {
         for (size_t k = 0; k < 4; ++k) b.at(3 * kRecord + 24 + k) ^= 0x5A;
       }},
      {"a source id", "ds01", 1, Flip(11 * kRecord + 32, 0x02)},
      {"the record part of another save of the same shape", "ds01", 1, Replace(Part(other, "ds01"))},
      {"a digest byte", "ds00", 1, Flip(block.Digest() + 9, 0x40)},
      {"the finite count", "ds00", 1, Put<int64_t>(block.FiniteCount(0), 11)},
      {"the minimum", "ds00", 1, Put<double>(block.Minimum(0), -1.0)},
      {"the maximum", "ds00", 1, Put<double>(block.Maximum(0), 4.96e6)},
      {"the mean's exponent", "ds00", 1, Flip(block.Mean(0) + 7, 0x01)},
      {"the mean's upper mantissa", "ds00", 1, Flip(block.Mean(0) + 4, 0x01)},
      {"the deviation", "ds00", 1, Flip(block.Deviation(0) + 5, 0x80)},
      {"the value marked as not computed", "ds00", 1, Put<int64_t>(block.FiniteCount(0), 0)},
      {"the weight marked as computed", "ds00", 1, Put<int64_t>(block.FiniteCount(1), 12)},
      {"the weight's unset minimum", "ds00", 1, Flip(block.Minimum(1) + 2, 0x10)},
      {"the weight's unset mean", "ds00", 1, Put<double>(block.Mean(1), 0.5)},
      {"the source id's unset maximum", "ds00", 1, Flip(block.Maximum(2) + 0, 0x01)},
      {"statistics for the source id", "ds00", 1, Put<int64_t>(block.FiniteCount(2), 12)},
  };
  Planar loaded;
  ExpectEachRefused(name, damages, [&] { return loaded.SaveLoadFile(name.c_str(), kLoad); });
  EXPECT_EQ(Digest(loaded), digest);
  EXPECT_EQ(Statistics(loaded, FieldStorageBase::kValue), statistics);
}

TEST_F(SavedContent, ATableSavedWithoutDigestLoadsWithoutOne) {
  const std::wstring name = Name("no-digest");
  auto saved = Table(1.0);
  const std::string digest = Digest(*saved);
  ASSERT_TRUE(saved->SaveLoadFile(name.c_str(), kSave));
  saved.reset();
  // A stream whose digest-valid byte is 0 and carries no digest names no
  // content: the table takes the digest of what it holds.
  const TableBlock block{3, 3};
  std::vector<uint8_t> state = Part(name, "ds00");
  state.resize(block.Digest());
  state.back() = 0;
  ASSERT_TRUE(qe_test::WriteStorageFile(qe_test::SaveSetFile(name, "ds00"), state, 1));
  Planar loaded;
  ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_FALSE(loaded.IsMD5Valid());
  EXPECT_EQ(Digest(loaded), digest);
}

// ---- point storages with a box tree -------------------------------------------

// A point storage takes its digest before its build reorders the records, so
// the saved order cannot be hashed back to it: the records are held against
// the tree instead (a record moved out of its leaf's box, or moving an edge
// of it) and against their statistics (a value moved by more than the
// statistics' rounding).

// 400 points with a value field, every tenth on a coarse grid so that some
// coincide; the value's statistics are taken before the build reorders the
// records, so they were summed in another order than the saved one.
std::unique_ptr<DataStorage2D> Points(uint64_t seed) {
  auto storage = std::make_unique<DataStorage2D>();
  const Id ids[] = {FieldStorageBase::kValue};
  EXPECT_TRUE(storage->Init(1, ids, nullptr));
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> u(0, 100);
  for (int i = 0; i < 400; ++i) {
    const int64_t r = storage->AddRecord(true);
    double xy[2] = {u(random), u(random)};
    if (i % 10 == 0) xy[0] = xy[1] = std::floor(xy[0] / 25);
    // Values of mixed magnitudes, so that their sum depends on its order.
    const double value = (i % 3 == 0 ? 1e9 : 1e-3) * u(random);
    EXPECT_TRUE(storage->SetCoordinates(r, xy, 0));
    EXPECT_TRUE(storage->SetField<1>(r, &value));
  }
  EXPECT_TRUE(storage->ComputeFieldStats(FieldStorageBase::kValue));
  EXPECT_TRUE(storage->BuildNodes(nullptr));
  return storage;
}

// The records a few circles find, in the order found.
std::vector<int64_t> Circles(const share_ns::DataStorage<double, 1, 2>& storage) {
  std::vector<int64_t> found;
  DataStorage2D::RecordPos pos;
  for (int q = 0; q < 12; ++q) {
    const double centre[2] = {q * 9.0, 100 - q * 7.0};
    storage.InitQuery(pos, -1, false, centre, 1.0, 150.0, q % 2 == 0, q, false);
    for (int64_t r; (r = storage.NextRecord(pos, nullptr, nullptr)) >= 0;) found.push_back(r);
  }
  return found;
}

TEST_F(SavedContent, DamagedOrForeignPointStoragePartsAreRefused) {
  const std::wstring name = Name("points");
  const std::wstring other = Name("points-other");
  auto saved = Points(7);
  ASSERT_GT(saved->GetnCoincident(), 0);
  const std::string digest = Digest(*saved);
  const std::string statistics = Statistics(*saved, FieldStorageBase::kValue);
  const std::vector<int64_t> found = Circles(*saved);
  ASSERT_TRUE(saved->SaveLoadFile(name.c_str(), kSave));
  ASSERT_TRUE(Points(8)->SaveLoadFile(other.c_str(), kSave));
  saved.reset();

  using Node = share_ns::DataStorageNode<double, 1, 2>;
  const std::vector<uint8_t> nodes = Part(name, "ds02");
  const auto [leaf, inner] = LeafAndInner<Node>(nodes);
  ASSERT_GT(leaf, 0u);
  ASSERT_GT(inner, 0u);
  const size_t box = kNodeBox;
  // Record 0 opens the first leaf, sorted by x: its x is the leaf's minimum.
  const std::vector<Damage> damages = {
      {"the lowest bit of the first record's x", "ds01", 1, Flip(0, 0x01)},
      {"a record's y far off", "ds01", 1, Flip(24 * 200 + 8 + 6, 0x10)},
      {"a value's exponent (its statistics)", "ds01", 1, Flip(24 * 300 + 16 + 7, 0x01)},
      {"the record part of another save of the same shape", "ds01", 1, Replace(Part(other, "ds01"))},
      {"a leaf's minimum x", "ds02", 64, Flip(leaf * 64 + box + 0, 0x01)},
      {"a leaf's maximum y", "ds02", 64, Flip(leaf * 64 + box + 24 + 6, 0x01)},
      {"an inner node's box", "ds02", 64, Flip(inner * 64 + box + 16 + 1, 0x80)},
      {"the root's box widened", "ds02", 64, Put<double>(box, -1.0)},
      {"the node part of another save of the same shape", "ds02", 64, Replace(Part(other, "ds02"))},
      {"a coincident run one record longer", "ds03", 16, Put<int64_t>(8, At<int64_t>(Part(name, "ds03"), 8) + 1)},
      {"the runs of another save", "ds03", 16, Replace(Part(other, "ds03"))},
      {"a run ending far below its start", "ds03", 16,
       [](std::vector<uint8_t>& b) {
         Put<int64_t>(0, int64_t{8174439379788697090})(b);
         Put<int64_t>(8, int64_t{-3890887107802149282})(b);
       }},
  };
  DataStorage2D loaded;
  ExpectEachRefused(name, damages, [&] { return loaded.SaveLoadFile(name.c_str(), kLoad); });
  EXPECT_EQ(Digest(loaded), digest);
  EXPECT_EQ(Statistics(loaded, FieldStorageBase::kValue), statistics);
  EXPECT_EQ(Circles(loaded), found);
}

TEST_F(SavedContent, StatisticsSummedBeforeTheBuildKeepTheirStoredBits) {
  const std::wstring name = Name("order");
  auto saved = Points(7);
  // The same records, their statistics taken in the saved order.
  const Id ids[] = {FieldStorageBase::kValue};
  Planar fresh;
  ASSERT_TRUE(fresh.Init(1, ids, nullptr));
  ASSERT_TRUE(fresh.SetnRecords(saved->GetnRecords(), false));
  for (int64_t i = 0; i < saved->GetnRecords(); ++i) {
    char record[24];
    ASSERT_TRUE(saved->GetRecord(i, record));
    ASSERT_TRUE(fresh.SetRecord(i, record));
  }
  ASSERT_TRUE(fresh.ComputeFieldStats(FieldStorageBase::kValue));
  ASSERT_NE(Bits(fresh.GetMean(FieldStorageBase::kValue, 0)), Bits(saved->GetMean(FieldStorageBase::kValue, 0)))
      << "the fixture must sum to another rounding in the built order";
  const std::string statistics = Statistics(*saved, FieldStorageBase::kValue);
  ASSERT_TRUE(saved->SaveLoadFile(name.c_str(), kSave));
  DataStorage2D loaded;
  ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(Statistics(loaded, FieldStorageBase::kValue), statistics);
}

TEST_F(SavedContent, DamagedSegmentAndThreeDimensionalNodesAreRefused) {
  // Segments: the node part also holds the box of the average points.
  const std::wstring segments = Name("segments");
  {
    FeatureStorage2D features;
    ASSERT_TRUE(features.Init(0, nullptr, nullptr));
    for (int i = 0; i < 60; ++i) {
      const int64_t r = features.AddRecord(true);
      const double p0[2] = {double(i % 13), double(i / 13)};
      const double p1[2] = {p0[0] + 0.5 + (i % 3), p0[1] - 2.0};
      ASSERT_TRUE(features.SetCoordinates(r, p0, 0));
      ASSERT_TRUE(features.SetCoordinates(r, p1, 1));
    }
    ASSERT_TRUE(features.BuildNodes(nullptr));
    ASSERT_TRUE(features.SaveLoadFile(segments.c_str(), kSave));
  }
  using SegmentNode = share_ns::DataStorageNode<double, 2, 2>;
  const auto [segment_leaf, segment_inner] = LeafAndInner<SegmentNode>(Part(segments, "ds02"));
  const size_t average = kSegmentAverageBox;
  FeatureStorage2D features;
  ExpectEachRefused(segments,
                    {{"a leaf's average box", "ds02", 96, Flip(segment_leaf * 96 + average + 8, 0x01)},
                     {"an inner node's average box", "ds02", 96, Flip(segment_inner * 96 + average + 16 + 6, 0x02)},
                     {"a segment's second end point", "ds01", 1, Flip(32 * 20 + 16 + 6, 0x20)}},
                    [&] { return features.SaveLoadFile(segments.c_str(), kLoad); });

  // Three dimensions: z is checked like x and y.
  const std::wstring solid = Name("solid");
  {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> u(-50, 50);
    std::vector<qe_test::Point3> points(300);
    for (auto& p : points) p = {u(random), u(random), u(random)};
    DataStorage3D storage;
    ASSERT_TRUE(qe_test::FillPointTable(storage, points));
    ASSERT_TRUE(storage.BuildNodes(nullptr));
    ASSERT_TRUE(storage.SaveLoadFile(solid.c_str(), kSave));
  }
  using SolidNode = share_ns::DataStorageNode<double, 1, 3>;
  const auto [solid_leaf, solid_inner] = LeafAndInner<SolidNode>(Part(solid, "ds02"));
  const size_t box = kNodeBox;
  DataStorage3D storage;
  ExpectEachRefused(solid,
                    {{"a leaf's maximum z", "ds02", 80, Flip(solid_leaf * 80 + box + 40 + 7, 0x01)},
                     {"an inner node's minimum z", "ds02", 80, Flip(solid_inner * 80 + box + 16 + 3, 0x01)},
                     {"a record's z", "ds01", 1, Flip(40 * 17 + 16 + 6, 0x08)}},
                    [&] { return storage.SaveLoadFile(solid.c_str(), kLoad); });
}

TEST_F(SavedContent, ARefusedPointStorageKeepsNothingOfTheSet) {
  const std::wstring name = Name("nothing");
  ASSERT_TRUE(Points(7)->SaveLoadFile(name.c_str(), kSave));
  std::vector<uint8_t> nodes = Part(name, "ds02");
  nodes[kNodeBox] ^= 0x01;
  ASSERT_TRUE(qe_test::WriteStorageFile(qe_test::SaveSetFile(name, "ds02"), nodes, 64));
  DataStorage2D loaded;
  EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_FALSE(loaded.IsInit());
  EXPECT_EQ(loaded.GetnRecords(), 0);
  EXPECT_TRUE(Circles(loaded).empty());
}

// ---- the geodesic storage -------------------------------------------------------

TEST_F(SavedContent, DamagedOrForeignGeodesicPartsAreRefused) {
  const std::wstring name = Name("earth");
  const std::wstring other = Name("earth-other");
  const auto save = [](const std::wstring& as, uint64_t seed) {
    DataStorage3DGeodesic storage(false, qe_test::kWgs84A, qe_test::kWgs84E2, -180.0, 0.017453292519943295,
                                  L"Degree");
    ASSERT_TRUE(qe_test::FillPointTable(storage, qe_test::UniformWgsPoints(500, seed)));
    ASSERT_TRUE(storage.BuildNodes(nullptr));
    ASSERT_TRUE(storage.SaveLoadFile(as.c_str(), kSave));
  };
  save(name, 11);
  save(other, 12);
  using Node = share_ns::DataStorageGeodesicNode;
  const std::vector<uint8_t> nodes = Part(name, "ds28");
  const auto [leaf, inner] = LeafAndInner<Node>(nodes);
  ASSERT_GT(leaf, 0u);
  ASSERT_GT(inner, 0u);
  const size_t record = 3 * 8 + 8 + 8;  // a point, a value, a link
  const std::vector<Damage> damages = {
      {"a record's x sign", "ds01", 1, Flip(record * 250 + 7, 0x80)},
      {"a record's z sign", "ds01", 1, Flip(record * 100 + 16 + 7, 0x80)},
      {"the record part of another save of the same shape", "ds01", 1, Replace(Part(other, "ds01"))},
      {"the lowest bit of a leaf's radius", "ds28", 144, Flip(leaf * 144 + offsetof(Node, radius), 0x01)},
      {"an inner node's radius", "ds28", 144, Flip(inner * 144 + offsetof(Node, radius) + 6, 0x01)},
      {"an inner node's centroid", "ds28", 144, Flip(inner * 144 + offsetof(Node, centroid) + 8 + 5, 0x01)},
      {"a leaf's centroid made NaN", "ds28", 144,
       Put<double>(leaf * 144 + offsetof(Node, centroid), std::numeric_limits<double>::quiet_NaN())},
      {"the node part of another save of the same shape", "ds28", 144, Replace(Part(other, "ds28"))},
  };
  DataStorage3DGeodesic loaded;
  ExpectEachRefused(name, damages, [&] { return loaded.SaveLoadFile(name.c_str(), kLoad); });
}

}  // namespace
