// Building the geodesic tree of spherical triangles over a set of records
// with three cartesian coordinates, reordering the records in place.
//
// The division: while the level is below 3, the range is partitioned at 0 on
// the axis given by the level (records whose coordinate is at most 0 first);
// at level 3 the node takes its octant's triangle; from then on the triangle
// is bisected on its longest edge by the plane through the origin, the edge's
// opposite corner and the edge's projected midpoint (records with det <= 0
// first, in the triangle E, F, M; the rest in E, M, G). A step that leaves
// one side empty does not create children: the node descends (its level
// grows, its octant bit or its triangle is updated) and the step repeats.
// A node stays a leaf when it holds at most the leaf capacity, when its
// triangle has no edge longer than 2^-48, or when its level passes 847.
// Leaves are sorted by x, then y, then z (NaN after every number), then by
// index, and every run of two or more records with three equal coordinates
// becomes a coincident run, in increasing record order.
//
// The result is that of the recursive description (node, then child 0's
// subtree, then child 1's); the builder itself is iterative with an
// explicit stack, and it writes every node once, when its division is
// known (child 1's index is filled in when child 1 is created). Node spheres
// (centroid, radius) are taken over the points with finite coordinates; a
// node without any gets NaN for both.
//
// Adapters (see ArrayRecords, VectorNodes, VectorRuns below):
//   Records: int64_t Count(); void Point(int64_t, double (&)[3]);
//            void Swap(int64_t, int64_t);
//            bool Scan(int64_t first, int64_t end, f): calls f(const
//            double* point) for each record in order while f answers true;
//            answers false when f did
//   Nodes:   bool Append(const Node&) (the node gets the next index);
//            void SetSecondChild(int64_t node, int64_t child)
//   Runs:    bool Append(int64_t first, int64_t end)
// Record and node accesses may throw the integer 1 (a store that cannot map a
// window); Build catches it and answers false.
//
// Failures: false when the cancel flag is raised, a store cannot grow or a
// window cannot be had; the nodes and the record order are then partial and
// the caller must drop the tree. Not thread-safe: the build excludes every
// other use of its records and stores.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "qeengine/geodesic_node.h"
#include "storage/geodesic_geometry.h"

namespace qe_ns::geodesic {

using Node = share_ns::DataStorageGeodesicNode;

inline constexpr int64_t kLeafCapacity = 4;
inline constexpr uint32_t kMaxLevel = 847;

// The leaf order of two points: axis by axis, NaN after every number and
// NaNs equal; then by index. A total order.
inline bool PointLess(const double a[3], int64_t ia, const double b[3], int64_t ib) {
  for (int d = 0; d < 3; ++d) {
    const bool a_nan = std::isnan(a[d]);
    const bool b_nan = std::isnan(b[d]);
    if (a_nan != b_nan) return b_nan;
    if (a_nan) continue;
    if (a[d] < b[d]) return true;
    if (b[d] < a[d]) return false;
  }
  return ia < ib;
}

// Three coordinates equal (NaN never equals).
inline bool SamePoint(const double a[3], const double b[3]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

template <class Records, class Nodes, class Runs>
class TreeBuilder {
 public:
  // cancel must not be null (pass a local zero flag when not cancellable).
  TreeBuilder(Records& records, Nodes& nodes, Runs& runs, double k, int64_t leaf_capacity,
              const volatile int32_t* cancel)
      : records_(records),
        nodes_(nodes),
        runs_(runs),
        k_(UsableSurfaceFactor(k)),
        leaf_capacity_(leaf_capacity),
        cancel_(cancel) {}

  // Builds the tree of all records into the (empty) node store. True on
  // success; with no records there is nothing to build (true).
  bool Build() {
    const int64_t count = records_.Count();
    if (count <= 0) return true;
    try {
      stack_.clear();
      Task root{};
      root.first = 0;
      root.end = count;
      root.parent = -1;
      stack_.push_back(root);
      while (!stack_.empty()) {
        Task task = stack_.back();
        stack_.pop_back();
        if (!CreateNode(task)) return false;
      }
      return true;
    } catch (int) {
      return false;
    }
  }

 private:
  struct Task {
    uint32_t level;
    uint32_t bits;
    bool has_corners;
    double corners[3][3];
    int64_t first;
    int64_t end;
    int64_t parent;  // -1 for the root
    bool second;     // child 1 of its parent
  };

  bool Cancelled() const { return *cancel_ != 0; }

  // Centroid and radius over the finite points of [first, end): the points
  // summed in record order, the sum divided by their count, then the largest
  // distance from it.
  bool Sphere(int64_t first, int64_t end, double centroid[3], double& radius) {
    double sum[3] = {0.0, 0.0, 0.0};
    int64_t finite = 0;
    const bool summed = records_.Scan(first, end, [&](const double* p) {
      if (Cancelled()) return false;
      if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
        ++finite;
      }
      return true;
    });
    if (!summed) return false;
    if (finite == 0) {
      centroid[0] = centroid[1] = centroid[2] = radius = std::nan("");
      return true;
    }
    const double n = static_cast<double>(finite);
    for (int d = 0; d < 3; ++d) centroid[d] = sum[d] / n;
    double largest = 0.0;
    const bool measured = records_.Scan(first, end, [&](const double* p) {
      if (Cancelled()) return false;
      if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
        const double d2 = Distance2(p, centroid);
        if (d2 > largest) largest = d2;
      }
      return true;
    });
    if (!measured) return false;
    radius = std::sqrt(largest);
    return true;
  }

  // Hoare partition of [first, end): records for which high() is false
  // first. Returns the first index of the upper part, -1 when cancelled.
  template <class High>
  int64_t Partition(int64_t first, int64_t end, const High& high) {
    int64_t lo = first;
    int64_t hi = end - 1;
    double p[3];
    while (lo <= hi) {
      for (;;) {
        if (Cancelled()) return -1;
        records_.Point(lo, p);
        if (high(p)) break;
        if (++lo > hi) return lo;
      }
      for (;;) {
        if (Cancelled()) return -1;
        records_.Point(hi, p);
        if (!high(p)) break;
        if (--hi < lo) return lo;
      }
      records_.Swap(lo, hi);
      ++lo;
      --hi;
    }
    return lo;
  }

  bool CreateNode(const Task& task) {
    Node node;
    std::memset(&node, 0, sizeof(node));
    node.level = task.level;
    node.bits = task.bits;
    if (task.level >= 4 && task.has_corners) std::memcpy(node.corner, task.corners, sizeof(node.corner));
    node.first = task.first;
    node.end = task.end;
    node.child[0] = -1;
    node.child[1] = -1;
    if (!Sphere(task.first, task.end, node.centroid, node.radius)) return false;

    Task children[2];
    bool split = false;
    if (task.end - task.first > leaf_capacity_) {
      if (!Divide(node, children, split)) return false;
    }
    const int64_t index = node_count_;
    if (split) node.child[0] = index + 1;
    if (!nodes_.Append(node)) return false;
    ++node_count_;
    if (task.parent >= 0 && task.second) nodes_.SetSecondChild(task.parent, index);
    if (split) {
      // Child 0 is created next, so its index is index + 1; child 1's is
      // filled in when it is created.
      children[0].parent = index;
      children[0].second = false;
      children[1].parent = index;
      children[1].second = true;
      stack_.push_back(children[1]);
      stack_.push_back(children[0]);
    } else if (!SortLeaf(task.first, task.end)) {
      return false;
    }
    return true;
  }

  static void ChildTask(Task& child, uint32_t level, uint32_t bits, const double* a, const double* b,
                        const double* c, int64_t first, int64_t end) {
    child.level = level;
    child.bits = bits;
    child.has_corners = a != nullptr;
    if (a != nullptr) {
      for (int d = 0; d < 3; ++d) {
        child.corners[0][d] = a[d];
        child.corners[1][d] = b[d];
        child.corners[2][d] = c[d];
      }
    } else {
      std::memset(child.corners, 0, sizeof(child.corners));
    }
    child.first = first;
    child.end = end;
  }

  // Divides the node (a working copy: level, bits and corners follow its
  // descent). On a split, children holds the two child tasks; otherwise the
  // node stays a leaf.
  bool Divide(Node& node, Task (&children)[2], bool& split) {
    const int64_t first = node.first;
    const int64_t end = node.end;
    // Octant steps.
    while (node.level < 3) {
      const int axis = static_cast<int>(node.level);
      const int64_t middle = Partition(first, end, [axis](const double* p) { return p[axis] > 0.0; });
      if (middle < 0) return false;
      if (middle > first && middle < end) {
        ChildTask(children[0], node.level + 1, node.bits, nullptr, nullptr, nullptr, first, middle);
        ChildTask(children[1], node.level + 1, node.bits | (1u << axis), nullptr, nullptr, nullptr, middle, end);
        split = true;
        return true;
      }
      if (middle == first) node.bits |= 1u << axis;
      ++node.level;
    }
    for (;;) {
      if (node.level > kMaxLevel) return true;
      if (node.level == 3) OctantTriangle(node.corner, node.bits, k_);
      unsigned edge = kNoEdge;
      FindLongestEdge(edge, node.corner);
      if (edge == kNoEdge) return true;
      const unsigned f = (edge + 1) % 3;
      const unsigned g = (edge + 2) % 3;
      double e_corner[3];
      double m[3];
      std::memcpy(e_corner, node.corner[edge], sizeof(e_corner));
      Between(m, node.corner[f], node.corner[g], k_);
      const int64_t middle =
          Partition(first, end, [&e_corner, &m](const double* r) { return AbovePlane(e_corner, m, r); });
      if (middle < 0) return false;
      if (middle > first && middle < end) {
        ChildTask(children[0], node.level + 1, node.bits, e_corner, node.corner[f], m, first, middle);
        ChildTask(children[1], node.level + 1, node.bits, e_corner, m, node.corner[g], middle, end);
        split = true;
        return true;
      }
      std::memcpy(node.corner[middle == first ? f : g], m, sizeof(m));
      ++node.level;
    }
  }

  bool SortLeaf(int64_t first, int64_t end) {
    if (Cancelled()) return false;
    const int64_t n = end - first;
    keys_.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      records_.Point(first + i, keys_[static_cast<size_t>(i)].p);
      keys_[static_cast<size_t>(i)].index = first + i;
    }
    std::sort(keys_.begin(), keys_.end(),
              [](const Key& a, const Key& b) { return PointLess(a.p, a.index, b.p, b.index); });
    // Move the records into the sorted order along the permutation's cycles:
    // position p receives the record that was at keys_[p].index.
    for (int64_t start = 0; start < n; ++start) {
      Key& head = keys_[static_cast<size_t>(start)];
      if (head.index < 0) continue;
      int64_t position = start;
      while (keys_[static_cast<size_t>(position)].index != first + start) {
        const int64_t from = keys_[static_cast<size_t>(position)].index - first;
        // The record for `position` sits at `from`; bring it here and follow
        // the cycle from there.
        records_.Swap(first + position, first + from);
        keys_[static_cast<size_t>(position)].index = -1;
        position = from;
      }
      keys_[static_cast<size_t>(position)].index = -1;
    }
    // Coincident runs over the sorted points (keys_ now follows the records).
    int64_t p = 0;
    while (p < n) {
      const double* a = keys_[static_cast<size_t>(p)].p;
      int64_t q = p + 1;
      while (q < n) {
        if (Cancelled()) return false;
        if (!SamePoint(a, keys_[static_cast<size_t>(q)].p)) break;
        ++q;
      }
      if (q > p + 1 && !runs_.Append(first + p, first + q)) return false;
      p = q;
    }
    return true;
  }

  struct Key {
    double p[3];
    int64_t index;
  };

  Records& records_;
  Nodes& nodes_;
  Runs& runs_;
  double k_;
  int64_t leaf_capacity_;
  const volatile int32_t* cancel_;
  int64_t node_count_ = 0;
  std::vector<Task> stack_;
  std::vector<Key> keys_;
};

// Records as plain arrays: points (and an optional payload that travels with
// them, such as the original index).
struct ArrayRecords {
  double (*points)[3];
  int64_t* payload;  // may be null
  int64_t count;

  int64_t Count() const { return count; }
  void Point(int64_t i, double (&p)[3]) const {
    p[0] = points[i][0];
    p[1] = points[i][1];
    p[2] = points[i][2];
  }
  void Swap(int64_t i, int64_t j) {
    for (int d = 0; d < 3; ++d) std::swap(points[i][d], points[j][d]);
    if (payload != nullptr) std::swap(payload[i], payload[j]);
  }
  template <class F>
  bool Scan(int64_t first, int64_t end, F&& f) const {
    for (int64_t r = first; r < end; ++r) {
      if (!f(points[r])) return false;
    }
    return true;
  }
};

struct VectorNodes {
  std::vector<Node> nodes;
  bool Append(const Node& node) {
    nodes.push_back(node);
    return true;
  }
  void SetSecondChild(int64_t node, int64_t child) { nodes[static_cast<size_t>(node)].child[1] = child; }
};

struct VectorRuns {
  std::vector<share_ns::CoincidentRun> runs;
  bool Append(int64_t first, int64_t end) {
    runs.push_back({first, end});
    return true;
  }
};

}  // namespace qe_ns::geodesic
