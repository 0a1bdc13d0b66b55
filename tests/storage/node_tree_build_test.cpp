/*
 * Builds trees over small tables of records and checks them against what the records themselves
 * show. Table keeps the records as raw bytes, each ending in its original index; Add fills it,
 * then Build has NodeTreeBuilder reorder the records in place and write the nodes and the runs of
 * equal averages. ExpectSoundTree recomputes boxes, leaf order and runs from the reordered bytes
 * and compares them with the result. The last test damages a sound tree and a run list to show
 * that the checkers refuse them.
 */
#include "storage/node_tree_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "storage/node_tree_check.h"
#include "storage/page_based_array.h"

namespace {

using share_ns::CoincidentRun;

// Records of nRec points of nDim values of T followed by an 8-byte tag (the
// record's original index), in an in-memory byte store.
template <class T, int nRec, int nDim>
struct Table {
  using Node = share_ns::DataStorageNode<T, nRec, nDim>;
  static constexpr uint32_t kPointBytes = sizeof(T) * nRec * nDim;
  static constexpr uint32_t kRecordSize = kPointBytes + 8;

  qe_ns::page_based_array<char, (1u << 20)> records;
  qe_ns::page_based_array<Node, 4096> nodes;
  std::unique_ptr<qe_ns::page_based_array<CoincidentRun, 1024>> runs;
  int64_t count = 0;

  // A wrong number of coordinates stores nothing but ends only this call, not the test. The bytes
  // go in one by one through the iterator, so nothing here relies on a record being contiguous in
  // the store.
  void Add(const std::vector<T>& coordinates) {
    ASSERT_EQ(coordinates.size(), size_t{nRec * nDim});
    records.resize((count + 1) * kRecordSize);
    auto it = records.begin() + count * kRecordSize;
    char bytes[kRecordSize];
    std::memcpy(bytes, coordinates.data(), kPointBytes);
    std::memcpy(bytes + kPointBytes, &count, 8);
    for (char b : bytes) {
      *it = b;
      ++it;
    }
    ++count;
  }
  std::vector<T> Point(int64_t i) const {
    std::vector<T> out(nRec * nDim);
    for (uint32_t b = 0; b < kPointBytes; ++b)
      reinterpret_cast<char*>(out.data())[b] = records.GetValue(i * kRecordSize + b);
    return out;
  }
  int64_t Tag(int64_t i) const {
    int64_t tag;
    for (int b = 0; b < 8; ++b) reinterpret_cast<char*>(&tag)[b] = records.GetValue(i * kRecordSize + kPointBytes + b);
    return tag;
  }
  bool Build(const volatile int32_t* cancel = nullptr) {
    static const volatile int32_t kZero = 0;
    qe_ns::NodeTreeBuilder<T, nRec, nDim> builder(records, kRecordSize, count, nodes, cancel ? cancel : &kZero);
    // The callback creates the run store when it is called and hands out a bare pointer. The table
    // keeps ownership, so the runs outlive the builder, which is local to this call.
    return builder.Build([this]() -> typename qe_ns::NodeTreeBuilder<T, nRec, nDim>::RunStore* {
      runs = std::make_unique<qe_ns::page_based_array<CoincidentRun, 1024>>();
      return runs.get();
    });
  }
  Node NodeAt(int64_t i) const { return nodes.GetValue(i); }
  std::vector<std::pair<int64_t, int64_t>> Runs() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    if (runs)
      for (int64_t k = 0; k < runs->size(); ++k) out.emplace_back(runs->GetValue(k).first, runs->GetValue(k).end);
    return out;
  }
};

using Planar = Table<double, 1, 2>;

// Every invariant of a built tree, checked against the records themselves.
template <class T, int nRec, int nDim>
void ExpectSoundTree(Table<T, nRec, nDim>& t) {
  using Builder = qe_ns::NodeTreeBuilder<T, nRec, nDim>;
  // Comes first and is fatal: the loops below use each node's range to read records and could run
  // outside the store with a bad one.
  ASSERT_TRUE((qe_ns::CheckNodeTree<T, nRec, nDim>)(t.nodes, t.count));
  std::vector<int64_t> tags;
  for (int64_t i = 0; i < t.count; ++i) tags.push_back(t.Tag(i));
  std::sort(tags.begin(), tags.end());
  for (int64_t i = 0; i < t.count; ++i) ASSERT_EQ(tags[i], i) << "every record kept once";
  std::vector<std::pair<int64_t, int64_t>> expected_runs;
  for (int64_t n = 0; n < t.nodes.size(); ++n) {
    const auto node = t.NodeAt(n);
    T lo[nDim], hi[nDim];
    bool any = false;
    for (int64_t i = node.first; i < node.end; ++i) {
      const auto p = t.Point(i);
      bool finite = true;
      for (T v : p) finite = finite && std::isfinite(static_cast<double>(v));
      // One non-finite coordinate takes the whole record out of the box, its other points
      // included.
      if (!finite) continue;
      for (int r = 0; r < nRec; ++r)
        for (int k = 0; k < nDim; ++k) {
          const T v = p[r * nDim + k];
          lo[k] = any ? std::min(lo[k], v) : v;
          hi[k] = any ? std::max(hi[k], v) : v;
          // Set at the last axis, so the first point seeds every axis before min and max read lo
          // and hi. Set earlier, the next axis would be compared with an uninitialised value.
          if (k == nDim - 1) any = true;
        }
    }
    for (int k = 0; k < nDim && any; ++k) {
      EXPECT_EQ(node.box[0][k], lo[k]) << "node " << n;
      EXPECT_EQ(node.box[1][k], hi[k]) << "node " << n;
    }
    if (!node.IsLeaf()) continue;
    for (int64_t i = node.first; i + 1 < node.end; ++i) {
      T a[nDim], b[nDim];
      T pa[nRec][nDim], pb[nRec][nDim];
      const auto va = t.Point(i), vb = t.Point(i + 1);
      std::memcpy(pa, va.data(), sizeof(pa));
      std::memcpy(pb, vb.data(), sizeof(pb));
      Builder::Average(pa, a);
      Builder::Average(pb, b);
      EXPECT_FALSE(Builder::Less(b, 1, a, 0)) << "leaf " << n << " sorted at " << i;
    }
    // q stops at the first record whose average differs, and the next round starts there. Two or
    // more equal records make a run. NaN differs from itself, so records with a NaN average join
    // none.
    for (int64_t i = node.first, q; i < node.end; i = q) {
      T a[nDim], pa[nRec][nDim];
      auto va = t.Point(i);
      std::memcpy(pa, va.data(), sizeof(pa));
      Builder::Average(pa, a);
      for (q = i + 1; q < node.end; ++q) {
        T b[nDim], pb[nRec][nDim];
        auto vb = t.Point(q);
        std::memcpy(pb, vb.data(), sizeof(pb));
        Builder::Average(pb, b);
        bool equal = true;
        for (int k = 0; k < nDim; ++k) equal = equal && a[k] == b[k];
        if (!equal) break;
      }
      if (q > i + 1) expected_runs.emplace_back(i, q);
    }
  }
  // Leaves are visited in node order, which need not be record order. The builder's own list is
  // compared unsorted, so it must already be ascending.
  std::sort(expected_runs.begin(), expected_runs.end());
  EXPECT_EQ(t.Runs(), expected_runs);
  if (t.runs) {
    EXPECT_TRUE(qe_ns::CheckCoincidentRuns(*t.runs, t.count));
  }
}

TEST(NodeTreeBuildTest, SeventeenRecordsOnALine) {
  Planar t;
  // Seventeen is one more than a leaf holds when its records can be split. The middle of 0 to 16
  // is 8, and records at or below it go to child 0: nine there, eight in child 1.
  for (int x = 16; x >= 0; --x) t.Add({double(x), 5.0});
  ASSERT_TRUE(t.Build());
  ASSERT_EQ(t.nodes.size(), 3);
  const int64_t expected[3][4] = {{0, 17, 1, 2}, {0, 9, -1, -1}, {9, 17, -1, -1}};
  for (int n = 0; n < 3; ++n) {
    const auto node = t.NodeAt(n);
    EXPECT_EQ(node.first, expected[n][0]);
    EXPECT_EQ(node.end, expected[n][1]);
    EXPECT_EQ(node.child[0], expected[n][2]);
    EXPECT_EQ(node.child[1], expected[n][3]);
  }
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(t.Point(i)[0], double(i));
    EXPECT_EQ(t.Tag(i), 16 - i) << "whole records move";
  }
  EXPECT_EQ(t.NodeAt(1).box[1][0], 8.0) << "the point on the split value goes to child 0";
  EXPECT_EQ(t.NodeAt(2).box[0][0], 9.0);
  EXPECT_TRUE(t.Runs().empty());
  ExpectSoundTree(t);
}

TEST(NodeTreeBuildTest, SixteenRecordsStayOneLeaf) {
  Planar t;
  for (int x = 0; x < 16; ++x) t.Add({double(15 - x), double(x % 3)});
  ASSERT_TRUE(t.Build());
  ASSERT_EQ(t.nodes.size(), 1);
  EXPECT_TRUE(t.NodeAt(0).IsLeaf());
  ExpectSoundTree(t);
}

TEST(NodeTreeBuildTest, EmptyTableBuildsNoNode) {
  Planar t;
  ASSERT_TRUE(t.Build());
  EXPECT_EQ(t.nodes.size(), 0);
  EXPECT_TRUE((qe_ns::CheckNodeTree<double, 1, 2>)(t.nodes, 0));
}

TEST(NodeTreeBuildTest, CoincidentRuns) {
  Planar one;
  for (int i = 0; i < 1000; ++i) one.Add({2.5, -1.0});
  ASSERT_TRUE(one.Build());
  EXPECT_EQ(one.nodes.size(), 1) << "zero extent: one leaf whatever the count";
  EXPECT_EQ(one.Runs(), (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}}));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(one.Tag(i), i) << "ties keep the index order";

  Planar two;
  for (int i = 0; i < 40; ++i) two.Add(i % 2 ? std::vector<double>{1, 1} : std::vector<double>{-3, 7});
  ASSERT_TRUE(two.Build());
  EXPECT_EQ(two.Runs().size(), 2u);
  ExpectSoundTree(two);
}

TEST(NodeTreeBuildTest, OverflowSafeMidpoint) {
  Planar t;
  // Halving before adding stays finite where the plain sum is infinite. An infinite split value
  // would send all 21 records to child 0; the finite one sends only the ten at 1e308 and s itself,
  // so child 0 ends at 11.
  const double s = 1e308 * 0.5 + 1.7e308 * 0.5;
  ASSERT_FALSE(std::isfinite(1e308 + 1.7e308));
  EXPECT_EQ(s, 1.35e308);
  for (int i = 0; i < 10; ++i) t.Add({1.7e308, 0});
  t.Add({s, 0});
  for (int i = 0; i < 10; ++i) t.Add({1e308, 0});
  ASSERT_TRUE(t.Build());
  ASSERT_EQ(t.nodes.size(), 3);
  EXPECT_EQ(t.NodeAt(1).end, 11);
  EXPECT_EQ(t.NodeAt(1).box[1][0], s) << "the split value itself goes to child 0";
  EXPECT_EQ(t.NodeAt(2).box[0][0], 1.7e308);
}

TEST(NodeTreeBuildTest, AdjacentDoublesStillSplit) {
  Planar t;
  // No double lies between a and b, so a midpoint rounds to one of them. Adding halves gives 1 +
  // 2^-53, a tie that rounds to the even a. Rounding to b would put all 40 records at or below the
  // split and leave child 1 empty.
  const double a = 1.0, b = std::nextafter(1.0, 2.0);
  for (int i = 0; i < 40; ++i) t.Add({i % 2 ? a : b, 0});
  ASSERT_TRUE(t.Build());
  ASSERT_EQ(t.nodes.size(), 3);
  EXPECT_EQ(t.NodeAt(1).box[1][0], a);
  EXPECT_EQ(t.NodeAt(2).box[0][0], b);
  ExpectSoundTree(t);
}

TEST(NodeTreeBuildTest, NonFiniteRecordsGoToTheirOwnLeaf) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Planar t;
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> u(-100, 100);
  for (int i = 0; i < 500; ++i) {
    if (i % 10 == 0) {
      // For example, i = 10 has NaN in x alone, i = 30 NaN with +infinity, i = 0 -infinity in y
      // alone, while i = 20 is finite. With the record added after the loop, 35 of the 501 are not
      // finite.
      t.Add({i % 20 ? nan : u(random), i % 30 ? u(random) : (i % 20 ? inf : -inf)});
    } else {
      t.Add({u(random), u(random)});
    }
  }
  t.Add({nan, nan});  // first in scan order would have seeded the root box
  ASSERT_TRUE(t.Build());
  const auto root = t.NodeAt(0);
  ASSERT_FALSE(root.IsLeaf());
  const auto finite = t.NodeAt(root.child[0]);
  const auto rest = t.NodeAt(root.child[1]);
  EXPECT_EQ(finite.end, rest.first);
  EXPECT_EQ(rest.end, t.count);
  EXPECT_TRUE(rest.IsLeaf());
  EXPECT_GT(rest.box[0][0], rest.box[1][0]) << "an empty box";
  EXPECT_TRUE(std::isfinite(root.box[0][0]) && std::isfinite(root.box[1][1]));
  EXPECT_GT(t.nodes.size(), 30) << "the finite part is still a tree";
  ExpectSoundTree(t);

  Planar all;
  for (int i = 0; i < 50; ++i) all.Add({nan, double(i % 5)});
  ASSERT_TRUE(all.Build());
  EXPECT_EQ(all.nodes.size(), 1);
  ExpectSoundTree(all);
}

TEST(NodeTreeBuildTest, DeepAdversarialTreesBuildIteratively) {
  // Every split peels off one group: the tree is as deep as the exponent
  // range allows.
  Planar t;
  // The middle of 2^-599 to 1 lies just above 0.5, so the first split removes the group at 1 alone
  // and leaves the other 599 in child 0, and so on down. With nine records a group, even the last
  // two groups make 18, too many for one leaf.
  for (int e = 0; e < 600; ++e)
    for (int k = 0; k < 9; ++k) t.Add({std::ldexp(1.0, -e), 0.0});
  ASSERT_TRUE(t.Build());
  ExpectSoundTree(t);
  int64_t depth = 0;
  for (int64_t n = 0; n < t.nodes.size();) {
    const auto node = t.NodeAt(n);
    if (node.IsLeaf()) break;
    n = node.child[0];
    ++depth;
  }
  EXPECT_GT(depth, 550);
}

TEST(NodeTreeBuildTest, RaisedCancelFlagStopsTheBuild) {
  Planar t;
  for (int i = 0; i < 5000; ++i) t.Add({double(i % 71), double(i % 13)});
  const volatile int32_t raised = 1;
  EXPECT_FALSE(t.Build(&raised));
}

TEST(NodeTreeBuildTest, RandomDataKeepsEveryInvariant) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> g(0, 1);
  for (int shape = 0; shape < 4; ++shape) {
    Planar t;
    for (int i = 0; i < 3000; ++i) {
      switch (shape) {
        case 0: t.Add({u(random), u(random)}); break;
        // 3000 records fall on at most 100 distinct points, about 30 to a point, so a leaf of one
        // repeated point can hold more than 16.
        case 1: t.Add({std::floor(u(random) * 10), std::floor(u(random) * 10)}); break;  // many runs
        case 2: t.Add({g(random) * 1e-6 + (i % 3), g(random)}); break;                    // clusters
        default: t.Add({double(i % 60), double(i / 60)}); break;                          // grid
      }
    }
    ASSERT_TRUE(t.Build());
    ExpectSoundTree(t);
  }
}

TEST(NodeTreeBuildTest, ThreeAxesSplitOnTheLargestExtent) {
  Table<double, 1, 3> t;
  for (int i = 0; i < 40; ++i) t.Add({double(i % 2), double(i % 3), double(i)});
  ASSERT_TRUE(t.Build());
  const auto root = t.NodeAt(0);
  ASSERT_FALSE(root.IsLeaf());
  EXPECT_LE(t.NodeAt(root.child[0]).box[1][2], t.NodeAt(root.child[1]).box[0][2]) << "split on z";
  ExpectSoundTree(t);
}

TEST(NodeTreeBuildTest, TwoPointRecordsSplitOnAverages) {
  Table<double, 2, 2> t;
  // Record i spans x from i to i + 100 and averages i + 50, so box runs from 0 to 139 while
  // average_box runs from 50 to 89.
  for (int i = 0; i < 40; ++i) t.Add({double(i), 0.0, double(i) + 100.0, 1.0});
  ASSERT_TRUE(t.Build());
  const auto root = t.NodeAt(0);
  EXPECT_EQ(root.box[0][0], 0.0);
  EXPECT_EQ(root.box[1][0], 139.0);
  EXPECT_EQ(root.average_box[0][0], 50.0);
  EXPECT_EQ(root.average_box[1][0], 89.0);
  EXPECT_EQ(root.average_box[0][1], 0.5);
  ExpectSoundTree(t);
}

TEST(NodeTreeBuildTest, IntegerCells) {
  int32_t p[2][2] = {{1, 5}, {2, -6}};
  int32_t average[2];
  // (1 + 2) / 2 = 1.5 gives 1 and (5 - 6) / 2 = -0.5 gives 0, where rounding down would give -1.
  qe_ns::NodeTreeBuilder<int32_t, 2, 2>::Average(p, average);
  EXPECT_EQ(average[0], 1);
  EXPECT_EQ(average[1], 0) << "truncated toward zero";

  Table<int32_t, 1, 2> t;
  // The x extent is 2^32 - 1, which int32_t cannot hold, so subtracting in the coordinate type
  // would overflow.
  for (int i = 0; i < 64; ++i) t.Add({i % 2 ? INT32_MAX : INT32_MIN, i});
  ASSERT_TRUE(t.Build());
  ExpectSoundTree(t);
  Table<int32_t, 2, 2> s;
  for (int i = 0; i < 64; ++i) s.Add({i, -i, i * 3, 7});
  ASSERT_TRUE(s.Build());
  ExpectSoundTree(s);
}

TEST(NodeTreeCheckTest, RefusesBrokenTrees) {
  Planar t;
  for (int i = 0; i < 200; ++i) t.Add({double(i % 17), double(i % 11)});
  ASSERT_TRUE(t.Build());
  ASSERT_TRUE((qe_ns::CheckNodeTree<double, 1, 2>)(t.nodes, t.count));
  EXPECT_FALSE((qe_ns::CheckNodeTree<double, 1, 2>)(t.nodes, t.count + 1)) << "root must cover the records";
  const auto original = t.NodeAt(0);
  using Node = Planar::Node;
  // Changes one node, asks the checker and puts the saved node back, so each case below starts
  // again from the sound tree.
  const auto mutate = [&](int64_t n, auto change) {
    const Node saved = t.NodeAt(n);
    Node node = saved;
    change(node);
    t.nodes.SetValue(n, node);
    const bool ok = (qe_ns::CheckNodeTree<double, 1, 2>)(t.nodes, t.count);
    t.nodes.SetValue(n, saved);
    return ok;
  };
  // The cases in turn: a child pointing back at the root, one child missing, a child index far
  // past the array, a second child that starts one record late, an empty node, and children just
  // past the end.
  EXPECT_FALSE(mutate(0, [](Node& n) { n.child[1] = 0; }));
  EXPECT_FALSE(mutate(0, [](Node& n) { n.child[0] = -1; }));
  EXPECT_FALSE(mutate(0, [](Node& n) { n.child[1] = 1 << 30; }));
  EXPECT_FALSE(mutate(original.child[1], [](Node& n) { n.first += 1; }));
  EXPECT_FALSE(mutate(1, [](Node& n) { n.end = n.first; }));
  const int64_t last = t.nodes.size() - 1;
  EXPECT_FALSE(mutate(last, [&](Node& n) { n.child[0] = last + 1; n.child[1] = last + 2; }));
  t.nodes.resize(t.nodes.size() - 1);
  EXPECT_FALSE((qe_ns::CheckNodeTree<double, 1, 2>)(t.nodes, t.count)) << "a missing node";

  qe_ns::page_based_array<CoincidentRun, 16> runs;
  runs.push_back({0, 2});
  // Ends are exclusive, so two runs may touch at 2. The refusals below each break one rule: an end
  // past the count, a start before the previous end, and fewer than two records.
  runs.push_back({2, 5});
  EXPECT_TRUE(qe_ns::CheckCoincidentRuns(runs, 5));
  EXPECT_FALSE(qe_ns::CheckCoincidentRuns(runs, 4));
  runs.push_back({4, 6});
  EXPECT_FALSE(qe_ns::CheckCoincidentRuns(runs, 10)) << "overlapping";
  runs.SetValue(2, {7, 8});
  EXPECT_FALSE(qe_ns::CheckCoincidentRuns(runs, 10)) << "a run of one";
}

}  // namespace
