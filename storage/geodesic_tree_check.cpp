/*
 * Tests a stored geodesic tree by replaying the order in which its builder wrote it. The node
 * check walks the store with a stack of expected ranges, the run check makes one ordered pass, and
 * the record check reads the points leaf by leaf while a stack of enclosing nodes gathers their
 * distances. The record check takes node ranges as they are, so the node check has to pass first.
 * Every function stops at the first mismatch.
 */
#include "storage/geodesic_tree_check.h"

#include <cmath>
#include <vector>

#include "qeengine/store_window.h"
#include "storage/geodesic_geometry.h"
#include "storage/geodesic_tree_build.h"

namespace qe_ns::geodesic {
namespace {

// A node the walk expects next: its index and range.
struct Slot {
  int64_t index;
  int64_t first;
  int64_t end;
};

// A node whose range covers the records being read (the leaf itself and
// each of its ancestors), with the largest squared distance of a finite
// point from its stored centroid so far.
struct Cover {
  int64_t end;
  double centroid[3];
  double radius;
  bool any_finite = false;
  double largest = 0.0;

  // The caller passes finite points only; any_finite then decides which of the two forms Holds
  // accepts.
  void Add(const double p[3]) {
    any_finite = true;
    const double d2 = Distance2(p, centroid);
    if (d2 > largest) largest = d2;
  }
  // The sphere as the build measures it: over the finite points, the root of
  // the largest squared distance from the centroid; NaN throughout for a
  // node without any.
  bool Holds() const {
    if (!any_finite) {
      // NaN is unequal even to itself, so the stored values need isnan here and not a comparison.
      return std::isnan(centroid[0]) && std::isnan(centroid[1]) && std::isnan(centroid[2]) && std::isnan(radius);
    }
    return std::isfinite(centroid[0]) && std::isfinite(centroid[1]) && std::isfinite(centroid[2]) &&
           std::sqrt(largest) == radius;
  }
};

}  // namespace

bool CheckGeodesicNodes(const share_ns::AbstractStorage<share_ns::DataStorageGeodesicNode, int64_t>& nodes,
                        int64_t record_count) {
  using Node = share_ns::DataStorageGeodesicNode;
  const int64_t count = nodes.size();
  if (record_count < 0 || count < 0) return false;
  if (count == 0 || record_count == 0) return count == 0 && record_count == 0;
  auto at = nodes.begin();
  auto child = nodes.begin();
  // Holds the subtrees still to come, the next one on top.
  std::vector<Slot> pending{Slot{0, 0, record_count}};
  for (int64_t i = 0; i < count; ++i) {
    if (pending.empty()) return false;
    const Slot slot = pending.back();
    pending.pop_back();
    at.set_position(i);
    const Node node = *at;
    // Popping must yield exactly index i: if the root names 4 as child 1, child 0's subtree has to
    // fill nodes 1 to 3.
    if (slot.index != i || node.first != slot.first || node.end != slot.end || !(node.first < node.end)) {
      return false;
    }
    if (node.child[0] < 0 || node.child[1] < 0) {
      if (node.child[0] != -1 || node.child[1] != -1) return false;
      continue;
    }
    // Child 1 lies above i + 1 and below count, so node i + 1 exists before it is read below.
    if (node.child[0] != i + 1 || node.child[1] <= node.child[0] || node.child[1] >= count) return false;
    child.set_position(i + 1);
    const int64_t split = child->end;
    if (!(node.first < split && split < node.end)) return false;
    // Child 1 goes in first so that child 0 is popped on the next pass.
    pending.push_back(Slot{node.child[1], split, node.end});
    pending.push_back(Slot{i + 1, node.first, split});
  }
  // Slots left over mean the store ended before the tree did.
  return pending.empty();
}

bool CheckGeodesicRuns(const share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>& runs,
                       int64_t record_count) {
  auto at = runs.begin();
  // Starting at 0 also rejects a negative first index. Touching runs pass: {0, 2} then {2, 5} is
  // accepted, {0, 3} then {2, 5} is not.
  int64_t previous_end = 0;
  for (int64_t k = 0, n = runs.size(); k < n; ++k) {
    at.set_position(k);
    const share_ns::CoincidentRun run = *at;
    // Ordered so that no difference of two stored values can overflow.
    if (run.first < previous_end || run.end > record_count || run.end < 2 || run.first > run.end - 2) return false;
    previous_end = run.end;
  }
  return true;
}

bool CheckGeodesicRecords(const share_ns::AbstractStorage<share_ns::DataStorageGeodesicNode, int64_t>& nodes,
                          const share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>* runs,
                          const share_ns::AbstractStorage<char, int64_t>& records, uint32_t record_size,
                          int64_t record_count) {
  using Node = share_ns::DataStorageGeodesicNode;
  const int64_t count = nodes.size();
  const int64_t run_count = runs != nullptr ? runs->size() : 0;
  int64_t next_run = 0;
  // Leaves come in record order, so the runs can be consumed front to back, one for each group
  // found.
  auto stored_run = [&](int64_t first, int64_t end) {
    if (next_run >= run_count) return false;
    auto at = runs->begin();
    at.set_position(next_run++);
    const share_ns::CoincidentRun run = *at;
    return run.first == first && run.end == end;
  };
  if (count == 0) return record_count == 0 && run_count == 0;
  auto at = nodes.begin();
  share_ns::StoreWindow<char> window;
  window.Attach(const_cast<share_ns::AbstractStorage<char, int64_t>*>(&records));
  // The path from the root to the current node, outermost first.
  std::vector<Cover> covers;
  for (int64_t i = 0; i < count; ++i) {
    at.set_position(i);
    const Node node = *at;
    // Nodes come in pre-order: the covers that end before this node are done.
    while (!covers.empty() && covers.back().end <= node.first) {
      if (!covers.back().Holds()) return false;
      covers.pop_back();
    }
    Cover cover;
    cover.end = node.end;
    for (int d = 0; d < 3; ++d) cover.centroid[d] = node.centroid[d];
    cover.radius = node.radius;
    covers.push_back(cover);
    if (!node.IsLeaf()) continue;
    double previous[3] = {};
    int64_t group = node.first;
    for (int64_t r = node.first; r < node.end; ++r) {
      double p[3];
      window.Read(r * static_cast<int64_t>(record_size), p, sizeof(p));
      if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
        for (Cover& c : covers) c.Add(p);
      }
      if (r > node.first) {
        // Equal points pass because the index breaks the tie.
        if (!PointLess(previous, r - 1, p, r)) return false;
        if (!SamePoint(previous, p)) {
          // A group closes at the first differing record: if 11 and 12 coincide and 13 differs,
          // the run must be {11, 13}.
          if (r - group > 1 && !stored_run(group, r)) return false;
          group = r;
        }
      }
      for (int d = 0; d < 3; ++d) previous[d] = p[d];
    }
    // The leaf's last group has no differing record after it, so it is closed here; groups never
    // cross leaves.
    if (node.end - group > 1 && !stored_run(group, node.end)) return false;
  }
  // Nodes ending at the last record were never popped in the loop.
  for (const Cover& c : covers) {
    if (!c.Holds()) return false;
  }
  // A run that matched no group is an error too.
  return next_run == run_count;
}

}  // namespace qe_ns::geodesic
