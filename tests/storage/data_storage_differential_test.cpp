// The point storages against the brute-force oracle on large random data:
// every query kind, counts 0, 1, 15 and INT_MAX (read as far as a caller
// would), random angles and scales, exclusion by index and by field 24,
// from 16 threads with a cursor each, on a file-backed storage larger than
// the 64-frame budget. Unsorted results must match in order, sorted ones as
// distance multisets with every record's own distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/runtime_services.h"
#include "runtime/global_mapping_cache.h"
#include "runtime/process_values.h"
#include "support/point_grid_oracle.h"

namespace {

using qe_test::PointQuery;
using qe_test::QueryHit;
using qe_test::QueryKind;
using share_ns::FieldStorageBase;
using Id = FieldStorageBase::eFieldID;

#if defined(__SANITIZE_THREAD__)
constexpr int kScale = 2;  // the thread sanitizer is the slowest
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 1;
#else
constexpr int kScale = 0;
#endif

// Release: 2 x 10^6 points of 40 bytes (80 MB). Sanitizers: far fewer points
// with wide records (still beyond the 64 MiB budget) and fewer queries.
constexpr int64_t kPoints = kScale == 0 ? 2000000 : kScale == 1 ? 200000 : 120000;
// Records take 32 + 8 x kPadding bytes: 40 in a plain build, 352 and 608 under the sanitizers.
// With kPoints that gives 80, 70.4 and 72.96 million bytes, just above the 67108864 of the budget,
// so lowering either constant alone can trip the size assertion in the planar test.
constexpr unsigned kPadding = kScale == 0 ? 1 : kScale == 1 ? 40 : 72;  // doubles of field 4
constexpr int kQueriesPerKind = kScale == 0 ? 10000 : kScale == 1 ? 1000 : 600;
constexpr int64_t kSegments = kScale == 0 ? 200000 : 30000;
constexpr int kThreads = 16;
// Applies to sorted queries only, on both the storage and the oracle side. It lies above the count
// of 15, so a storage that returned too many records for such a count would be noticed.
constexpr size_t kPrefix = 64;  // how far a caller reads an unlimited nearest-first query
constexpr double kExtent = 1000;

// Puts process-wide state into a known condition: the file storage error flag and the forced
// address space scale outlive a test, so SetUp sets both and TearDown lifts the forced scale
// again.
class DifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ns::FileStorageError() = false;
    qe_ns::AddressSpaceScale::ForceForTesting(1.0);
    // The record counts are chosen against a budget of 64 frames. A fatal failure here makes gtest
    // skip the test body, so the queries do not run under a budget that would hold the whole file.
    ASSERT_EQ(qe_ns::GlobalMappingCache::Instance().Budget(), 64u);
  }
  void TearDown() override { qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt); }
};

// Out of ten consecutive indices two fall into clusters, one on the lattice and seven are uniform.
// The lattice has 40 x 40 sites at multiples of 25 from 0 to 975, so the 200000 lattice points of
// a plain build put about 125 on a site. Cluster points may lie slightly outside the extent. The
// last two coordinates stay 0, since the array type is shared with the segments.
std::array<double, 4> RandomPoint(std::mt19937_64& random, const std::vector<std::array<double, 2>>& clusters,
                                  int64_t i) {
  std::uniform_real_distribution<double> u(0, kExtent);
  std::normal_distribution<double> g(0, 0.5);
  switch (i % 10) {
    case 0:
    case 1: {  // clusters
      const auto& c = clusters[static_cast<size_t>(random() % clusters.size())];
      return {c[0] + g(random), c[1] + g(random), 0, 0};
    }
    case 2:  // lattice points: coincident runs and exact ties
      return {std::floor(u(random) / 25) * 25, std::floor(u(random) / 25) * 25, 0, 0};
    default:
      return {u(random), u(random), 0, 0};
  }
}

// Derives the variations from the query index by different moduli, so that centre, count, limit
// and exclusion combine in many ways, and takes the sizes from the generator. The same generator
// state and index give the same query again.
PointQuery RandomQuery(std::mt19937_64& random, QueryKind kind, int index,
                       const std::vector<std::array<double, 4>>& records, double reach) {
  std::uniform_real_distribution<double> u(0, 1);
  PointQuery q;
  q.kind = kind;
  const auto& near = records[static_cast<size_t>(random() % records.size())];
  // A centre copied from a record gives a coincident point, which a random centre would hardly
  // ever hit. For segments it is the first end point.
  if (index % 3 == 0) {
    q.centre[0] = near[0];
    q.centre[1] = near[1];
  } else {
    q.centre[0] = u(random) * kExtent;
    q.centre[1] = u(random) * kExtent;
  }
  // Run hands the count to the circle and ellipse kinds only; box and point queries ignore it.
  const int counts[4] = {0, 1, 15, INT_MAX};
  q.count = counts[index % 4];
  q.a = 0.5 + 3.5 * u(random);
  q.b = 0.5 + 3.5 * u(random);
  q.angle = (u(random) * 2 - 1) * std::numbers::pi;
  q.absolute_sum = kind == QueryKind::kCircle || kind == QueryKind::kSortedCircle ? index % 5 == 0 : false;
  // Normalised limits that reach a few units of the plane.
  const double r = reach * u(random) / q.a;
  // The limit is squared unless absolute sums are compared. With reach 3, u = 0.5 and a = 2, r is
  // 0.75 and the limit 0.5625, or 0.75 for an absolute sum. Indices divisible by 9 are also
  // divisible by 3, so a limit of 0 comes with a centre lying on a record.
  q.limit = index % 9 == 0 ? 0.0 : (q.absolute_sum ? r : r * r);
  if (kind == QueryKind::kEllipse || kind == QueryKind::kSortedEllipse) q.limit = index % 9 == 0 ? 0.0 : u(random) * 2;
  const double w = reach * 2 * u(random);
  const double h = reach * 2 * u(random);
  q.box[0][0] = q.centre[0] - w / 2;
  q.box[0][1] = q.centre[1] - h / 2;
  q.box[1][0] = q.centre[0] + w / 2;
  q.box[1][1] = q.centre[1] + h / 2;
  if (index % 4 == 1) {  // lattice-aligned box edges: the half-open rule matters
    // Moves only the lower x and the upper y edge, outwards to a multiple of 25 where lattice
    // points lie exactly on it. A lower x of 28 becomes 25 and an upper y of 52 becomes 75.
    q.box[0][0] = std::floor(q.box[0][0] / 25) * 25;
    q.box[1][1] = std::ceil(q.box[1][1] / 25) * 25;
  }
  if (index % 10 == 3) {
    q.excluded = static_cast<int64_t>(random() % records.size());
  } else if (index % 10 == 7) {
    // Both tests store i % 1000 as the link, so a value drawn from 0 to 999 names a whole group of
    // records, 2000 of them in a plain build of the planar test.
    q.excluded = static_cast<int64_t>(random() % 1000);
    q.exclude_by_field = true;
  }
  return q;
}

// Runs the query on the storage, reading at most `prefix` results of a
// sorted one.
template <class Storage>
std::vector<QueryHit> Run(const Storage& storage, typename Storage::RecordPos& pos, const PointQuery& q,
                          size_t prefix) {
  // Each pair of sorted and unsorted kinds shares one InitQuery overload and differs only in the
  // flag computed from the kind.
  switch (q.kind) {
    case QueryKind::kBox:
      storage.InitQuery(pos, q.excluded, q.exclude_by_field, q.box);
      break;
    case QueryKind::kAtPoint:
      storage.InitQuery(pos, q.excluded, q.exclude_by_field, static_cast<const double*>(q.centre));
      break;
    case QueryKind::kCircle:
    case QueryKind::kSortedCircle:
      storage.InitQuery(pos, q.excluded, q.exclude_by_field, static_cast<const double*>(q.centre), q.a, q.limit,
                        q.kind == QueryKind::kSortedCircle, q.count, q.absolute_sum);
      break;
    default:
      storage.InitQuery(pos, q.excluded, q.exclude_by_field, static_cast<const double*>(q.centre), q.a, q.b, q.angle,
                        q.limit, q.kind == QueryKind::kSortedEllipse, q.count);
  }
  std::vector<QueryHit> hits;
  const bool sorted = qe_test::IsSorted(q.kind);
  // Unsorted queries are read to their end because their full order is compared. A sorted one may
  // be left half read, and the caller passes the same cursor to the next query, so InitQuery has
  // to restart a cursor in that state.
  while (!sorted || hits.size() < prefix) {
    QueryHit h{};
    const int64_t r = storage.NextRecord(pos, &h.distance, h.offsets);
    if (r < 0) {
      if (r != -1) hits.push_back(QueryHit{r, 0, {0, 0}});  // reported as a mismatch
      break;
    }
    h.record = r;
    hits.push_back(h);
  }
  return hits;
}

template <class Storage>
void RunAllKinds(const Storage& storage, const qe_test::GridQueryOracle& oracle, uint64_t seed, double reach) {
  // The threads share the storage and the oracle through const references; what they write
  // together is the failure list under this mutex and the atomic result count.
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int64_t> results{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // One cursor serves all queries of its thread, across changes of kind, so state left over
      // from an earlier query would show as a difference.
      typename Storage::RecordPos pos;
      for (int kind = 1; kind <= 6; ++kind) {
        // Thread 3 takes queries 3, 19, 35 and so on. As 16 is a multiple of 4, a thread keeps the
        // same entry of the counts table throughout, and the threads together cover the four
        // entries.
        for (int i = t; i < kQueriesPerKind; i += kThreads) {
          // The seed depends on kind and index but not on the thread, so a query named in a
          // failure message can be repeated alone.
          std::mt19937_64 random(seed ^ (uint64_t(kind) << 40) ^ uint64_t(i) * 0x9E3779B97F4A7C15ull);
          const PointQuery q = RandomQuery(random, static_cast<QueryKind>(kind), i, oracle.records(), reach);
          const auto actual = Run(storage, pos, q, kPrefix);
          const auto expected = oracle.Query(q, kPrefix);
          results += static_cast<int64_t>(actual.size());
          const std::string diff = qe_test::CompareQueryResults(q, expected, actual);
          if (!diff.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            if (failures.size() < 5)
              failures.push_back("kind " + std::to_string(kind) + " query " + std::to_string(i) + " count " +
                                 std::to_string(q.count) + ": " + diff);
          }
        }
      }
    });
  }
  // The failures are read without the lock, which is correct only after the threads have been
  // joined.
  for (auto& thread : threads) thread.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // Asks for more than one record per query on average, since two empty result lists would also
  // compare equal.
  EXPECT_GT(results.load(), kQueriesPerKind * 6) << "the queries found records";
}

TEST_F(DifferentialTest, PlanarPointsInAFileLargerThanTheFrameBudget) {
  std::mt19937_64 random(20261226);
  std::vector<std::array<double, 2>> clusters;
  std::uniform_real_distribution<double> u(0, kExtent);
  for (int c = 0; c < 64; ++c) clusters.push_back({u(random), u(random)});
  std::vector<std::array<double, 4>> points(static_cast<size_t>(kPoints));
  for (int64_t i = 0; i < kPoints; ++i) points[static_cast<size_t>(i)] = RandomPoint(random, clusters, i);

  qe_ns::DataStorage2D storage;  // file-backed
  // The order of the ids fixes the byte layout used below: two coordinates at 0, the value at 16,
  // the link at 24 and field 4 from 32.
  const Id ids[] = {FieldStorageBase::kValue, FieldStorageBase::kLinkIndex, FieldStorageBase::kField4};
  const unsigned counts[] = {1, 1, kPadding};
  ASSERT_TRUE(storage.Init(3, ids, counts));
  const uint32_t size = storage.GetnRecordSize();
  ASSERT_GT(static_cast<int64_t>(size) * kPoints, int64_t{64} << 20) << "larger than the frame budget";
  ASSERT_TRUE(storage.SetnRecords(kPoints, false));
  std::vector<char> record(size, 0);
  for (int64_t i = 0; i < kPoints; ++i) {
    std::memcpy(record.data(), points[static_cast<size_t>(i)].data(), 16);
    const double value = double(i);
    const int64_t link = i % 1000;
    std::memcpy(record.data() + 16, &value, 8);
    std::memcpy(record.data() + 24, &link, 8);
    ASSERT_TRUE(storage.SetRecord(i, record.data()));
  }
  // The tree is built after the last SetRecord. Building may reorder the records, so from here on
  // an index no longer stands for the same entry of points.
  ASSERT_TRUE(storage.BuildNodes(nullptr));

  // The oracle sees the records in their built order.
  std::vector<std::array<double, 4>> built(static_cast<size_t>(kPoints));
  std::vector<int64_t> links(static_cast<size_t>(kPoints));
  share_ns::DataTableStatus cursor;
  storage.InitStatus(cursor);
  for (int64_t i = 0; i < kPoints; ++i) {
    ASSERT_TRUE(storage.GetRecord(i, record.data(), cursor));
    std::memcpy(built[static_cast<size_t>(i)].data(), record.data(), 16);
    std::memcpy(&links[static_cast<size_t>(i)], record.data() + 24, 8);
  }
  // Ends this thread's use of the cursor before the sixteen query threads start to compete for
  // frames.
  cursor.ReleaseFrame();
  qe_test::GridQueryOracle oracle(std::move(built), 1, std::move(links), 2.0);
  RunAllKinds(storage, oracle, 1, 3.0);
  // SetUp cleared the flag, so this covers writing, building and querying in this test.
  EXPECT_FALSE(share_ns::FileStorageError());
}

// Repeats the comparison for records with two end points. At most 200000 records of 40 bytes, 8
// MB, are stored, so the frame budget is the concern of the planar test and not of this one.
TEST_F(DifferentialTest, SegmentsOfAFeatureStorage) {
  std::mt19937_64 random(77);
  std::uniform_real_distribution<double> u(0, kExtent);
  std::uniform_real_distribution<double> d(-1.5, 1.5);
  std::vector<std::array<double, 4>> segments(static_cast<size_t>(kSegments));
  for (auto& s : segments) {
    // Rounds x down to a quarter, so many segments start on the same vertical line. One in four
    // then adds 0 to x and is exactly vertical; the others extend at most 1.5 along each axis.
    const double x = std::floor(u(random) * 4) / 4;  // shared end points and axis-parallel edges
    const double y = u(random);
    s = {x, y, x + (random() % 4 == 0 ? 0.0 : d(random)), y + d(random)};
  }
  qe_ns::FeatureStorage2D storage;
  const Id ids[] = {FieldStorageBase::kLinkIndex};
  ASSERT_TRUE(storage.Init(1, ids, nullptr));
  ASSERT_TRUE(storage.SetnRecords(kSegments, false));
  char record[40];
  for (int64_t i = 0; i < kSegments; ++i) {
    std::memcpy(record, segments[static_cast<size_t>(i)].data(), 32);
    const int64_t link = i % 1000;
    std::memcpy(record + 32, &link, 8);
    ASSERT_TRUE(storage.SetRecord(i, record));
  }
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  std::vector<std::array<double, 4>> built(static_cast<size_t>(kSegments));
  std::vector<int64_t> links(static_cast<size_t>(kSegments));
  for (int64_t i = 0; i < kSegments; ++i) {
    // As in the planar test, the records are read back after the build so that the oracle's
    // indices agree with those the storage returns.
    ASSERT_TRUE(storage.GetRecord(i, record));
    std::memcpy(built[static_cast<size_t>(i)].data(), record, 32);
    std::memcpy(&links[static_cast<size_t>(i)], record + 32, 8);
  }
  qe_test::GridQueryOracle oracle(std::move(built), 2, std::move(links), 4.0);
  RunAllKinds(storage, oracle, 2, 6.0);
}

}  // namespace
