/*
 * Tests nearest-neighbour search over planar and geodesic point storages, first against
 * hand-computed results and then against brute-force or oracle answers. A test builds a storage,
 * attaches it to a finder, sets the search parameters and runs a query, whose hits are then read
 * one by one from a status object. A null status selects the one embedded in the finder, so a
 * later query overwrites the earlier result; threads sharing a finder therefore bring a status
 * each. Building may reorder the records, so expected record numbers refer to coordinates read
 * back after the build.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/field_storage_base.h"
#include "runtime/numeric_routines.h"
#include "support/allocation_counter.h"
#include "support/hex_bytes.h"
#include "support/point_array_2d.h"
#include "support/storage_finder_oracle.h"

namespace {

using Points = std::vector<std::array<double, 2>>;
using Finder = DataStorageNeighborFinder2D;
using share_ns::FieldStorageBase;

// The defaults leave the taper off; tests that want it pass flags 1 together with a t above zero.
// The search mode is 0 in every parameter set made here.
NeighboursSearchParam Param(double a, double b, double angle, int min_n, int max_n, int sector_type, int flags = 0,
                            double t = 0.0) {
  NeighboursSearchParam p;
  p.a = a, p.b = b, p.angle = angle;
  p.minNeighbours = min_n, p.maxNeighbours = max_n;
  p.sectorType = sector_type, p.searchMode = 0;
  p.flags = flags, p.t = t;
  return p;
}

// A built planar data set over the points, and the points in the order the
// build left the records in.
struct Data {
  // Finders receive the raw pointer from get(), so a Data object has to outlive the queries made
  // through it.
  std::unique_ptr<qe_ns::DataStorage2D> storage;
  Points built;
};

// The order of calls matters: fields and record count first, then coordinates, then the node
// build, and only then the read-back. The checks are EXPECT because gtest's ASSERT macros need a
// void function.
Data MakeData(const Points& points, bool in_memory) {
  Data d;
  d.storage = std::make_unique<qe_ns::DataStorage2D>(in_memory);
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kValue};
  EXPECT_TRUE(d.storage->Init(1, ids, nullptr));
  EXPECT_TRUE(d.storage->SetnRecords(static_cast<int64_t>(points.size()), true));
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_TRUE(d.storage->SetCoordinates(static_cast<int64_t>(i), points[i].data(), 0));
  }
  EXPECT_TRUE(d.storage->BuildNodes(nullptr));
  d.built.resize(points.size());
  // Reading back after the build makes built[r] the position of record r as the finder numbers it;
  // the index in the input points may differ.
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_TRUE(d.storage->GetCoordinates(static_cast<int64_t>(i), d.built[i].data(), 0));
  }
  return d;
}

// Parallel vectors: index k describes the same neighbour in all four, in the order the finder
// returned them.
struct Found {
  std::vector<int64_t> record;
  std::vector<double> distance;
  std::vector<double> weight;
  std::vector<std::array<double, 2>> offset;
};

// Runs one search and drains its result list into a Found. The list is read whatever the return
// code, so a caller that cares about failure has to pass code.
Found Query(Finder& finder, sb_ns::BaseClassStatus* status, double x, double y, int64_t excluded = -1,
            int* code = nullptr) {
  const double q[2] = {x, y};
  const int rc = finder.FindNeighbors(status, q, excluded, false, nullptr);
  if (code != nullptr) *code = rc;
  Found f;
  const int n = finder.GetnNeighbours(status);
  // Rewinds the cursor so that the loop starts at the first neighbour; a negative record ends it
  // early if the list is shorter than the reported count.
  finder.SetAtStart(status);
  for (int i = 0; i < n; ++i) {
    double d = 0.0, w = 0.0;
    std::array<double, 2> o{};
    const int64_t r = finder.NextNeighbour(status, &d, &w, o.data());
    if (r < 0) break;
    f.record.push_back(r);
    f.distance.push_back(d);
    f.weight.push_back(w);
    f.offset.push_back(o);
  }
  return f;
}

std::vector<int64_t> Records(const std::vector<qe_test::StorageFinderHit>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.record);
  return out;
}

TEST(StorageFinder, StateStreamBytes) {
  Finder finder;
  const auto p = Param(2.0, 1.0, 45.0, 2, 12, 1, 1, 0.25);
  ASSERT_EQ(finder.SetParam(&p), 0);
  uint32_t size = 0;
  // With a null cursor the call only reports the size needed; the second call below writes into a
  // buffer of exactly that size.
  ASSERT_EQ(finder.CheckChange(nullptr, &size, qe_ns::kStreamWrite), 0);
  // The tag takes 25 characters and a zero, the version 4 bytes, and the settings 52: three
  // doubles (24), five 32-bit integers (20) and the double t (8).
  ASSERT_EQ(size, 26u + 4u + 52u);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor writer(bytes.data(), bytes.size());
  ASSERT_EQ(finder.CheckChange(&writer, nullptr, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(qe_test::ToHex(bytes),
            qe_test::ToHex(qe_test::HexBytes(
                // "DataStorageNeighborFinder" and its zero, version 4
                "44 61 74 61 53 74 6F 72 61 67 65 4E 65 69 67 68 62 6F 72 46 69 6E 64 65 72 00 04 00 00 00"
                "00 00 00 00 00 00 00 40  00 00 00 00 00 00 F0 3F  00 00 00 00 00 80 46 40"
                "02 00 00 00 0C 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00"
                "00 00 00 00 00 00 D0 3F")));

  // Read back into another finder: the settings, and the search with them.
  Finder other;
  qe_ns::StreamCursor reader = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  ASSERT_EQ(other.CheckChange(&reader, nullptr, qe_ns::kStreamRead), 0);
  NeighboursSearchParam back;
  other.GetParam(&back);
  EXPECT_EQ(back.a, 2.0);
  EXPECT_EQ(back.maxNeighbours, 12);
  EXPECT_EQ(back.t, 0.25);

  std::vector<uint8_t> version5 = bytes;
  // Byte 26 follows the 26-byte tag and is the low byte of the little-endian version, so this
  // turns 4 into 5.
  version5[26] = 5;
  qe_ns::StreamCursor bad = qe_ns::StreamCursor::ForReading(version5.data(), version5.size());
  EXPECT_EQ(other.CheckChange(&bad, nullptr, qe_ns::kStreamRead), 29);
  std::vector<uint8_t> tag = bytes;
  // Changing only the case of the first letter shows that the tag is matched exactly.
  tag[0] = 'd';
  qe_ns::StreamCursor bad_tag = qe_ns::StreamCursor::ForReading(tag.data(), tag.size());
  EXPECT_EQ(other.CheckChange(&bad_tag, nullptr, qe_ns::kStreamRead), 29);
  EXPECT_EQ(other.GetNeighbourFinderType(), 6);
  EXPECT_TRUE(other.IsNeighborFinderStatus());
  // This query returns the largest int, not the maxNeighbours of 12 read from the stream.
  EXPECT_EQ(other.GetMaxNeighboursNumber(nullptr), 2147483647);
}

TEST(StorageFinder, TaperWeightsAndDistanceUnits) {
  // Points on the x axis at 0.4, 1.0, 1.5, 2.0 (a = 2: in units 0.2 .. 1).
  const Points points = {{0.4, 0.0}, {1.0, 0.0}, {1.5, 0.0}, {2.0, 0.0}, {9.0, 9.0}};
  Data d = MakeData(points, true);
  Finder plain(false);
  plain.SetDataStorage(d.storage.get());
  // With a = 1 and t = 0.5 the weight is 1 up to 0.5 and falls to 0 at 1.5. So 0.4 weighs 1, 1.0
  // is halfway and weighs 0.5, and 1.5 lies on the edge: still found, but with weight 0. The point
  // at 2.0 is outside, and a minimum of 0 does not pull it in.
  const auto p = Param(1.0, 1.0, 90.0, 0, 10, 0, 1, 0.5);
  ASSERT_EQ(plain.SetParam(&p), 0);
  const Found f = Query(plain, nullptr, 0.0, 0.0);
  ASSERT_EQ(f.distance, (std::vector<double>{0.4, 1.0, 1.5}));  // the radius is (1 + t) a
  EXPECT_EQ(f.weight, (std::vector<double>{1.0, 0.5, 0.0}));

  // With the distance-unit flag distances are in units of a: 2a reports 2.
  Data near = MakeData({{0.25, 0.0}, {0.0, 0.5}, {-1.0, 0.0}, {5.0, 5.0}}, true);
  Finder units(true);
  units.SetDataStorage(near.storage.get());
  // Dividing by a = 0.5 turns the distances 0.25, 0.5 and 1.0 into 0.5, 1 and 2. The last is
  // beyond 1 + t = 1.5 and is listed only because the minimum is 3, hence its weight of 0.
  const auto r = Param(0.5, 0.5, 90.0, 3, 10, 0, 1, 0.5);
  ASSERT_EQ(units.SetParam(&r), 0);
  const Found g = Query(units, nullptr, 0.0, 0.0);
  EXPECT_EQ(g.distance, (std::vector<double>{0.5, 1.0, 2.0}));  // the three nearest, whatever the radius
  EXPECT_EQ(g.weight, (std::vector<double>{1.0, 0.5, 0.0}));
  // Offsets run from the query point to the record and are scaled like the distances: (0, 0.5) /
  // 0.5 = (0, 1).
  EXPECT_EQ(g.offset[1], (std::array<double, 2>{0.0, 1.0}));
  EXPECT_EQ(g.offset[2], (std::array<double, 2>{-2.0, 0.0}));
}

TEST(StorageFinder, QuotasAndCounts) {
  // A ring of 16 points at radius 1 (angles k * 22.5 + 10 degrees) and 16 at
  // radius 3, around the origin.
  Points points;
  // The 10 degree shift keeps points off the multiples of 45 degrees, so sector membership does
  // not hinge on rounding. A quadrant holds 4 points of each ring and an octant 2.
  for (int ring = 1; ring <= 3; ring += 2) {
    for (int k = 0; k < 16; ++k) {
      const double t = (k * 22.5 + 10.0) * 3.141592653589793 / 180.0;
      points.push_back({ring * std::cos(t), ring * std::sin(t)});
    }
  }
  Data d = MakeData(points, true);
  Finder f(false);
  f.SetDataStorage(d.storage.get());
  // Reuses one finder and its embedded status, so these cases also check that new settings take
  // full effect after an earlier search.
  auto run = [&](const NeighboursSearchParam& p) {
    EXPECT_EQ(f.SetParam(&p), 0);
    return Query(f, nullptr, 0.0, 0.0);
  };
  // Sector type 0, min 2, max 5, radius 0.5: the two nearest come anyway.
  EXPECT_EQ(run(Param(0.5, 0.5, 90.0, 2, 5, 0)).record.size(), 2u);
  // ... and within radius 2 at most five.
  EXPECT_EQ(run(Param(2.0, 2.0, 90.0, 2, 5, 0)).record.size(), 5u);
  // Quadrants, min 1, max 3, radius 2: 4 inner points per quadrant, 3 kept.
  EXPECT_EQ(run(Param(2.0, 2.0, 90.0, 1, 3, 1)).record.size(), 12u);
  // Quadrants, min 0: only records within the radius are examined.
  EXPECT_EQ(run(Param(2.0, 2.0, 90.0, 0, 10, 1)).record.size(), 16u);
  // min 1 with every quadrant at its minimum and the next record outside
  // radius 0.5: the search ends although the quadrants are below max.
  EXPECT_EQ(run(Param(0.5, 0.5, 90.0, 1, 3, 1)).record.size(), 4u);
  // Octants, min 2: each octant gets one inner and one outer point.
  const Found octants = run(Param(2.0, 2.0, 90.0, 2, 2, 3));
  // Eight octants filled to their maximum of 2 give 16.
  EXPECT_EQ(octants.record.size(), 16u);
  // A sector type without an algorithm is refused once a record reaches it.
  int code = 0;
  // SetParam accepts the unsupported type 4 and returns 0; the refusal shows only in the return
  // code of the search.
  const auto bad = Param(2.0, 2.0, 90.0, 1, 3, 4);
  ASSERT_EQ(f.SetParam(&bad), 0);
  Query(f, nullptr, 0.0, 0.0, -1, &code);
  EXPECT_EQ(code, 1);
  // No record found: -1 and the largest double.
  const auto none = Param(0.1, 0.1, 90.0, 0, 10, 0);
  ASSERT_EQ(f.SetParam(&none), 0);
  EXPECT_TRUE(Query(f, nullptr, 100.0, 100.0).record.empty());
  // These values describe the last search made through the embedded status, so they must be read
  // right after the empty query above.
  EXPECT_EQ(f.GetNeighborFinderMaxDistance(nullptr), -1.0);
  EXPECT_EQ(f.GetNeighborFinderMinDistance(nullptr), 1.7976931348623157e308);
}

TEST(StorageFinder, ExclusionIterationStatusesAndCopies) {
  const Points points = qe_test::UniformPoints(500, 41);
  Data d = MakeData(points, true);
  Finder f(true);
  f.SetDataStorage(d.storage.get());
  const auto p = Param(0.2, 0.2, 90.0, 0, 100, 0);  // more than 64: the list regrows
  ASSERT_EQ(f.SetParam(&p), 0);
  // The caller owns the created status, and the unique_ptr releases it.
  std::unique_ptr<sb_ns::BaseClassStatus> status(f.CreateNeighborFinderStatus());
  const Found all = Query(f, status.get(), 0.5, 0.5);
  ASSERT_GT(all.record.size(), 64u);
  // Query has already drained the list, so the cursor is at its end and has to stay there on
  // repeated calls; null output pointers are accepted.
  EXPECT_EQ(f.NextNeighbour(status.get(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(f.NextNeighbour(status.get(), nullptr, nullptr, nullptr), -1);
  // The count drops by exactly one because the list is not cut off at its maximum of 100; at that
  // limit the next nearest record could move up into the gap.
  const Found without = Query(f, status.get(), 0.5, 0.5, all.record[3]);
  EXPECT_EQ(without.record.size(), all.record.size() - 1);
  for (int64_t r : without.record) EXPECT_NE(r, all.record[3]);
  double point[2];
  EXPECT_EQ(f.GetFindPoint(status.get(), point), 0);
  EXPECT_EQ(point[0], 0.5);
  f.ResetNeighbourFinder(status.get());
  EXPECT_EQ(f.GetnNeighbours(status.get()), 0);
  // The embedded status is separate; a second query through it replaces the
  // first.
  const Found a = Query(f, nullptr, 0.1, 0.1);
  const Found b = Query(f, nullptr, 0.9, 0.9);
  EXPECT_NE(a.record, b.record);
  EXPECT_EQ(f.GetnNeighbours(nullptr), static_cast<int>(b.record.size()));
  // Copies take the settings and the storage, and query the same.
  Finder copy(f);
  // Constructed without distance units on purpose: the assignment has to bring the flag over from
  // f as well, which IsDistanceUnit confirms below.
  Finder assigned(false);
  assigned = f;
  EXPECT_EQ(copy.GetnNeighbours(nullptr), 0) << "a copy starts with an empty list";
  EXPECT_EQ(Query(copy, nullptr, 0.5, 0.5).record, all.record);
  EXPECT_EQ(Query(assigned, nullptr, 0.5, 0.5).record, all.record);
  EXPECT_TRUE(assigned.IsDistanceUnit());
  // A warm status allocates nothing.
  const uint64_t before = qe_test::AllocationsOnThisThread();
  // The status has already grown to hold the large result above. FindNeighbors is called directly
  // because the vectors filled by Query would allocate and spoil the count.
  for (int i = 0; i < 50; ++i) {
    const double q[2] = {0.01 * i + 0.2, 0.5};
    ASSERT_EQ(f.FindNeighbors(status.get(), q, -1, false, nullptr), 0);
  }
  EXPECT_EQ(qe_test::AllocationsOnThisThread(), before);
  // Without a storage nothing is found.
  Finder empty;
  ASSERT_EQ(empty.SetParam(&p), 0);
  EXPECT_TRUE(Query(empty, nullptr, 0.5, 0.5).record.empty());
}

TEST(StorageFinder, GeodesicInstanceFindsTheNearestByChord) {
  // Points on the unit sphere (a sphere: e2 = 0).
  qe_ns::DataStorage3DGeodesic storage(true, 1.0, 0.0, 0.0, 1.0, nullptr);
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kValue};
  ASSERT_TRUE(storage.Init(1, ids, nullptr));
  std::mt19937_64 rng(71);
  std::normal_distribution<double> g(0.0, 1.0);
  constexpr int kCount = 3000;
  ASSERT_TRUE(storage.SetnRecords(kCount, true));
  for (int i = 0; i < kCount; ++i) {
    // Three independent normal deviates scaled to length 1 give directions spread evenly over the
    // sphere.
    double p[3] = {g(rng), g(rng), g(rng)};
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    for (double& c : p) c /= r;
    ASSERT_TRUE(storage.SetCoordinates(i, p, 0));
  }
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  std::vector<std::array<double, 3>> built(kCount);
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(storage.GetCoordinates(i, built[static_cast<size_t>(i)].data(), 0));

  DataStorageNeighborFinder3D finder;
  finder.SetDataStorage(&storage);
  // The 10 nearest whatever the radius, up to 25 within a chord of 0.1 x 1.2.
  const auto p = Param(0.1, 0.1, 90.0, 10, 25, 0, 1, 0.2);
  ASSERT_EQ(finder.SetParam(&p), 0);
  for (int q = 0; q < 20; ++q) {
    const auto& centre = built[static_cast<size_t>(q * 97)];
    // The query point is itself a record, so it is excluded; otherwise it would come first at
    // distance 0.
    const int64_t excluded = q * 97;
    ASSERT_EQ(finder.FindNeighbors(nullptr, centre.data(), excluded, false, nullptr), 0);
    std::vector<std::pair<double, int64_t>> all;
    for (int i = 0; i < kCount; ++i) {
      if (i == excluded) continue;
      double d2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        // Scaling by 1 / 0.1 expresses the chord in units of a, as the finder does, so the tapered
        // radius 1.2 becomes 1.44 when squared.
        const double t = (built[static_cast<size_t>(i)][k] - centre[k]) * (1.0 / 0.1);
        d2 += t * t;
      }
      all.emplace_back(d2, i);
    }
    // Pairs sort by squared distance and then by record number, which settles ties in favour of
    // the lower record.
    std::sort(all.begin(), all.end());
    // Counts the leading entries the finder should return: the first 10 regardless of distance,
    // then more while below 1.44, up to 25. With 14 records inside the radius the result is 14;
    // with 3 it is 10.
    size_t expected = 0;
    while (expected < all.size() && expected < 25 && (expected < 10 || all[expected].first < 1.44)) ++expected;
    ASSERT_EQ(finder.GetnNeighbours(nullptr), static_cast<int>(expected));
    finder.SetAtStart(nullptr);
    double point[3];
    ASSERT_EQ(finder.GetFindPoint(nullptr, point), 0);
    EXPECT_EQ(point[2], centre[2]);
    for (size_t k = 0; k < expected; ++k) {
      double d, w;
      EXPECT_EQ(finder.NextNeighbour(nullptr, &d, &w, nullptr), all[k].second);
      EXPECT_NEAR(d, std::sqrt(all[k].first), 1e-12);
      // The taper runs from 1 - 0.2 to 1 + 0.2, a width of 0.4: d = 0.9 passes 0.25 to
      // SmoothTaper. The tolerance allows for rounding in a different order of operations.
      EXPECT_NEAR(w, d <= 0.8 ? 1.0 : (d >= 1.2 ? 0.0 : qe_ns::SmoothTaper((d - 0.8) / 0.4)), 1e-12);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run much slower, so they get fewer points and queries.
constexpr size_t kMillionPoints = 200000;
constexpr int kQueriesPerThread = 3;
#else
constexpr size_t kMillionPoints = 1000000;
constexpr int kQueriesPerThread = 6;
#endif

// The differential harness: sector types 0 to 3, circles and ellipses, with
// and without the distance unit and the taper, ordered and unordered
// searches, on a file-backed storage from eight threads with a status each.
void RunDifferential(const Data& d, const std::vector<NeighboursSearchParam>& params, bool unit, int threads,
                     int queries, uint64_t seed) {
  for (const NeighboursSearchParam& p : params) {
    Finder finder(unit);
    finder.SetDataStorage(d.storage.get());
    ASSERT_EQ(finder.SetParam(&p), 0);
    // Both vectors have their final size before a thread starts, and a thread writes only its own
    // slot, so no lock is needed. They are read after the join.
    std::vector<std::string> failures(static_cast<size_t>(threads));
    std::vector<size_t> found_count(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop changes it while threads are running; the other
      // captures refer to objects that live until the join.
      pool.emplace_back([&, t] {
        // Seeds differ by thread and sector type but are fixed, so a failing query can be
        // repeated.
        std::mt19937_64 rng(seed + static_cast<uint64_t>(t) * 104729 + static_cast<uint64_t>(p.sectorType));
        // The range reaches past 0 and 1 so that some queries fall outside the unit square.
        std::uniform_real_distribution<double> u(-0.1, 1.1);
        std::unique_ptr<sb_ns::BaseClassStatus> status(finder.CreateNeighborFinderStatus());
        for (int i = 0; i < queries && failures[static_cast<size_t>(t)].empty(); ++i) {
          const double q[2] = {u(rng), u(rng)};
          // Even rounds exclude a random record, odd rounds none.
          const int64_t excluded = i % 2 == 0 ? static_cast<int64_t>(rng() % d.built.size()) : -1;
          int code = -1, expected_code = -1;
          const Found found = Query(finder, status.get(), q[0], q[1], excluded, &code);
          const auto expected = qe_test::ExpectedStorageNeighbours(d.built, p, unit, q, excluded, &expected_code);
          found_count[static_cast<size_t>(t)] += found.record.size();
          // Records must match in order as well as in content. Distances are then compared
          // exactly, without a tolerance, so the oracle has to follow the same arithmetic as the
          // finder.
          bool ok = code == expected_code && found.record == Records(expected);
          for (size_t k = 0; ok && k < expected.size(); ++k) ok = found.distance[k] == expected[k].distance;
          if (!ok) {
            failures[static_cast<size_t>(t)] = "query (" + std::to_string(q[0]) + ", " + std::to_string(q[1]) +
                                               ") sectors " + std::to_string(p.sectorType) + " min " +
                                               std::to_string(p.minNeighbours) + " a " + std::to_string(p.a) +
                                               " b " + std::to_string(p.b) + ": " + std::to_string(found.record.size()) +
                                               " found, " + std::to_string(expected.size()) + " expected";
          }
        }
      });
    }
    for (auto& th : pool) th.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f;
    size_t total = 0;
    for (size_t c : found_count) total += c;
    // Guards against finder and oracle agreeing on empty results: with 2 threads of 60 queries,
    // more than 120 records must turn up in total.
    EXPECT_GT(total, static_cast<size_t>(threads * queries)) << "the queries found records";
  }
}

std::vector<NeighboursSearchParam> EverySectorType(double a, double b, double angle, int min_n, int max_n,
                                                   int flags = 0, double t = 0.0) {
  std::vector<NeighboursSearchParam> params;
  // Stops at type 3, since type 4 has no algorithm and its searches are refused.
  for (int type = 0; type < 4; ++type) params.push_back(Param(a, b, angle, min_n, max_n, type, flags, t));
  return params;
}

TEST(StorageFinderDifferential, SmallSetsEveryShape) {
  const Data uniform = MakeData(qe_test::UniformPoints(4000, 51), true);
  const Data clustered = MakeData(qe_test::ClusteredPoints(4000, 52), true);
  // The calls vary one shape after another: a positive minimum forces searches beyond the radius
  // while 0 confines them to it, unequal axes with an angle give rotated ellipses, and flags 1
  // with t widens the reach, here at most to 1.5 times a.
  RunDifferential(uniform, EverySectorType(0.05, 0.05, 90.0, 2, 6), true, 2, 60, 1);
  RunDifferential(uniform, EverySectorType(0.05, 0.05, 90.0, 0, 6), false, 2, 60, 2);
  RunDifferential(clustered, EverySectorType(0.08, 0.03, 30.0, 3, 5), true, 2, 60, 3);
  RunDifferential(clustered, EverySectorType(0.04, 0.04, 10.0, 1, 4, 1, 0.3), true, 2, 60, 4);
  RunDifferential(uniform, EverySectorType(0.06, 0.06, 200.0, 0, 8, 1, 0.5), false, 2, 60, 5);
  // Every record wanted: the unordered search in record order.
  const Data few = MakeData(qe_test::UniformPoints(300, 6), true);
  // A maximum of 1000 exceeds the 300 points, so no sector can fill up and the radius alone
  // decides.
  RunDifferential(few, EverySectorType(0.2, 0.2, 90.0, 0, 1000), true, 1, 40, 6);
}

TEST(StorageFinderDifferential, MillionFileBackedPointsFromEightThreads) {
  // Passing false keeps the records in a file, so the eight threads read through the same
  // file-backed storage.
  const Data d = MakeData(qe_test::UniformPoints(kMillionPoints, 61), false);
  // Four sector types, eight threads and six queries make 192 searches per call, or 96 with the
  // smaller sanitizer count.
  RunDifferential(d, EverySectorType(0.003, 0.003, 90.0, 3, 16), true, 8, kQueriesPerThread, 7);
  RunDifferential(d, EverySectorType(0.004, 0.0015, 65.0, 2, 12, 1, 0.25), true, 8, kQueriesPerThread, 8);
}

}  // namespace
