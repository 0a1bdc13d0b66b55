// The multi-point neighbour finder: each polygon once at its nearest point,
// counts, the outer radius, the taper band, the excluded polygon, the
// ellipse and the state stream.
#include "models/kriging/data_storage_multi_point_neighbor_finder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "runtime/result_codes.h"

namespace {

using Finder = DataStorageMultiPointNeighborFinder;
using share_ns::FieldStorageBase;

struct CellPoint {
  double x;
  double y;
  int64_t polygon;
};

// Builds a storage with one record per cell and the polygon id in kLinkIndex, the field that lets
// the finder group cells by polygon. Both setters address the record by the index AddRecord
// returned, and BuildNodes runs last, once every record is in. The checks are EXPECT rather than
// ASSERT because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<Finder::Storage> MakeStorage(const std::vector<CellPoint>& points) {
  auto storage = std::make_unique<Finder::Storage>(true);
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kLinkIndex};
  EXPECT_TRUE(storage->Init(1, ids, nullptr));
  for (const CellPoint& p : points) {
    const int64_t r = storage->AddRecord(false);
    const double xy[2] = {p.x, p.y};
    EXPECT_TRUE(storage->SetCoordinates(r, xy, 0));
    EXPECT_TRUE(storage->SetField(r, FieldStorageBase::kLinkIndex, &p.polygon, 0));
  }
  EXPECT_TRUE(storage->BuildNodes(nullptr));
  return storage;
}

// Equal semi-axes give a circle, so the angle has no effect until a test changes b. The taper flag
// is set only for a positive taper. Search(1.0, 3, 10, 0.2) asks for 3 to 10 neighbours with a
// band from 0.8 to 1.2.
NeighboursSearchParam Search(double a, int32_t minN, int32_t maxN, double taper = 0.0) {
  NeighboursSearchParam p;
  p.a = p.b = a;
  p.angle = 90.0;
  p.minNeighbours = minN;
  p.maxNeighbours = maxN;
  p.flags = taper > 0.0 ? kNeighbourTaperFlag : 0;
  p.t = taper;
  return p;
}

struct Found {
  int64_t polygon;
  double distance;
  double weight;
};

// Reads the result of the last FindNeighbors from its start. The status must be the one the search
// ran with; null stands for the finder's own state in both calls. One call past the count must
// give -1, the end marker, and it also shows that the output pointers may all be null.
std::vector<Found> Collect(Finder& finder, sb_ns::BaseClassStatus* status) {
  std::vector<Found> out;
  finder.SetAtStart(status);
  for (int i = 0; i < finder.GetnNeighbours(status); ++i) {
    Found f{};
    f.polygon = finder.NextNeighbour(status, &f.distance, &f.weight, nullptr);
    out.push_back(f);
  }
  EXPECT_EQ(finder.NextNeighbour(status, nullptr, nullptr, nullptr), -1);
  return out;
}

// Polygon 0 has many cells near the origin, polygon 1 one cell at 0.5,
// polygon 2 cells from 3 on.
const std::vector<CellPoint> kThree = {{0.2, 0.0, 0}, {0.0, 0.3, 0}, {-0.25, 0.0, 0}, {0.0, -0.4, 0},
                                       {0.5, 0.0, 1}, {3.0, 0.0, 2},  {3.5, 0.0, 2},   {4.0, 0.0, 2}};
const double kOrigin[2] = {0.0, 0.0};

TEST(MultiPointNeighbourFinderTest, EachPolygonOnceAtItsNearestPoint) {
  auto storage = MakeStorage(kThree);
  Finder finder(storage.get());
  auto status = std::unique_ptr<sb_ns::BaseClassStatus>(finder.CreateNeighborFinderStatus());
  NeighboursSearchParam p = Search(10.0, 0, 100);
  // SetParam must come before FindNeighbors, which refuses to run on a finder that was never
  // configured.
  ASSERT_EQ(finder.SetParam(&p), 0);
  ASSERT_EQ(finder.FindNeighbors(status.get(), kOrigin, -1, false, nullptr), 0);
  const std::vector<Found> found = Collect(finder, status.get());
  // Eight cells lie within the radius of 10, but they belong to three polygons, so three results
  // are expected.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].polygon, 0);
  EXPECT_NEAR(found[0].distance, 0.02, 1e-12);  // 0.2 of a radius of 10
  EXPECT_EQ(found[1].polygon, 1);
  EXPECT_EQ(found[2].polygon, 2);
  EXPECT_NEAR(found[2].distance, 0.3, 1e-12);
  // The extremes cover the returned nearest points only. Polygon 2 also has a cell at 4.0, which
  // would give 0.4, yet the maximum stays 3.0 / 10 = 0.3.
  EXPECT_NEAR(finder.GetNeighborFinderMinDistance(status.get()), 0.02, 1e-12);
  EXPECT_NEAR(finder.GetNeighborFinderMaxDistance(status.get()), 0.3, 1e-12);
  EXPECT_EQ(finder.GetNeighbourFinderType(), 7);
  double point[2];
  finder.GetFindPoint(status.get(), point);
  EXPECT_EQ(point[0], 0.0);
}

TEST(MultiPointNeighbourFinderTest, CountsRadiusAndExclusion) {
  auto storage = MakeStorage(kThree);
  Finder finder(storage.get());
  auto status = std::unique_ptr<sb_ns::BaseClassStatus>(finder.CreateNeighborFinderStatus());
  struct Case {
    const char* what;
    NeighboursSearchParam param;
    // Polygon to leave out of the search; -1 leaves none out.
    int64_t excluded;
    std::vector<int64_t> polygons;
    std::vector<double> weights;
  };
  // In the tapered cases polygons 0 and 1 lie at 0.2 and 0.5, inside the inner edge 1.0 - 0.2 =
  // 0.8, so they keep the full weight 1. Without a taper a neighbour weighs 1 at whatever
  // distance.
  const Case cases[] = {
      // Only two polygons inside the outer radius 1.2: the third comes from
      // beyond it to reach the minimum, with taper weight 0.
      {"minimum from beyond the radius", Search(1.0, 3, 10, 0.2), -1, {0, 1, 2}, {1.0, 1.0, 0.0}},
      {"radius without minimum", Search(1.0, 0, 10, 0.2), -1, {0, 1}, {1.0, 1.0}},
      {"maximum one", Search(10.0, 0, 1), -1, {0}, {1.0}},
      // The excluded polygon has the nearest points and is never returned.
      {"excluded polygon", Search(10.0, 3, 10), 0, {1, 2}, {1.0, 1.0}},
  };
  // The cases share one finder and one status, so each search must fully replace the neighbours of
  // the case before.
  for (const Case& c : cases) {
    ASSERT_EQ(finder.SetParam(&c.param), 0);
    ASSERT_EQ(finder.FindNeighbors(status.get(), kOrigin, c.excluded, false, nullptr), 0) << c.what;
    const std::vector<Found> found = Collect(finder, status.get());
    // Stops the test on a wrong count, since the loop below indexes the expected lists by the
    // found size.
    ASSERT_EQ(found.size(), c.polygons.size()) << c.what;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].polygon, c.polygons[i]) << c.what;
      EXPECT_NEAR(found[i].weight, c.weights[i], 1e-12) << c.what;
    }
  }
}

TEST(MultiPointNeighbourFinderTest, TaperWeightsAcrossTheBand) {
  // Polygons whose nearest points lie at 1 - s, 1 and 1 + s of the radius.
  const double s = 0.25;
  // Polygon 2 has cells at 1.25 and 5.0; the nearer one decides its weight and puts it exactly on
  // the outer edge.
  auto storage = MakeStorage({{1.0 - s, 0.0, 0}, {0.0, 1.0, 1}, {-(1.0 + s), 0.0, 2}, {0.0, 5.0, 2}});
  Finder finder(storage.get());
  // The minimum of 3 brings polygon 2 in whether or not a point exactly on the outer edge counts
  // as inside.
  NeighboursSearchParam p = Search(1.0, 3, 10, s);
  ASSERT_EQ(finder.SetParam(&p), 0);
  ASSERT_EQ(finder.FindNeighbors(nullptr, kOrigin, -1, false, nullptr), 0);
  const std::vector<Found> found = Collect(finder, nullptr);
  ASSERT_EQ(found.size(), 3u);
  // At the inner edge, 0.75, the weight must be exactly 1. It falls to one half at the radius
  // itself and to 0 at 1.25.
  EXPECT_EQ(found[0].weight, 1.0);
  EXPECT_NEAR(found[1].weight, 0.5, 1e-12);
  EXPECT_NEAR(found[2].weight, 0.0, 1e-12);
  // Without the taper every neighbour weighs 1.
  p.flags = 0;
  // p.t is still 0.25 here, so clearing the flag alone has to switch the taper off.
  ASSERT_EQ(finder.SetParam(&p), 0);
  ASSERT_EQ(finder.FindNeighbors(nullptr, kOrigin, -1, false, nullptr), 0);
  for (const Found& f : Collect(finder, nullptr)) EXPECT_EQ(f.weight, 1.0);
}

TEST(MultiPointNeighbourFinderTest, EllipseAndCircle) {
  auto storage = MakeStorage({{1.5, 0.0, 0}, {0.0, 1.0, 1}});
  Finder finder(storage.get());
  NeighboursSearchParam p = Search(2.0, 0, 10);
  p.b = 0.5;  // major axis along x (angle 90)
  ASSERT_EQ(finder.SetParam(&p), 0);
  ASSERT_EQ(finder.FindNeighbors(nullptr, kOrigin, -1, false, nullptr), 0);
  std::vector<Found> found = Collect(finder, nullptr);
  // Along the minor axis polygon 1 lies at 1.0 / 0.5 = 2 in units of the ellipse, outside it,
  // while polygon 0 lies at 1.5 / 2.0 = 0.75 along the major axis.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].polygon, 0);
  EXPECT_NEAR(found[0].distance, 0.75, 1e-12);
  // The same semi-axes: a circle of radius 2 holds both.
  p.b = 2.0;
  ASSERT_EQ(finder.SetParam(&p), 0);
  ASSERT_EQ(finder.FindNeighbors(nullptr, kOrigin, -1, false, nullptr), 0);
  found = Collect(finder, nullptr);
  ASSERT_EQ(found.size(), 2u);
  // The order turns round: on the circle polygon 1 is at 1.0 / 2 = 0.5 and polygon 0 stays at
  // 0.75.
  EXPECT_EQ(found[0].polygon, 1);
}

TEST(MultiPointNeighbourFinderTest, RefusalsKeepOrClearTheSearch) {
  auto storage = MakeStorage(kThree);
  Finder finder(storage.get());
  // Never configured: the radius is undefined.
  EXPECT_EQ(finder.FindNeighbors(nullptr, kOrigin, -1, false, nullptr), qe_ns::kInputValueOutOfRange);
  NeighboursSearchParam p = Search(10.0, 0, 100);
  ASSERT_EQ(finder.SetParam(&p), 0);
  ASSERT_EQ(finder.FindNeighbors(nullptr, kOrigin, -1, false, nullptr), 0);
  p.sectorType = 1;
  // SetParam accepts the sector type; it is the search that refuses it, with code 1.
  ASSERT_EQ(finder.SetParam(&p), 0);
  EXPECT_EQ(finder.FindNeighbors(nullptr, kOrigin, -1, false, nullptr), 1);
  EXPECT_EQ(finder.GetnNeighbours(nullptr), 3);  // the previous neighbours stay
}

TEST(MultiPointNeighbourFinderTest, StreamRestoresASearchableFinder) {
  auto storage = MakeStorage(kThree);
  Finder source(storage.get());
  NeighboursSearchParam p = Search(1.0, 0, 10, 0.2);
  ASSERT_EQ(source.SetParam(&p), 0);
  uint32_t size = 0;
  // With a null cursor the call only reports the size needed. The second call writes into a buffer
  // of that size.
  ASSERT_EQ(source.CheckChange(nullptr, &size, qe_ns::kStreamWrite), 0);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor out(bytes.data(), size);
  ASSERT_EQ(source.CheckChange(&out, nullptr, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(size, 36u + 4u + 52u);  // tag with its zero, version, settings

  // This finder never gets a SetParam, and an unconfigured one refuses to search, so the
  // successful search below can rest only on the settings read from the stream.
  Finder loaded(storage.get());
  qe_ns::StreamCursor in = qe_ns::StreamCursor::ForReading(bytes.data(), size);
  ASSERT_EQ(loaded.CheckChange(&in, nullptr, qe_ns::kStreamRead), 0);
  // The loaded settings are derived: the search runs and finds what the source finds.
  ASSERT_EQ(loaded.FindNeighbors(nullptr, kOrigin, -1, false, nullptr), 0);
  // Polygons 0 and 1 lie inside the outer radius 1.2. With a minimum of 0, polygon 2 at 3.0 is not
  // fetched.
  EXPECT_EQ(loaded.GetnNeighbours(nullptr), 2);

  // Byte 36 is the first after the 36-byte tag. Flipping one bit changes the version whatever its
  // value, while the tag still matches.
  bytes[36] ^= 1;  // the version
  qe_ns::StreamCursor bad = qe_ns::StreamCursor::ForReading(bytes.data(), size);
  EXPECT_EQ(loaded.CheckChange(&bad, nullptr, qe_ns::kStreamRead), qe_ns::kStreamMismatch);
}

}  // namespace
