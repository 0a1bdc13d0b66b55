/*
 * These tests fill a geodesic storage with surface points, build its tree and check the answers
 * against brute-force oracles and a second tree built over plain arrays. Control runs from Built,
 * which fills and builds, through InitQuery, which binds a cursor, to Drain, which pulls records
 * until the cursor ends. The build reorders the records, so tests read the points back afterwards
 * and use the stored links to find each record's input index. A cursor belongs to the tree its
 * last InitQuery saw, and the later tests check what happens when that tree is rebuilt, cleaned,
 * copied or destroyed.
 */
#include "qeengine/data_storage_geodesic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "storage/geodesic_geometry.h"
#include "storage/geodesic_tree_build.h"
#include "support/geodesic_oracle.h"

namespace {

using Geodesic = share_ns::DataStorageGeodesic<double>;
using qe_test::Point3;
// Tests compare GetSurfaceFactor with this by exact equality, so the expression has to round to
// the same double as the storage's own factor.
const double kK = 1.0 / (1.0 - qe_test::kWgs84E2);
// Distinct from the -1 that ends a query normally, so a caller can tell a scan that was cut short
// from one that is complete.
constexpr int64_t kError = std::numeric_limits<int64_t>::min();

// Uses EXPECT because ASSERT needs a function returning void. A failed fill or build is therefore
// reported, but the storage is still returned and the calling test goes on.
std::unique_ptr<Geodesic> Built(const std::vector<Point3>& points, bool in_memory = false) {
  auto storage = std::make_unique<Geodesic>(qe_test::kWgs84E2, in_memory);
  EXPECT_TRUE(qe_test::FillPointTable(*storage, points));
  EXPECT_TRUE(storage->BuildNodes(nullptr));
  return storage;
}

// The length is passed explicitly because a digest may contain zero bytes, which would otherwise
// cut the string short.
std::string Digest(const Geodesic& storage) {
  unsigned char digest[16];
  EXPECT_EQ(storage.QueryMD5(digest, true), 0);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

// Drains a query, returning the records and the distances handed back.
std::vector<int64_t> Drain(const Geodesic& storage, Geodesic::RecordPos& pos, std::vector<double>* distance2 = nullptr) {
  std::vector<int64_t> found;
  for (;;) {
    double d2 = -1;
    // Starts at zero so that the NaN check below proves NextRecord wrote all three offsets.
    double offsets[3] = {0, 0, 0};
    const int64_t r = storage.NextRecord(pos, &d2, offsets);
    if (r < 0) {
      // Any negative result stops the loop, but only -1 passes. A retired cursor returning kError
      // thus fails the test instead of looking like a short result.
      EXPECT_EQ(r, -1);
      return found;
    }
    EXPECT_TRUE(std::isnan(offsets[0]) && std::isnan(offsets[1]) && std::isnan(offsets[2]));
    found.push_back(r);
    if (distance2 != nullptr) distance2->push_back(d2);
  }
}

TEST(DataStorageGeodesic, ConstructionAndInterface) {
  Geodesic storage(qe_test::kWgs84E2, false);
  EXPECT_EQ(storage.GetType(), share_ns::kDataStorageGeodesicType);
  EXPECT_FALSE(storage.IsMemory());
  EXPECT_EQ(storage.GetLeafCapacity(), 4);
  EXPECT_EQ(storage.GetSurfaceFactor(), kK);
  double box[2][3] = {};
  // A storage with no tree reports failure yet still writes a box from -1 to 1 on each axis. The
  // array starts at zero, so the values checked below must come from the call.
  EXPECT_FALSE(storage.QueryBox(box));
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(box[0][d], -1.0);
    EXPECT_EQ(box[1][d], 1.0);
  }
  // Arbitrary starting values, which show that the refused conversions leave their outputs alone.
  double xyz[3] = {7, 8, 9};
  double value = 5;
  EXPECT_FALSE(storage.Convert2Dto3D(1, 2, xyz));
  EXPECT_FALSE(storage.ConvertDegreeToDistance(value, 3));
  EXPECT_FALSE(storage.ConvertDistanceToDegree(value, 3));
  EXPECT_EQ(xyz[0], 7);
  EXPECT_EQ(value, 5);
  // With no holder set, a storage counts as its own original.
  EXPECT_EQ(storage.GetOriginalDataStorage(), &storage);
  // Queries before any build find nothing.
  Geodesic::RecordPos pos;
  const double centre[3] = {qe_test::kWgs84A, 0, 0};
  storage.InitQuery(pos, -1, false, centre, qe_test::kWgs84A, 1.0, true, 5, false);
  EXPECT_EQ(storage.NextRecord(pos, nullptr, nullptr), -1);
}

TEST(DataStorageGeodesic, EmptyAndSmallTables) {
  auto empty = Built({});
  EXPECT_EQ(empty->GetnNodes(), 0);
  Geodesic::RecordPos pos;
  const double centre[3] = {qe_test::kWgs84A, 0, 0};
  for (bool sorted : {false, true}) {
    empty->InitQuery(pos, -1, false, centre, qe_test::kWgs84A, 4.0, sorted, 10, false);
    EXPECT_EQ(empty->NextRecord(pos, nullptr, nullptr), -1);
  }
  const std::vector<Point3> four = {qe_test::WgsPoint(1, 2), qe_test::WgsPoint(-3, 4), qe_test::WgsPoint(5, -6),
                                    qe_test::WgsPoint(-7, -8)};
  auto small = Built(four);
  // Four points just fill the leaf capacity of 4, so the root stays a leaf. Its range is half
  // open, [0, 4), and index 1 is already past the last node.
  ASSERT_EQ(small->GetnNodes(), 1);
  share_ns::DataStorageGeodesicNode root;
  ASSERT_TRUE(small->GetNode(0, root));
  EXPECT_TRUE(root.IsLeaf());
  EXPECT_EQ(root.first, 0);
  EXPECT_EQ(root.end, 4);
  EXPECT_FALSE(small->GetNode(1, root));
}

TEST(DataStorageGeodesic, BuildReordersWholeRecordsAndKeepsTheDigest) {
  const auto points = qe_test::ClusteredWgsPoints(20000, 31);
  // The twin is filled but never built, so its digest is taken over the input order. Equality with
  // the built storage shows that the reordering does not change the digest.
  Geodesic twin(qe_test::kWgs84E2, true);
  ASSERT_TRUE(qe_test::FillPointTable(twin, points));
  auto storage = Built(points);
  EXPECT_EQ(Digest(*storage), Digest(twin));
  const auto after = qe_test::ReadPoints(*storage);
  const auto links = qe_test::ReadLinks(*storage);
  for (size_t i = 0; i < after.size(); ++i) {
    // The link moves with its record. If links[0] were 731, record 0 would have to hold
    // points[731] and the value 731.0, so coordinates and both fields are shown to have moved
    // together.
    const int64_t original = links[i];
    ASSERT_GE(original, 0);
    ASSERT_EQ(after[i], points[static_cast<size_t>(original)]);
    double value = -1;
    ASSERT_TRUE(storage->GetField(static_cast<int64_t>(i), share_ns::FieldStorageBase::kValue, &value, 0));
    ASSERT_EQ(value, static_cast<double>(original));
  }
  EXPECT_EQ(qe_test::CheckGeodesicTree(qe_test::ReadNodes(*storage), after, qe_test::ReadRuns(*storage), kK), "");
  EXPECT_GT(storage->GetnCoincident(), 0);
  // The same tree as the kernel builds over plain arrays.
  std::vector<Point3> plain = points;
  // The builder works directly on the buffer of plain and permutes it, which is why plain can be
  // compared with the stored order afterwards. The cast relies on Point3 being three contiguous
  // doubles, and plain must not be resized while records refers to it.
  qe_ns::geodesic::ArrayRecords records{reinterpret_cast<double(*)[3]>(plain.data()), nullptr,
                                        static_cast<int64_t>(plain.size())};
  qe_ns::geodesic::VectorNodes nodes;
  qe_ns::geodesic::VectorRuns runs;
  static const volatile int32_t kNever = 0;
  qe_ns::geodesic::TreeBuilder builder(records, nodes, runs, kK, 4, &kNever);
  ASSERT_TRUE(builder.Build());
  EXPECT_EQ(plain, after);
  const auto stored = qe_test::ReadNodes(*storage);
  ASSERT_EQ(stored.size(), nodes.nodes.size());
  // Comparing bytes is stricter than comparing fields: the two trees must agree in node order and
  // in every bit of their floating-point values.
  EXPECT_EQ(std::memcmp(stored.data(), nodes.nodes.data(), stored.size() * sizeof(stored[0])), 0);
}

TEST(DataStorageGeodesic, InMemoryAndFileBackedBuildTheSameTree) {
  const auto points = qe_test::UniformWgsPoints(5000, 32);
  auto file = Built(points, false);
  auto memory = Built(points, true);
  EXPECT_EQ(qe_test::ReadPoints(*file), qe_test::ReadPoints(*memory));
  const auto a = qe_test::ReadNodes(*file);
  const auto b = qe_test::ReadNodes(*memory);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])), 0);
}

TEST(DataStorageGeodesic, FiveIdenticalPointsFormOneRun) {
  // Five points exceed the leaf capacity of 4, but identical points cannot be separated, so the
  // tree stays at one node and records them as the run [0, 5).
  auto storage = Built(std::vector<Point3>(5, qe_test::WgsPoint(-12, 140)));
  EXPECT_EQ(storage->GetnNodes(), 1);
  ASSERT_EQ(storage->GetnCoincident(), 1);
  EXPECT_EQ(storage->GetCoincident(0), std::make_pair(int64_t{0}, int64_t{5}));
  // An index past the last run gives the pair (-1, -1).
  EXPECT_EQ(storage->GetCoincident(1), std::make_pair(int64_t{-1}, int64_t{-1}));
}

TEST(DataStorageGeodesic, CancelledOrReadOnlyBuildsLeaveNoTree) {
  const auto points = qe_test::UniformWgsPoints(1000, 33);
  Geodesic storage(qe_test::kWgs84E2, false);
  ASSERT_TRUE(qe_test::FillPointTable(storage, points));
  // The flag is raised before the build starts, so the build must give up and leave zero nodes.
  const volatile int32_t cancel = 1;
  EXPECT_FALSE(storage.BuildNodes(&cancel));
  EXPECT_EQ(storage.GetnNodes(), 0);
  Geodesic uninitialised(qe_test::kWgs84E2, false);
  EXPECT_FALSE(uninitialised.BuildNodes(nullptr));
}

TEST(DataStorageGeodesic, CircleQueriesThroughTheCursor) {
  const auto points = qe_test::UniformWgsPoints(20000, 34);
  auto storage = Built(points);
  const auto stored = qe_test::ReadPoints(*storage);
  const auto links = qe_test::ReadLinks(*storage);
  Geodesic::RecordPos pos;
  // Taken from the reordered points, so 123 is the centre's own record index in the tree and its
  // distance is exactly zero.
  const Point3 centre = stored[123];
  const double a = qe_test::kWgs84A;
  // Nearest first, count 15, limit 0.
  storage->InitQuery(pos, -1, false, centre.data(), a, 0.0, true, 15, true);
  std::vector<double> d2;
  auto found = Drain(*storage, pos, &d2);
  // No record but the centre need lie within limit 0. The count widens the search until fifteen
  // records are found.
  ASSERT_EQ(found.size(), 15u);
  EXPECT_EQ(found[0], 123);
  EXPECT_EQ(d2[0], 0.0);
  EXPECT_TRUE(std::is_sorted(d2.begin(), d2.end()));
  auto expected = qe_test::BruteSortedDistances(stored, centre.data(), a, 0.0, 15);
  for (size_t i = 0; i < found.size(); ++i) {
    const double n = qe_test::NormalisedDistance(stored[static_cast<size_t>(found[i])], centre.data(), 1 / a);
    // The cursor returns squared normalised distances while the oracle returns plain ones, so n is
    // squared for the first check only. Exact equality also means both sides must round alike.
    EXPECT_EQ(d2[i], n * n);
    EXPECT_EQ(n, expected[i]);
  }
  // Excluded by field 24 (the original index travels with the record): the
  // count is not used up.
  storage->InitQuery(pos, links[123], true, centre.data(), a, 0.0, true, 15, false);
  auto without = Drain(*storage, pos);
  ASSERT_EQ(without.size(), 15u);
  EXPECT_EQ(std::count(without.begin(), without.end(), 123), 0);
  // Without the centre the other fourteen records move up one place. The fifteenth entry of the
  // new list has no counterpart in the first and is not compared.
  EXPECT_TRUE(std::equal(found.begin() + 1, found.end(), without.begin()));
  // The integer and float forms convert the centre.
  const float fcentre[3] = {static_cast<float>(centre[0]), static_cast<float>(centre[1]),
                            static_cast<float>(centre[2])};
  storage->InitQuery(pos, -1, false, fcentre, a, 1e-6, false, 0, false);
  // The oracle gets the rounded centre, not the original one. Floats near six million are 0.5
  // apart, so using the double centre could change which records fall inside the circle.
  const double dcentre[3] = {fcentre[0], fcentre[1], fcentre[2]};
  // The vectors are compared element by element, so even the unsorted query has to return its
  // records in the oracle's order.
  EXPECT_EQ(Drain(*storage, pos), qe_test::BruteCircle(stored, dcentre, a, 1e-6));
  const int icentre[3] = {static_cast<int>(centre[0]), static_cast<int>(centre[1]), static_cast<int>(centre[2])};
  storage->InitQuery(pos, -1, false, icentre, a, 1e-6, false, 0, false);
  const double ccentre[3] = {static_cast<double>(icentre[0]), static_cast<double>(icentre[1]),
                             static_cast<double>(icentre[2])};
  EXPECT_EQ(Drain(*storage, pos), qe_test::BruteCircle(stored, ccentre, a, 1e-6));
  // Null output pointers.
  storage->InitQuery(pos, -1, false, centre.data(), a, 1e-5, false, 0, false);
  int64_t n = 0;
  while (storage->NextRecord(pos, nullptr, nullptr) >= 0) ++n;
  EXPECT_EQ(n, static_cast<int64_t>(qe_test::BruteCircle(stored, centre.data(), a, 1e-5).size()));
  // The forms that do not exist on the sphere find nothing, even on a
  // cursor that held a query.
  storage->InitQuery(pos, -1, false, centre.data(), a, 1e-3, false, 0, false);
  // The preceding query is left undrained on purpose: if this call failed to reset the cursor, the
  // next NextRecord would return one of its hits.
  storage->InitQuery(pos, -1, false, centre.data(), a, a, 0.0, 1.0, false, 10);
  EXPECT_EQ(storage->NextRecord(pos, nullptr, nullptr), -1);
  storage->InitQuery(pos, -1, false, centre.data());
  EXPECT_EQ(storage->NextRecord(pos, nullptr, nullptr), -1);
  const double box[2][3] = {{-a, -a, -a}, {a, a, a}};
  storage->InitQuery(pos, -1, false, box);
  EXPECT_EQ(storage->NextRecord(pos, nullptr, nullptr), -1);
}

TEST(DataStorageGeodesic, RetiredCursorsReportAnErrorAndNeverTouchOldStores) {
  const auto points = qe_test::UniformWgsPoints(3000, 35);
  auto storage = Built(points);
  Geodesic::RecordPos pos;
  const Point3 centre = points[0];
  storage->InitQuery(pos, -1, false, centre.data(), qe_test::kWgs84A, 1.0, false, 0, false);
  ASSERT_GE(storage->NextRecord(pos, nullptr, nullptr), 0);
  // Rebuilding from the same records still replaces the stores, so the half-read cursor may not
  // continue even though the tree would look the same.
  ASSERT_TRUE(storage->BuildNodes(nullptr));
  EXPECT_EQ(storage->NextRecord(pos, nullptr, nullptr), kError);
  // A new query on the rebuilt tree works.
  storage->InitQuery(pos, -1, false, centre.data(), qe_test::kWgs84A, 0.0, true, 3, false);
  EXPECT_EQ(Drain(*storage, pos).size(), 3u);
  storage->InitQuery(pos, -1, false, centre.data(), qe_test::kWgs84A, 1.0, false, 0, false);
  ASSERT_GE(storage->NextRecord(pos, nullptr, nullptr), 0);
  storage->Clean();
  EXPECT_EQ(storage->NextRecord(pos, nullptr, nullptr), kError);
  // The cursor outlives its storage.
  auto other = Built(points);
  // Binds the cursor to the cleaned storage first. The next InitQuery moves it to the other
  // storage, and that last binding decides whose stores it reads.
  storage->InitQuery(pos, -1, false, centre.data(), qe_test::kWgs84A, 1.0, false, 0, false);
  other->InitQuery(pos, -1, false, centre.data(), qe_test::kWgs84A, 1.0, false, 0, false);
  ASSERT_GE(other->NextRecord(pos, nullptr, nullptr), 0);
  other.reset();
  // The call goes through a living object, but the cursor is still bound to the destroyed one. It
  // must detect this without following anything into the freed stores.
  EXPECT_EQ(storage->NextRecord(pos, nullptr, nullptr), kError);
}

TEST(DataStorageGeodesic, CopiesOwnTheirStoresAndShareTheHolder) {
  const auto points = qe_test::UniformWgsPoints(4000, 36);
  // The storage deletes the holder, so the destructor counts through a pointer owned by the test.
  // The target is only referred to and has to outlive the holder.
  struct Holder : Geodesic::DataStorageHolder {
    Geodesic* target;
    int* deleted;
    Holder(Geodesic* t, int* d) : target(t), deleted(d) {}
    ~Holder() override { ++*deleted; }
    Geodesic* GetDataStorage() override { return target; }
  };
  for (bool in_memory : {false, true}) {
    int deleted = 0;
    auto source = Built(points, in_memory);
    Geodesic target(qe_test::kWgs84E2, true);
    source->SetOriginalDataStorage(new Holder(&target, &deleted));
    auto copy = std::make_unique<Geodesic>(*source);
    EXPECT_EQ(copy->GetOriginalDataStorage(), &target);
    const auto nodes = qe_test::ReadNodes(*source);
    Geodesic::RecordPos pos;
    const Point3 centre = points[77];
    source->InitQuery(pos, -1, false, centre.data(), qe_test::kWgs84A, 0.0, true, 20, false);
    const auto expected = Drain(*source, pos);
    // The copy shares the holder and has its own nodes, so destroying the source deletes nothing
    // and leaves the copy's answers as they were.
    source.reset();
    EXPECT_EQ(deleted, 0);
    ASSERT_EQ(qe_test::ReadNodes(*copy).size(), nodes.size());
    copy->InitQuery(pos, -1, false, centre.data(), qe_test::kWgs84A, 0.0, true, 20, false);
    EXPECT_EQ(Drain(*copy, pos), expected);
    // Built with e2 of 0, which gives a factor of 1, so finding kK later proves that the
    // assignment carried the factor over.
    Geodesic assigned(0.0, in_memory);
    assigned = *copy;
    copy.reset();
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(assigned.GetSurfaceFactor(), kK);
    assigned.InitQuery(pos, -1, false, centre.data(), qe_test::kWgs84A, 0.0, true, 20, false);
    EXPECT_EQ(Drain(assigned, pos), expected);
    // This is the last storage sharing the holder, so Clean brings the deletion count to one. The
    // leaf capacity and surface factor are settings, not data, and survive.
    assigned.Clean();
    EXPECT_EQ(assigned.GetOriginalDataStorage(), &assigned);
    EXPECT_EQ(assigned.GetLeafCapacity(), 4);
    EXPECT_EQ(assigned.GetSurfaceFactor(), kK);
    EXPECT_EQ(deleted, 1);
  }
}

TEST(DataStorageGeodesic, UnbuildableFactorStillGivesCorrectQueries) {
  // The default spheroid (e2 NaN): k is NaN and the tree divides as on a
  // sphere.
  const auto points = qe_test::UniformWgsPoints(5000, 37);
  Geodesic storage(std::numeric_limits<double>::quiet_NaN(), false);
  ASSERT_TRUE(qe_test::FillPointTable(storage, points));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  // With at most 4 distinct points to a leaf, 5000 points need at least 1250 leaves. More than
  // 1000 nodes therefore shows that the build really divided them.
  EXPECT_GT(storage.GetnNodes(), 1000);
  const auto stored = qe_test::ReadPoints(storage);
  // The tree is checked with factor 1.0, the sphere's value, because the storage's own factor is
  // NaN and cannot be compared with anything.
  EXPECT_EQ(qe_test::CheckGeodesicTree(qe_test::ReadNodes(storage), stored, qe_test::ReadRuns(storage), 1.0), "");
  Geodesic::RecordPos pos;
  storage.InitQuery(pos, -1, false, stored[9].data(), qe_test::kWgs84A, 1e-4, false, 0, false);
  EXPECT_EQ(Drain(storage, pos), qe_test::BruteCircle(stored, stored[9].data(), qe_test::kWgs84A, 1e-4));
}

}  // namespace
