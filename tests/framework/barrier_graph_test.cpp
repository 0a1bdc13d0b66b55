/*
 * Checks the visibility rules between points among barrier segments, then the graph of barrier
 * vertices built on them, against hand-made cases and a separate oracle. The graph tests draw a
 * random fixture, shift it, fill the storages of a Graph with it and call Build, which either
 * builds the graph or restores one saved under the same name. Edges and links are then flattened
 * with Slices so that whole graphs can be compared. The hook tests share global counters and a
 * cancel flag, which their fixture resets before each test. Saved graphs outlive their Graph
 * object, so the tests remove them by name at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "framework/barrier_visibility.h"
#include "framework/neighbors_shortest_path_int.h"
#include "support/barrier_fixtures.h"
#include "support/barrier_path_oracle.h"
#include "support/child_process.h"
#include "support/save_set_files.h"
#include "support/scratch_folder.h"

namespace {

using qe_ns::IntPoint;
using qe_test::PlanarPoint;
using qe_test::PlanarSegment;

// Builds a segment storage from {x0, y0, x1, y1} rows. Records and both their ends go in before
// BuildNodes, which runs once over the complete set. The checks are non-fatal because a fatal one
// can't be used in a function that returns a value.
qe_ns::CellSegments MakeSegments(const std::vector<std::array<int32_t, 4>>& segments) {
  qe_ns::CellSegments storage;
  EXPECT_TRUE(storage.Init(0, nullptr, nullptr));
  for (const auto& s : segments) {
    const int64_t r = storage.AddRecord(false);
    const int32_t a[2] = {s[0], s[1]}, b[2] = {s[2], s[3]};
    EXPECT_TRUE(storage.SetCoordinates(r, a, 0));
    EXPECT_TRUE(storage.SetCoordinates(r, b, 1));
  }
  EXPECT_TRUE(storage.BuildNodes(nullptr));
  return storage;
}

// In the first case the directions at the origin are (1,0), (0,1) and (1,1). The outer two bound
// the wedge and the one between them drops out, giving state 2. Adding (-1,-1) leaves no gap wider
// than a half turn, and the state becomes 0, as it does for two opposite directions. A segment
// running through the origin counts as two opposite directions, and two segments along one ray
// count as one.
TEST(BarrierVisibilityTest, WedgesAndTouches) {
  const struct {
    std::vector<std::array<int32_t, 4>> segments;
    int state;
    IntPoint dir0, dir1;
  } wedges[] = {
      {{{0, 0, 1, 0}, {0, 0, 0, 1}, {1, 1, 0, 0}}, 2, {0, 1}, {1, 0}},
      {{{0, 0, 1, 0}, {0, 0, 0, 1}, {1, 1, 0, 0}, {0, 0, -1, -1}}, 0, {0, 0}, {0, 0}},
      {{{0, 0, 1, 0}, {-1, 0, 0, 0}}, 0, {0, 0}, {0, 0}},
      {{{0, 0, 1, 1}, {-5, 0, 5, 0}}, 0, {0, 0}, {0, 0}},  // inside a longer segment
      {{{0, 0, 4, 3}}, 1, {4, 3}, {0, 0}},
      {{{0, 0, 4, 3}, {8, 6, 0, 0}}, 1, {4, 3}, {0, 0}},  // overlapping, one way
      {{{3, 3, 3, 3}}, 0, {0, 0}, {0, 0}},                // degenerate only
  };
  for (const auto& c : wedges) {
    auto storage = MakeSegments(c.segments);
    qe_ns::SegmentAccess access;
    access.Attach(&storage);
    // No case expects -1, so a state that was never written fails the comparison.
    int state = -1;
    qe_ns::Wedge w{};
    ASSERT_TRUE(qe_ns::VertexWedge(access, {0, 0}, state, w, nullptr));
    EXPECT_EQ(state, c.state) << c.segments.size();
    // Directions are compared only as far as the state says they exist: dir0 from state 1, dir1 at
    // state 2.
    if (state >= 1) {
      EXPECT_EQ(w.dir0.x, c.dir0.x);
      EXPECT_EQ(w.dir0.y, c.dir0.y);
    }
    if (state == 2) {
      EXPECT_EQ(w.dir1.x, c.dir1.x);
      EXPECT_EQ(w.dir1.y, c.dir1.y);
    }
  }

  auto single = MakeSegments({{0, 0, 10, 0}});
  qe_ns::SegmentAccess access;
  access.Attach(&single);
  for (const auto& [p, free] : std::vector<std::pair<IntPoint, bool>>{
           {{0, 0}, false}, {{10, 0}, false}, {{4, 0}, false}, {{4, 1}, true}, {{11, 0}, true}}) {
    // Starts as the opposite of the expected answer, so a call that succeeds without writing its
    // result fails. Both ends and the inside of the segment are on the barrier, while (11,0), on
    // the same line but past the end, is free.
    bool got = !free;
    ASSERT_TRUE(qe_ns::PointOnBarrier(got, access, p, nullptr));
    EXPECT_EQ(got, free) << p.x << "," << p.y;
  }
  const volatile int32_t raised = 1;
  bool free = true;
  // A raised cancel flag makes the call return false even for a single segment, so callers must
  // check the return value before they use the answer.
  EXPECT_FALSE(qe_ns::PointOnBarrier(free, access, {4, 0}, &raised));
  qe_ns::SegmentAccess none;
  none.Attach(nullptr);
  // Access attached to null acts as an empty barrier set: the point (4,0), blocked above, is now
  // free.
  ASSERT_TRUE(qe_ns::PointOnBarrier(free, none, {4, 0}, nullptr));
  EXPECT_TRUE(free);

  // A line with a barrier from its middle to one side is visible, from both
  // sides not, crossed properly never.
  const qe_ns::VertexContext a{{0, 0}}, b{{10, 0}};
  // The line from (0,0) to (10,0) touches the first barrier at its end (5,0), which leaves the
  // lower side open. The second barrier of both_sides closes that side too. The last one crosses
  // the line properly, at x = 5 1/3.
  auto one_side = MakeSegments({{5, 0, 5, 4}});
  auto both_sides = MakeSegments({{5, 0, 5, 4}, {5, 0, 5, -4}});
  auto crossing = MakeSegments({{5, -1, 6, 2}});
  for (const auto& [storage, visible] : std::vector<std::pair<qe_ns::CellSegments*, bool>>{
           {&one_side, true}, {&both_sides, false}, {&crossing, false}}) {
    qe_ns::SegmentAccess s;
    s.Attach(storage);
    EXPECT_EQ(qe_ns::VertexVisible(s, a, b), visible);
    EXPECT_EQ(qe_ns::VertexVisible(s, b, a), visible);
  }
  // Leaving a corner (dir0 (0,1), dir1 (1,0)).
  qe_ns::VertexContext corner{{0, 0}, 2, {{0, 1}, {1, 0}}};
  // (1,1) points between the two wedge directions, into the closed part, and is hidden even
  // without any segments. (-1,-1) points outside the wedge, and (0,5) runs along its edge dir0,
  // which is still allowed.
  EXPECT_FALSE(qe_ns::VertexVisible(none, corner, {{1, 1}}));
  EXPECT_TRUE(qe_ns::VertexVisible(none, corner, {{-1, -1}}));
  EXPECT_TRUE(qe_ns::VertexVisible(none, corner, {{0, 5}}));
  // Seen from the corner towards (0,5), the wedge closes the right side and this barrier touches
  // the line at (0,2) from the left. Either alone leaves a side open, but together they block the
  // line.
  auto left_touch = MakeSegments({{0, 2, -3, 2}});
  qe_ns::SegmentAccess lt;
  lt.Attach(&left_touch);
  EXPECT_FALSE(qe_ns::VertexVisible(lt, corner, {{0, 5}}));  // only the left side was free
}

// Stored directions are exact also when the difference exceeds int32.
TEST(BarrierVisibilityTest, WideDirectionsRoundTrip) {
  // 4294967290 is about twice the int32 maximum, yet p.x + dir0.x = -2147483645 + 4294967290 =
  // 2147483645 still fits. Each point below is paired with the one direction whose far end stays
  // within int32, so only that direction is checked.
  const qe_ns::Wedge w{{4294967290, -3}, {-4294967290, 7}};
  const qe_ns::IntPoint p{-2147483645, 2147483640};
  const qe_ns::VertexContext c = qe_ns::ContextOf(qe_ns::StoreVertex(p, 2, w));
  EXPECT_EQ(c.wedge.dir0.x, w.dir0.x);
  EXPECT_EQ(c.wedge.dir0.y, w.dir0.y);
  const qe_ns::VertexContext q = qe_ns::ContextOf(qe_ns::StoreVertex({2147483645, 0}, 2, w));
  EXPECT_EQ(q.wedge.dir1.x, w.dir1.x);
  EXPECT_EQ(q.wedge.dir1.y, w.dir1.y);
}

// Owns the storages together with the finder that is given their addresses. The finder is declared
// after them, so it's destroyed first and never outlives what it points to.
struct Graph {
  qe_ns::DataStorage2D data;
  qe_ns::FeatureStorage2D barriers;
  qe_ns::NeighborsShortestPathInt finder;
  std::wstring name;
  void Fill(const qe_test::RandomFixture& f, bool with_barriers = true) {
    qe_test::FillPoints(data, f.points, false);
    if (with_barriers) qe_test::FillSegments(barriers, f.segments);
    finder.SetSourceStorages(&data, with_barriers ? &barriers : nullptr);
  }
  // Takes the distance first, while Build_ takes t before d. The name is fetched whatever the code
  // was, because the cancel test needs it to look for a file after a failed build.
  int Build(double d, double t, const volatile int32_t& cancel) {
    const int code = finder.Build_(cancel, nullptr, t, d);
    finder.CacheName(name);
    return code;
  }
};

// Moves all x coordinates by one common amount, which leaves distances and visibility as they
// were. The tests pass different extras so that their inputs differ, and segments and points must
// shift together or the geometry would change.
qe_test::RandomFixture Salted(uint64_t seed, int segments, int points, double extra = 0.0) {
  std::mt19937_64 random(seed);
  qe_test::RandomFixture f = qe_test::MakeRandomFixture(random, segments, points, 40);
  const double salt = qe_test::ProcessSalt() + extra;
  for (auto& s : f.segments) s.x0 += salt, s.x1 += salt;
  for (auto& p : f.points) p.x += salt;
  return f;
}

using EdgeList = std::vector<std::tuple<int64_t, double, int64_t>>;

// Flattens a graph kept as offsets and edges: vertex v owns the edges from offsets[v] up to, not
// including, offsets[v + 1]. Offsets 0, 2, 3 give vertex 0 edges 0 and 1, and vertex 1 edge 2.
// With a single offset the list is empty. The stored order is kept.
EdgeList Slices(const share_ns::FileStorage2<int64_t>& offsets, const share_ns::FileStorage2<qe_ns::GraphEdge>& edges) {
  EdgeList out;
  for (int64_t v = 0; v + 1 < offsets.size(); ++v) {
    for (int64_t k = offsets.GetValue(v); k < offsets.GetValue(v + 1); ++k) {
      const qe_ns::GraphEdge e = edges.GetValue(k);
      out.emplace_back(v, e.length, e.target);
    }
  }
  return out;
}

// The graph holds the oracle's vertices, every visible pair within the
// graph radius both ways, and every visible off-barrier record.
TEST(BarrierGraphTest, BuiltAndRestoredGraphsHoldTheInvariants) {
  for (uint64_t seed : {3u, 4u, 5u}) {
    const auto f = Salted(seed, 30, 120, double(seed) * 1e5);
    Graph g;
    g.Fill(f);
    const volatile int32_t go = 0;
    ASSERT_EQ(g.Build(5.0, 0.2, go), 0);  // hi 6: radius 8
    const qe_ns::BarrierStorage& graph = g.finder.Graph();
    EXPECT_TRUE(graph.Valid(g.data.GetnRecords()));

    qe_test::BarrierPathOracle oracle(qe_test::ToOracle(f.segments), qe_test::ToOracle(f.points));
    const auto& vertices = oracle.Vertices();
    ASSERT_EQ(graph.VertexCount(), int64_t(vertices.size()));
    EdgeList want_edges, want_links;
    for (size_t v = 0; v < vertices.size(); ++v) {
      const qe_ns::VertexContext got = qe_ns::ContextOf(graph.vertices.GetValue(int64_t(v)));
      EXPECT_EQ(got.point.x, vertices[v].point.x);
      EXPECT_EQ(got.directionCount, vertices[v].count);
      for (size_t u = 0; u < vertices.size(); ++u) {
        const auto d = qe_ns::Difference(vertices[u].point, vertices[v].point);
        // The squared distance is compared with 8 * 8 = 64, which avoids a rounded root at the
        // limit. A vertex exactly 8 away is included.
        if (u != v && double(d.x * d.x + d.y * d.y) <= 64.0 && oracle.Visible(vertices[v], vertices[u]))
          want_edges.emplace_back(v, qe_ns::VectorLength(d), u);
      }
      for (size_t r = 0; r < f.points.size(); ++r) {
        // The conversion cuts off any fraction, giving the oracle the integer points that it works
        // on.
        const IntPoint p{int32_t(f.points[r].x), int32_t(f.points[r].y)};
        const auto d = qe_ns::Difference(p, vertices[v].point);
        if (double(d.x * d.x + d.y * d.y) <= 64.0 && !oracle.OnBarrier(p) && oracle.Visible(vertices[v], {p}))
          want_links.emplace_back(v, qe_ns::VectorLength(d), r);
      }
    }
    // The tuples sort by vertex, then length, then target. The slices aren't sorted, so the
    // comparison also requires the graph to store each vertex's edges nearest first, with ties in
    // target order.
    std::sort(want_edges.begin(), want_edges.end());
    std::sort(want_links.begin(), want_links.end());
    EXPECT_EQ(Slices(graph.edgeOffsets, graph.edges), want_edges);
    EXPECT_EQ(Slices(graph.linkOffsets, graph.links), want_links);

    // Another finder with the same key restores the same graph.
    Graph again;
    again.Fill(f);
    // 6 * (1 + 0) reaches as far as 5 * (1 + 0.2), so both builds want the same radius and must
    // arrive at the same name.
    ASSERT_EQ(again.Build(6.0, 0.0, go), 0);
    EXPECT_EQ(again.name, g.name);
    EXPECT_TRUE(again.finder.Graph().Valid(again.data.GetnRecords()));
    EXPECT_EQ(Slices(again.finder.Graph().linkOffsets, again.finder.Graph().links), want_links);
    qe_test::RemoveGraphSaveSets({g.name});
  }
}

TEST(BarrierGraphTest, EmptyBarrierSetsGiveTheEmptyGraph) {
  for (bool with_barriers : {false, true}) {
    qe_test::RandomFixture f = Salted(9, 0, 20, with_barriers ? 3e5 : 4e5);
    // A segment of zero length gives a barrier set that has a record but no usable segment, and
    // the result must match that of having no barriers.
    if (with_barriers) f.segments = {{f.points[0].x, 1, f.points[0].x, 1}};
    Graph g;
    g.Fill(f, with_barriers);
    const volatile int32_t go = 0;
    ASSERT_EQ(g.Build(4.0, 0.0, go), 0);
    const auto& graph = g.finder.Graph();
    EXPECT_EQ(graph.VertexCount(), 0);
    // Offsets number one more than the vertices, so a graph with no vertices still holds a single
    // 0.
    EXPECT_EQ(graph.edgeOffsets.size(), 1);
    EXPECT_EQ(graph.edgeOffsets.GetValue(0), 0);
    EXPECT_EQ(graph.linkOffsets.size(), 1);
    EXPECT_EQ(graph.vertexPoints.GetnRecords(), 0);
    // The empty graph is saved as well.
    EXPECT_FALSE(qe_test::ReadWholeFile(qe_test::SaveSetFile(g.name, "ds00")).empty());
    qe_test::RemoveGraphSaveSets({g.name});
  }
}

TEST(BarrierGraphTest, RadiusBrackets) {
  const auto f = Salted(12, 5, 10, 5e5);
  Graph g;
  g.Fill(f);
  std::wstring names[4];
  // Distances are grouped into brackets with an inclusive upper end: 300, 500 and 512 share one
  // graph, and 513 needs the next.
  const double his[4] = {300, 500, 512, 513};
  const volatile int32_t go = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(g.Build(his[i], 0.0, go), 0);
    names[i] = g.name;
  }
  EXPECT_EQ(names[0], names[1]);
  EXPECT_EQ(names[0], names[2]);
  EXPECT_NE(names[0], names[3]);
  EXPECT_EQ(names[0].size(), 37u);
  // The first three names are equal, so removing two sets clears all four builds.
  qe_test::RemoveGraphSaveSets({names[0], names[3]});
}

// The hook is a plain function that can't capture anything, so its state is global.
std::atomic<int> g_builders{0};
std::atomic<int> g_cancel_at{-1};
volatile int32_t g_cancel = 0;
void OnEvent(qe_ns::BarrierGraphEvent event) {
  // Saving is not a builder and is left out: a full build counts 3, a restore 0.
  if (event != qe_ns::BarrierGraphEvent::kSaving) ++g_builders;
  // Raises the flag that the test also passed to Build, so cancellation arrives in the middle of
  // the chosen builder. At -1 no builder matches.
  if (static_cast<int>(event) == g_cancel_at.load()) g_cancel = 1;
}

class BarrierGraphHookTest : public ::testing::Test {
 protected:
  // The state is reset before the hook is installed, so nothing is counted from an earlier test.
  void SetUp() override {
    g_builders = 0;
    g_cancel = 0;
    g_cancel_at = -1;
    qe_ns::SetBarrierGraphHookForTesting(&OnEvent);
  }
  // The hook outlasts the fixture object, so it must be taken out for later tests.
  void TearDown() override { qe_ns::SetBarrierGraphHookForTesting(nullptr); }
};

TEST_F(BarrierGraphHookTest, CancelInEachBuilderGivesTwoAndNoFile) {
  for (int builder = 0; builder < 3; ++builder) {
    // Each builder gets its own input, so a graph saved in an earlier pass can't be restored in
    // its place.
    const auto f = Salted(20 + builder, 20, 60, 6e5 + builder * 1e4);
    Graph g;
    g.Fill(f);
    g_cancel = 0;
    g_cancel_at = builder;
    EXPECT_EQ(g.Build(5.0, 0.0, g_cancel), 2) << builder;
    EXPECT_TRUE(qe_test::ReadWholeFile(qe_test::SaveSetFile(g.name, "ds00")).empty()) << builder;
    // The same Graph must build normally after a cancelled attempt. Both variables are cleared
    // first, or the hook would cancel again.
    g_cancel_at = -1;
    g_cancel = 0;
    EXPECT_EQ(g.Build(5.0, 0.0, g_cancel), 0);
    qe_test::RemoveGraphSaveSets({g.name});
  }
}

TEST_F(BarrierGraphHookTest, CorruptedFileIsRebuilt) {
  const auto f = Salted(31, 30, 100, 7e5);
  EdgeList edges;
  std::wstring name;
  int64_t n = 0;
  {
    // Destroyed before the damage: a graph holding its set blocks a resave.
    Graph g;
    g.Fill(f);
    const volatile int32_t go = 0;
    ASSERT_EQ(g.Build(6.0, 0.0, go), 0);
    edges = Slices(g.finder.Graph().edgeOffsets, g.finder.Graph().edges);
    name = g.name;
    n = g.finder.Graph().VertexCount();
  }
  ASSERT_FALSE(edges.empty());
  // An edge takes 16 bytes with its target in the second half, so writing 8 bytes at offset 8
  // replaces the target of the first edge. Targets run from 0 to n - 1, which n + 5 exceeds. The
  // first edge belongs to the vertex in edges[0], so that number as target makes a loop.
  const struct {
    const char* part;
    size_t at;
    int64_t value;
    uint32_t element;
  } damages[] = {{"ds15", 8, n + 5, 16},                  // target past the vertices
                 {"ds15", 8, std::get<0>(edges[0]), 16},  // an edge to itself
                 {"ds14", 0, 1, 8},                       // offsets not from 0
                 {"ds17", 8, -1, 16}};                    // a record before the first
  for (const auto& damage : damages) {
    const std::string path = qe_test::SaveSetFile(name, damage.part);
    std::vector<uint8_t> bytes = qe_test::StorageFileData(path);
    ASSERT_GE(bytes.size(), damage.at + 8) << damage.part;
    std::memcpy(bytes.data() + damage.at, &damage.value, 8);
    ASSERT_TRUE(qe_test::WriteStorageFile(path, bytes, damage.element));
    // Lives for one pass only, so its hold on the saved set ends before the next damage is
    // written.
    Graph reader;
    reader.Fill(f);
    g_builders = 0;
    const volatile int32_t go = 0;
    ASSERT_EQ(reader.Build(6.0, 0.0, go), 0) << damage.part;
    // Three builders ran, so the damaged set was refused and not merely loaded with the right
    // edges by luck.
    EXPECT_EQ(g_builders, 3) << damage.part;
    EXPECT_TRUE(reader.finder.Graph().Valid(reader.data.GetnRecords()));
    EXPECT_EQ(Slices(reader.finder.Graph().edgeOffsets, reader.finder.Graph().edges), edges);
  }
  qe_test::RemoveGraphSaveSets({name});
}

TEST_F(BarrierGraphHookTest, AnotherProcessRestoresWithoutBuilding) {
  const auto f = Salted(41, 40, 200, 8e5);
  Graph g;
  g.Fill(f);
  const volatile int32_t go = 0;
  ASSERT_EQ(g.Build(7.0, 0.1, go), 0);
  std::vector<std::vector<std::pair<int64_t, double>>> answers;
  for (int q = 0; q < 30; ++q) {
    const double p[2] = {f.points[size_t(q)].x + 0.5, f.points[size_t(q)].y};
    EXPECT_EQ(g.finder.FindNeighbors(nullptr, p, -1, false, nullptr), 0);
    std::vector<std::pair<int64_t, double>> a;
    g.finder.SetAtStart(nullptr);
    // The call returns 0 at the end, which stops the loop. A negative result is nonzero and would
    // keep it going, hence the separate break.
    for (double d; int64_t r = g.finder.NextNeighbour(nullptr, &d, nullptr, nullptr);) {
      if (r < 0) break;
      a.emplace_back(r, d);
    }
    answers.push_back(a);
  }
  // Failures come back as exit codes, one for each kind: 1 build, 2 built instead of restored, 3
  // query, 4 different answers. Expectations that failed in the child wouldn't be recorded by the
  // parent's test.
  const int code = qe_test::RunInChildProcess([&]() -> int {
    // The parent's own build has already been counted, so the child starts again from 0.
    g_builders = 0;
    Graph child;
    child.Fill(f);
    if (child.Build(7.0, 0.1, go) != 0) return 1;
    if (g_builders != 0) return 2;
    for (int q = 0; q < 30; ++q) {
      const double p[2] = {f.points[size_t(q)].x + 0.5, f.points[size_t(q)].y};
      if (child.finder.FindNeighbors(nullptr, p, -1, false, nullptr) != 0) return 3;
      std::vector<std::pair<int64_t, double>> a;
      child.finder.SetAtStart(nullptr);
      for (double d; int64_t r = child.finder.NextNeighbour(nullptr, &d, nullptr, nullptr);) {
        if (r < 0) break;
        a.emplace_back(r, d);
      }
      // Records, their order and the distances must match exactly, with no tolerance.
      if (a != answers[size_t(q)]) return 4;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
  qe_test::RemoveGraphSaveSets({g.name});
}

// The line between any two graph nodes is decided as by a scan of every
// segment, in both directions.
TEST(BarrierGraphTest, VisibilityIsSymmetricAndMatchesBruteForce) {
  const auto f = Salted(51, 50, 80, 9e5);
  Graph g;
  g.Fill(f);
  const volatile int32_t go = 0;
  ASSERT_EQ(g.Build(3.0, 0.0, go), 0);
  qe_test::BarrierPathOracle oracle(qe_test::ToOracle(f.segments), qe_test::ToOracle(f.points));
  // The two lists run in parallel: entry i of each describes the same node, so every push to one
  // needs its partner.
  std::vector<qe_ns::VertexContext> nodes;
  std::vector<qe_test::OracleContext> oracle_nodes;
  for (int64_t v = 0; v < g.finder.Graph().VertexCount(); ++v) {
    nodes.push_back(qe_ns::ContextOf(g.finder.Graph().vertices.GetValue(v)));
    oracle_nodes.push_back(oracle.Vertices()[size_t(v)]);
  }
  for (const auto& p : qe_test::ToOracle(f.points)) {
    nodes.push_back({p});
    oracle_nodes.push_back({p});
    // A point one unit to the right stands for a query, which may fall on a barrier. It takes its
    // direction count and wedge from the oracle, so both sides judge the same context.
    nodes.push_back({{p.x + 1, p.y}});
    oracle_nodes.push_back(oracle.QueryContext({p.x + 1, p.y}));
    nodes.back().directionCount = oracle_nodes.back().count;
    nodes.back().wedge = oracle_nodes.back().wedge;
  }
  qe_ns::SegmentAccess access;
  access.Attach(g.finder.Segments());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Covers all ordered pairs, a node with itself included. The checks are fatal, so the first
    // mismatch ends the test.
    for (size_t j = 0; j < nodes.size(); ++j) {
      const bool forward = qe_ns::VertexVisible(access, nodes[i], nodes[j]);
      ASSERT_EQ(forward, qe_ns::VertexVisible(access, nodes[j], nodes[i])) << i << " " << j;
      ASSERT_EQ(forward, oracle.Visible(oracle_nodes[i], oracle_nodes[j])) << i << " " << j;
    }
  }
  qe_test::RemoveGraphSaveSets({g.name});
}

TEST(BarrierGraphTest, RefusedInputs) {
  const volatile int32_t go = 0;
  Graph wide;
  // One bad coordinate among good ones is enough to refuse the input, with the same code 2 that a
  // cancelled build returns.
  wide.Fill({{}, {{1.0, 2.0}, {2147483647.5, 0.0}}}, false);
  EXPECT_EQ(wide.Build(3.0, 0.0, go), 2);
  Graph nan_data;
  nan_data.Fill({{}, {{1.0, std::numeric_limits<double>::quiet_NaN()}}}, false);
  EXPECT_EQ(nan_data.Build(3.0, 0.0, go), 2);
  Graph finite;
  // The data here is valid, so the refusals below can only come from the infinite distance and the
  // NaN tolerance.
  finite.Fill({{}, {{qe_test::ProcessSalt(), 2.0}}}, false);
  EXPECT_EQ(finite.Build(std::numeric_limits<double>::infinity(), 0.0, go), 2);
  EXPECT_EQ(finite.Build(3.0, std::numeric_limits<double>::quiet_NaN(), go), 2);
  // The accepted range's ends.
  Graph edge;
  // The barrier spans 4294967293 units in x, more than an int32 difference can hold, and the build
  // must still succeed. The fraction in 2147483646.9 doesn't push that point out of range.
  edge.Fill({{{-2147483647.0, 0.0, 2147483646.0, 1.0}}, {{-2147483647.0, 5.0}, {2147483646.9, -5.0}}});
  EXPECT_EQ(edge.Build(3.0, 0.0, go), 0);
  qe_test::RemoveGraphSaveSets({edge.name});
}

}  // namespace
