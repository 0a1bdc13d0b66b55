// The geodesic subset division: core sizes from the overlap factor, cores
// from the node tree, members against the brute-force oracle, the state key
// and the save set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "models/ebk/build/data_storage_geodesic_construct_subregions.h"
#include "models/ebk/build/subregion_counts.h"
#include "models/ebk/build/subregion_keys.h"
#include "runtime/result_codes.h"
#include "support/geodesic_oracle.h"
#include "support/hex_bytes.h"
#include "support/idw_reference.h"
#include "support/save_set_files.h"
#include "support/state_bytes.h"
#include "tests/models/ebk/build/division_oracle.h"

namespace {

using Geodesic = DataStorageGeodesicConstructSubregions<qe_ns::DataStorage3DGeodesic, 1, 2>;
using qe_test::IdwPoint;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The cancel flag handed to each Build; it stays zero, so no build here is asked to stop.
const volatile int32_t kNoCancel = 0;

// Uniform over the spheroid, or in four clusters of a few degrees; values
// on a coarse grid so that ties are ordered by field 2 and id.
std::vector<IdwPoint> MakePoints(size_t n, bool clustered, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 2.0);
  // Drawn in both modes, though the clustered one does not use it.
  const std::vector<qe_test::Point3> uniform = qe_test::UniformWgsPoints(n, seed);
  const double centres[4][2] = {{10, 20}, {-45, 170}, {60, -179}, {85, 0}};
  std::vector<IdwPoint> points(n);
  for (size_t i = 0; i < n; ++i) {
    IdwPoint& p = points[i];
    if (clustered) {
      const auto& c = centres[i % 4];
      // Members are dealt to the clusters in turn, so their sizes differ by at most one. Two
      // centres lie near the 180° meridian, so longitudes may pass it. The one at latitude 85
      // could overshoot the pole with a deviation of 2 degrees, hence the clamp.
      p.xyz = qe_test::WgsPoint(std::clamp(c[0] + g(rng), -89.9, 89.9), c[1] + g(rng));
    } else {
      p.xyz = uniform[i];
    }
    // Values are whole numbers from 0 to 20 and weights from 0 to 3. That allows only 84 pairs, so
    // larger sets must contain complete ties.
    p.value = std::round(u(rng) * 20.0);
    p.weight = std::round(u(rng) * 3.0);
  }
  return points;
}

struct GeodesicData {
  qe_ns::DataStorage3DGeodesic storage{true, qe_test::kWgs84A, qe_test::kWgs84E2, 0.0, 1.0, nullptr};
  std::vector<IdwPoint> points;
  GeodesicData(size_t n, bool clustered, uint64_t seed, bool build = true) {
    // The checks are EXPECT because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(qe_test::LoadPoints<3>(storage, MakePoints(n, clustered, seed), true));
    if (build) {
      EXPECT_TRUE(storage.BuildNodes(nullptr));
    }
    // Read back after the tree is built, so that the oracle sees the points as the storage then
    // holds them.
    points = qe_test::ReadPoints<3>(storage);
  }
};

// Rebuilds the name under which a division is saved. The overlap factor enters only through the
// counts, so factors that give the same core size share one save set.
std::wstring GeodesicName(GeodesicData& data, uint32_t s, double f) {
  uint8_t table[16];
  EXPECT_EQ(data.storage.QueryMD5(table, true), 0);
  qe_ns::StreamSaverKeeper keeper;
  qe_ns::AddGeodesicBuildKey(keeper, table, qe_ns::GeodesicSubsetCountsOf(data.storage.GetnRecords(), s, f));
  std::wstring name;
  EXPECT_EQ(qe_ns::KeyStateName(name, keeper, L"-e3"), 0);
  return name;
}

TEST(GeodesicSubsetCounts, CoreSizeFromTheOverlapFactor) {
  struct Case {
    int64_t n;
    uint32_t s;
    double f;
    uint32_t subsetSize;
    int64_t k;
  };
  // The core size is s / f held between 1 and n: 100 / 0.5 = 200, 100 / 150 rises to 1, and 100 /
  // 0.01 falls to 1000. Zero, negative and NaN factors give n. The subset size is cut to n as
  // well, as with 80 records.
  const Case cases[] = {{1000, 100, 0.5, 100, 200}, {1000, 100, 2.0, 100, 50},  {1000, 100, 150.0, 100, 1},
                        {1000, 100, kInf, 100, 1},  {1000, 100, 0.0, 100, 1000}, {1000, 100, -1.0, 100, 1000},
                        {1000, 100, kNaN, 100, 1000}, {150, 100, 0.5, 100, 150},  {80, 100, 1.0, 80, 80},
                        {1000, 100, 0.01, 100, 1000}, {1000, 0, 1.0, 0, 1}};
  for (const Case& c : cases) {
    const qe_ns::GeodesicSubsetCounts got = qe_ns::GeodesicSubsetCountsOf(c.n, c.s, c.f);
    EXPECT_EQ(got.subsetSize, c.subsetSize) << c.n << " " << c.f;
    EXPECT_EQ(got.coreSize, c.k) << c.n << " " << c.f;
  }
}

TEST(GeodesicSubregions, CoresAreTreeNodesAndMembersMatchTheOracle) {
  struct Case {
    size_t n;
    bool clustered;
    uint32_t s;
    double f;
  };
  const Case cases[] = {{1000, false, 100, 0.5}, {1000, true, 100, 0.5}, {1000, false, 100, 2.0},
                        {600, true, 40, 1.0},    {300, false, 100, 0.0}, {300, true, 100, 150.0},
                        {60, true, 100, 1.0}};
  uint64_t seed = 41;
  for (const Case& c : cases) {
    GeodesicData data(c.n, c.clustered, seed++);
    Geodesic division;
    ASSERT_EQ(division.Build(&data.storage, c.s, kNoCancel, nullptr, c.f), 0);
    const qe_ns::GeodesicSubsetCounts counts = qe_ns::GeodesicSubsetCountsOf(c.n, c.s, c.f);
    EXPECT_EQ(division.CoreSize(), counts.coreSize);
    // Every core is a node of at most k records or a leaf, in record order.
    const std::vector<share_ns::DataStorageGeodesicNode> nodes = qe_test::ReadNodes(data.storage);
    // Each core must begin where the one before it ended, starting from record 0, so gaps and
    // overlaps both fail.
    int64_t expectedEnd = 0;
    for (int64_t i = 0; i < division.SubregionCount(); ++i) {
      const SubregionRecord r = division.Record(i);
      EXPECT_EQ(r.begin[0], expectedEnd);
      expectedEnd = r.end[0];
      // A leaf cannot be split further, so it is accepted even with more than k records. Any other
      // core must match a node's range exactly and stay within k.
      bool isNode = false;
      for (const auto& node : nodes)
        if (node.first == r.begin[0] && node.end == r.end[0] && (node.end - node.first <= counts.coreSize || node.IsLeaf()))
          isNode = true;
      EXPECT_TRUE(isNode) << "core " << i;
    }
    // A factor above s makes k equal to 1, so the division descends to the leaves.
    if (c.f > c.s) {
      EXPECT_LE(division.Record(0).end[0] - division.Record(0).begin[0], 4);
    }
    // Written as a negation so that a NaN factor would count as well. In these cases k then equals
    // n, and the whole set is a single core.
    if (!(c.f > 0.0) || c.n <= c.s) {
      EXPECT_EQ(division.SubregionCount(), 1);
    }
    // The oracle gets the reduced subset size: 60 records cannot fill a subset of 100.
    EXPECT_EQ(qe_test::CheckDivision(division, data.points, counts.subsetSize), "") << c.n << " f " << c.f;
  }
}

TEST(GeodesicSubregions, NoRecordsOrNoTreeIsRefused) {
  GeodesicData empty(0, false, 1);
  // The last argument skips BuildNodes, so there are records but no tree.
  GeodesicData unbuilt(200, false, 2, false);
  Geodesic division;
  EXPECT_EQ(division.Build(&empty.storage, 100, kNoCancel, nullptr, 1.0), qe_ns::kNotEnoughMemory);
  EXPECT_EQ(division.Build(&unbuilt.storage, 100, kNoCancel, nullptr, 1.0), qe_ns::kNotEnoughMemory);
}

TEST(GeodesicSubregions, NonFiniteValuesAreRefused) {
  std::vector<IdwPoint> points = MakePoints(200, false, 9);
  // Loading and tree building both accept the infinite value; it is the division that refuses it.
  points[33].value = kInf;
  qe_ns::DataStorage3DGeodesic storage{true, qe_test::kWgs84A, qe_test::kWgs84E2, 0.0, 1.0, nullptr};
  ASSERT_TRUE(qe_test::LoadPoints<3>(storage, points, true));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  Geodesic division;
  EXPECT_EQ(division.Build(&storage, 100, kNoCancel, nullptr, 1.0), qe_ns::kSourceDatasetsProblem);
}

TEST(GeodesicSubregions, TheKeyHasItsGoldenBytes) {
  uint8_t table[16];
  // Gives sixteen distinct bytes, 01, 11, 21 up to f1, so a swapped or dropped byte shows in the
  // comparison.
  for (int i = 0; i < 16; ++i) table[i] = static_cast<uint8_t>(0x10 * (i % 16) + 1);
  qe_ns::StreamSaverKeeper keeper;
  qe_ns::AddGeodesicBuildKey(keeper, table, {100, 200});
  // The name of a save set is derived from this state, so a change in field order, width or text
  // would give other names and existing sets would no longer be found. The counts are
  // little-endian: 100 is 64 in the lowest byte, 200 is c8.
  const std::string expected =
      "53747265616d53617665724b656570657200" "0c000000" "05000000"
      // "DataStorageGeodesicConstructSubregions::Build" and its zero
      "4461746153746f7261676547656f6465736963436f6e737472756374537562726567696f6e733a3a4275696c6400"
      "00"                                                                  // 0
      "01112131415161718191a1b1c1d1e1f1"                                    // table digest
      "64000000" "c800000000000000";                                        // S, int64 k
  EXPECT_EQ(qe_test::ToHex(qe_test::StateBytes(keeper)), qe_test::ToHex(qe_test::HexBytes(expected)));
}

TEST(GeodesicSubregions, SavedSetsLoadAndBadOnesAreRebuilt) {
  GeodesicData data(800, true, 77);
  const std::wstring name = GeodesicName(data, 100, 0.5);
  // 100 / 0.4999 is about 200.04, which becomes 200, so both factors lead to the same files.
  EXPECT_EQ(GeodesicName(data, 100, 0.4999), name);  // the same k = 200
  using Inspector = qe_ns::SubregionDivisionInspector<GeodesicSubregionPoint>;
  struct Damage {
    const char* part;
    uint32_t elementSize;
    void (*apply)(std::vector<uint8_t>&);
  };
  // The first row leaves the set intact. The others each break one part: a negative record end,
  // index 800 where 799 is the last of 800 records, a part one element short, and a NaN in the
  // first point.
  const Damage damages[] = {
      {nullptr, 0, nullptr},
      {"ds33", 64, [](std::vector<uint8_t>& b) { reinterpret_cast<SubregionRecord*>(b.data())[1].end[0] = -1; }},
      {"ds31", 8, [](std::vector<uint8_t>& b) { reinterpret_cast<int64_t*>(b.data())[0] = 800; }},
      {"ds36", 8, [](std::vector<uint8_t>& b) { b.resize(b.size() - 8); }},
      {"ds30", 40, [](std::vector<uint8_t>& b) { reinterpret_cast<double*>(b.data())[2] = kNaN; }},
  };
  for (const Damage& d : damages) {
    // Without this the first build could load the files left by the previous round.
    qe_test::RemoveSaveSet(name);
    {
      // The inner scope destroys the first division before its files are altered and opened again.
      Geodesic build;
      ASSERT_EQ(build.Build(&data.storage, 100, kNoCancel, nullptr, 0.5), 0);
    }
    if (d.part != nullptr) {
      const std::string path = qe_test::SaveSetFile(name, d.part);
      std::vector<uint8_t> bytes = qe_test::StorageFileData(path);
      // The damage functions write at fixed places without checking the size, so an empty buffer
      // must stop here.
      ASSERT_FALSE(bytes.empty());
      d.apply(bytes);
      ASSERT_TRUE(qe_test::WriteStorageFile(path, bytes, d.elementSize));
    }
    Geodesic again;
    // The other factor must find the set saved with 0.5, since k is the same.
    ASSERT_EQ(again.Build(&data.storage, 100, kNoCancel, nullptr, 0.4999), 0);
    // Holds for the intact set and for the damaged ones: either way the division ends up on kept,
    // read-only files. The oracle check below then shows that no damaged data came through.
    EXPECT_EQ(Inspector::PointsMode(again), share_ns::FileStorageMode::kReadOnlyKeep);
    EXPECT_EQ(again.CoreSize(), 200);
    EXPECT_EQ(qe_test::CheckDivision(again, data.points, 100), "") << (d.part ? d.part : "intact");
  }
  qe_test::RemoveSaveSet(name);
}

}  // namespace
