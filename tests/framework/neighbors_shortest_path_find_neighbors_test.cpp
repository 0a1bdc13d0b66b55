/*
 * Exercises a front that holds one of three inner neighbour finders, chosen by type 4, 5 or 6,
 * while it is built, streamed and copied. InitNeighbors makes the inner finder from points and
 * optional barriers; before that, writing the front fails with code 10. Types 4 and 5 measure the
 * way around barriers and leave named graph save sets behind. Data gathers those names through
 * Track after a build and removes the sets in its destructor.
 */
#include "qeengine/neighbors_shortest_path_find_neighbors.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "framework/neighbors_shortest_path.h"
#include "framework/neighbors_shortest_path_int.h"
#include "support/barrier_fixtures.h"

namespace {

using Front = qe_ns::NeighborsShortestPathFindNeighbors<qe_ns::DataStorage2D, qe_ns::FeatureStorage2D>;

// Runs CheckChange twice: with a size pointer and no cursor it measures, then with a cursor over a
// buffer of that size it writes. If measuring fails, the write is skipped and the code is passed
// on, so a caller that expects trouble must ask for it.
std::vector<uint8_t> Stream(Front& front, int* code = nullptr) {
  uint32_t size = 0;
  int c = front.CheckChange(nullptr, &size, qe_ns::kStreamWrite);
  std::vector<uint8_t> bytes(size);
  if (c == 0) {
    qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
    c = front.CheckChange(&cursor, nullptr, qe_ns::kStreamWrite);
  }
  if (code != nullptr) *code = c;
  return bytes;
}

// Four points and one wall, all moved along x by the salt. The salt differs between tests, so a
// graph saved for one test's points is not picked up for another's. The wall at x = 2 stands
// between the points at x = 0 and x = 4.
struct Data {
  qe_ns::DataStorage2D points;
  qe_ns::FeatureStorage2D barriers;
  std::vector<std::wstring> names;
  explicit Data(double salt) {
    qe_test::FillPoints(points, {{salt, 0}, {salt + 4, 0}, {salt + 2, 3}, {salt + 8, 1}});
    qe_test::FillSegments(barriers, {{salt + 2, -2, salt + 2, 2}});
  }
  ~Data() { qe_test::RemoveGraphSaveSets(names); }
  // Call this right after a successful build, while the front still holds that finder, because the
  // name is read from it. A type 4 finder keeps its graph in an embedded finder, hence the extra
  // hop; type 6 adds no name.
  void Track(Front& front) {
    std::wstring name;
    if (front.GetType() == 5 && static_cast<qe_ns::NeighborsShortestPathInt*>(front.NeighborFinder())->CacheName(name) == 0)
      names.push_back(name);
    if (front.GetType() == 4 &&
        static_cast<qe_ns::NeighborsShortestPath*>(front.NeighborFinder())->Embedded().CacheName(name) == 0)
      names.push_back(name);
  }
};

TEST(NeighborsShortestPathFindNeighborsTest, InitialisesEachType) {
  Data data(qe_test::ProcessSalt() + 100);
  const volatile int32_t go = 0;
  Front front;
  EXPECT_EQ(front.NeighborFinder(), nullptr);
  int code = -1;
  Stream(front, &code);
  EXPECT_EQ(code, 10);  // no data yet
  // Set before any finder exists: the front remembers the choice and hands search mode 768 to each
  // finder it builds below.
  front.SetWeightFunction(eWeightFunction3, 2.5);
  EXPECT_EQ(front.GetSearchMode(), 768);
  for (int type : {4, 5, 6}) {
    ASSERT_TRUE(front.InitNeighbors(type, &data.points, &data.barriers, 5.0, 0.2, 1, 10, go, nullptr)) << type;
    data.Track(front);
    ASSERT_NE(front.NeighborFinder(), nullptr);
    EXPECT_EQ(front.NeighborFinder()->GetNeighbourFinderType(), type);
    // Radius 5.0 with spread 0.2 gives the bounds 5 * (1 - 0.2) = 4 and 5 * (1 + 0.2) = 6.
    EXPECT_DOUBLE_EQ(front.GetMinDistance(), 4.0);
    EXPECT_DOUBLE_EQ(front.GetMaxDistance(), 6.0);
    NeighboursSearchParam param;
    static_cast<ConfigurableNeighbourFinder*>(front.NeighborFinder())->GetParam(&param);
    EXPECT_EQ(param.searchMode, 768) << type;
  }
  // Refusals leave no inner finder.
  EXPECT_FALSE(front.InitNeighbors(7, &data.points, &data.barriers, 5.0, 0.2, 1, 10, go, nullptr));
  EXPECT_EQ(front.NeighborFinder(), nullptr);
  EXPECT_FALSE(front.InitNeighbors(5, &data.points, &data.barriers, std::nan(""), 0.2, 1, 10, go, nullptr));
  EXPECT_EQ(front.NeighborFinder(), nullptr);
  // A cancelled build of data never converted before.
  Data fresh(qe_test::ProcessSalt() + 150);
  const volatile int32_t raised = 1;
  EXPECT_FALSE(front.InitNeighbors(4, &fresh.points, &fresh.barriers, 5.0, 0.2, 1, 10, raised, nullptr));
  EXPECT_EQ(front.NeighborFinder(), nullptr);
  qe_ns::DataStorage2D far;
  // 3e9 is above 2147483647, the largest value of the 32-bit coordinates that the grid storages
  // use.
  qe_test::FillPoints(far, {{1.0, 1.0}, {3e9, 0.0}});
  EXPECT_FALSE(front.InitNeighbors(5, &far, nullptr, 5.0, 0.2, 1, 10, go, nullptr));
  EXPECT_EQ(front.NeighborFinder(), nullptr);
}

TEST(NeighborsShortestPathFindNeighborsTest, StreamSizesAndReadBackAcrossKinds) {
  Data data(qe_test::ProcessSalt() + 200);
  const volatile int32_t go = 0;
  Front with, without, kernel6;
  ASSERT_TRUE(with.InitNeighbors(5, &data.points, &data.barriers, 5.0, 0.1, 2, 9, go, nullptr));
  data.Track(with);
  with.SetWeightFunction(eWeightFunction2, 1.5);
  ASSERT_TRUE(without.InitNeighbors(6, &data.points, nullptr, 3.0, 0.0, 0, 4, go, nullptr));
  without.SetWeightFunction(eWeightFunction1, 0.5);
  ASSERT_TRUE(kernel6.InitNeighbors(6, &data.points, nullptr, 3.0, 0.0, 0, 4, go, nullptr));
  kernel6.SetWeightFunction(eWeightFunction6, 9.0);
  // Weight function 6 takes no parameter, so the 9.0 is dropped.
  EXPECT_EQ(kernel6.GetParameter(), 0.0);
  const auto a = Stream(with), b = Stream(without), c = Stream(kernel6);
  // Leaving out the barriers saves 16 bytes, from 116 to 100. Leaving out the parameter, one
  // double, saves another 8, down to 92.
  EXPECT_EQ(a.size(), 116u);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(c.size(), 92u);

  // A stream with barriers read into an object without them, and back.
  std::vector<uint8_t> bytes = a;
  qe_ns::StreamCursor in = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  ASSERT_EQ(without.CheckChange(&in, nullptr, qe_ns::kStreamRead), 0);
  // The reader must use up exactly what the writer produced, or data stored after it would be read
  // from the wrong place.
  EXPECT_EQ(in.Left(), 0u);
  EXPECT_EQ(without.GetType(), 5);
  EXPECT_EQ(without.GetWeightFunction(), eWeightFunction2);
  EXPECT_EQ(without.GetParameter(), 1.5);
  bytes = c;
  qe_ns::StreamCursor in6 = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  ASSERT_EQ(with.CheckChange(&in6, nullptr, qe_ns::kStreamRead), 0);
  EXPECT_EQ(in6.Left(), 0u);
  EXPECT_EQ(with.GetType(), 6);
  EXPECT_EQ(with.GetWeightFunction(), eWeightFunction6);
  // One flipped bit in the first byte is enough for the stream to be refused with code 29.
  bytes[0] ^= 1;
  qe_ns::StreamCursor bad = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  EXPECT_EQ(with.CheckChange(&bad, nullptr, qe_ns::kStreamRead), 29);
}

TEST(NeighborsShortestPathFindNeighborsTest, CopiesShareTheFinder) {
  Data data(qe_test::ProcessSalt() + 300);
  const volatile int32_t go = 0;
  for (int type : {4, 5, 6}) {
    auto source = std::make_unique<Front>();
    ASSERT_TRUE(source->InitNeighbors(type, &data.points, &data.barriers, 5.0, 0.0, 0, 10, go, nullptr));
    data.Track(*source);
    Front copy(*source);
    EXPECT_EQ(copy.NeighborFinder(), source->NeighborFinder());
    // The source goes first, so the search below runs on a finder that the copy alone keeps alive.
    source.reset();
    NeighbourFinderParam* finder = copy.NeighborFinder();
    std::unique_ptr<sb_ns::BaseClassStatus> status(finder->CreateNeighborFinderStatus());
    const double q[2] = {qe_test::ProcessSalt() + 300 + 0.5, 0.0};
    // From (0.5, 0) with radius 5, the straight distances are 0.5, 3.5, about 3.35 and about 7.57,
    // so three points are in reach without barriers. Around the wall's end at (2, 2), the point at
    // x = 4 is 2.5 + 2.83 = 5.33 away and drops out.
    ASSERT_EQ(finder->FindNeighbors(status.get(), q, -1, false, nullptr), 0);
    // Record (4, 0) lies behind the wall for the barrier types, and the
    // way around it is longer than the radius.
    EXPECT_EQ(finder->GetnNeighbours(status.get()), type == 6 ? 3 : 2) << type;
  }
}

}  // namespace
