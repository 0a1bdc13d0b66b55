#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/search_neighbours_2d.h"
#include "support/allocation_counter.h"
#include "support/hex_bytes.h"
#include "support/point_array_2d.h"
#include "support/sector_search_oracle.h"
#include "support/sector_search_reference.h"

namespace {

using Points = std::vector<std::array<double, 2>>;
using qe_test::PointArray2d;

NeighboursSearchParam Param(double a, double b, double angle, int min_n, int max_n, int sector_type, int mode,
                            int flags = 0, double t = 0.0) {
  NeighboursSearchParam p;
  p.a = a, p.b = b, p.angle = angle;
  p.minNeighbours = min_n, p.maxNeighbours = max_n;
  p.sectorType = sector_type, p.searchMode = mode;
  p.flags = flags, p.t = t;
  return p;
}

struct Found {
  std::vector<int64_t> index;
  std::vector<double> distance;
  std::vector<double> weight;
};

// Runs a query and reads every neighbour back.
Found Query(SearchNeighbours2D& finder, sb_ns::BaseClassStatus* status, double x, double y,
            int64_t excluded = -1, int* code = nullptr) {
  const double q[2] = {x, y};
  const int rc = finder.FindNeighbors(status, q, excluded, false, nullptr);
  if (code != nullptr) *code = rc;
  Found found;
  const int n = finder.GetnNeighbours(status);
  finder.SetAtStart(status);
  for (int i = 0; i < n; ++i) {
    double d = 0.0, w = 0.0;
    const int64_t r = finder.NextNeighbour(status, &d, &w, nullptr);
    if (r < 0) break;
    found.index.push_back(r);
    found.distance.push_back(d);
    found.weight.push_back(w);
  }
  return found;
}

std::vector<int64_t> Indices(const std::vector<qe_test::SectorHit>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.index);
  return out;
}

struct Built {
  std::unique_ptr<PointArray2d> data;
  std::unique_ptr<SearchNeighbours2D> finder;
};

Built Build(Points points, const NeighboursSearchParam& param, double margin = 0.0) {
  Built b;
  b.data = std::make_unique<PointArray2d>(std::move(points));
  b.finder = std::make_unique<SearchNeighbours2D>((param.flags & 1) != 0);
  b.finder->SetDataSet(b.data.get(), margin);
  EXPECT_EQ(b.finder->Init(), 0);
  EXPECT_EQ(b.finder->SetParam(&param), 0);
  return b;
}

TEST(SectorSearchGrid, SizesFollowTheBoxAndTheCount) {
  struct Case {
    Points points;
    int nx, ny;
  };
  std::vector<Case> cases;
  // A square box: 12 points give one cell, 13 two columns.
  for (int n : {0, 1, 12, 13}) {
    Points p(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)] = {(i % 4) / 3.0, (i / 4 % 4) / 3.0};
    if (n > 0) p[0] = {0.0, 0.0}, p[static_cast<size_t>(n - 1)] = {1.0, 1.0};
    cases.push_back({p, n == 13 ? 2 : 1, 1});
  }
  // 1300 points in a box four times wider than high: nx = trunc(sqrt(4 / 13 *
  // 1300) + 1) = 21, ny = 100 / 21 + 1 = 5.
  cases.push_back({qe_test::UniformPoints(1300, 7, 0.0, 0.0, 4.0, 1.0), 21, 5});
  for (const Case& c : cases) {
    PointArray2d data(c.points);
    if (c.points.size() == 1300) {
      const double extent[4] = {0.0, 0.0, 4.0, 1.0};
      data = PointArray2d(c.points, extent);
    }
    SearchNeighbours2D finder;
    finder.SetDataSet(&data, 0.0);
    ASSERT_EQ(finder.Init(), 0);
    EXPECT_EQ(finder.GridColumns(), c.nx) << c.points.size();
    EXPECT_EQ(finder.GridRows(), c.ny) << c.points.size();
  }
}

TEST(SectorSearchGrid, FlatAndCoincidentDataGetAUsableGrid) {
  const auto param = Param(0.0, 0.0, 90.0, 0, 3, 0, 0);
  // All points on one horizontal line, one vertical line, or one spot.
  Points horizontal, vertical, spot;
  for (int i = 0; i < 200; ++i) {
    horizontal.push_back({i * 0.5, 7.0});
    vertical.push_back({-3.0, i * 0.25});
    spot.push_back({1e6, 1e6});
  }
  for (const Points* points : {&horizontal, &vertical, &spot}) {
    Built b = Build(*points, param);
    EXPECT_GE(b.finder->GridColumns(), 1);
    EXPECT_GE(b.finder->GridRows(), 1);
    for (const auto& q : {std::array<double, 2>{10.2, 7.0}, std::array<double, 2>{-3.0, 20.1},
                          std::array<double, 2>{1e6, 1e6 + 5.0}, std::array<double, 2>{500.0, -800.0}}) {
      const Found f = Query(*b.finder, nullptr, q[0], q[1]);
      EXPECT_EQ(Indices(qe_test::ExpectedSectorNeighbours(*points, param, q.data(), -1)).size(), 3u);
      // Distances ascending and equal to the oracle's.
      const auto expected = qe_test::ExpectedSectorNeighbours(*points, param, q.data(), -1);
      ASSERT_EQ(f.index.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(f.distance[i], std::sqrt(expected[i].d2));
    }
  }
  // A line of 1300 points: one row of 101 cells, not hundreds of sparse ones.
  Points line;
  for (int i = 0; i < 1300; ++i) line.push_back({i * 1.0, 2.0});
  Built b = Build(line, param);
  EXPECT_EQ(b.finder->GridColumns(), 101);
  EXPECT_EQ(b.finder->GridRows(), 1);
}

TEST(SectorSearch, SettingsAreCheckedAndClamped) {
  Built b = Build(qe_test::UniformPoints(20, 3), Param(1.0, 1.0, 90.0, 0, 5, 0, 0));
  SearchNeighbours2D& f = *b.finder;
  EXPECT_EQ(f.GetMaxNeighboursNumber(nullptr), 5);
  auto p = Param(1.0, 1.0, 90.0, 30, 50, 3, 0);
  EXPECT_EQ(f.SetParam(&p), 0);
  EXPECT_EQ(f.GetMaxNeighboursNumber(nullptr), 20 * 8) << "N is clamped to the 20 points";
  for (const auto& bad : {Param(1, 1, 90, 0, 5, 4, 0), Param(1, 1, 90, 0, 5, -1, 0), Param(1, 1, 90, 0, 5, 0, 4),
                          Param(-1, 1, 90, 0, 5, 0, 0), Param(NAN, 1, 90, 0, 5, 0, 0), Param(1, 0, 90, 0, 5, 0, 0),
                          Param(1, 1, INFINITY, 0, 5, 0, 0), Param(1, 1, 90, 0, 5, 0, 0, 1, NAN)}) {
    EXPECT_EQ(f.SetParam(&bad), -1);
    NeighboursSearchParam stored;
    f.GetParam(&stored);
    EXPECT_EQ(stored.sectorType, bad.sectorType) << "the block is stored even when refused";
  }
  // Clamping follows the last Init: SetParam before Init, UpdateParam after.
  PointArray2d data(qe_test::UniformPoints(7, 4));
  SearchNeighbours2D late;
  auto q = Param(1.0, 1.0, 90.0, 0, 50, 1, 0);
  EXPECT_EQ(late.SetParam(&q), 0);
  EXPECT_EQ(late.GetMaxNeighboursNumber(nullptr), 0);
  late.SetDataSet(&data, 0.0);
  ASSERT_EQ(late.Init(), 0);
  EXPECT_EQ(late.UpdateParam(), 0);
  EXPECT_EQ(late.GetMaxNeighboursNumber(nullptr), 7 * 4);
  EXPECT_EQ(late.GetNeighbourFinderType(), 1);
  EXPECT_EQ(SearchNeighbours2D(true).GetNeighbourFinderType(), 3);
}

TEST(SectorSearch, SwapsAxesWhenTheSecondIsLonger) {
  // b = 3 along x (angle 90) is a = 3 along y: the first semi-axis turns by 90.
  const Points points = {{0.0, 2.5}, {2.5, 0.0}, {0.0, -2.9}, {-0.5, 0.0}, {5.0, 5.0}};
  const auto swapped = Param(1.0, 3.0, 90.0, 0, 10, 0, 2);
  Built b = Build(points, swapped, 1.0);
  Found f = Query(*b.finder, nullptr, 0.0, 0.0);
  EXPECT_EQ(f.index, (std::vector<int64_t>{3, 0, 2}));
  NeighboursSearchParam stored;
  b.finder->GetParam(&stored);
  EXPECT_EQ(stored.a, 1.0);
  EXPECT_EQ(stored.b, 3.0);
  EXPECT_EQ(stored.angle, 90.0);
  // The same as giving a = 3 along y directly (angle 0).
  const auto direct = Param(3.0, 1.0, 0.0, 0, 10, 0, 2);
  ASSERT_EQ(b.finder->SetParam(&direct), 0);
  EXPECT_EQ(Query(*b.finder, nullptr, 0.0, 0.0).index, f.index);
  // Angle 90 keeps the first semi-axis on x.
  const auto along_x = Param(3.0, 1.0, 90.0, 0, 10, 0, 2);
  ASSERT_EQ(b.finder->SetParam(&along_x), 0);
  EXPECT_EQ(Query(*b.finder, nullptr, 0.0, 0.0).index, (std::vector<int64_t>{3, 1}));
}

TEST(SectorSearch, EmptyAndEdgeQueries) {
  // No points: 1 x 1 grid, N = 0, nothing found.
  Built empty = Build({}, Param(1.0, 1.0, 90.0, 0, 5, 0, 0));
  EXPECT_EQ(empty.finder->GridColumns(), 1);
  EXPECT_TRUE(Query(*empty.finder, nullptr, 0.5, 0.5).index.empty());
  EXPECT_EQ(empty.finder->GetMaxNeighboursNumber(nullptr), 0);

  const Points points = qe_test::UniformPoints(500, 11);
  // Mode 1 from an empty cell: every sector empty, the first test holds.
  Built r = Build(points, Param(0.2, 0.2, 90.0, 0, 5, 1, 1));
  EXPECT_TRUE(Query(*r.finder, nullptr, 40.0, 40.0).index.empty());

  Built b = Build(points, Param(0.1, 0.1, 90.0, 0, 6, 1, 0));
  SearchNeighbours2D& f = *b.finder;
  int code = -1;
  EXPECT_TRUE(Query(f, nullptr, NAN, 0.5, -1, &code).index.empty());
  EXPECT_EQ(code, 8);
  EXPECT_EQ(f.GetnNeighbours(nullptr), 0);
  Query(f, nullptr, 0.5, INFINITY, -1, &code);
  EXPECT_EQ(code, 8);

  // Before Init: nothing, at once.
  SearchNeighbours2D fresh;
  const auto p = Param(1.0, 1.0, 90.0, 0, 5, 0, 0);
  ASSERT_EQ(fresh.SetParam(&p), 0);
  EXPECT_TRUE(Query(fresh, nullptr, 0.5, 0.5, -1, &code).index.empty());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fresh.GetNeighborFinderMaxDistance(nullptr), -1.0);
  EXPECT_EQ(fresh.GetNeighborFinderMinDistance(nullptr), 1.7976931348623157e308);
  EXPECT_EQ(fresh.NextNeighbour(nullptr, nullptr, nullptr, nullptr), -1);

  // Far away: mode 0 still gets the nearest, without scanning the empty
  // rings between.
  for (double far : {1e9, -3e12}) {
    const double q[2] = {far, 0.25};
    const Found found = Query(f, nullptr, q[0], q[1]);
    EXPECT_EQ(found.index, Indices(qe_test::ExpectedSectorNeighbours(points, Param(0.1, 0.1, 90.0, 0, 6, 1, 0), q, -1)))
        << far;
  }
  // So far that every distance is the same: six per sector all the same.
  EXPECT_EQ(Query(f, nullptr, 1e300, 0.25, -1, &code).index.size(), 12u);
  EXPECT_EQ(code, 0);
}

TEST(SectorSearch, IterationExclusionAndReset) {
  const Points points = qe_test::UniformPoints(300, 5);
  Built b = Build(points, Param(0.3, 0.3, 90.0, 0, 4, 1, 0));
  SearchNeighbours2D& f = *b.finder;
  std::unique_ptr<sb_ns::BaseClassStatus> status(f.CreateNeighborFinderStatus());
  const Found all = Query(f, status.get(), 0.5, 0.5);
  ASSERT_EQ(all.index.size(), 16u);
  // After the last one: -1, and again -1.
  EXPECT_EQ(f.NextNeighbour(status.get(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(f.NextNeighbour(status.get(), nullptr, nullptr, nullptr), -1);
  // Distances: the sector minimum and maximum.
  double lo = 1e300, hi = -1.0;
  for (double d : all.distance) lo = std::min(lo, d), hi = std::max(hi, d);
  EXPECT_EQ(f.GetNeighborFinderMinDistance(status.get()), lo);
  EXPECT_EQ(f.GetNeighborFinderMaxDistance(status.get()), hi);
  // The excluded record never comes back.
  const Found without = Query(f, status.get(), 0.5, 0.5, all.index[0]);
  EXPECT_EQ(without.index.size(), 16u);
  for (int64_t r : without.index) EXPECT_NE(r, all.index[0]);
  // Null status: the embedded one; a second query replaces the first.
  const Found first = Query(f, nullptr, 0.1, 0.1);
  const Found second = Query(f, nullptr, 0.9, 0.9);
  EXPECT_NE(first.index, second.index);
  EXPECT_EQ(Query(f, nullptr, 0.9, 0.9).index, second.index);
  double q[2];
  EXPECT_EQ(f.GetFindPoint(nullptr, q), 0);
  EXPECT_EQ(q[0], 0.9);
  f.ResetNeighbourFinder(nullptr);
  EXPECT_EQ(f.GetnNeighbours(nullptr), 0);
  // The status given is untouched by queries through the embedded one.
  EXPECT_EQ(f.GetnNeighbours(status.get()), 16);
}

TEST(SectorSearch, TaperWeights) {
  // a = 1, t = 0.5: weight 1 up to 0.5, SmoothTaper between, 0 from 1.5.
  const Points points = {{0.4, 0.0}, {1.0, 0.0}, {1.5, 0.0}, {0.0, 1.2}};
  Built b = Build(points, Param(1.0, 1.0, 90.0, 0, 10, 0, 0, 1, 0.5), 2.0);
  EXPECT_TRUE(b.finder->IsNeighbourWeights());
  const Found f = Query(*b.finder, nullptr, 0.0, 0.0);
  ASSERT_EQ(f.index, (std::vector<int64_t>{0, 1, 3, 2}));
  EXPECT_EQ(f.weight[0], 1.0);
  EXPECT_EQ(f.weight[1], 0.5);
  EXPECT_NEAR(f.weight[2], 1.0 - 0.7 * 0.7 * 0.7 * (10.0 - 0.7 * (15.0 - 6.0 * 0.7)), 1e-15);
  EXPECT_EQ(f.weight[3], 0.0);
  // Mode 2: the search ellipse is the outer taper radius 1.5.
  const auto within = Param(1.0, 1.0, 90.0, 0, 10, 0, 2, 1, 0.5);
  ASSERT_EQ(b.finder->SetParam(&within), 0);
  EXPECT_EQ(Query(*b.finder, nullptr, 0.0, 0.0).index.size(), 4u);
  // Without the flag every weight is 1.
  Built plain = Build(points, Param(1.0, 1.0, 90.0, 0, 10, 0, 0), 2.0);
  for (double w : Query(*plain.finder, nullptr, 0.0, 0.0).weight) EXPECT_EQ(w, 1.0);
}

// The whole neighbourhood in one call is the one NextNeighbour walks: its
// records and weights in its order, over sectors, chains of several blocks
// and the taper; cut at the capacity; nothing before a first query.
TEST(SectorSearch, CopiedNeighbourhoodIsTheIteratedOne) {
  const Points points = qe_test::UniformPoints(2000, 21);
  struct Case {
    NeighboursSearchParam param;
  } cases[] = {
      {Param(0.2, 0.2, 90.0, 0, 16, 0, 0)},        {Param(0.2, 0.2, 90.0, 0, 150, 0, 0)},
      {Param(0.2, 0.1, 30.0, 0, 8, 1, 0)},         {Param(0.2, 0.2, 90.0, 2, 80, 3, 3)},
      {Param(0.1, 0.1, 90.0, 0, 70, 2, 2, 1, 0.4)}, {Param(0.1, 0.05, 60.0, 0, 40, 0, 0, 1, 0.3)},
  };
  for (const Case& c : cases) {
    Built b = Build(points, c.param);
    SearchNeighbours2D& f = *b.finder;
    std::vector<int64_t> records(400, -5);
    std::vector<double> weights(400, -5.0);
    EXPECT_EQ(f.CopyNeighbours(nullptr, records.data(), weights.data(), 400), 0);
    for (const auto& at : {std::array<double, 2>{0.5, 0.5}, std::array<double, 2>{0.02, 0.97}}) {
      const Found want = Query(f, nullptr, at[0], at[1]);
      ASSERT_GT(want.index.size(), 4u);
      const int32_t n = f.CopyNeighbours(nullptr, records.data(), weights.data(), 400);
      ASSERT_EQ(n, static_cast<int32_t>(want.index.size()));
      for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(records[static_cast<size_t>(i)], want.index[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(std::memcmp(&weights[static_cast<size_t>(i)], &want.weight[static_cast<size_t>(i)], sizeof(double)), 0)
            << i;
      }
      std::vector<int64_t> few(4, -5);
      std::vector<double> fewWeights(4);
      EXPECT_EQ(f.CopyNeighbours(nullptr, few.data(), fewWeights.data(), 3), 3);
      EXPECT_EQ(few[2], want.index[2]);
      EXPECT_EQ(few[3], -5);
    }
  }
}

TEST(SectorSearch, PointsWithoutFiniteCoordinatesAreNeverNeighbours) {
  Points points = qe_test::UniformPoints(100, 9);
  points[3] = {NAN, 0.5};
  points[4] = {0.5, INFINITY};
  Built b = Build(points, Param(1.0, 1.0, 90.0, 0, 100, 0, 0));
  const Found f = Query(*b.finder, nullptr, 0.5, 0.5);
  EXPECT_EQ(f.index.size(), 98u);
  for (int64_t r : f.index) EXPECT_TRUE(r != 3 && r != 4);
}

TEST(SectorSearch, WarmStatusAllocatesNothing) {
  const Points points = qe_test::UniformPoints(20000, 31);
  Built b = Build(points, Param(0.05, 0.05, 90.0, 0, 100, 3, 0));
  std::unique_ptr<sb_ns::BaseClassStatus> status(b.finder->CreateNeighborFinderStatus());
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Warm-up: 100 per octant takes two blocks per sector.
  for (int i = 0; i < 20; ++i) {
    const double q[2] = {u(rng), u(rng)};
    ASSERT_EQ(b.finder->FindNeighbors(status.get(), q, -1, false, nullptr), 0);
  }
  const uint64_t before = qe_test::AllocationsOnThisThread();
  int64_t checksum = 0;
  for (int i = 0; i < 200; ++i) {
    const double q[2] = {u(rng), u(rng)};
    ASSERT_EQ(b.finder->FindNeighbors(status.get(), q, -1, false, nullptr), 0);
    b.finder->SetAtStart(status.get());
    double d, w;
    for (int64_t r; (r = b.finder->NextNeighbour(status.get(), &d, &w, nullptr)) >= 0;) checksum += r;
  }
  EXPECT_EQ(qe_test::AllocationsOnThisThread(), before);
  EXPECT_GT(checksum, 0);
}

TEST(SectorSearch, CopiesOwnTheirGrid) {
  const Points points = qe_test::UniformPoints(2000, 21);
  Built b = Build(points, Param(0.05, 0.05, 90.0, 0, 8, 3, 0));
  const Found before = Query(*b.finder, nullptr, 0.3, 0.6);
  auto copy = std::make_unique<SearchNeighbours2D>(*b.finder);
  SearchNeighbours2D assigned;
  assigned = *copy;
  b.finder.reset();
  EXPECT_EQ(Query(*copy, nullptr, 0.3, 0.6).index, before.index);
  copy.reset();
  EXPECT_EQ(Query(assigned, nullptr, 0.3, 0.6).index, before.index);
}

TEST(SectorSearchState, SaveLoadBytesAndRefusals) {
  SearchNeighbours2D f;
  const auto p = Param(2.0, 1.0, 45.0, 2, 12, 1, 3, 1, 0.25);
  ASSERT_EQ(f.SetParam(&p), 0);
  uint32_t size = 0;
  ASSERT_EQ(f.CheckChange(nullptr, &size, qe_ns::kStreamWrite), 0);
  ASSERT_EQ(size, 4u + 8u + 19u + 52u);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor writer(bytes.data(), bytes.size());
  ASSERT_EQ(f.CheckChange(&writer, nullptr, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(qe_test::ToHex(bytes),
            qe_test::ToHex(qe_test::HexBytes("01 00 00 00"  // change marker
                                             "05 00 00 00 47 00 00 00"  // version 5, 71 bytes follow
                                             "53 65 61 72 63 68 4E 65 69 67 68 62 6F 75 72 73 32 44 00"
                                             "00 00 00 00 00 00 00 40  00 00 00 00 00 00 F0 3F"
                                             "00 00 00 00 00 80 46 40"
                                             "02 00 00 00 0C 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00"
                                             "00 00 00 00 00 00 D0 3F")));

  SearchNeighbours2D g;
  qe_ns::StreamCursor reader = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  ASSERT_EQ(g.CheckChange(&reader, nullptr, qe_ns::kStreamRead), 0);
  NeighboursSearchParam back;
  g.GetParam(&back);
  EXPECT_EQ(back.a, 2.0);
  EXPECT_EQ(back.maxNeighbours, 12);
  EXPECT_EQ(back.t, 0.25);
  EXPECT_EQ(g.GetNeighbourFinderType(), 3);

  auto refused = [&](std::vector<uint8_t> stream) {
    SearchNeighbours2D h;
    qe_ns::StreamCursor c = qe_ns::StreamCursor::ForReading(stream.data(), stream.size());
    return h.CheckChange(&c, nullptr, qe_ns::kStreamRead);
  };
  std::vector<uint8_t> version6 = bytes;
  version6[4] = 6;
  EXPECT_EQ(refused(version6), 29);
  std::vector<uint8_t> marker = bytes;
  marker[0] = 2;
  EXPECT_EQ(refused(marker), 29);
  std::vector<uint8_t> tag = bytes;
  tag[12] ^= 0x20;
  EXPECT_EQ(refused(tag), 29);
  std::vector<uint8_t> sector = bytes;
  sector[12 + 19 + 24 + 8] = 9;  // sector type 9: settings rejected
  EXPECT_EQ(refused(sector), 5);
  std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - 3);
  EXPECT_EQ(refused(truncated), 29);
}

// The differential harness: every mode and sector type against brute force
// (modes 0, 2, 3) and against the plain ring scan of the reference (every
// mode; with_reference), from several threads with a status each. Queries
// fall inside the box, around it and, one in eight, a few box widths away;
// one in three excludes a record.
void RunDifferential(const Points& points, const std::vector<NeighboursSearchParam>& params, int queries,
                     uint64_t seed, int threads, bool with_reference) {
  PointArray2d data(points);
  double box[4];
  data.QueryExtent(&box[0], &box[1], &box[2], &box[3]);
  // One grid; the settings change between runs.
  SearchNeighbours2D finder;
  finder.SetDataSet(&data, 0.0);
  ASSERT_EQ(finder.Init(), 0);
  std::optional<qe_test::ReferenceSectorSearch> reference;
  if (with_reference) reference.emplace(points, box);
  for (const NeighboursSearchParam& param : params) {
    if (param.searchMode == 1 && !with_reference) continue;
    ASSERT_EQ(finder.SetParam(&param), 0);
    std::vector<std::string> failures(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::mt19937_64 rng(seed + static_cast<uint64_t>(t) * 7919 + static_cast<uint64_t>(param.sectorType) * 31 +
                            static_cast<uint64_t>(param.searchMode));
        std::uniform_real_distribution<double> near(-0.2, 1.2), far(-3.0, 4.0);
        std::unique_ptr<sb_ns::BaseClassStatus> status(finder.CreateNeighborFinderStatus());
        for (int i = 0; i < queries && failures[static_cast<size_t>(t)].empty(); ++i) {
          const bool distant = i % 8 == 7;
          const double q[2] = {distant ? far(rng) : near(rng), distant ? far(rng) : near(rng)};
          const int64_t excluded = i % 3 == 0 ? static_cast<int64_t>(rng() % points.size()) : -1;
          const Found found = Query(finder, status.get(), q[0], q[1], excluded);
          bool ok = true;
          if (param.searchMode != 1) {
            ok = found.index == Indices(qe_test::ExpectedSectorNeighbours(points, param, q, excluded));
          }
          if (ok && with_reference) ok = found.index == reference->Find(param, q, excluded);
          if (!ok) {
            failures[static_cast<size_t>(t)] = "query (" + std::to_string(q[0]) + ", " + std::to_string(q[1]) +
                                               ") mode " + std::to_string(param.searchMode) + " sectors " +
                                               std::to_string(param.sectorType) + " a " + std::to_string(param.a);
          }
        }
      });
    }
    for (auto& th : pool) th.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f;
  }
}

std::vector<NeighboursSearchParam> AllModesAndSectors(double a, double b, double angle, int min_n, int max_n,
                                                      int flags = 0, double t = 0.0) {
  std::vector<NeighboursSearchParam> params;
  for (int mode = 0; mode < 4; ++mode) {
    for (int type = 0; type < 4; ++type) params.push_back(Param(a, b, angle, min_n, max_n, type, mode, flags, t));
  }
  return params;
}

TEST(SectorSearchDifferential, SmallSetsAllShapes) {
  const Points uniform = qe_test::UniformPoints(3000, 101);
  const Points clustered = qe_test::ClusteredPoints(3000, 202);
  RunDifferential(uniform, AllModesAndSectors(0.08, 0.08, 90.0, 2, 7), 80, 1, 2, true);
  RunDifferential(clustered, AllModesAndSectors(0.1, 0.04, 90.0, 3, 5), 80, 2, 2, true);
  RunDifferential(uniform, AllModesAndSectors(0.03, 0.12, 30.0, 1, 9), 80, 3, 2, true);
  RunDifferential(clustered, AllModesAndSectors(0.05, 0.05, 10.0, 2, 4, 1, 0.3), 80, 4, 2, true);
  // Few points per sector: N larger than what a sector can hold.
  RunDifferential(qe_test::UniformPoints(40, 5), AllModesAndSectors(0.3, 0.2, 120.0, 4, 12), 100, 5, 1, true);
  // Many neighbours per sector: tables over several blocks.
  RunDifferential(uniform, AllModesAndSectors(0.2, 0.15, 75.0, 70, 140), 40, 6, 2, true);
  // A lattice with doubled points: equal distances everywhere, so the order
  // among ties and which of them a full table keeps are compared too (mode
  // 1 left out: where its scan stops on such ties differs from the
  // reference's, a difference of its own).
  Points lattice;
  for (int i = 0; i < 2400; ++i) lattice.push_back({(i % 40) / 39.0, ((i / 40) % 30) / 29.0});
  for (const double angle : {90.0, 0.0}) {
    std::vector<NeighboursSearchParam> params = AllModesAndSectors(0.1, 0.1, angle, 8, 30);
    std::erase_if(params, [](const NeighboursSearchParam& p) { return p.searchMode == 1; });
    RunDifferential(lattice, params, 80, 7, 2, true);
  }
}

// Mode 1 keeps every point it scans, which on a million points is a scan of
// nearly all of them per query; it is covered on the small sets above.
TEST(SectorSearchDifferential, MillionPointsFromEightThreads) {
  const Points points = qe_test::UniformPoints(1000000, 303);
  RunDifferential(points, AllModesAndSectors(0.004, 0.002, 65.0, 3, 16), 1, 6, 8, false);
}

}  // namespace
