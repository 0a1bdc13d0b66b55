/*
 * Checks how a cost surface turns rasters, line barriers and an outside value into one table of
 * barrier segments, how that table is saved and restored by name, and which step costs the surface
 * reports. Apart from the two-process test, builds go through the fixture's Build, which notes the
 * cache name first so that TearDown can remove the saved files. The name follows the raster's
 * cells and origin, so tests that build from a raster take a fresh origin; otherwise a saved
 * result could stand in for the build under test. A process-wide hook counts real builds in
 * g_builds. The step cost tests call the calculation directly and need no build.
 */
#include "qeengine/cost_surface.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/diffusion/cost_surface_testing.h"
#include "qeengine/raster_storage_2d.h"
#include "support/child_process.h"
#include "support/hex_bytes.h"
#include "support/save_set_files.h"

namespace {

using qe_ns::cost_surface2D;
using qe_ns::RasterStorage2D;
using Segment = std::array<double, 4>;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
const volatile int32_t kNoCancel = 0;

// A value no other process or run uses, so that no saved combination of an
// earlier run answers a build here.
double UniqueOrigin() {
  // Process ids are 1000 apart and calls 10 apart, so one process can make 100 calls before it
  // reaches the next id's range. Id 1234 on its fourth call gives 1234030 plus a clock fraction
  // below 1.
  static std::atomic<int> counter{0};
  return static_cast<double>(::getpid() % 100000) * 1000.0 + counter++ * 10.0 +
         static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count() % 997) * 1e-3;
}

// Builds an nx by ny raster of unit cells whose lower corner is (ox, oy); the upper bounds of the
// cell box are exclusive. Surfaces keep the raw pointer they are given, so the caller must hold
// the returned owner for as long as a surface uses it.
std::unique_ptr<RasterStorage2D> MakeRaster(double ox, double oy, int32_t nx, int32_t ny,
                                            const std::function<float(int32_t, int32_t)>& value) {
  auto r = std::make_unique<RasterStorage2D>();
  r->origin[0] = ox;
  r->origin[1] = oy;
  r->cellSize[0] = 1;
  r->cellSize[1] = 1;
  r->cellBox[0][0] = 0;
  r->cellBox[0][1] = 0;
  r->cellBox[1][0] = nx;
  r->cellBox[1][1] = ny;
  // The fatal gtest assertions need a void function, so a failed allocation is thrown instead and
  // ends the test. Values can be set only after this call.
  if (!r->InitRaster(true)) throw 1;
  for (int32_t y = 0; y < ny; ++y) {
    for (int32_t x = 0; x < nx; ++x) {
      const int32_t cell[2] = {x, y};
      r->SetValue(cell, value(x, y));
    }
  }
  return r;
}

// Reads the combined table in record order, start point then end point. A missing table gives an
// empty list, the same result as a table without records, so tests check IsVector or the pointer
// where the difference matters.
std::vector<Segment> Segments(const cost_surface2D& s) {
  std::vector<Segment> out;
  auto* table = s.GetCombinedBarrierVector();
  if (table == nullptr) return out;
  for (int64_t i = 0; i < table->GetnRecords(); ++i) {
    double p0[2];
    double p1[2];
    EXPECT_TRUE(table->GetCoordinates(i, p0, 0));
    EXPECT_TRUE(table->GetCoordinates(i, p1, 1));
    out.push_back({p0[0], p0[1], p1[0], p1[1]});
  }
  return out;
}

// Removes the guarded-build files of every surface a test built.
class CostSurfaceTest : public ::testing::Test {
 protected:
  // The hook is global to the process; left set, it would go on running in the tests that follow.
  void TearDown() override {
    qe_ns::SetCostSurfaceBuildHookForTesting(nullptr);
    for (const std::wstring& name : names_) qe_test::RemoveSaveSet(name);
  }
  // The name is recorded before the build, so files are removed even when the build fails or is
  // cancelled. Inputs must be set by then, because changing them afterwards changes the name.
  int Build(cost_surface2D& s, const volatile int32_t& cancel = kNoCancel) {
    std::wstring name;
    EXPECT_EQ(s.CacheName(name), 0);
    names_.push_back(name);
    return s.CostSurfaceBuild(cancel);
  }
  // Gives the current name without recording it for removal, so a file saved under a name obtained
  // only here is not cleaned up by TearDown.
  static std::wstring NameOf(cost_surface2D& s) {
    std::wstring name;
    EXPECT_EQ(s.CacheName(name), 0);
    return name;
  }

 private:
  std::vector<std::wstring> names_;
};

// The hook is a plain function without captures, so its count has to live in a global. Tests reset
// it before counting.
std::atomic<int> g_builds{0};
void CountBuild() { ++g_builds; }

TEST_F(CostSurfaceTest, EmptyStateStreamIs24Bytes) {
  cost_surface2D s;
  uint32_t size = 0;
  // Mode 1 without a cursor only reports the size; the second call writes into a buffer of exactly
  // that size. Mode 2 reads.
  ASSERT_EQ(s.CheckChange(nullptr, &size, 1), 0);
  EXPECT_EQ(size, 24u);
  std::vector<uint8_t> bytes(24);
  qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
  ASSERT_EQ(s.CheckChange(&cursor, nullptr, 1), 0);
  EXPECT_EQ(qe_test::ToHex(bytes),
            qe_test::ToHex(qe_test::HexBytes("436F737453757266616365 00 03000000 00 0100807F 00 00 00")));

  // Reading compares tag and version and takes the outside value back.
  cost_surface2D other;
  // The value 4 differs from the default, so the NaN found after reading must have come from the
  // stream.
  other.SetCostSurfaceOutsideValue(4.0f);
  auto reader = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  ASSERT_EQ(other.CheckChange(&reader, nullptr, 2), 0);
  EXPECT_TRUE(std::isnan(other.GetCostSurfaceOutsideValue()));
  EXPECT_EQ(reader.Left(), 0u);
  for (size_t at : {size_t{0}, size_t{12}}) {
    std::vector<uint8_t> bad = bytes;
    // One flipped bit at either place must be refused with code 29, while the stream cut to 20
    // bytes only has to fail with some nonzero code.
    bad[at] ^= 0x01;
    auto r = qe_ns::StreamCursor::ForReading(bad.data(), bad.size());
    EXPECT_EQ(other.CheckChange(&r, nullptr, 2), 29) << "byte " << at;
  }
  auto cut = qe_ns::StreamCursor::ForReading(bytes.data(), 20);
  EXPECT_NE(other.CheckChange(&cut, nullptr, 2), 0);
}

TEST_F(CostSurfaceTest, StreamOfASetRasterHoldsItsDigest) {
  auto raster = MakeRaster(UniqueOrigin(), 0, 2, 2, [](int32_t, int32_t) { return 1.0f; });
  cost_surface2D s;
  s.SetCostSurface2(raster.get());
  s.SetCostSurfaceOutsideValue(2.5f);
  uint32_t size = 0;
  ASSERT_EQ(s.CheckChange(nullptr, &size, 1), 0);
  // The set raster adds its 16-byte digest to the 24 bytes of the empty state, 40 in total.
  ASSERT_EQ(size, 24u + 16u);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
  ASSERT_EQ(s.CheckChange(&cursor, nullptr, 1), 0);
  unsigned char digest[16];
  ASSERT_EQ(raster->QueryMD5(digest, false), 0);
  EXPECT_EQ(qe_test::ToHex(bytes),
            qe_test::ToHex(qe_test::HexBytes(std::string("436F737453757266616365 00 03000000 00 00002040 00 01") +
                                             qe_test::ToHex(digest, 16) + "00")));
  cost_surface2D other;
  auto reader = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  ASSERT_EQ(other.CheckChange(&reader, nullptr, 2), 0);
  EXPECT_EQ(other.GetCostSurfaceOutsideValue(), 2.5f);
  EXPECT_EQ(reader.Left(), 0u) << "the digest is passed over exactly";
}

TEST_F(CostSurfaceTest, NoInputsSaveAnEmptyTable) {
  cost_surface2D s;
  ASSERT_EQ(Build(s), 0);
  EXPECT_FALSE(s.IsVector());
  EXPECT_EQ(s.GetCombinedBarrierVector(), nullptr);
  // The file is written even though the surface holds no table, so an empty result is saved like
  // any other.
  EXPECT_FALSE(qe_test::StorageFileData(qe_test::SaveSetFile(NameOf(s), "ds00")).empty());
  const std::wstring name = NameOf(s);
  EXPECT_EQ(name.substr(0, 2), L"qe");
  EXPECT_EQ(name.size(), 2u + 32u + 2u);
  // Position 34 is just past the two-letter prefix and the 32 characters after it.
  EXPECT_EQ(name.substr(34), L"-c");
  const double anywhere[2] = {1e9, -1e9};
  EXPECT_TRUE(s.CheckPoint(anywhere));
}

// One surface is built twice with only the outside value changed, so the second build must replace
// the empty result of the first. The 3 by 2 raster spans ox to ox + 3 and 5 to 7. Segments compare
// by ordered end points, so the direction of a side counts as well as its place.
TEST_F(CostSurfaceTest, BorderSidesOnlyWithANonFiniteOutside) {
  const double ox = UniqueOrigin();
  auto raster = MakeRaster(ox, 5, 3, 2, [](int32_t x, int32_t y) { return 1.0f + x + y; });
  cost_surface2D s;
  s.SetCostSurface1(raster.get());
  s.SetCostSurfaceOutsideValue(3.0f);
  ASSERT_EQ(Build(s), 0);
  EXPECT_FALSE(s.IsVector()) << "valued cells and a finite outside add nothing";
  s.SetCostSurfaceOutsideValue(kNaNf);
  ASSERT_EQ(Build(s), 0);
  ASSERT_TRUE(s.IsVector());
  // The node tree of the table orders the records by place, so the sides
  // are compared as a set.
  const std::multiset<Segment> expected = {
      {ox, 5, ox, 7}, {ox, 5, ox + 3, 5}, {ox + 3, 7, ox + 3, 5}, {ox + 3, 7, ox, 7}};
  const std::vector<Segment> got = Segments(s);
  EXPECT_EQ(std::multiset<Segment>(got.begin(), got.end()), expected);
  const double inside[2] = {ox + 1.5, 6};
  const double off[2] = {ox - 1, 6};
  EXPECT_TRUE(s.CheckPoint(inside));
  EXPECT_FALSE(s.CheckPoint(off));
}

// One segment per edge between a no-data and a valued cell, none towards the
// outside, beside the line barriers.
TEST_F(CostSurfaceTest, CheckerboardGivesOneSegmentPerSharedEdge) {
  const double ox = UniqueOrigin();
  const int32_t n = 5;
  const auto value = [](int32_t x, int32_t y) { return (x + y) % 2 == 0 ? kNaNf : 2.0f; };
  auto raster = MakeRaster(ox, 0, n, n, value);
  // Coordinates are set before BuildNodes is called on the finished table. The table is declared
  // ahead of the surface that points to it and is therefore destroyed after it.
  cost_surface2D::Segments lines(false);
  ASSERT_TRUE(lines.Init(0, nullptr, nullptr));
  const double a[2] = {-1, -2};
  const double b[2] = {3, 4};
  const int64_t r = lines.AddRecord(false);
  ASSERT_TRUE(lines.SetCoordinates(r, a, 0) && lines.SetCoordinates(r, b, 1));
  ASSERT_TRUE(lines.BuildNodes(nullptr));
  cost_surface2D s;
  s.SetBarrierVector(&lines);
  s.SetCostSurface2(raster.get());
  s.SetCostSurfaceOutsideValue(0.0f);
  ASSERT_EQ(Build(s), 0);
  const std::vector<Segment> got = Segments(s);
  std::multiset<Segment> edges(got.begin(), got.end());
  std::multiset<Segment> expected = {{-1, -2, 3, 4}};
  for (int32_t y = 0; y < n; ++y) {
    for (int32_t x = 0; x < n; ++x) {
      // Taking only the left and lower edge of a cell, and only where a neighbour exists, lists a
      // shared edge once. Neighbours differ in parity, so each such edge parts a no-data cell from
      // a valued one.
      if (x > 0) expected.insert({ox + x, static_cast<double>(y), ox + x, static_cast<double>(y + 1)});
      if (y > 0) expected.insert({ox + x, static_cast<double>(y), ox + x + 1, static_cast<double>(y)});
    }
  }
  // For n = 5 there are 2 * 5 * 4 = 40 shared edges, and the line barrier makes 41. Being
  // multisets, both sides would also show a duplicated segment.
  EXPECT_EQ(edges.size(), static_cast<size_t>(1 + 2 * n * (n - 1)));
  EXPECT_EQ(edges, expected);
}

TEST_F(CostSurfaceTest, SecondBuildRestoresAndChangesRename) {
  const double ox = UniqueOrigin();
  auto raster = MakeRaster(ox, 0, 6, 4, [](int32_t x, int32_t y) { return x == 2 && y == 1 ? kNaNf : 1.5f; });
  cost_surface2D s;
  s.SetCostSurfaceFlow(raster.get());
  g_builds = 0;
  qe_ns::SetCostSurfaceBuildHookForTesting(&CountBuild);
  ASSERT_EQ(Build(s), 0);
  const std::vector<Segment> first = Segments(s);
  // The no-data cell (2, 1) lies inside the 6 by 4 raster, so its four edges are all shared with
  // valued cells. The border sides appear because the outside value is still the default NaN.
  EXPECT_EQ(first.size(), 4u + 4u) << "four edges of the no-data cell, four border sides";
  EXPECT_EQ(g_builds, 1);
  cost_surface2D again;
  again.SetCostSurfaceFlow(raster.get());
  ASSERT_EQ(Build(again), 0);
  EXPECT_EQ(g_builds, 1) << "restored from the guarded-build file";
  EXPECT_EQ(Segments(again), first);

  // The raster's digest is kept after the first build; one changed cell
  // still gives a new name, and so does a moved origin.
  const std::wstring name = NameOf(s);
  // The name was already computed from this raster, so a digest reused without noticing the write
  // would give the old name again.
  const int32_t cell[2] = {4, 3};
  raster->SetValue(cell, 1.25f);
  const std::wstring changed = NameOf(s);
  EXPECT_NE(changed, name);
  raster->origin[1] = 0.5;
  EXPECT_NE(NameOf(s), changed);
  EXPECT_NE(NameOf(s), name);
}

TEST_F(CostSurfaceTest, CancelDuringTheRasterPass) {
  auto raster = MakeRaster(UniqueOrigin(), 0, 4, 4, [](int32_t, int32_t) { return 1.0f; });
  cost_surface2D s;
  s.SetCostSurface1(raster.get());
  ASSERT_EQ(Build(s), 0);
  ASSERT_TRUE(s.IsVector());
  const int32_t cell[2] = {0, 0};
  // Without this change the build could be answered from the saved file and would not reach the
  // raster pass that has to see the raised flag.
  raster->SetValue(cell, 9.0f);  // a combination not saved yet
  const volatile int32_t raised = 1;
  EXPECT_EQ(Build(s, raised), 25);
  // The table of the earlier successful build must be gone too; a cancelled build does not leave
  // the old result in place.
  EXPECT_FALSE(s.IsVector());
  EXPECT_EQ(s.GetCombinedBarrierVector(), nullptr);
}

TEST_F(CostSurfaceTest, CopiesShareTheCombinedTable) {
  auto raster = MakeRaster(UniqueOrigin(), 0, 2, 2, [](int32_t, int32_t) { return 1.0f; });
  auto source = std::make_unique<cost_surface2D>();
  source->SetCostSurface1(raster.get());
  ASSERT_EQ(Build(*source), 0);
  cost_surface2D copy;
  // Assignment shares the table and the raster pointer rather than duplicating them, so the table
  // has to outlive the surface that built it.
  copy = *source;
  EXPECT_EQ(copy.GetCombinedBarrierVector(), source->GetCombinedBarrierVector());
  EXPECT_EQ(copy.GetCostSurface1(), raster.get());
  const std::vector<Segment> before = Segments(*source);
  source.reset();
  EXPECT_EQ(Segments(copy), before) << "the last holder keeps it";
}

// Positions are multiplied by the step to find the sample, so 0.25 with step 2 samples 0.5. The
// first raster scales the step length: 3 turns 2 into 6, but 0.5 leaves it at 2 rather than
// lowering it to 1.
TEST_F(CostSurfaceTest, SampledStepCost) {
  auto additive = MakeRaster(0, 0, 2, 1, [](int32_t x, int32_t) { return x == 0 ? 0.5f : 3.0f; });
  auto cumulative = MakeRaster(0, 0, 4, 1, [](int32_t x, int32_t) { return static_cast<float>(x * x); });
  const double origin[2] = {0, 0};
  const double step[2] = {2, 2};
  const double low[2] = {0.25, 0.25};   // samples (0.5, 0.5): value 0.5
  const double high[2] = {0.75, 0.25};  // samples (1.5, 0.5): value 3
  cost_surface2D s;
  EXPECT_EQ(s.CalculateValue(0, low, origin, step), 2.0f) << "no raster: the step length";
  s.SetCostSurface1(additive.get());
  EXPECT_EQ(s.CalculateValue(0, low, origin, step), 2.0f);
  EXPECT_EQ(s.CalculateValue(0, high, origin, step), 6.0f);
  const double off[2] = {5, 0.25};
  EXPECT_EQ(s.CalculateValue(0, off, origin, step), 0.0f) << "a no-data sample";
  cost_surface2D c;
  c.SetCostSurface2(cumulative.get());
  const double at[2] = {1.25, 0.25};  // samples x = 2.5: behind 1.5 (1), ahead 3.5 (9)
  // The samples lie half a step, 1, to either side of 2.5. The step length 2 plus the difference 9
  // - 1 = 8 gives 10.
  EXPECT_EQ(c.CalculateValue(0, at, origin, step), 2.0f + 8.0f);
}

TEST_F(CostSurfaceTest, IntegratedStepCost) {
  auto flat = MakeRaster(0, 0, 4, 4, [](int32_t, int32_t) { return 2.0f; });
  auto rising = MakeRaster(0, 0, 4, 4, [](int32_t x, int32_t) { return static_cast<float>(x); });
  const double step[2] = {1, 1};
  const double inside[2] = {1.5, 1.5};
  const double leaving[2] = {3.25, 1.5};  // from 3.25 to 4.25: a quarter beyond the extent
  cost_surface2D s;
  s.SetCostSurface1(flat.get());
  s.SetCostSurfaceOutsideValue(5.0f);
  EXPECT_EQ(s.CalculateValue2b(inside, step, 0, 1), 2.0);
  // Three quarters of the step cross cells of value 2 and one quarter the outside value 5: 1.5 +
  // 1.25 = 2.75. A NaN outside makes the whole result NaN, not just the part beyond the extent.
  EXPECT_EQ(s.CalculateValue2b(leaving, step, 0, 1), 2.0 * 0.75 + 5.0 * 0.25);
  s.SetCostSurfaceOutsideValue(kNaNf);
  EXPECT_TRUE(std::isnan(s.CalculateValue2b(leaving, step, 0, 1)));
  cost_surface2D none;
  EXPECT_EQ(none.CalculateValue2b(inside, step, 1, 1), 1.0);

  cost_surface2D flow;
  flow.SetCostSurfaceFlow(rising.get());
  EXPECT_EQ(flow.CalculateValue2b(inside, step, 0, 1), 1.0 + 1.0) << "the rise walking up x";
  // Walking down x the value falls, which adds nothing to the step length of 1. The other raster
  // setter below charges the change of 1 in both directions, hence 2 each way.
  EXPECT_EQ(flow.CalculateValue2b(inside, step, 0, -1), 1.0);
  cost_surface2D total;
  total.SetCostSurface2(rising.get());
  EXPECT_EQ(total.CalculateValue2b(inside, step, 0, 1), 2.0);
  EXPECT_EQ(total.CalculateValue2b(inside, step, 0, -1), 2.0);
}

// Two processes building one combination at once: one builds, the other
// waits on the computation mutex and restores.
TEST_F(CostSurfaceTest, TwoProcessesBuildOneCombinationOnce) {
  const double ox = UniqueOrigin();
  auto raster = MakeRaster(ox, 0, 8, 8, [](int32_t x, int32_t y) { return (x * y) % 5 == 0 ? kNaNf : 1.0f; });
  // The children build without the fixture's Build, so nothing is recorded for TearDown. This
  // surface is used only to learn the name that is removed at the end.
  cost_surface2D probe;
  probe.SetCostSurface1(raster.get());
  const std::wstring name = NameOf(probe);
  // The pause keeps the first builder busy for 300 ms so that the other process arrives during the
  // build. The hook must be set before the children start.
  qe_ns::SetCostSurfaceBuildHookForTesting([] {
    ++g_builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  const auto child = [&]() -> int {
    // Clears whatever count earlier tests left, so the child reports only its own builds.
    g_builds = 0;
    cost_surface2D s;
    s.SetCostSurface1(raster.get());
    if (s.CostSurfaceBuild(kNoCancel) != 0 || !s.IsVector()) return 10;
    return g_builds.load();
  };
  int codes[2] = {-1, -1};
  // Each call waits for its child's exit code, so two threads are needed for the children to
  // overlap.
  std::thread first([&] { codes[0] = qe_test::RunInChildProcess(child); });
  std::thread second([&] { codes[1] = qe_test::RunInChildProcess(child); });
  first.join();
  second.join();
  qe_test::RemoveSaveSet(name);
  // The builder returns 1 and the restoring process 0, in either order. Two separate builds would
  // sum to 2, and a failed child adds 10.
  EXPECT_EQ(codes[0] + codes[1], 1) << codes[0] << " and " << codes[1];
}

}  // namespace
