/*
 * Checks the point cache in memory, its file format and the factory that saves a registered cache
 * to a folder. The saving tests register a cache under a 16-byte digest, save it, and inspect the
 * file's bytes or read it back. Registrations live in one shared factory, so they are replaced by
 * null when a test is done. The expected header words hold only while WINEPREFIX is unset, so
 * tests that rely on them are skipped when it is set.
 */
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contour/point_cache_file.h"
#include "platform/environment.h"
#include "platform/math_kernel.h"
#include "qeengine/point_cache.h"
#include "support/fresh_process.h"
#include "support/scratch_folder.h"

namespace {

using Cache = PointCache<R8Point, QEResult>;
using qe_test::HexBytes;
using qe_test::ReadWholeFile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool WineSet() { return qe_platform::GetEnvironmentVariable("WINEPREFIX").has_value(); }

// Distinct digests per test, so that tests never share a registration.
struct Digest {
  unsigned char bytes[16] = {};
  explicit Digest(unsigned char tag) {
    bytes[0] = tag;
    bytes[15] = 0xA5;
  }
};

TEST(PointCacheFile, NameReadsBothHalvesLittleEndianWithoutLeadingZeros) {
  unsigned char digest[16] = {};
  digest[7] = 0x01;
  // Byte 7 is the highest of the first little-endian half, 0x0100000000000000, which prints as 1
  // and 14 zeros once its leading zero is dropped. The second half is zero and still prints one
  // digit.
  EXPECT_EQ(qe_ns::PointCacheFileName(digest), "qe-res-cache100000000000000_0");
  unsigned char mixed[16] = {0xAB, 0x0C, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(qe_ns::PointCacheFileName(mixed), "qe-res-cacheCAB_FFFFFFFFFFFFFFFF");
}

TEST(PointCache, KeysAreOrderedByYThenX) {
  Cache cache;
  cache.Set({5, 1}, {1});
  cache.Set({0, 2}, {2});
  cache.Set({-3, 1}, {3});
  cache.Set({5, 1}, {4});  // replaces
  std::vector<std::pair<double, double>> keys;
  for (const auto& [p, v] : cache.entries()) keys.emplace_back(p.x, p.y);
  // y decides first, so (0, 2) comes after (5, 1) although its x is smaller.
  EXPECT_EQ(keys, (std::vector<std::pair<double, double>>{{-3, 1}, {5, 1}, {0, 2}}));
  QEResult v{};
  ASSERT_TRUE(cache.Find({5, 1}, v));
  EXPECT_EQ(v.value, 4);
  EXPECT_FALSE(cache.Find({5, 2}, v));
}

// Runs in key order into a cache holding entries before, between, after and
// far apart from them (past the few steps taken along the map): the same
// map as setting them one by one.
TEST(PointCache, SetInOrderEqualsSettingOneByOne) {
  std::vector<std::pair<R8Point, QEResult>> held, runs;
  // A full grid of 20 columns and 10 rows: k = 57 becomes the key (17, 2) with the value 57.
  for (int k = 0; k < 200; ++k) held.push_back({{static_cast<double>(k % 20), static_cast<double>(k / 20)}, {1.0 * k}});
  const std::vector<std::vector<std::pair<R8Point, QEResult>>> cases = {
      {},
      {{{-1, -1}, {-1}}},
      {{{0.5, 0}, {7}}, {{3, 0}, {8}}, {{3.5, 0}, {9}}},                  // between and onto held keys
      {{{19, 0}, {5}}, {{0, 9}, {6}}, {{19, 9}, {kNaN}}, {{0, 50}, {4}}},  // far apart, replacing, after
      {{{-5, 0}, {1}}, {{-4, 0}, {2}}, {{2, 3}, {3}}, {{2.5, 3}, {4}}},
  };
  for (const auto& run : cases) {
    Cache one_by_one, in_order;
    for (const auto& [p, v] : held) {
      one_by_one.Set(p, v);
      in_order.Set(p, v);
    }
    for (const auto& [p, v] : run) one_by_one.Set(p, v);
    in_order.SetInOrder(run);
    ASSERT_EQ(one_by_one.size(), in_order.size());
    auto o = one_by_one.entries().begin();
    for (const auto& [p, v] : in_order.entries()) {
      EXPECT_EQ(p.x, o->first.x);
      EXPECT_EQ(p.y, o->first.y);
      // Bytes are compared because the NaN set by one of the runs would not compare equal to
      // itself.
      EXPECT_EQ(std::memcmp(&v.value, &o->second.value, sizeof v.value), 0) << p.x << ", " << p.y;
      ++o;
    }
  }
}

class PointCacheSave : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WineSet()) GTEST_SKIP() << "the golden words assume no WINEPREFIX";
  }
  // The factory holds a pointer to a cache local to the test body, so the registration is cleared
  // before another test can save through it.
  void TearDown() override { getPointCacheFactoryContoursInstance().Register(digest_.bytes, nullptr); }

  std::string FileOf() const { return folder_.File(qe_ns::PointCacheFileName(digest_.bytes)); }

  qe_test::ScratchFolder folder_{"point-cache"};
  Digest digest_{0x31};
};

// Three little-endian words: version 5, the compatibility word 0x4000 and the math kernel branch
// 9. An entry count of 8 bytes follows, which makes 20 bytes in all for an empty cache.
const std::string kHead = "05000000 00400000 09000000";

TEST_F(PointCacheSave, EmptyRegisteredCacheGivesTwentyBytes) {
  static_assert(qe_platform::kMathKernelBranch == 9, "the golden bytes carry branch 9");
  Cache cache;
  auto& factory = getPointCacheFactoryContoursInstance();
  // Not registered: nothing is written.
  EXPECT_FALSE(factory.SaveTo(digest_.bytes, folder_.wide_path()));
  EXPECT_TRUE(folder_.Entries().empty());
  factory.Register(digest_.bytes, &cache);
  ASSERT_TRUE(factory.SaveTo(digest_.bytes, folder_.wide_path()));
  EXPECT_EQ(ReadWholeFile(FileOf()), HexBytes(kHead + " 0000000000000000"));
  // Only the file itself is left: the temporary name was renamed.
  EXPECT_EQ(folder_.Entries(), std::vector<std::string>{qe_ns::PointCacheFileName(digest_.bytes)});
  struct stat info {};
  ASSERT_EQ(::stat(FileOf().c_str(), &info), 0);
  // A successful save records the file's own modification time, in whole seconds, in the cache.
  EXPECT_EQ(cache.fileTime, static_cast<int64_t>(info.st_mtim.tv_sec));
}

TEST_F(PointCacheSave, EntriesInKeyOrderAndReadBack) {
  Cache cache;
  cache.Set({1, 2}, {3});
  cache.Set({0.5, 1}, {kNaN});
  getPointCacheFactoryContoursInstance().Register(digest_.bytes, &cache);
  ASSERT_TRUE(getPointCacheFactoryContoursInstance().SaveTo(digest_.bytes, folder_.wide_path()));
  const std::vector<uint8_t> bytes = ReadWholeFile(FileOf());
  // After the count of 2 come x, y and value of each entry as little-endian doubles, 24 bytes per
  // entry. (0.5, 1) was set last but is written first for its smaller y; 000000000000E03F is 0.5.
  EXPECT_EQ(bytes, HexBytes(kHead + " 0200000000000000" + " 000000000000E03F 000000000000F03F 000000000000F87F" +
                            " 000000000000F03F 0000000000000040 0000000000000840"));
  Cache back;
  ASSERT_TRUE(qe_ns::ReadPointCacheFile(FileOf(), back));
  ASSERT_EQ(back.size(), 2u);
  QEResult v{};
  ASSERT_TRUE(back.Find({1, 2}, v));
  EXPECT_EQ(v.value, 3);
  ASSERT_TRUE(back.Find({0.5, 1}, v));
  EXPECT_TRUE(std::isnan(v.value));
}

TEST_F(PointCacheSave, PathsOverTwoHundredSixtyCharactersAreNotWritten) {
  Cache cache;
  getPointCacheFactoryContoursInstance().Register(digest_.bytes, &cache);
  const std::string name = qe_ns::PointCacheFileName(digest_.bytes);
  // A folder whose path leaves exactly room for the name, then one less.
  std::string folder = folder_.path();
  // Each round adds one folder level of at most 100 letters, since file systems limit the length
  // of a single name. With 150 characters left it adds 101 and then 49, ending exactly at 260.
  while (folder.size() + 1 + name.size() < 260) {
    const size_t room = 260 - (folder.size() + 1 + name.size());
    folder.push_back('/');
    folder.append(std::min<size_t>(room > 1 ? room - 1 : 1, 100), 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
  }
  ASSERT_EQ(folder.size() + 1 + name.size(), 260u);
  const std::wstring wide(folder.begin(), folder.end());
  EXPECT_TRUE(getPointCacheFactoryContoursInstance().SaveTo(digest_.bytes, wide));
  std::string longer = folder;
  longer.push_back('e');
  ASSERT_EQ(::mkdir(longer.c_str(), 0700), 0);
  // One more letter makes 261 characters; the folder itself exists, so it is the length alone that
  // stops the save.
  EXPECT_FALSE(getPointCacheFactoryContoursInstance().SaveTo(digest_.bytes, std::wstring(longer.begin(), longer.end())));
  struct stat info {};
  EXPECT_NE(::stat((longer + "/" + name).c_str(), &info), 0);
}

TEST_F(PointCacheSave, UnwritableFolderLeavesTheCacheUnchanged) {
  Cache cache;
  cache.fileTime = 77;
  getPointCacheFactoryContoursInstance().Register(digest_.bytes, &cache);
  EXPECT_FALSE(getPointCacheFactoryContoursInstance().SaveTo(digest_.bytes, folder_.wide_path() + L"/missing"));
  // A failed save must not touch fileTime, which still holds its arbitrary 77.
  EXPECT_EQ(cache.fileTime, 77);
}

TEST(PointCacheFile, WineprefixSetsTheWineBitOfTheCompatibilityWord) {
  // The variable is set for a child process only, leaving this one's environment as it was. The
  // parent checks that the child passed and returns; the child runs the rest.
  if (!qe_test::InFreshProcess()) {
    const qe_test::RerunResult result = qe_test::RerunCurrentTest({"WINEPREFIX=/nowhere"});
    EXPECT_TRUE(result.passed) << result.command.output;
    return;
  }
  qe_test::ScratchFolder folder("point-cache-wine");
  Digest digest(0x32);
  Cache cache;
  getPointCacheFactoryContoursInstance().Register(digest.bytes, &cache);
  ASSERT_TRUE(getPointCacheFactoryContoursInstance().SaveTo(digest.bytes, folder.wide_path()));
  const std::vector<uint8_t> bytes = ReadWholeFile(folder.File(qe_ns::PointCacheFileName(digest.bytes)));
  ASSERT_EQ(bytes.size(), 20u);
  // Bytes 4 to 7 are the compatibility word, here 0x4008: the 0x4000 of kHead with the bit 0x8
  // added.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 8), HexBytes("08400000"));
  // Without the fixture's TearDown the registration is cleared by hand, before the local cache
  // goes out of scope.
  getPointCacheFactoryContoursInstance().Register(digest.bytes, nullptr);
}

TEST(PointCacheFile, ReaderRefusesMalformedFiles) {
  if (WineSet()) GTEST_SKIP() << "the golden words assume no WINEPREFIX";
  const std::string entry = " 0000000000000000 000000000000F03F 0000000000000040";  // (0, 1) -> 2
  const std::string later = " 0000000000000000 0000000000000040 0000000000000840";  // (0, 2) -> 3
  // The huge count is a case of its own because FFFFFFFFFFFFFFFF entries of 24 bytes wrap around
  // in 64-bit arithmetic. Keys must rise strictly, so a repeated key is refused like a reversed
  // pair.
  struct Case {
    const char* name;
    std::string hex;
    bool accepted;
  } const cases[] = {
      {"two ordered entries", kHead + " 0200000000000000" + entry + later, true},
      {"empty", kHead + " 0000000000000000", true},
      {"short header", "05000000 00400000", false},
      {"version 4", "04000000 00400000 09000000 0000000000000000", false},
      {"other compatibility word", "05000000 08400000 09000000 0000000000000000", false},
      {"count beyond the bytes", kHead + " 0300000000000000" + entry + later, false},
      {"huge count", kHead + " FFFFFFFFFFFFFFFF" + entry, false},
      {"trailing bytes", kHead + " 0100000000000000" + entry + " 00", false},
      {"keys out of order", kHead + " 0200000000000000" + later + entry, false},
      {"repeated key", kHead + " 0200000000000000" + entry + entry, false},
      {"NaN key", kHead + " 0100000000000000 000000000000F87F 0000000000000000 0000000000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = HexBytes(c.hex);
    Cache cache;
    // An entry held beforehand shows that a refused file leaves the cache empty, not merely
    // unchanged.
    cache.Set({9, 9}, {9});
    EXPECT_EQ(qe_ns::ParsePointCacheFile(bytes.data(), bytes.size(), cache), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(cache.size(), 0u);
    }
  }
}

}  // namespace
