/*
 * Checks the raster storages for float, int32 and bool cells from three sides: area-weighted sums
 * and point reads, the MD5 digest, and save sets on disk. A test sets the public geometry members
 * first, then calls InitRaster, then writes cells, because the cell store is laid out from the
 * geometry. Expected sums come from hand-worked rows or from a slow long double reference, and
 * expected digests and records from bytes written out by hand. Asking for a digest makes the
 * raster keep it, which later changes what a save writes, so the order of digest and save calls
 * matters in the save tests.
 */
#include "qeengine/raster_storage.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qeengine/raster_storage_2d.h"
#include "runtime/md5.h"
#include "support/child_process.h"
#include "support/hex_bytes.h"
#include "support/save_set_files.h"

namespace {

using qe_ns::RasterMaskStorage2D;
using qe_ns::RasterStorage2D;
using qe_ns::RasterZonalStorage2D;
using StatusSaver::kLoad;
using StatusSaver::kSave;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes the public members directly, so nothing is validated here; InitRaster judges the geometry
// afterwards. The box end (x1, y1) is exclusive, and a negative cell size numbers the cells toward
// smaller coordinates.
template <class R>
void SetGeometry(R& r, double ox, double oy, double sx, double sy, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  r.origin[0] = ox;
  r.origin[1] = oy;
  r.cellSize[0] = sx;
  r.cellSize[1] = sy;
  r.cellBox[0][0] = x0;
  r.cellBox[0][1] = y0;
  r.cellBox[1][0] = x1;
  r.cellBox[1][1] = y1;
}

template <class R, class T>
void SetCell(R& r, int32_t x, int32_t y, T value) {
  const int32_t cell[2] = {x, y};
  r.SetValue(cell, value);
}

// The two corners are passed on in the order given, so a caller can hand over a reversed box on
// purpose.
template <class R>
double Sum(const R& r, double x0, double y0, double x1, double y1) {
  const double box[2][2] = {{x0, y0}, {x1, y1}};
  return r.CalculateSum(box);
}

template <class R, class T>
T At(const R& r, double x, double y, T outside) {
  const double p[2] = {x, y};
  return r.GetValue(p, outside);
}

// Passing true lets the digest be computed when none is kept yet, and the raster then keeps it. A
// test that saves afterwards gets a longer record than one that never came through here.
std::string Digest(const auto& raster) {
  unsigned char digest[16];
  EXPECT_EQ(raster.QueryMD5(digest, true), 0);
  return qe_test::ToHex(digest, 16);
}

// The four-cell raster row x 0..4, y 0..1 with the given values, and what
// its sums, reads and stores must give.
template <class R, class T>
struct RowCase {
  T values[4];
  T negative;          // written into cell 1 for the last sum
  T outside;
  double sums[4];      // (0.5, 0)-(2.5, 1), reversed corners, (0.5, 0.5)-(2.5, 0.75), after the negative
};

// Both template arguments are deduced from the case, so a call names just the RowCase type. A sum
// weighs each positive cell by the share of its area inside the box: for float values 2, 0.5, 3
// the box from x = 0.5 to 2.5 gives 0.5 * 2 + 0.5 + 0.5 * 3 = 3, and a quarter of the height gives
// 0.75.
template <class R, class T>
void CheckRow(const RowCase<R, T>& k) {
  R r;
  SetGeometry(r, 0, 0, 1, 1, 0, 0, 4, 1);
  ASSERT_TRUE(r.InitRaster(true));
  EXPECT_EQ(r.size(), 4) << "the index space of a 4 x 1 box";
  for (int32_t x = 0; x < 4; ++x) SetCell(r, x, 0, k.values[x]);
  EXPECT_EQ(Sum(r, 0.5, 0, 2.5, 1), k.sums[0]);
  EXPECT_EQ(Sum(r, 2.5, 1, 0.5, 0), k.sums[1]);
  EXPECT_EQ(Sum(r, 0.5, 0.5, 2.5, 0.75), k.sums[2]);
  // This box shares just the edge x = 4 with the raster, and an overlap of no width must add
  // nothing.
  EXPECT_EQ(Sum(r, 4, 0, 9, 1), 0.0) << "a box beyond the raster";
  EXPECT_EQ(Sum(r, -3, -3, -1, 5), 0.0);
  EXPECT_EQ(At(r, 4.0, 0.5, k.outside), k.outside) << "x = 4 is the exclusive end";
  EXPECT_EQ(At(r, 0.0, 0.0, k.outside), k.values[0]);
  // A NaN coordinate lies in no cell, so a point read falls back to the outside value, while a NaN
  // box bound below must turn the whole sum into NaN.
  EXPECT_EQ(At(r, kNaN, 0.0, k.outside), k.outside);
  // The same cell can be reached by column and row, with or without an outside value, or by its
  // index from the converter; these lines hold the ways of reading to one answer.
  const int32_t off[2] = {-1, 0};
  EXPECT_EQ(r.GetValue(off, k.outside), k.outside);
  const int32_t third[2] = {2, 0};
  EXPECT_EQ(r.GetValue(third), k.values[2]);
  EXPECT_EQ(r.GetValue(r.GetIndexConverter()->CellToIndex(third)), k.values[2]);
  // This write must come after the reads above, which expect the original cell 1. With float
  // values the sum then drops from 3 to 0.5 * 2 + 0.5 * 3 = 2.5; adding the -1 instead of skipping
  // it would give 1.5.
  SetCell(r, 1, 0, k.negative);
  EXPECT_EQ(Sum(r, 0.5, 0, 2.5, 1), k.sums[3]) << "non-positive values are left out";
  EXPECT_TRUE(std::isnan(Sum(r, kNaN, 0, 2.5, 1)));
  EXPECT_TRUE(std::isnan(Sum(r, 0.5, 0, 2.5, kNaN)));

  // Rows numbered downward: row 0 covers y in (0, 1].
  R down;
  SetGeometry(down, 0, 1, 1, -1, 0, 0, 4, 1);
  ASSERT_TRUE(down.InitRaster(true));
  for (int32_t x = 0; x < 4; ++x) SetCell(down, x, 0, k.values[x]);
  // The edge at the origin belongs to the cell even when the size is negative: y = 1 maps to (1 -
  // 1) / -1 = 0, which is row 0, and y = 0 maps to 1, past the end of the box.
  EXPECT_EQ(At(down, 1.5, 1.0, k.outside), k.values[1]);
  EXPECT_EQ(At(down, 1.5, 0.0, k.outside), k.outside);
  EXPECT_EQ(Sum(down, 0.5, 0, 2.5, 1), k.sums[0]);

  R wide;
  SetGeometry(wide, 0, 0, 1, 1, 0, 0, 5, 3);
  ASSERT_TRUE(wide.InitRaster(true));
  // The store is sized by the largest index, not by the number of cells. The expected 25 fits an
  // index that interleaves column and row bits: the last cell (4, 2) has bits 100 and 10, giving
  // 11000 = 24. Code that walks indices therefore meets some that belong to no cell.
  EXPECT_EQ(wide.size(), 25) << "15 cells in an index space of 25";
  EXPECT_EQ(wide.GetIndexConverter()->GetCellCount(), 15);
  R empty;
  SetGeometry(empty, 0, 0, 1, 1, 0, 0, 5, 3);
  // With false nothing is stored yet, but the geometry is already in force: a read inside the box
  // gives zero, not the outside value.
  ASSERT_TRUE(empty.InitRaster(false));
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(At(empty, 1, 1, k.outside), T{}) << "a cell never written reads 0";
}

// The trace names the value type, since a failure inside the shared template would otherwise
// report the same line for all three.
TEST(RasterStorageTest, FourCellRowInEachValueType) {
  {
    SCOPED_TRACE("float");
    CheckRow(RowCase<RasterStorage2D, float>{{2, 0.5f, 3, 5}, -1, 10, {3, 3, 0.75, 2.5}});
  }
  {
    SCOPED_TRACE("int32");
    CheckRow(RowCase<RasterZonalStorage2D, int32_t>{{2, 1, 3, 5}, -1, 10, {3.5, 3.5, 0.875, 2.5}});
  }
  {
    SCOPED_TRACE("bool");
    // For bool, true weighs 1 and false 0, so the first sum is 0.5 * 0 + 1 + 0.5 * 1 = 1.5. The
    // "negative" is false here, which leaves 0.5.
    CheckRow(RowCase<RasterMaskStorage2D, bool>{{false, true, true, true}, false, true, {1.5, 1.5, 0.375, 0.5}});
  }
}

TEST(RasterStorageTest, GeometryThatInitRasterRefuses) {
  struct Case {
    const char* what;
    double origin[2];
    double size[2];
    int32_t box[4];
  };
  // Each row breaks one thing and keeps the rest valid, so a refusal points at that one rule.
  // Negative finite sizes are legal and so are missing here. In the last row the width is
  // INT32_MAX - INT32_MIN = 2^32 - 1, which would overflow if subtracted as int32.
  const Case cases[] = {
      {"zero cell size", {0, 0}, {0, 1}, {0, 0, 4, 4}},
      {"NaN cell size", {0, 0}, {1, kNaN}, {0, 0, 4, 4}},
      {"infinite cell size", {0, 0}, {-kInf, 1}, {0, 0, 4, 4}},
      {"NaN origin", {kNaN, 0}, {1, 1}, {0, 0, 4, 4}},
      {"infinite origin", {0, kInf}, {1, 1}, {0, 0, 4, 4}},
      {"empty box", {0, 0}, {1, 1}, {3, 0, 3, 4}},
      {"reversed box", {0, 0}, {1, 1}, {0, 5, 4, 4}},
      {"box wider than int32", {0, 0}, {1, 1}, {INT32_MIN, 0, INT32_MAX, 1}},
  };
  for (const Case& k : cases) {
    RasterStorage2D r;
    SetGeometry(r, k.origin[0], k.origin[1], k.size[0], k.size[1], k.box[0], k.box[1], k.box[2], k.box[3]);
    EXPECT_FALSE(r.InitRaster(true)) << k.what;
  }
  RasterStorage2D unset;
  EXPECT_FALSE(unset.InitRaster(false)) << "the default geometry has no cell size";
}

// A raster of random values (some NaN, some not positive) and the sum of
// its cells over a box by the cells' world intervals, in long double.
struct RandomRaster {
  RasterStorage2D raster;
  std::vector<float> values;  // row-major over the box
  // A copy of the box taken when the values were drawn, so the row-major lookup keeps its shape
  // even while a test changes the raster's own cellBox.
  int32_t box[2][2];

  // Visits every cell of the box and multiplies the covered fractions of its two axes, without
  // using the converter or the stored cells. It shares no code with CalculateSum beyond the
  // geometry members, which is what makes it a useful reference.
  long double Brute(const double b[2][2]) const {
    long double sum = 0;
    for (int32_t y = box[0][1]; y < box[1][1]; ++y) {
      for (int32_t x = box[0][0]; x < box[1][0]; ++x) {
        // Rows are box-width apart, counted from the box start: with columns -5 to 27 and rows
        // from 3, cell (-3, 4) is at 1 * 32 + 2 = 34.
        const float v = values[static_cast<size_t>((y - box[0][1]) * (box[1][0] - box[0][0]) + (x - box[0][0]))];
        // Written as a negation so that NaN is skipped too, because NaN > 0 is false.
        if (!(v > 0)) continue;
        const int32_t cell[2] = {x, y};
        long double w = 1;
        for (int a = 0; a < 2; ++a) {
          const long double s = raster.cellSize[a];
          const long double e0 = raster.origin[a] + cell[a] * s;
          const long double e1 = raster.origin[a] + (cell[a] + 1) * s;
          // The cell's two edges swap order when the size is negative, and the box corners may be
          // reversed, so both pairs are sorted before they are intersected. Infinite box bounds
          // need no special case: the cell's own edges win.
          const long double lo = std::max(std::min(e0, e1), static_cast<long double>(std::min(b[0][a], b[1][a])));
          const long double hi = std::min(std::max(e0, e1), static_cast<long double>(std::max(b[0][a], b[1][a])));
          // Dividing by the absolute size gives a fraction from 0 to 1, up to rounding; cells that
          // only touch the box get 0.
          w *= hi > lo ? (hi - lo) / std::fabs(s) : 0;
        }
        sum += w * v;
      }
    }
    return sum;
  }
};

// Uses a fixed box of 32 by 17 cells that starts at a negative column, away from the origin, so
// that offset mistakes show. The caller must reuse one generator if successive rasters are to
// differ.
void FillRandom(RandomRaster& r, std::mt19937_64& random, double sx, double sy) {
  SetGeometry(r.raster, -12.5, 40.25, sx, sy, -5, 3, 27, 20);
  std::memcpy(r.box, r.raster.cellBox, sizeof(r.box));
  ASSERT_TRUE(r.raster.InitRaster(true));
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  r.values.clear();
  for (int32_t y = r.box[0][1]; y < r.box[1][1]; ++y) {
    for (int32_t x = r.box[0][0]; x < r.box[1][0]; ++x) {
      float v = u(random);
      // The order of these three tests matters. NaN fails both later comparisons and stays NaN,
      // values above 9.5 become negative and so escape the last test, and just those above 9 up to
      // 9.5 become 0. With the last test first, no negative value would ever be produced.
      if (v < 0.5f) v = std::numeric_limits<float>::quiet_NaN();
      if (v > 9.5f) v = -v;
      if (v > 9.0f) v = 0;
      r.values.push_back(v);
      SetCell(r.raster, x, y, v);
    }
  }
}

TEST(RasterStorageTest, SumsAgreeWithLongDoubleCoverage) {
  std::mt19937_64 random(122);
  // One pair for each combination of signs, since the direction of each axis is handled on its
  // own.
  const double sizes[][2] = {{0.7, 1.3}, {0.7, -1.3}, {-2.5, 0.4}, {-0.9, -0.6}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << "cell size " << s[0] << ", " << s[1]);
    RandomRaster r;
    FillRandom(r, random, s[0], s[1]);
    // Boxes drawn around the raster's extent, partly outside it.
    double lo[2];
    double hi[2];
    // With a negative size the box start is the upper end: for size -2.5 the column edges run from
    // -12.5 + 12.5 = 0 to -12.5 - 67.5 = -80, so the draws range from -83 to 3.
    for (int a = 0; a < 2; ++a) {
      const double e0 = r.raster.origin[a] + r.box[0][a] * s[a];
      const double e1 = r.raster.origin[a] + r.box[1][a] * s[a];
      lo[a] = std::min(e0, e1) - 3;
      hi[a] = std::max(e0, e1) + 3;
    }
    std::uniform_real_distribution<double> ux(lo[0], hi[0]);
    std::uniform_real_distribution<double> uy(lo[1], hi[1]);
    double largest = 0;
    for (int q = 0; q < 400; ++q) {
      // The corners are drawn independently, so many boxes come out reversed in one axis or both.
      const double box[2][2] = {{ux(random), uy(random)}, {ux(random), uy(random)}};
      const long double expected = r.Brute(box);
      const double got = r.raster.CalculateSum(box);
      // The tolerance is relative for sums above 1 and absolute below, so a box that covers
      // nothing does not demand an error of exactly zero relative to zero.
      ASSERT_LE(std::fabs(static_cast<long double>(got) - expected), 1e-12L * std::max(1.0L, expected))
          << "box " << box[0][0] << " " << box[0][1] << " " << box[1][0] << " " << box[1][1];
      largest = std::max(largest, got);
    }
    // Guards against a hollow pass in which each box missed the raster and both sides agreed on 0.
    EXPECT_GT(largest, 100.0) << "some boxes cover many cells";
    const double all[2][2] = {{-kInf, -kInf}, {kInf, kInf}};
    EXPECT_NEAR(r.raster.CalculateSum(all), static_cast<double>(r.Brute(all)), 1e-9);
  }
}

TEST(RasterStorageTest, DigestCoversTagGeometryAndCells) {
  // The digest input, written out: the header, the geometry, then the two
  // cells in index order.
  RasterStorage2D r;
  SetGeometry(r, 1.5, -2.0, 0.5, -0.25, -1, 4, 1, 5);
  ASSERT_TRUE(r.InitRaster(true));
  SetCell(r, -1, 4, 2.0f);
  SetCell(r, 0, 4, -0.5f);
  // Fields are little-endian and unpadded: 27 bytes of header with the tag's closing zero, 32 of
  // origin and cell size, 16 of cell box and 8 of cells, 83 in total. A change in any width, order
  // or the bit pattern of the NaN gives another digest.
  const std::vector<uint8_t> input = qe_test::HexBytes(
      "01000000 00 000000000000F87F 52617374657253746F7261676500"  // 1, 0, NaN, "RasterStorage"
      "000000000000F83F 00000000000000C0"                            // origin 1.5, -2
      "000000000000E03F 000000000000D0BF"                            // cell size 0.5, -0.25
      "FFFFFFFF 04000000 01000000 05000000"                          // cell box
      "00000040 000000BF");                                          // 2, -0.5
  uint8_t expected[16];
  qe_ns::Md5(input.data(), input.size(), expected);
  EXPECT_EQ(Digest(r), qe_test::ToHex(expected, 16));

  // Every geometry member and every written value changes the kept digest;
  // putting it back gives the first digest again.
  RandomRaster big;
  std::mt19937_64 random(5);
  FillRandom(big, random, 1.0, -1.0);
  RasterStorage2D& g = big.raster;
  const std::string first = Digest(g);
  double* doubles[] = {&g.origin[0], &g.origin[1], &g.cellSize[0], &g.cellSize[1]};
  // The members are public and written without a setter, so a kept digest has to be checked
  // against the current geometry on each query. The old value is saved and put back, not
  // recomputed, so that it returns bit for bit.
  for (double* member : doubles) {
    const double kept = *member;
    *member = kept + 0.5;
    EXPECT_NE(Digest(g), first);
    *member = kept;
    EXPECT_EQ(Digest(g), first);
  }
  for (int32_t* member : {&g.cellBox[0][0], &g.cellBox[0][1], &g.cellBox[1][0], &g.cellBox[1][1]}) {
    // The box is changed without a new InitRaster, and just the digest is asked for before it is
    // restored; cells are not read while the box and the store disagree.
    --*member;
    EXPECT_NE(Digest(g), first);
    ++*member;
    EXPECT_EQ(Digest(g), first);
  }
  // The last cell of the box, whose exclusive end is (27, 20).
  const int32_t cell[2] = {26, 19};
  const float kept = g.GetValue(cell, 0.0f);
  g.SetValue(cell, kept + 1);
  EXPECT_NE(Digest(g), first) << "a value written after a kept digest";
  g.SetValue(cell, kept);
  EXPECT_EQ(Digest(g), first);

  // Equal cells and geometry give equal digests whatever the history.
  RasterStorage2D copy(g);
  EXPECT_EQ(Digest(copy), first);
  RasterStorage2D twin;
  SetGeometry(twin, g.origin[0], g.origin[1], g.cellSize[0], g.cellSize[1], -5, 3, 27, 20);
  ASSERT_TRUE(twin.InitRaster(false));
  // The twin starts without stored cells and is written from the last cell backwards, the opposite
  // of FillRandom, so neither the way the store grew nor the order of writes may reach the digest.
  for (int32_t y = 19; y >= 3; --y)
    for (int32_t x = 26; x >= -5; --x) SetCell(twin, x, y, g.GetValue(std::array<int32_t, 2>{x, y}.data()));
  EXPECT_EQ(Digest(twin), first);
  // The geometry is unchanged, so the new digest can differ only through the cells, which were
  // reset.
  EXPECT_TRUE(twin.InitRaster(true));
  EXPECT_NE(Digest(twin), first) << "InitRaster drops the kept digest";
}

// Gives each test its own save-set names and removes those sets in TearDown, which also runs after
// a failed assertion. Part "ds00" holds the whole-state record and "ds09" the cells.
class RasterSaveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::wstring& name : names_) qe_test::RemoveSaveSet(name);
  }
  // The name is recorded before anything is saved under it, so a save that fails halfway is still
  // cleaned up. It is returned by value because a later call may move the vector's elements.
  std::wstring Name(const std::string& tag) {
    names_.push_back(qe_test::UniqueSaveName(tag));
    return names_.back();
  }
  static std::vector<uint8_t> State(const std::wstring& name) {
    return qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds00"));
  }
  static void WriteState(const std::wstring& name, const std::vector<uint8_t>& data) {
    ASSERT_TRUE(qe_test::WriteStorageFile(qe_test::SaveSetFile(name, "ds00"), data, 1));
  }

 private:
  std::vector<std::wstring> names_;
};

TEST_F(RasterSaveTest, RecordBytesWithAndWithoutTheDigest) {
  const std::wstring name = Name("raster-record");
  RasterZonalStorage2D r;
  SetGeometry(r, 0.5, 8, 2, -4, -1, 2, 3, 4);
  ASSERT_TRUE(r.InitRaster(true));
  // The values x * 10 + y run from -8 to 23 and differ in every cell, so swapped or shifted cells
  // would show after loading.
  for (int32_t y = 2; y < 4; ++y)
    for (int32_t x = -1; x < 3; ++x) SetCell(r, x, y, x * 10 + y);
  r.SetInit();
  const std::string record =
      "0A000000"                                                  // save-set version 10
      "06000000 0D000000 52006100730074006500720053007400"        // 6, "RasterStorage"
      "6F00720061006700 6500"
      "02000000 00"                                               // version 2, the cells are stored
      "000000000000E03F 0000000000002040"                         // origin
      "0000000000000040 00000000000010C0"                         // cell size
      "FFFFFFFF 02000000 03000000 04000000"                       // cell box
      "01";                                                       // initialised
  ASSERT_TRUE(r.SaveLoadFile(name.c_str(), kSave));
  std::vector<uint8_t> bytes = State(name);
  // After the 4-byte save-set version come 34 bytes of kind, length and UTF-16 tag, 5 of version
  // and storage flag, 48 of geometry, the initialised byte and a digest flag, 89 in all. With flag
  // 1 the 16 digest bytes follow, which makes 105.
  EXPECT_EQ(bytes.size(), 4u + 89u);
  EXPECT_EQ(qe_test::ToHex(bytes), qe_test::ToHex(qe_test::HexBytes(record + "00")));

  // Nothing but this query changes between the two saves, so the longer second record comes from
  // the kept digest alone.
  const std::string digest = Digest(r);
  ASSERT_TRUE(r.SaveLoadFile(name.c_str(), kSave));
  bytes = State(name);
  EXPECT_EQ(bytes.size(), 4u + 105u);
  EXPECT_EQ(qe_test::ToHex(bytes), qe_test::ToHex(qe_test::HexBytes(record + "01" + digest)));
  const std::vector<uint8_t> cells = qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds09"));
  EXPECT_EQ(cells.size(), 8u * 4u) << "the index space of 4 x 2 cells";

  // Another process loads it: cells, geometry, flags and the kept digest.
  const int code = qe_test::RunInChildProcess([&]() -> int {
    RasterZonalStorage2D loaded;
    if (!loaded.SaveLoadFile(name.c_str(), kLoad)) return 1;
    if (!loaded.IsInit() || loaded.origin[1] != 8 || loaded.cellSize[1] != -4 || loaded.cellBox[1][0] != 3) return 2;
    for (int32_t y = 2; y < 4; ++y)
      for (int32_t x = -1; x < 3; ++x)
        if (loaded.GetValue(std::array<int32_t, 2>{x, y}.data(), -99) != x * 10 + y) return 3;
    unsigned char d[16];
    // With false the digest has to come from the record itself, which proves that it was loaded.
    if (loaded.QueryMD5(d, false) != 0 || qe_test::ToHex(d, 16) != digest) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);

  // A saved raster reads its part file: a write is a storage failure until
  // InitRaster gives it a new store.
  EXPECT_THROW(SetCell(r, 0, 2, 5), int);
  ASSERT_TRUE(r.InitRaster(true));
  SetCell(r, 0, 2, 5);
  EXPECT_EQ(r.GetValue(std::array<int32_t, 2>{0, 2}.data(), 0), 5);
}

TEST_F(RasterSaveTest, DamagedRecordsAreRefused) {
  const std::wstring name = Name("raster-damaged");
  RasterStorage2D r;
  SetGeometry(r, 0, 0, 1, 1, 0, 0, 6, 5);
  ASSERT_TRUE(r.InitRaster(true));
  SetCell(r, 2, 3, 7.0f);
  ASSERT_TRUE(r.SaveLoadFile(name.c_str(), kSave));
  const std::vector<uint8_t> good = State(name);
  ASSERT_EQ(good.size(), 93u);
  struct Patch {
    const char* what;
    // Counted from the save-set version: kind at 4, tag length at 8, tag from 12 to 37, version at
    // 38, storage flag at 42, origin at 43, cell size at 59, cell box at 75, initialised byte at
    // 91 and digest flag at 92. A change to the record layout moves these offsets.
    size_t at;  // offset in the whole-state data
    std::vector<uint8_t> bytes;
  };
  const auto f64 = [](double v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  const Patch patches[] = {
      {"kind 5", 4, {5}},
      {"tag length", 8, {12}},
      {"tag character", 13, {'r'}},
      {"version 3", 38, {3}},
      {"NaN origin", 43, f64(kNaN)},
      {"zero cell size", 59, f64(0.0)},
      {"infinite cell size", 67, f64(-kInf)},
      {"reversed box", 83, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"flag byte 2", 91, {2}},
  };
  for (const Patch& p : patches) {
    // Starts again from the good bytes, so each refusal is due to a single change. The reversed
    // box, for example, only sets the column end to -1 against a start of 0.
    std::vector<uint8_t> bad = good;
    std::copy(p.bytes.begin(), p.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(p.at));
    WriteState(name, bad);
    RasterStorage2D loaded;
    EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad)) << p.what;
  }
  // The kind is checked before the tag: nothing else need follow it.
  WriteState(name, qe_test::HexBytes("0A000000 05000000"));
  RasterStorage2D kind_only;
  EXPECT_FALSE(kind_only.SaveLoadFile(name.c_str(), kLoad));
  // The cuts leave the save-set version alone, end in the middle of the record's version field,
  // and drop just the final digest flag.
  for (size_t cut : {size_t{4}, size_t{40}, size_t{92}}) {
    WriteState(name, std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    RasterStorage2D loaded;
    EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad)) << "cut at " << cut;
  }
  // Writing the untouched bytes back and loading them shows that the refusals above came from the
  // damage, not from rewriting the file.
  WriteState(name, good);
  {
    RasterStorage2D loaded;
    ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
    EXPECT_EQ(loaded.GetValue(std::array<int32_t, 2>{2, 3}.data(), 0.0f), 7.0f);
  }
  // A cell part shorter than the box's index space.
  const std::string part = qe_test::SaveSetFile(name, "ds09");
  std::vector<uint8_t> cells = qe_test::StorageFileData(part);
  ASSERT_EQ(cells.size(), 4u * r.GetIndexConverter()->GetIndexCount());
  // Drops one float while the state record stays valid, so the refusal must come from comparing
  // the part's length with the index space.
  cells.resize(cells.size() - 4);
  ASSERT_TRUE(qe_test::WriteStorageFile(part, cells, 4));
  RasterStorage2D loaded;
  EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad));
}

TEST_F(RasterSaveTest, UnfilledRastersAreSavedOverTheirIndexSpace) {
  const std::wstring name = Name("raster-unfilled");
  RasterStorage2D r;
  SetGeometry(r, 0, 0, 1, 1, 0, 0, 7, 6);
  ASSERT_TRUE(r.InitRaster(false));
  SetCell(r, 1, 2, 4.0f);
  const std::string digest = Digest(r);
  // Makes sure the store really is short before the save; otherwise the next size check would
  // prove nothing.
  ASSERT_LT(r.size(), r.GetIndexConverter()->GetIndexCount());
  ASSERT_TRUE(r.SaveLoadFile(name.c_str(), kSave));
  // Saving fills up the raster in memory too, not just the file. The digest taken before the save
  // must still match after loading, so indices never written have to count as zero cells.
  EXPECT_EQ(r.size(), r.GetIndexConverter()->GetIndexCount());
  RasterStorage2D loaded;
  ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(loaded.GetValue(std::array<int32_t, 2>{1, 2}.data(), -1.0f), 4.0f);
  EXPECT_EQ(loaded.GetValue(std::array<int32_t, 2>{6, 5}.data(), -1.0f), 0.0f);
  EXPECT_EQ(Digest(loaded), digest);
  RasterStorage2D never_written;
  SetGeometry(never_written, 0, 0, 1, 1, 0, 0, 3, 3);
  ASSERT_TRUE(never_written.InitRaster(false));
  const std::wstring empty_name = Name("raster-never-written");
  ASSERT_TRUE(never_written.SaveLoadFile(empty_name.c_str(), kSave));
  RasterStorage2D empty_loaded;
  ASSERT_TRUE(empty_loaded.SaveLoadFile(empty_name.c_str(), kLoad));
  EXPECT_EQ(Sum(empty_loaded, 0, 0, 3, 3), 0.0);
}

TEST_F(RasterSaveTest, MaskBytesOtherThanZeroOrOneAreRefused) {
  const std::wstring name = Name("raster-mask");
  RasterMaskStorage2D r;
  SetGeometry(r, 0, 0, 1, 1, 0, 0, 3, 3);
  ASSERT_TRUE(r.InitRaster(true));
  SetCell(r, 1, 1, true);
  ASSERT_TRUE(r.SaveLoadFile(name.c_str(), kSave));
  const std::string part = qe_test::SaveSetFile(name, "ds09");
  std::vector<uint8_t> cells = qe_test::StorageFileData(part);
  ASSERT_EQ(cells.size(), 13u) << "the last index is that of (2, 2)";
  {
    // The inner scope destroys this raster before the part file is rewritten below, and the load
    // proves the part was good until then.
    RasterMaskStorage2D loaded;
    ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
    EXPECT_TRUE(loaded.GetValue(std::array<int32_t, 2>{1, 1}.data(), false));
  }
  // In bits 5 is 0101, and taking bits 0 and 2 as the column gives 3 in row 0, outside the 3 by 3
  // box. The check thus has to cover the whole index space, not just the box's cells.
  cells[5] = 2;  // index 5 decodes to column 3, no cell: still no bool value
  ASSERT_TRUE(qe_test::WriteStorageFile(part, cells, 1));
  RasterMaskStorage2D loaded;
  EXPECT_FALSE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(loaded.size(), 0) << "the refused cells are not kept";
}

TEST(RasterStorageTest, SixteenThreadsReadAndDigestAlike) {
  RandomRaster r;
  std::mt19937_64 random(16);
  FillRandom(r, random, 0.75, -0.5);
  std::vector<std::array<double, 4>> boxes(300);
  std::uniform_real_distribution<double> ux(-20, 20);
  // The ranges reach past the raster, which spans x from -16.25 to 7.75 and y from 30.25 to 38.75,
  // so the boxes and points include misses.
  std::uniform_real_distribution<double> uy(25, 45);
  for (auto& b : boxes) b = {ux(random), uy(random), ux(random), uy(random)};
  const auto run = [&](std::vector<double>& out, std::string& digest) {
    for (const auto& b : boxes) {
      const double box[2][2] = {{b[0], b[1]}, {b[2], b[3]}};
      out.push_back(r.raster.CalculateSum(box));
      out.push_back(At(r.raster, b[0], b[1], -1.0f));
    }
    unsigned char d[16];
    if (r.raster.QueryMD5(d, true) == 0) digest = qe_test::ToHex(d, 16);
  };
  std::vector<std::vector<double>> results(16);
  std::vector<std::string> digests(16);
  std::vector<std::thread> threads;
  // No digest has been asked for yet, so the threads may all meet the first computation together.
  // Each writes to its own element of vectors sized beforehand, and t is captured by value because
  // the loop goes on changing it.
  for (int t = 0; t < 16; ++t) threads.emplace_back([&, t] { run(results[t], digests[t]); });
  for (auto& t : threads) t.join();
  std::vector<double> serial;
  std::string digest;
  // The serial run comes last on purpose: run first, it would leave a kept digest for the threads
  // to find.
  run(serial, digest);
  for (int t = 0; t < 16; ++t) {
    EXPECT_EQ(digests[t], digest) << t;
    ASSERT_EQ(results[t].size(), serial.size());
    for (size_t i = 0; i < serial.size(); ++i) {
      // Point reads can return the NaN cells, and NaN is unequal to itself, so a pair of NaNs is
      // accepted explicitly.
      EXPECT_TRUE(results[t][i] == serial[i] || (std::isnan(results[t][i]) && std::isnan(serial[i]))) << t << " " << i;
    }
  }
}

}  // namespace
