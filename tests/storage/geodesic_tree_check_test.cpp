/*
 * Checks that the validators for a stored geodesic tree accept what the builder makes and refuse
 * lists that break a rule. Build makes a tree and its coincident runs over clustered points, Fill
 * copies either list into a paged array, and the checkers read that array together with a record
 * count. They never see the points, so only the structure is judged. Each test first has the
 * undamaged list accepted, then tries the broken ones.
 */
#include "storage/geodesic_tree_check.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "storage/geodesic_tree_build.h"
#include "storage/page_based_array.h"
#include "support/geodesic_oracle.h"

namespace {

namespace g = qe_ns::geodesic;
using Node = share_ns::DataStorageGeodesicNode;
using RunRecord = share_ns::CoincidentRun;

template <class T>
void Fill(qe_ns::page_based_array<T, 1024>& store, const std::vector<T>& values) {
  store.resize(static_cast<int64_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) store.SetValue(static_cast<int64_t>(i), values[i]);
}

struct Built {
  std::vector<Node> nodes;
  std::vector<RunRecord> runs;
  int64_t count;
};

// The builder sees the points as rows of three doubles, so Point3 must be exactly three contiguous
// doubles. The points themselves are dropped on return; only the nodes, the runs and the record
// count are kept.
Built Build() {
  auto points = qe_test::ClusteredWgsPoints(3000, 4);
  g::ArrayRecords records{reinterpret_cast<double(*)[3]>(points.data()), nullptr,
                          static_cast<int64_t>(points.size())};
  g::VectorNodes nodes;
  g::VectorRuns runs;
  // The builder takes the address of a cancel flag; this one stays 0, so the build runs to its
  // end.
  static const volatile int32_t kNever = 0;
  g::TreeBuilder builder(records, nodes, runs, 1.0 / (1.0 - qe_test::kWgs84E2), g::kLeafCapacity, &kNever);
  EXPECT_TRUE(builder.Build());
  return {nodes.nodes, runs.runs, static_cast<int64_t>(points.size())};
}

TEST(GeodesicTreeCheck, AcceptsBuiltTreesAndRefusesDamagedOnes) {
  const Built built = Build();
  // With more than 100 nodes the root cannot be the only internal node, so the unbounded scans for
  // an internal node and a leaf below both stop.
  ASSERT_GT(built.nodes.size(), 100u);
  ASSERT_FALSE(built.runs.empty());
  qe_ns::page_based_array<Node, 1024> store;
  Fill(store, built.nodes);
  EXPECT_TRUE(g::CheckGeodesicNodes(store, built.count));
  // The count must fit exactly: one record more or less than the tree covers is refused.
  EXPECT_FALSE(g::CheckGeodesicNodes(store, built.count + 1));
  EXPECT_FALSE(g::CheckGeodesicNodes(store, built.count - 1));
  EXPECT_FALSE(g::CheckGeodesicNodes(store, 0));

  // The first internal node below the root and a leaf.
  size_t internal = 1;
  while (built.nodes[internal].IsLeaf()) ++internal;
  size_t leaf = 0;
  while (!built.nodes[leaf].IsLeaf()) ++leaf;
  const std::vector<std::function<void(std::vector<Node>&)>> damages = {
      [&](std::vector<Node>& n) { n[internal].child[1] = static_cast<int64_t>(internal); },   // loops back
      [&](std::vector<Node>& n) { n[internal].child[0] = 0; },                                 // before itself
      [&](std::vector<Node>& n) { n[internal].child[1] = static_cast<int64_t>(n.size()); },    // past the store
      [&](std::vector<Node>& n) { n[internal].child[0] = -1; },                                // half a leaf
      [&](std::vector<Node>& n) { n[leaf].child[1] = 3; },                                     // leaf with a child
      [&](std::vector<Node>& n) { n[leaf].end += 1; },                                         // overlaps
      [&](std::vector<Node>& n) { n[leaf].first = n[leaf].end; },                              // empty range
      [&](std::vector<Node>& n) { n[0].first = -1; },                                          // outside the records
      [&](std::vector<Node>& n) { n[0].end = n[0].end * 2; },                                  // beyond the records
      [&](std::vector<Node>& n) { n.push_back(n.back()); },                                    // unreachable node
      [&](std::vector<Node>& n) { n.pop_back(); },                                             // missing node
      [&](std::vector<Node>& n) { std::swap(n[1], n[2]); },                                    // not pre-order
  };
  for (size_t i = 0; i < damages.size(); ++i) {
    // Each damage gets a fresh copy, so they do not add up and a failure points to one entry,
    // counted from 0.
    std::vector<Node> nodes = built.nodes;
    damages[i](nodes);
    qe_ns::page_based_array<Node, 1024> damaged;
    Fill(damaged, nodes);
    EXPECT_FALSE(g::CheckGeodesicNodes(damaged, built.count)) << "damage " << i;
  }
  qe_ns::page_based_array<Node, 1024> empty;
  // A tree without nodes is valid only when there are no records.
  EXPECT_TRUE(g::CheckGeodesicNodes(empty, 0));
  EXPECT_FALSE(g::CheckGeodesicNodes(empty, 1));
}

TEST(GeodesicTreeCheck, RunsMustIncreaseInsideTheRecords) {
  const Built built = Build();
  qe_ns::page_based_array<RunRecord, 1024> store;
  Fill(store, built.runs);
  EXPECT_TRUE(g::CheckGeodesicRuns(store, built.count));
  // In order: a run of a single record, a reversed range, a negative start, two runs that overlap
  // at record 3, runs in falling order, and an end one past the records.
  const std::vector<std::vector<RunRecord>> bad = {
      {{0, 1}}, {{5, 3}}, {{-2, 1}}, {{0, 4}, {3, 6}}, {{4, 6}, {0, 2}}, {{0, built.count + 1}}};
  for (const auto& runs : bad) {
    qe_ns::page_based_array<RunRecord, 1024> damaged;
    Fill(damaged, runs);
    EXPECT_FALSE(g::CheckGeodesicRuns(damaged, built.count));
  }
  qe_ns::page_based_array<RunRecord, 1024> empty;
  EXPECT_TRUE(g::CheckGeodesicRuns(empty, 0));
}

}  // namespace
