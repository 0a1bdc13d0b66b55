/*
 * Tests the conversion of points and segments to nodes of an integer lattice, and the store that
 * keeps each result for reuse. A test sets the box and scale, or lets ConvertDataAutoCell choose
 * them; the source digest and the lattice then give the save name, and ConvertData either loads
 * that set or reads the source, converts it and saves it. A process-wide hook counts the source
 * records read, so a count of 0 proves that a result was loaded. The last tests damage saved sets
 * or kill processes during a save, and expect the next conversion to give the same digest.
 */
#include "storage/data_storage_converter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/wide_text.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/feature_storage_2d.h"
#include "runtime/heap_array.h"
#include "runtime/md5.h"
#include "storage/data_storage_converter_testing.h"
#include "support/child_process.h"
#include "support/hex_bytes.h"
#include "support/save_set_files.h"

namespace {

using share_ns::ConversionEvent;
using share_ns::FieldStorageBase;
using PointConverter = share_ns::DataStorageConverter<double, 1>;
using SegmentConverter = share_ns::DataStorageConverter<double, 2>;
using CellSegmentConverter = share_ns::DataStorageConverter<int32_t, 2>;
using Node = std::array<int32_t, 2>;
using NodePair = std::array<int32_t, 4>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Atomic because the hook runs on whichever thread converts, and one test converts on a second
// thread.
std::atomic<int64_t> g_reads{0};
void CountReads(ConversionEvent event) {
  if (event == ConversionEvent::kSourceRecordRead) ++g_reads;
}

// Each test process converts data of its own: the conversions are named by
// their content, and test processes run side by side.
double Salt() { return 1000.0 + static_cast<double>(::getpid() % 100000) / 128.0; }

// ASSERT needs a function that returns void, and it leaves only this helper: after a failure here
// the calling test goes on.
void AddPoint(qe_ns::DataStorage2D& points, double x, double y) {
  const int64_t r = points.AddRecord(true);
  ASSERT_GE(r, 0);
  const double p[2] = {x, y};
  ASSERT_TRUE(points.SetCoordinates(r, p, 0));
}

template <class Storage, class V>
void AddSegment(Storage& segments, V x0, V y0, V x1, V y1) {
  // Both ends belong to one record, with index 0 for the start and 1 for the end. The converters
  // keep this direction, and the expected node lists rely on it.
  const int64_t r = segments.AddRecord(true);
  ASSERT_GE(r, 0);
  const V a[2] = {x0, y0};
  const V b[2] = {x1, y1};
  ASSERT_TRUE(segments.SetCoordinates(r, a, 0));
  ASSERT_TRUE(segments.SetCoordinates(r, b, 1));
}

void SetLattice(auto& converter, double x0, double y0, double x1, double y1, double scale) {
  // The box is stored as minimum x, minimum y, maximum x, maximum y.
  converter.box[0] = x0;
  converter.box[1] = y0;
  converter.box[2] = x1;
  converter.box[3] = y1;
  converter.scale = scale;
  // Scale and cell size are separate members that both enter the save name, so they are set
  // together here.
  converter.cellSize = 1.0 / scale;
}

// The output's records as node lists, with field 24 for points, sorted.
std::vector<std::array<int64_t, 3>> PointCells(share_ns::DataStorage<int32_t, 1, 2>& cells) {
  std::vector<std::array<int64_t, 3>> out;
  for (int64_t r = 0; r < cells.GetnRecords(); ++r) {
    int32_t p[2];
    // No record has the index -1, so a link that was not filled in stands out in the comparison.
    int64_t link = -1;
    EXPECT_TRUE(cells.GetCoordinates(r, p, 0));
    EXPECT_TRUE(cells.GetField(r, FieldStorageBase::kLinkIndex, &link));
    out.push_back({p[0], p[1], link});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<NodePair> SegmentCells(share_ns::DataStorage<int32_t, 2, 2>& cells) {
  std::vector<NodePair> out;
  for (int64_t r = 0; r < cells.GetnRecords(); ++r) {
    int32_t a[2], b[2];
    EXPECT_TRUE(cells.GetCoordinates(r, a, 0));
    EXPECT_TRUE(cells.GetCoordinates(r, b, 1));
    // The two ends are not put in order, so a segment whose direction was reversed counts as
    // different. Only the list of segments is sorted, which makes the comparison independent of
    // the record order.
    out.push_back({a[0], a[1], b[0], b[1]});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Digest(const auto& storage) {
  unsigned char d[16];
  EXPECT_EQ(storage.QueryMD5(d, true), 0);
  return qe_test::ToHex(d, 16);
}

class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is global and would otherwise carry over from the previous test.
    g_reads = 0;
    share_ns::SetConversionHookForTesting(&CountReads);
  }
  void TearDown() override {
    // The hook is global too, so it is taken out before the next test.
    share_ns::SetConversionHookForTesting(nullptr);
    for (const std::wstring& name : names_) {
      qe_test::RemoveSaveSet(name);
      // The lock file is named after the save set but lies in the temporary folder, so it is
      // removed separately.
      std::remove((qe_test::LibraryTemporaryFolder() + "/Ezwjbj_G2T12L9J244P6t50ZX0JV5X5N26BFC5P_" +
                   qe_platform::ToUtf8(name) + ".lock")
                      .c_str());
    }
  }
  // Registers the save set a converter uses for this source, for removal.
  template <class C>
  std::wstring Track(const C& converter, const typename C::Source& source) {
    // The name depends on the box and scale as well as on the source. Call this after the lattice
    // is set, which for the automatic lattice means after the conversion.
    uint8_t digest[16];
    EXPECT_EQ(source.QueryMD5(digest, true), 0);
    std::wstring name;
    EXPECT_EQ(converter.SaveName(digest, name), 0);
    names_.push_back(name);
    return name;
  }

 private:
  std::vector<std::wstring> names_;
};

TEST_F(ConverterTest, PointsOnTheLatticeOfTenByTen) {
  qe_ns::DataStorage2D points;
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kValue};
  ASSERT_TRUE(points.Init(1, ids, nullptr));
  AddPoint(points, 2.5, 7.49);   // node (3, 7)
  AddPoint(points, 10, 10);      // kept: the box is closed
  AddPoint(points, 10.01, 5);    // skipped
  AddPoint(points, kNaN, 5);     // skipped
  AddPoint(points, 4, kInf);     // skipped
  AddPoint(points, 0, 0);        // node (0, 0)
  AddPoint(points, 0.5, 9.5);    // half-way goes up: (1, 10)
  AddPoint(points, Salt(), 0);   // outside: only its digest counts
  PointConverter c;
  SetLattice(c, 0, 0, 10, 10, 1);
  const std::wstring name = Track(c, points);
  // 2 characters for the prefix, 32 for the digest in hex and 2 for the suffix.
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name.substr(0, 2), L"qe");
  EXPECT_EQ(name.substr(34), L"-m");
  // The conversion watches this flag: 0 lets it run, and a raised flag makes it answer 25.
  const volatile int32_t go = 0;
  ASSERT_EQ(c.ConvertData(points, &go), 0);
  // Skipped points are read and counted as well; only four of the eight reach the output.
  EXPECT_EQ(g_reads, 8);
  // The third number is the index of the source record. Record 6 at (0.5, 9.5) becomes floor(0.5 +
  // 0.5) = 1 and floor(9.5 + 0.5) = 10.
  EXPECT_EQ(PointCells(c.output),
            (std::vector<std::array<int64_t, 3>>{{0, 0, 5}, {1, 10, 6}, {3, 7, 0}, {10, 10, 1}}));
  EXPECT_TRUE(std::filesystem::exists(qe_test::SaveSetFile(name, "ds00")));

  int32_t node[2];
  // At scale 1 the y of 3e9 would be node 3000000000, above the int32 maximum of 2147483647.
  const double overflow[2] = {0, 3e9};
  EXPECT_FALSE(c.NearestNode(overflow, node));
  const double outside[2] = {10.01, 5};
  // A point outside the box has a result of its own, which lets the conversion skip it, whereas a
  // node that does not fit int32 makes the whole conversion fail.
  EXPECT_EQ(c.NearestNodeInBox(outside, node), PointConverter::kOutsideBox);

  // A node beyond int32 fails the conversion rather than wrapping.
  PointConverter far;
  SetLattice(far, 0, 0, 10, 10, 1e9);  // (10, 10) has the node 10^10
  Track(far, points);
  EXPECT_EQ(far.ConvertData(points, &go), 2);
  PointConverter far_again;
  SetLattice(far_again, 0, 0, 10, 10, 1e9);
  EXPECT_EQ(far_again.ConvertData(points, &go), 2) << "nothing was saved";
}

TEST_F(ConverterTest, SegmentsClippedToTheLattice) {
  qe_ns::FeatureStorage2D features;
  ASSERT_TRUE(features.Init(0, nullptr, nullptr));
  AddSegment(features, -5.0, 5.0, 5.0, 5.0);    // clipped to (0, 5)-(5, 5)
  AddSegment(features, 3.0, 10.0, 3.0, 20.0);   // dropped: y = 10 is not below the maximum
  AddSegment(features, 12.0, 0.0, 15.0, 5.0);   // dropped
  AddSegment(features, 10.0, 2.0, 10.0, 8.0);   // vertical at x = 10: dropped
  AddSegment(features, 0.0, 2.0, 0.0, 8.0);     // vertical at x = 0: kept
  AddSegment(features, 12.0, 12.0, -2.0, -2.0); // the diagonal, clipped at both ends
  AddSegment(features, kNaN, 1.0, 2.0, 2.0);    // skipped
  AddSegment(features, -kInf, 1.0, 2.0, 2.0);   // skipped
  AddSegment(features, Salt(), 0.0, Salt(), 1.0);
  SegmentConverter c;
  SetLattice(c, 0, 0, 10, 10, 1);
  Track(c, features);
  const volatile int32_t go = 0;
  ASSERT_EQ(c.ConvertData(features, &go), 0);
  // Three of the nine segments survive. The diagonal keeps its direction, so its record starts at
  // (10, 10) and ends at (0, 0).
  EXPECT_EQ(SegmentCells(c.output),
            (std::vector<NodePair>{{0, 2, 0, 8}, {0, 5, 5, 5}, {10, 10, 0, 0}}));

  double a[2] = {-5, 5};
  double b[2] = {5, 5};
  // ClipSegment moves the ends in place, and an end already inside the box keeps its value
  // exactly.
  ASSERT_TRUE(c.ClipSegment(a, b));
  EXPECT_EQ((std::array<double, 4>{a[0], a[1], b[0], b[1]}), (std::array<double, 4>{0, 5, 5, 5}));
  // Moved onto x = 0 first, to (0, 11), then onto y = 10 along the clipped
  // part from its lower end (6, 2).
  double c0[2] = {-2, 14};
  double c1[2] = {6, 2};
  ASSERT_TRUE(c.ClipSegment(c0, c1));
  // y = 10 lies (10 - 2) / (11 - 2) = 8/9 of the way from (6, 2) to (0, 11), so x = 6 - 6 · 8/9,
  // about 0.667. x is computed and may differ by rounding, while y is set to the border exactly.
  EXPECT_DOUBLE_EQ(c0[0], 8.0 / 9.0 * -6.0 + 6.0);
  EXPECT_EQ(c0[1], 10.0);
  EXPECT_EQ((std::array<double, 2>{c1[0], c1[1]}), (std::array<double, 2>{6, 2}));
}

// Random segments over a box, converted from doubles and from cells, against
// the clip and nodes of each segment taken one at a time.
TEST_F(ConverterTest, SegmentInstancesAgreeWithPerSegmentClipping) {
  std::mt19937_64 random(2123);
  // Integers from -30 to 130 are exact in both source types, and they reach past the box on every
  // side, so many segments need clipping.
  std::uniform_int_distribution<int32_t> u(-30, 130);
  qe_ns::FeatureStorage2D features;
  share_ns::DataStorage<int32_t, 2, 2> cells;
  ASSERT_TRUE(features.Init(0, nullptr, nullptr));
  ASSERT_TRUE(cells.Init(0, nullptr, nullptr));
  for (int i = 0; i < 4000; ++i) {
    // The braces evaluate from left to right, so the order of the random draws is fixed. Every
    // seventh segment has its second end at x = 50.
    const int32_t s[4] = {u(random), u(random), i % 7 == 0 ? 50 : u(random), u(random)};
    AddSegment(features, double(s[0]), double(s[1]), double(s[2]), double(s[3]));
    AddSegment(cells, s[0], s[1], s[2], s[3]);
  }
  // At least 1000, so this segment lies right of the box and changes only the digests. It is an
  // integer so that both sources can hold it.
  const int32_t salt = 1000 + ::getpid() % 100000;
  AddSegment(features, double(salt), 0.0, double(salt), 1.0);
  AddSegment(cells, salt, 0, salt, 1);
  SegmentConverter from_doubles;
  CellSegmentConverter from_cells;
  // 100 units at scale 4 give the nodes 0 to 400. Inside the box an integer x maps to 4x - 2 and
  // an integer y to 4y + 1, so only clipped ends need rounding.
  SetLattice(from_doubles, 0.5, -0.25, 100.5, 99.75, 4);
  SetLattice(from_cells, 0.5, -0.25, 100.5, 99.75, 4);
  Track(from_doubles, features);
  Track(from_cells, cells);
  std::vector<NodePair> expected;
  for (int64_t r = 0; r < features.GetnRecords(); ++r) {
    double a[2], b[2];
    ASSERT_TRUE(features.GetCoordinates(r, a, 0));
    ASSERT_TRUE(features.GetCoordinates(r, b, 1));
    // Works on copies of the ends, which it changes; the nodes below are those of the clipped
    // segment.
    if (!from_doubles.ClipSegment(a, b)) continue;
    int32_t na[2], nb[2];
    ASSERT_TRUE(from_doubles.NearestNode(a, na));
    ASSERT_TRUE(from_doubles.NearestNode(b, nb));
    for (const int32_t v : {na[0], na[1], nb[0], nb[1]}) {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 400);
    }
    expected.push_back({na[0], na[1], nb[0], nb[1]});
  }
  std::sort(expected.begin(), expected.end());
  // Guards against a comparison of nearly empty lists, which would pass without testing the
  // clipping.
  ASSERT_GT(expected.size(), 1000u);
  const volatile int32_t go = 0;
  ASSERT_EQ(from_doubles.ConvertData(features, &go), 0);
  ASSERT_EQ(from_cells.ConvertData(cells, &go), 0);
  EXPECT_EQ(SegmentCells(from_doubles.output), expected);
  EXPECT_EQ(SegmentCells(from_cells.output), expected);
}

TEST_F(ConverterTest, AutomaticLatticeMarginsAndScale) {
  struct Case {
    double distance;
    double margin;
  };
  // The margin is the smallest power of two that is not below the distance: 3 gives 4, 8 stays 8,
  // and 1e-3 gives 1/512 because 1/1024 is just too small. Zero and negative distances give no
  // margin.
  const Case cases[] = {{3, 4}, {0.5, 0.5}, {0, 0}, {-2, 0}, {1, 1}, {8, 8}, {1e-3, 1.0 / 512}};
  const double salt = Salt() / 1e6;  // inside the box: changes the digest only
  for (const Case& k : cases) {
    qe_ns::DataStorage2D points;
    ASSERT_TRUE(points.Init(0, nullptr, nullptr));
    AddPoint(points, 0, 0);
    AddPoint(points, 100, 40);
    AddPoint(points, 50 + salt, 20);
    // The automatic lattice starts from the box of the source, which exists only once the nodes
    // are built.
    ASSERT_TRUE(points.BuildNodes(nullptr));
    PointConverter c;
    const volatile int32_t go = 0;
    ASSERT_EQ(c.ConvertDataAutoCell(points, &go, k.distance), 0) << k.distance;
    // Only now is the lattice known, and with it the name to remove.
    Track(c, points);
    EXPECT_EQ((std::array<double, 4>{c.box[0], c.box[1], c.box[2], c.box[3]}),
              (std::array<double, 4>{-k.margin, -k.margin, 100 + k.margin, 40 + k.margin}))
        << k.distance;
    if (k.margin == 0) {
      EXPECT_EQ(c.scale, std::ldexp(1.0, 24)) << "100 x 2^24 <= 2^31 - 2 < 100 x 2^25";
      EXPECT_EQ(c.cellSize, std::ldexp(1.0, -24));
    }
    EXPECT_EQ(c.output.GetnRecords(), 3);
    int32_t box[2][2];
    ASSERT_TRUE(c.output.QueryBox(box));
    // The lowest point has x = 0, which lies one margin above the lattice origin, so its node is
    // the margin times the scale, rounded with halves going up.
    EXPECT_EQ(box[0][0], static_cast<int32_t>(std::floor(k.margin * c.scale + 0.5)));
    // The highest permitted node is 2^31 - 2, one below the int32 maximum.
    EXPECT_LE(box[1][0], 2147483646);
  }

  // One point: the extent 0 keeps the start scale 2^32.
  // One point at the origin (its value keeps the digest this process's own).
  qe_ns::DataStorage2D one;
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kValue};
  ASSERT_TRUE(one.Init(1, ids, nullptr));
  AddPoint(one, 0, 0);
  const double salt_value = Salt();
  // The point has to stay at the origin, so the salt goes into its value field, which is part of
  // the digest.
  ASSERT_TRUE(one.SetField(0, FieldStorageBase::kValue, &salt_value));
  ASSERT_TRUE(one.BuildNodes(nullptr));
  PointConverter single;
  const volatile int32_t go = 0;
  ASSERT_EQ(single.ConvertDataAutoCell(one, &go, 0), 0);
  Track(single, one);
  EXPECT_EQ(single.scale, std::ldexp(1.0, 32));
  // Refused before anything is converted: a distance that is not finite,
  // a margin so small that no double scale spans it, a source without box.
  for (const double d : {kNaN, kInf, -kInf, 1e-300}) {
    PointConverter c;
    EXPECT_EQ(c.ConvertDataAutoCell(one, &go, d), 2) << d;
  }
  qe_ns::DataStorage2D unbuilt;
  ASSERT_TRUE(unbuilt.Init(0, nullptr, nullptr));
  AddPoint(unbuilt, 1, 1);
  PointConverter c;
  EXPECT_EQ(c.ConvertDataAutoCell(unbuilt, &go, 1), 2);
  // Distance -2 gives the lattice of distance 0, which is loaded.
  EXPECT_EQ(g_reads, 6 * 3 + 1) << "no refused conversion read a record";
}

TEST_F(ConverterTest, CancelWritesNothingAndEmptySourcesConvert) {
  qe_ns::DataStorage2D points;
  ASSERT_TRUE(points.Init(0, nullptr, nullptr));
  AddPoint(points, 1, 1);
  AddPoint(points, Salt(), 2);
  PointConverter c;
  SetLattice(c, 0, 0, 10, 10, 1);
  const std::wstring name = Track(c, points);
  // The flag is up before the call, so the conversion has to stop before its first read.
  const volatile int32_t raised = 1;
  EXPECT_EQ(c.ConvertData(points, &raised), 25);
  EXPECT_EQ(g_reads, 0);
  EXPECT_EQ(c.output.GetnRecords(), 0);
  EXPECT_FALSE(std::filesystem::exists(qe_test::SaveSetFile(name, "ds00")));

  qe_ns::DataStorage2D empty;
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kSourceId};  // a layout of its own
  ASSERT_TRUE(empty.Init(1, ids, nullptr));
  PointConverter e;
  // An empty source has no record to carry the salt, so the box carries it and keeps the name this
  // process's own.
  SetLattice(e, Salt(), 0, Salt() + 10, 10, 1);
  const std::wstring empty_name = Track(e, empty);
  const volatile int32_t go = 0;
  ASSERT_EQ(e.ConvertData(empty, &go), 0);
  EXPECT_EQ(e.output.GetnRecords(), 0);
  EXPECT_TRUE(std::filesystem::exists(qe_test::SaveSetFile(empty_name, "ds00")));
  PointConverter again;
  // Salt is constant within a process, so this is the same lattice bit for bit and leads to the
  // same saved set.
  SetLattice(again, Salt(), 0, Salt() + 10, 10, 1);
  EXPECT_EQ(again.ConvertData(empty, &raised), 0) << "a stored result is loaded whatever the flag";
}

TEST_F(ConverterTest, KeyBytesAndName) {
  PointConverter c;
  // Each member has a different value except the cell size, which equals the minimum y at 2, so
  // most exchanges of two members would show in the bytes.
  SetLattice(c, -1.5, 2, 8.5, 12, 0.5);
  uint8_t source[16];
  for (int i = 0; i < 16; ++i) source[i] = static_cast<uint8_t>(0xA0 + i);
  qe_ns::StreamSaverKeeper keeper;
  c.FillKey(source, keeper);
  qe_ns::HeapArray<uint8_t> stream;
  ASSERT_EQ(qe_ns::StreamSaverKeeper::SaveLoadToBuffer(stream, keeper), 0);
  // The save name is a digest of these bytes. Changing any of them, or their order, gives other
  // names, and sets saved earlier are no longer found. Doubles are stored with the low byte first,
  // so -1.5 ends in F8 BF.
  const std::vector<uint8_t> expected = qe_test::HexBytes(
      "53747265616D53617665724B656570657200 0C000000 09000000"      // keeper tag, version 12, 9 items
      "4461746153746F72616765436F6E7665727465723A3A436F6E766572744461746100"  // the operation
      "02 A0A1A2A3A4A5A6A7A8A9AAABACADAEAF 01"                      // version, source digest, points
      "000000000000F8BF 0000000000000040 0000000000002140 0000000000002840"  // box
      "000000000000E03F 0000000000000040"                           // scale 0.5, cell size 2
      "04 01");
  EXPECT_EQ(qe_test::ToHex(stream.Data(), stream.Size()), qe_test::ToHex(expected));
  // The digest covers these twelve bytes followed by the whole stream, not the stream alone.
  std::vector<uint8_t> prefixed = qe_test::HexBytes("03000000 4D616B654D443500");
  prefixed.insert(prefixed.end(), expected.begin(), expected.end());
  uint8_t digest[16];
  qe_ns::Md5(prefixed.data(), prefixed.size(), digest);
  std::string hex = qe_test::ToHex(digest, 16);
  // ToHex separates the bytes with spaces and writes capitals, while the name has 32 lower-case
  // digits in a row.
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
  std::wstring name;
  ASSERT_EQ(c.SaveName(source, name), 0);
  EXPECT_EQ(qe_platform::ToUtf8(name), "qe" + hex + "-m");

  // Any bit of the source digest or the lattice gives another name.
  std::vector<std::wstring> names = {name};
  const auto add = [&](const PointConverter& v, const uint8_t (&d)[16]) {
    std::wstring n;
    ASSERT_EQ(v.SaveName(d, n), 0);
    names.push_back(n);
  };
  uint8_t flipped[16];
  std::copy(source, source + 16, flipped);
  // Only the lowest bit of the last byte changes.
  flipped[15] ^= 1;
  add(c, flipped);
  for (double* member : {&c.box[0], &c.box[1], &c.box[2], &c.box[3], &c.scale, &c.cellSize}) {
    // Each pass works on a fresh copy and moves one member to the next larger double, the smallest
    // change possible, so names differ by one member at a time.
    PointConverter v = c;
    double* moved = &v.box[0] + (member - &c.box[0]);
    *moved = std::nextafter(*moved, kInf);
    add(v, source);
  }
  std::wstring segments;
  ASSERT_EQ(SegmentConverter().SaveName(source, segments), 0);
  names.push_back(segments);
  // std::unique finds only neighbouring duplicates, so the names must be sorted first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// Points with coincident nodes (so that every part of the set is written).
void FillPoints(qe_ns::DataStorage2D& points, int n, uint64_t seed) {
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kValue};
  ASSERT_TRUE(points.Init(1, ids, nullptr));
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> u(0, 100);
  double x = 0;
  double y = 0;
  for (int i = 0; i < n; ++i) {
    // Points 7, 57, 107 and so on repeat their predecessor. Point 0 is never a repeat, so x and y
    // are drawn before their first use.
    if (i % 50 != 7) {  // else the previous point again
      x = u(random);
      y = u(random);
    }
    AddPoint(points, x, y);
  }
  // Adds one record beyond n. It lies above 1000 in both axes, so fixed boxes up to 100 skip it
  // while the automatic box includes it.
  AddPoint(points, Salt(), Salt());
  // The tests use record indices from here on, after any reordering by the build.
  ASSERT_TRUE(points.BuildNodes(nullptr));
}

TEST_F(ConverterTest, FieldTwentyFourLeadsBackToThePoint) {
  qe_ns::DataStorage2D points;
  FillPoints(points, 5000, 24);
  PointConverter c;
  const volatile int32_t go = 0;
  ASSERT_EQ(c.ConvertDataAutoCell(points, &go, 1.5), 0);
  Track(c, points);
  ASSERT_EQ(c.output.GetnRecords(), points.GetnRecords()) << "the automatic box holds every point";
  // One mark for each source record. As both sides have the same number of records, links that are
  // in range and never repeat must reach each point exactly once.
  std::vector<char> seen(static_cast<size_t>(points.GetnRecords()), 0);
  for (int64_t r = 0; r < c.output.GetnRecords(); ++r) {
    int32_t cell[2];
    int64_t link = -1;
    ASSERT_TRUE(c.output.GetCoordinates(r, cell, 0));
    ASSERT_TRUE(c.output.GetField(r, FieldStorageBase::kLinkIndex, &link));
    ASSERT_GE(link, 0);
    ASSERT_LT(link, points.GetnRecords());
    // The old mark is compared and then raised, so a second link to the same point fails.
    EXPECT_EQ(seen[static_cast<size_t>(link)]++, 0);
    double p[2];
    ASSERT_TRUE(points.GetCoordinates(link, p, 0));
    int32_t node[2];
    ASSERT_TRUE(c.NearestNode(p, node));
    ASSERT_EQ(Node({cell[0], cell[1]}), Node({node[0], node[1]})) << "record " << r;
    // The nearest node: no node is closer on either axis.
    for (int a = 0; a < 2; ++a) {
      // Turns the node back into source coordinates. The distance may be half a cell, and the
      // small term in proportion to the coordinate allows for rounding in the box, the scale and
      // this sum.
      const double at = c.box[a] + cell[a] * c.cellSize;
      ASSERT_LE(std::fabs(at - p[a]), 0.5 * c.cellSize + 1e-9 * std::fabs(p[a]));
    }
  }
  ASSERT_GT(c.output.GetnCoincident(), 0) << "coincident nodes";
}

TEST_F(ConverterTest, AnotherProcessLoadsWithoutReadingARecord) {
  qe_ns::DataStorage2D points;
  FillPoints(points, 20000, 7);
  PointConverter c;
  SetLattice(c, 0, 0, 100, 100, 64);
  const std::wstring name = Track(c, points);
  const volatile int32_t go = 0;
  ASSERT_EQ(c.ConvertData(points, &go), 0);
  EXPECT_EQ(g_reads, points.GetnRecords());
  // The digest and the cells are taken here because the child compares its own results with them.
  const std::string digest = Digest(c.output);
  const auto cells = PointCells(c.output);
  // The child cannot report through the test framework of the parent, so each failed check has an
  // exit code of its own, and 0 means that all passed.
  const int code = qe_test::RunInChildProcess([&]() -> int {
    // The child starts with a copy of the parent's counter, which already holds the reads of the
    // first conversion.
    g_reads = 0;
    PointConverter loader;
    SetLattice(loader, 0, 0, 100, 100, 64);
    if (loader.ConvertData(points, &go) != 0) return 1;
    if (g_reads != 0) return 2;
    if (PointCells(loader.output) != cells) return 3;
    if (Digest(loader.output) != digest) return 4;
    share_ns::DataStorage<int32_t, 1, 2>::RecordPos pos;
    // Queries on the output use lattice units: the middle of the box, (50, 50), is node 3200 at 64
    // nodes per unit. The query shows that the loaded set can be searched as well as listed.
    const double centre[2] = {3200, 3200};
    loader.output.InitQuery(pos, -1, false, centre, 64.0, 1.0, false, 0, false);
    int found = 0;
    while (loader.output.NextRecord(pos, nullptr, nullptr) >= 0) ++found;
    return found > 0 ? 0 : 5;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(name.size(), 36u);
}

TEST_F(ConverterTest, DamagedSetsAreConvertedAgain) {
  qe_ns::DataStorage2D points;
  FillPoints(points, 3000, 11);
  const volatile int32_t go = 0;
  std::wstring name;
  std::string digest;
  {
    // The converter lives only in this block, so it is gone before its files are damaged.
    PointConverter c;
    SetLattice(c, 0, 0, 100, 100, 16);
    name = Track(c, points);
    ASSERT_EQ(c.ConvertData(points, &go), 0);
    digest = Digest(c.output);
  }
  struct Damage {
    const char* what;
    const char* part;
    bool remove;  // else cut to half its length
  };
  // The sets must have the part for runs to delete it; the repeated points of FillPoints see to
  // that.
  const Damage damages[] = {
      {"records deleted", "ds01", true}, {"nodes deleted", "ds02", true}, {"runs deleted", "ds03", true},
      {"records cut", "ds01", false},    {"nodes cut", "ds02", false},    {"whole state cut", "ds00", false},
      {"whole state deleted", "ds00", true},
  };
  for (const Damage& d : damages) {
    const std::string path = qe_test::SaveSetFile(name, d.part);
    // Holds in each round because the conversion in the round before saved a complete set again.
    ASSERT_TRUE(std::filesystem::exists(path)) << d.what;
    if (d.remove) {
      std::filesystem::remove(path);
    } else {
      std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    }
    g_reads = 0;
    PointConverter c;
    SetLattice(c, 0, 0, 100, 100, 16);
    ASSERT_EQ(c.ConvertData(points, &go), 0) << d.what;
    // The full count shows that nothing of the damaged set was used, and the digest that the new
    // result equals the first one.
    EXPECT_EQ(g_reads, points.GetnRecords()) << d.what << ": converted again";
    EXPECT_EQ(Digest(c.output), digest) << d.what;
    g_reads = 0;
    // A second converter is needed to tell a result that was saved again from one that was only
    // computed.
    PointConverter loader;
    SetLattice(loader, 0, 0, 100, 100, 16);
    ASSERT_EQ(loader.ConvertData(points, &go), 0);
    EXPECT_EQ(g_reads, 0) << d.what << ": the set was saved again";
  }
}

// The child stops at the start of its save, holding the computation mutex;
// the parent's conversion waits for it, and takes over once it is killed.
int g_signal_fd = -1;
void StopAtSave(ConversionEvent event) {
  if (event != ConversionEvent::kSaving) return;
  // One byte tells the parent that the save has begun. The hook then never returns, so the
  // conversion stays inside its save until the process is killed.
  const char byte = 1;
  (void)!::write(g_signal_fd, &byte, 1);
  for (;;) ::pause();
}

std::atomic<int64_t> g_save_started_us{0};
// Uses the steady clock, so setting the system time cannot distort the measured duration.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void TimeSave(ConversionEvent event) {
  if (event == ConversionEvent::kSaving) g_save_started_us = NowUs();
}

// Set by the parent before it starts the child, which inherits the value.
std::atomic<int> g_kill_after_us{0};
void KillDuringSave(ConversionEvent event) {
  if (event != ConversionEvent::kSaving) return;
  // The wait runs on a detached thread so that the hook returns and the save goes on in the
  // meantime. SIGKILL cannot be caught, so the process gets no chance to tidy up.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::microseconds(g_kill_after_us.load()));
    ::kill(::getpid(), SIGKILL);
  }).detach();
}

TEST_F(ConverterTest, HoldersKilledInTheirSaveLeaveTheWorkToTheNext) {
  qe_ns::DataStorage2D points;
  FillPoints(points, 5000, 3);
  const volatile int32_t go = 0;
  std::string digest;
  std::wstring name;
  int64_t save_us = 0;
  {
    PointConverter reference;
    SetLattice(reference, 0, 0, 100, 100, 32);
    name = Track(reference, points);
    // Only one hook can be set, so reads are not counted during the reference run.
    share_ns::SetConversionHookForTesting(&TimeSave);
    ASSERT_EQ(reference.ConvertData(points, &go), 0);
    // Measures from the start of the save to the return of ConvertData; the delays below are
    // fractions of this time.
    save_us = NowUs() - g_save_started_us;
    share_ns::SetConversionHookForTesting(&CountReads);
    digest = Digest(reference.output);
  }
  // With the set still in place the child would load it and never reach a save.
  qe_test::RemoveSaveSet(name);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Output still in the buffers would be copied by fork and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // These settings change only the child's copy of the globals; the parent still counts reads.
    g_signal_fd = fds[1];
    share_ns::SetConversionHookForTesting(&StopAtSave);
    PointConverter c;
    SetLattice(c, 0, 0, 100, 100, 32);
    c.ConvertData(points, &go);
    ::_exit(3);
  }
  ::close(fds[1]);
  pollfd wait_for{fds[0], POLLIN, 0};
  // The parent has closed its own write end, so if the child dies early the poll wakes up and the
  // read below gets 0 bytes instead of 1. The limit is one minute.
  ASSERT_EQ(::poll(&wait_for, 1, 60000), 1) << "the child reached its save";
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  ::close(fds[0]);
  std::atomic<bool> done{false};
  int code = -1;
  g_reads = 0;
  PointConverter next;
  SetLattice(next, 0, 0, 100, 100, 32);
  // The conversion is expected to block, so it needs its own thread. code is written before done,
  // and the test reads it only after the join.
  std::thread waiter([&] {
    code = next.ConvertData(points, &go);
    done = true;
  });
  // Time enough for the waiter to reach the mutex; a conversion that did not wait would normally
  // have finished by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the next conversion waits for the holder";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The join must come after the kill, since the waiter cannot finish while the child holds the
  // mutex.
  waiter.join();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_reads, points.GetnRecords()) << "the set was incomplete";
  EXPECT_EQ(Digest(next.output), digest);

  // Killed at moments spread over the time a save takes: the next
  // conversion loads a complete set or converts again, and always succeeds.
  // (Each killed process leaves its temporary stores behind.)
  int killed = 0;
  // The delays are 0, 25, 50, 75, 100 and 125 percent of the measured save, so the last child may
  // well finish first.
  for (int k = 0; k <= 5; ++k) {
    const int us = static_cast<int>(save_us * k / 4);
    // Removed in each round, because a child that found a complete set would load it and never
    // start the timer.
    qe_test::RemoveSaveSet(name);
    g_kill_after_us = us;
    const int result = qe_test::RunInChildProcess([&]() -> int {
      share_ns::SetConversionHookForTesting(&KillDuringSave);
      PointConverter c;
      SetLattice(c, 0, 0, 100, 100, 32);
      return c.ConvertData(points, &go);
    });
    // A child that ended by a signal is reported as the negative signal number.
    if (result == -SIGKILL) ++killed;
    PointConverter after;
    SetLattice(after, 0, 0, 100, 100, 32);
    ASSERT_EQ(after.ConvertData(points, &go), 0) << "killed after " << us << " us";
    EXPECT_EQ(Digest(after.output), digest) << "killed after " << us << " us";
  }
  // If each child had finished in time, the loop would have tested no interrupted save.
  EXPECT_GT(killed, 0);
}

}  // namespace
