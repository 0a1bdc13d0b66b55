// The planar subset division: subset counts, the split sizes, the members
// against a brute-force oracle, the state key and the save set (load,
// sharing, corrupt sets rebuilt).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "models/ebk/build/data_storage_construct_subregions.h"
#include "models/ebk/build/subregion_counts.h"
#include "models/ebk/build/subregion_keys.h"
#include "runtime/result_codes.h"
#include "support/hex_bytes.h"
#include "support/idw_reference.h"
#include "support/save_set_files.h"
#include "support/state_bytes.h"
#include "tests/models/ebk/build/division_oracle.h"

namespace {

using Planar = DataStorageConstructSubregions<qe_ns::DataStorage2D, 1, 2>;
using qe_test::IdwPoint;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const volatile int32_t kNoCancel = 0;

// Uniform points on [0, 100)², or clustered around five centres; values
// rounded to tenths so that ties are ordered by field 2 and id.
std::vector<IdwPoint> MakePoints(size_t n, bool clustered, uint64_t seed) {
  // The five centres are drawn even for uniform data, so ten draws always precede the first point.
  // Dropping or moving them would change every uniform set made from the same seed.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::normal_distribution<double> g(0.0, 3.0);
  std::vector<IdwPoint> points(n);
  double centres[5][2];
  for (auto& c : centres) c[0] = u(rng), c[1] = u(rng);
  for (size_t i = 0; i < n; ++i) {
    IdwPoint& p = points[i];
    if (clustered) {
      const auto& c = centres[i % 5];
      p.xyz = {c[0] + g(rng), c[1] + g(rng), 0.0};
    } else {
      // A braced list is evaluated left to right, so x is drawn before y and a seed reproduces its
      // points; as function arguments the two draws would have no fixed order.
      p.xyz = {u(rng), u(rng), 0.0};
    }
    // Values fall on 0.0, 0.1, ... 10.0, at most 101 different ones, so sets of 1000 points must
    // hold ties. The weight, which is loaded as field 2, is a whole number from 0 to 4 and often
    // ties as well.
    p.value = std::round(u(rng)) / 10.0;
    p.weight = std::round(u(rng) / 25.0);
    p.sourceId = static_cast<int32_t>(i);
  }
  return points;
}

// A loaded storage and the points it holds. The steps are ordered: load, build the nodes, then
// read back. The checks are EXPECT because the ASSERT macros return from the function, which a
// constructor does not allow; a failed load is therefore reported while the test runs on.
struct PlanarData {
  qe_ns::DataStorage2D storage{true};
  std::vector<IdwPoint> points;
  PlanarData(size_t n, bool clustered, uint64_t seed, bool field2 = true) {
    EXPECT_TRUE(qe_test::LoadPoints<2>(storage, MakePoints(n, clustered, seed), field2));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    // Read from the storage rather than kept from MakePoints, so the oracle works on the points
    // the division is given.
    points = qe_test::ReadPoints<2>(storage);
  }
};

// The sizes of the subsets' own parts, in subset order. Range 0 of a record is half-open, so its
// size is end minus begin; range 1 is not counted here.
std::vector<int64_t> CoreSizes(const Planar& division) {
  std::vector<int64_t> sizes;
  for (int64_t i = 0; i < division.SubregionCount(); ++i) {
    const SubregionRecord r = division.Record(i);
    sizes.push_back(r.end[0] - r.begin[0]);
  }
  return sizes;
}

// Gives 0 when the path cannot be examined, which the tests read as "no such file".
ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The file held open, so that its inode number is not reused while a
// rebuild replaces the file: Replaced() tells whether the path names another
// file now.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) : path_(path), fd_(open(path.c_str(), O_RDONLY)) {}
  ~HeldFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open() const { return fd_ >= 0; }
  // fstat follows the descriptor, so the held inode stays known after the path has been unlinked
  // or renamed over. A path that no longer exists gives 0 and so also counts as replaced.
  bool Replaced() const {
    struct stat held {};
    fstat(fd_, &held);
    return Inode(path_) != held.st_ino;
  }

 private:
  std::string path_;
  int fd_;
};

// The name under which Build saves the division of this data, made from the table digest and the
// planned counts. The factor f enters only through those counts, so factors that lead to the same
// counts give the same name. The key must be put together as Build does it, or the tests would
// look for the wrong files.
std::wstring PlanarName(PlanarData& data, uint32_t s, double f) {
  uint8_t table[16];
  EXPECT_EQ(data.storage.QueryMD5(table, true), 0);
  qe_ns::StreamSaverKeeper keeper;
  qe_ns::AddPlanarBuildKey(keeper, table, qe_ns::PlanarSubsetCountsOf(data.storage.GetnRecords(), s, f));
  std::wstring name;
  EXPECT_EQ(qe_ns::KeyStateName(name, keeper, L"-e1"), 0);
  return name;
}

TEST(PlanarSubsetCounts, FollowTheRoundedLogarithm) {
  struct Case {
    int64_t n;
    uint32_t s;
    double f;
    int32_t j, k;
    int64_t count;
  };
  // The count is 3^k * 2^j: 1000 points with S = 100 and f = 1 give j = 2, k = 1 and 3 * 4 = 12
  // subsets, and the largest row 3 * 4096 = 12288. The result need not be the plain quotient: 300
  // points give 4 subsets, not 3. A factor that is zero, negative or NaN leaves one subset, as
  // does a set no larger than S.
  const Case cases[] = {
      {1000, 100, 1.0, 2, 1, 12},      {1000, 100, 0.5, 1, 1, 6},   {1000, 100, 2.0, 3, 1, 24},
      {1000, 100, 3.0, 5, 0, 32},      {250, 100, 1.0, 0, 1, 3},    {300, 100, 1.0, 2, 0, 4},
      {900, 100, 1.0, 2, 1, 12},       {10000, 100, 0.5, 6, 0, 64}, {1000000, 100, 1.0, 12, 1, 12288},
      {100, 100, 1.0, 0, 0, 1},        {50, 100, 1.0, 0, 0, 1},     {1000, 100, 0.0, 0, 0, 1},
      {1000, 100, -1.0, 0, 0, 1},      {1000, 100, kNaN, 0, 0, 1},
  };
  for (const Case& c : cases) {
    const qe_ns::PlanarSubsetCounts got = qe_ns::PlanarSubsetCountsOf(c.n, c.s, c.f);
    EXPECT_EQ(got.twoWay, c.j) << c.n << " " << c.f;
    EXPECT_EQ(got.threeWay, c.k) << c.n << " " << c.f;
    EXPECT_EQ(qe_ns::PlanarSubsetCount(got.threeWay, got.twoWay), c.count) << c.n << " " << c.f;
    // The subset size never exceeds the data: 50 points with S = 100 give 50.
    EXPECT_EQ(got.subsetSize, std::min<int64_t>(c.n, c.s));
  }
}

TEST(PlanarSubsetCounts, StayDefinedForAnInfiniteFactorOrAnEmptySubset) {
  // The exponent is clamped before it becomes an integer: at most N subsets.
  for (const auto& [s, f] : {std::pair<uint32_t, double>{100, kInf}, {0, 1.0}, {0, kInf}, {1, 1e300}}) {
    const qe_ns::PlanarSubsetCounts got = qe_ns::PlanarSubsetCountsOf(1000, s, f);
    const int64_t count = qe_ns::PlanarSubsetCount(got.threeWay, got.twoWay);
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 1000);
  }
}

TEST(PlanarSplitSteps, CountEveryLevel) {
  // The three-way count comes before the two-way count in the arguments, the reverse of j and k in
  // the table above.
  EXPECT_EQ(Planar::CountSplitSteps(1000, 0, 0), 0u);
  // Three-way (2 x 1000), then 333, 333, 334 two-way twice.
  EXPECT_EQ(Planar::CountSplitSteps(1000, 1, 2), 2000u + 2000u);
}

TEST(PlanarSubregions, ThousandPointsSplitThreeWaysThenInHalves) {
  PlanarData data(1000, false, 7);
  Planar division;
  ASSERT_EQ(division.Build(&data.storage, 100, kNoCancel, nullptr, 1.0), 0);
  EXPECT_EQ(division.ThreeWaySplits(), 1);
  EXPECT_EQ(division.TwoWaySplits(), 2);
  const std::vector<int64_t> sizes = CoreSizes(division);
  ASSERT_EQ(sizes.size(), 12u);
  // Each third is split in halves twice, so four consecutive subsets make up one third and i / 4
  // names it. 333 divides into 166 and 167, then into 83 + 83 and 83 + 84; 334 into 167 twice.
  // Hence only 83 and 84 occur.
  int64_t parts[3] = {};
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_TRUE(sizes[i] == 83 || sizes[i] == 84) << i;
    parts[i / 4] += sizes[i];
  }
  EXPECT_EQ(parts[0], 333);
  EXPECT_EQ(parts[1], 333);
  EXPECT_EQ(parts[2], 334);
  // Halves of 333 differ by one, those of 334 not.
  EXPECT_EQ(std::abs((sizes[0] + sizes[1]) - (sizes[2] + sizes[3])), 1);
  // With the third already known to hold 334, one half of 167 fixes the other. For the thirds of
  // 333 either half may take the odd point, which is why only the absolute difference is compared
  // there.
  EXPECT_EQ(sizes[8] + sizes[9], 167);
  // CheckDivision returns an empty string when all agrees; comparing with "" makes a failure print
  // its description.
  EXPECT_EQ(qe_test::CheckDivision(division, data.points, 100), "");
}

TEST(PlanarSubregions, MembersMatchTheOracleOnUniformAndClusteredData) {
  struct Case {
    size_t n;
    bool clustered;
    uint32_t s;
    double f;
    bool field2;
  };
  // Besides ordinary splits, the rows cover factors that prevent splitting (0 and NaN), a set
  // smaller than S (80 points, so the subset size becomes 80) and a set split only three ways (250
  // points, 3 subsets).
  const Case cases[] = {{1000, false, 100, 1.0, true},  {1000, true, 100, 1.0, true},  {1000, false, 100, 0.5, true},
                        {1000, true, 100, 3.0, false},  {700, true, 50, 2.0, true},    {400, false, 100, 0.0, true},
                        {400, false, 100, kNaN, false}, {80, true, 100, 1.0, true},    {250, true, 100, 1.0, true},
                        {3000, true, 30, 1.0, true}};
  uint64_t seed = 11;
  for (const Case& c : cases) {
    PlanarData data(c.n, c.clustered, seed++, c.field2);
    Planar division;
    ASSERT_EQ(division.Build(&data.storage, c.s, kNoCancel, nullptr, c.f), 0);
    const qe_ns::PlanarSubsetCounts counts = qe_ns::PlanarSubsetCountsOf(c.n, c.s, c.f);
    EXPECT_EQ(division.SubregionCount(), qe_ns::PlanarSubsetCount(counts.threeWay, counts.twoWay));
    EXPECT_EQ(division.SubsetSize(), counts.subsetSize);
    EXPECT_EQ(qe_test::CheckDivision(division, data.points, counts.subsetSize), "")
        << c.n << " clustered " << c.clustered << " f " << c.f;
    // Without a loaded field 2 each member must carry 1.0, although MakePoints drew weights from 0
    // to 4.
    if (!c.field2)
      for (int64_t i = 0; i < division.SubregionCount(); ++i) {
        // The loader gets a bare pointer and no capacity, so the buffer must be sized by
        // GetMemberCount for the same subset first.
        std::vector<SubregionPoint> members(division.GetMemberCount(i));
        division.LoadSubregionRecords(members.data(), i);
        for (const SubregionPoint& p : members) EXPECT_EQ(p.field2, 1.0);
      }
  }
}

TEST(PlanarSubregions, AnEmptyDataSetIsOneEmptySubset) {
  PlanarData data(0, false, 1);
  Planar division;
  ASSERT_EQ(division.Build(&data.storage, 100, kNoCancel, nullptr, 1.0), 0);
  ASSERT_EQ(division.SubregionCount(), 1);
  EXPECT_EQ(division.GetMemberCount(0), 0);
  // NaN compares unequal to itself, so EXPECT_EQ could not check it. The infinities below are the
  // starting values of a minimum and a maximum that no point has changed.
  EXPECT_TRUE(std::isnan(division.GetSpread(0)));
  EXPECT_EQ(division.GetMinValue(0), kInf);
  EXPECT_EQ(division.GetMaxValue(0), -kInf);
}

TEST(PlanarSubregions, NonFiniteCoordinatesValuesOrField2AreRefused) {
  // One bad number among 300 points in each round: a coordinate, a value, a field 2. Loading and
  // building the nodes must still succeed, so that the refusal is Build's own.
  for (int field = 0; field < 3; ++field) {
    std::vector<IdwPoint> points = MakePoints(300, false, 5);
    if (field == 0) points[17].xyz[1] = kInf;
    if (field == 1) points[17].value = kNaN;
    if (field == 2) points[17].weight = -kInf;
    qe_ns::DataStorage2D storage{true};
    ASSERT_TRUE(qe_test::LoadPoints<2>(storage, points, true));
    ASSERT_TRUE(storage.BuildNodes(nullptr));
    Planar division;
    EXPECT_EQ(division.Build(&storage, 100, kNoCancel, nullptr, 1.0), qe_ns::kSourceDatasetsProblem) << field;
  }
}

TEST(PlanarSubregions, ARaisedCancelFlagStopsTheBuild) {
  PlanarData data(500, false, 3);
  // Raised before the call, so a single look at the flag during the build is enough to end it.
  const volatile int32_t raised = 1;
  Planar division;
  EXPECT_EQ(division.Build(&data.storage, 100, raised, nullptr, 1.0), qe_ns::kCancelled);
}

TEST(PlanarSubregions, TheKeyHasItsGoldenBytes) {
  uint8_t table[16];
  // Sixteen different bytes, so that a digest shifted, reversed or cut short in the key would
  // show.
  for (int i = 0; i < 16; ++i) table[i] = static_cast<uint8_t>(0xA0 + i);
  qe_ns::StreamSaverKeeper keeper;
  // The members stand in the order S, k, j, and the key stores them likewise, each as four bytes
  // with the lowest first: 100 becomes 64000000. Set names are derived from this state, so a
  // change of layout would keep earlier sets from being found.
  qe_ns::AddPlanarBuildKey(keeper, table, {100, 1, 2});
  const std::vector<uint8_t> bytes = qe_test::StateBytes(keeper);
  const std::string expected =
      // "StreamSaverKeeper", version 12, six items
      "53747265616d53617665724b656570657200" "0c000000" "06000000"
      // "DataStorageConstructSubregions::Build" and its zero
      "4461746153746f72616765436f6e737472756374537562726567696f6e733a3a4275696c6400"
      "64"                                                                  // 100
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"                                    // table digest
      "64000000" "01000000" "02000000";                                     // S, k, j
  EXPECT_EQ(qe_test::ToHex(bytes), qe_test::ToHex(qe_test::HexBytes(expected)));
}

TEST(PlanarSubregions, ASecondBuildLoadsAndEqualFactorsShareOneSet) {
  PlanarData data(1000, true, 21);
  const std::wstring name = PlanarName(data, 100, 1.0);
  // A set left by an earlier run would be loaded by the first build, which is meant to write one.
  qe_test::RemoveSaveSet(name);
  Planar first;
  ASSERT_EQ(first.Build(&data.storage, 100, kNoCancel, nullptr, 1.0), 0);
  const HeldFile saved(qe_test::SaveSetFile(name, "ds00"));
  ASSERT_TRUE(saved.Open());
  for (const char* part : {"ds22", "ds23", "ds24", "ds25", "ds26", "ds27"})
    EXPECT_NE(Inode(qe_test::SaveSetFile(name, part)), 0u) << part;
  // f = 1.1 gives the same j and k: the same name, loaded, not rebuilt.
  EXPECT_EQ(PlanarName(data, 100, 1.1), name);
  Planar second;
  ASSERT_EQ(second.Build(&data.storage, 100, kNoCancel, nullptr, 1.1), 0);
  EXPECT_FALSE(saved.Replaced());
  // An unchanged ds00 shows that nothing was rewritten; the mode shows that the points really come
  // from the saved file, opened read-only.
  EXPECT_EQ(qe_ns::SubregionDivisionInspector<SubregionPoint>::PointsMode(second),
            share_ns::FileStorageMode::kReadOnlyKeep);
  EXPECT_EQ(qe_test::CheckDivision(second, data.points, 100), "");
  qe_test::RemoveSaveSet(name);
}

// One damage to one part of a saved set.
struct Damage {
  const char* name;
  const char* part;
  // Used only when the part is written anew with a trailer: 32 bytes for a point, 64 for a subset
  // record, 8 for an id or index entry.
  uint32_t elementSize;
  std::function<void(std::vector<uint8_t>&)> apply;
  // True puts a valid trailer on the damaged data, so that only a check of the contents can notice
  // the damage.
  bool rewriteTrailer;  // false: the file is cut or its trailer broken
};

TEST(PlanarSubregions, CorruptSetsAreRebuilt) {
  auto record = [](std::vector<uint8_t>& b, size_t i) { return reinterpret_cast<SubregionRecord*>(b.data()) + i; };
  // The set has 1000 points in 12 subsets, which makes 1 << 30 an impossible record id and 99 an
  // impossible subset. Copying v[11] to v[10] repeats one id and loses another while both stay in
  // range. A point takes four doubles, so double 9 is the second one of the third point.
  const Damage damages[] = {
      {"truncated part", "ds23", 8, [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }, false},
      {"flipped trailer byte", "ds22", 32, [](std::vector<uint8_t>&) {}, false},
      {"end before begin", "ds25", 64, [&](std::vector<uint8_t>& b) { record(b, 3)->end[0] = record(b, 3)->begin[0] - 1; }, true},
      {"member range past list 1", "ds25", 64, [&](std::vector<uint8_t>& b) { record(b, 0)->end[1] += 1000000; }, true},
      {"member list 2", "ds25", 64, [&](std::vector<uint8_t>& b) { record(b, 5)->memberList = 2; }, true},
      {"one subset fewer", "ds25", 64, [](std::vector<uint8_t>& b) { b.resize(b.size() - 64); }, true},
      {"record id out of range", "ds23", 8, [](std::vector<uint8_t>& b) { reinterpret_cast<int64_t*>(b.data())[10] = 1 << 30; }, true},
      {"record twice in list 0", "ds23", 8, [](std::vector<uint8_t>& b) { auto* v = reinterpret_cast<int64_t*>(b.data()); v[10] = v[11]; }, true},
      {"member id negative", "ds24", 8, [](std::vector<uint8_t>& b) { reinterpret_cast<int64_t*>(b.data())[3] = -4; }, true},
      {"record index start", "ds26", 8, [](std::vector<uint8_t>& b) { reinterpret_cast<int64_t*>(b.data())[5] = 7; }, true},
      {"record index subset", "ds27", 8, [](std::vector<uint8_t>& b) { reinterpret_cast<int64_t*>(b.data())[5] = 99; }, true},
      {"point not finite", "ds22", 32, [](std::vector<uint8_t>& b) { reinterpret_cast<double*>(b.data())[9] = NAN; }, true},
  };
  PlanarData data(1000, false, 31);
  const std::wstring name = PlanarName(data, 100, 1.0);
  for (const Damage& d : damages) {
    qe_test::RemoveSaveSet(name);
    {
      // The scope ends this division before its files are damaged, so the damage is not done under
      // a division still in use.
      Planar build;
      ASSERT_EQ(build.Build(&data.storage, 100, kNoCancel, nullptr, 1.0), 0);
    }
    const std::string path = qe_test::SaveSetFile(name, d.part);
    // ds00 is held whichever part is damaged. No damage touches it, so a new file under its name
    // can only come from a rebuild.
    const HeldFile saved(qe_test::SaveSetFile(name, "ds00"));
    std::vector<uint8_t> bytes = qe_test::StorageFileData(path);
    ASSERT_FALSE(bytes.empty()) << d.name;
    d.apply(bytes);
    if (d.rewriteTrailer) {
      ASSERT_TRUE(qe_test::WriteStorageFile(path, bytes, d.elementSize));
    } else if (std::string(d.name) == "flipped trailer byte") {
      FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      // The byte is read, changed and put back. Reading moves the position on by one, and C
      // requires a reposition between reading and writing the same stream, so the second seek is
      // needed for both reasons. XOR with a nonzero constant changes any byte.
      std::fseek(f, -5, SEEK_END);
      const int c = std::fgetc(f);
      std::fseek(f, -5, SEEK_END);
      std::fputc(c ^ 0x5A, f);
      std::fclose(f);
    } else {
      // Here the data was halved in memory only; cutting the file to that length removes the
      // trailer as well.
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size())), 0);
    }
    Planar again;
    ASSERT_EQ(again.Build(&data.storage, 100, kNoCancel, nullptr, 1.0), 0) << d.name;
    EXPECT_TRUE(saved.Replaced()) << d.name << ": not rebuilt";
    // Replacing the file is not enough: the rebuilt division must again match the oracle.
    EXPECT_EQ(qe_test::CheckDivision(again, data.points, 100), "") << d.name;
  }
  qe_test::RemoveSaveSet(name);
}

}  // namespace
