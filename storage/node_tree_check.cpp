/*
 * Checks a stored tree in three passes that read the stores and stop at the first mismatch.
 * CheckNodeTree tests node ranges and child links alone, CheckCoincidentRuns the order and bounds
 * of the runs, and CheckNodeTreeRecords recomputes boxes, leaf order and runs from the record
 * bytes. The last one follows child indices and record ranges without testing them, so it needs
 * nodes that CheckNodeTree has accepted for the same record count. It uses the builder's own
 * Average and Less, so both sides agree on rounding and on NaN.
 */
#include "storage/node_tree_check.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "qeengine/store_window.h"
#include "storage/node_tree_build.h"

namespace qe_ns {

namespace {

// A subtree still expected: the record range it must cover and the position its top node must
// have.
struct Slot {
  int64_t first;
  int64_t end;
  int64_t index;  // the node that must fill the slot
};

template <class T>
bool IsFiniteValue(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(v);
  } else {
    (void)v;
    return true;
  }
}

// A box as the build gathers it: over finite values only, [+inf, -inf] (for
// integer cells [max, min]) before the first.
template <class T, int nDim>
struct Box {
  // Minimums first, then maximums, the layout of the node's own box, so SameBox can compare them
  // index by index.
  T bounds[2][nDim];
  Box() {
    for (int k = 0; k < nDim; ++k) {
      if constexpr (std::is_floating_point_v<T>) {
        bounds[0][k] = std::numeric_limits<T>::infinity();
        bounds[1][k] = -std::numeric_limits<T>::infinity();
      } else {
        bounds[0][k] = std::numeric_limits<T>::max();
        bounds[1][k] = std::numeric_limits<T>::min();
      }
    }
  }
  // Two separate tests, not an else: the first value has to replace both inverted bounds.
  void Widen(int k, T v) {
    if (v < bounds[0][k]) bounds[0][k] = v;
    if (v > bounds[1][k]) bounds[1][k] = v;
  }
};

// The point box and the average box of a leaf's finite records. An average
// too large for T stays out of its axis, as in the build.
template <class T, int nDim>
struct Boxes {
  Box<T, nDim> points;
  Box<T, nDim> average;
  // The average box is gathered for one-point records as well, but compared only when a record has
  // two points.
  template <int nRec>
  void Widen(const T (&p)[nRec][nDim], const T (&a)[nDim]) {
    for (int q = 0; q < nRec; ++q)
      for (int k = 0; k < nDim; ++k) points.Widen(k, p[q][k]);
    for (int k = 0; k < nDim; ++k) {
      if (IsFiniteValue(a[k])) average.Widen(k, a[k]);
    }
  }
};

template <class T, int nRec, int nDim>
bool FinitePoints(const T (&p)[nRec][nDim]) {
  for (int q = 0; q < nRec; ++q)
    for (int k = 0; k < nDim; ++k)
      if (!IsFiniteValue(p[q][k])) return false;
  return true;
}

// Bounds compared as numbers: which of 0 and -0 a box keeps depends on the
// order in which the build met its records.
template <class T, int nDim>
bool SameBox(const T (&stored)[2][nDim], const Box<T, nDim>& found) {
  // The negated equality also rejects a stored NaN. Two empty boxes match, since infinities of the
  // same sign are equal.
  for (int k = 0; k < nDim; ++k) {
    if (!(stored[0][k] == found.bounds[0][k] && stored[1][k] == found.bounds[1][k])) return false;
  }
  return true;
}

// A parent's box is the union of its children's (each axis: the smaller
// minimum, the larger maximum), as the records it covers give it.
template <class T, int nDim>
bool IsUnion(const T (&parent)[2][nDim], const T (&low)[2][nDim], const T (&high)[2][nDim]) {
  // An empty child box drops out: its minimum of +inf and maximum of -inf lose to the other
  // child's values. A root above a non-finite leaf thus has the box of its finite child.
  for (int k = 0; k < nDim; ++k) {
    const T minimum = high[0][k] < low[0][k] ? high[0][k] : low[0][k];
    const T maximum = high[1][k] > low[1][k] ? high[1][k] : low[1][k];
    if (!(parent[0][k] == minimum && parent[1][k] == maximum)) return false;
  }
  return true;
}

template <class T, int nDim>
bool SameAverage(const T (&a)[nDim], const T (&b)[nDim]) {
  for (int k = 0; k < nDim; ++k) {
    if (!(a[k] == b[k])) return false;  // NaN never equals
  }
  return true;
}

// The stored runs, compared one by one with the runs the records give.
class RunReader {
 public:
  // A null store counts as holding no runs; Next then returns false before it asks the window for
  // an element.
  explicit RunReader(share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>* runs)
      : count_(runs != nullptr ? runs->size() : 0) {
    window_.Attach(runs);
  }
  // Consumes one stored run, matching or not. This works as a single forward pass because the
  // leaves are visited in ascending record order.
  bool Next(int64_t first, int64_t end) {
    if (next_ >= count_) return false;
    const share_ns::CoincidentRun run = *window_.At(next_++);
    return run.first == first && run.end == end;
  }
  bool AllRead() const { return next_ == count_; }

 private:
  share_ns::StoreWindow<share_ns::CoincidentRun> window_;
  int64_t count_;
  int64_t next_ = 0;
};

}  // namespace

// Walks the nodes in storage order against a stack of expected slots, which proves that the order
// is pre-order and that the leaves tile [0, record_count) without gap or overlap.
template <class T, int nRec, int nDim>
bool CheckNodeTree(share_ns::AbstractStorage<share_ns::DataStorageNode<T, nRec, nDim>, int64_t>& nodes,
                   int64_t record_count) {
  using Node = share_ns::DataStorageNode<T, nRec, nDim>;
  const int64_t count = nodes.size();
  if (record_count < 0 || count < 0) return false;
  // An empty tree and an empty record set are accepted only together.
  if (count == 0 || record_count == 0) return count == 0 && record_count == 0;
  share_ns::StoreWindow<Node> window;
  share_ns::StoreWindow<Node> child;
  window.Attach(&nodes);
  child.Attach(&nodes);
  std::vector<Slot> slots;
  slots.push_back(Slot{0, record_count, 0});
  for (int64_t i = 0; i < count; ++i) {
    // Nodes are left over although the tree is already complete.
    if (slots.empty()) return false;
    const Slot slot = slots.back();
    slots.pop_back();
    const Node node = *window.At(i);
    // The index test catches a second child link that does not point just past the end of the
    // first subtree.
    if (slot.index != i || node.first != slot.first || node.end != slot.end || !(node.first < node.end)) return false;
    if (node.child[0] < 0 || node.child[1] < 0) {
      // A leaf has -1 in both places; a single missing child or another negative value is refused.
      if (node.child[0] != -1 || node.child[1] != -1) return false;
      continue;
    }
    // child[1] < count together with child[1] > i + 1 also proves that i + 1 is a valid index for
    // the read below.
    if (node.child[0] != i + 1 || node.child[1] <= node.child[0] || node.child[1] >= count) return false;
    // The first child's end serves as the split before that child has been checked; its own turn
    // comes in the next iteration. Strict bounds keep both halves non-empty.
    const int64_t split = child.At(i + 1)->end;
    if (!(node.first < split && split < node.end)) return false;
    // Pushed first, so it waits under the first child. For a root [0, 40) with child[1] = 4 and a
    // first child ending at 18, nodes 1 to 3 must use up [0, 18) before node 4 is matched with
    // [18, 40).
    slots.push_back(Slot{split, node.end, node.child[1]});
    slots.push_back(Slot{node.first, split, i + 1});
  }
  // A slot left here is a subtree whose nodes are absent.
  return slots.empty();
}

bool CheckCoincidentRuns(share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>& runs, int64_t record_count) {
  share_ns::StoreWindow<share_ns::CoincidentRun> window;
  window.Attach(&runs);
  // Starting at 0 also rules out a negative first. Later runs may touch, as [3, 5) and [5, 7) do,
  // but not overlap.
  int64_t previous_end = 0;
  for (int64_t k = 0, n = runs.size(); k < n; ++k) {
    const share_ns::CoincidentRun run = *window.At(k);
    // Ordered so that no difference of two stored values can overflow.
    if (run.first < previous_end || run.end > record_count || run.end < 2 || run.first > run.end - 2) return false;
    previous_end = run.end;
  }
  return true;
}

template <class T, int nRec, int nDim>
bool CheckNodeTreeRecords(share_ns::AbstractStorage<share_ns::DataStorageNode<T, nRec, nDim>, int64_t>& nodes,
                          share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>* runs,
                          share_ns::AbstractStorage<char, int64_t>& records, uint32_t record_size,
                          int64_t record_count) {
  using Node = share_ns::DataStorageNode<T, nRec, nDim>;
  using Builder = NodeTreeBuilder<T, nRec, nDim>;
  const int64_t count = nodes.size();
  RunReader stored_runs(runs);
  if (count == 0) return record_count == 0 && stored_runs.AllRead();
  share_ns::StoreWindow<Node> window;
  share_ns::StoreWindow<Node> child_window;
  share_ns::StoreWindow<char> record_window;
  window.Attach(&nodes);
  child_window.Attach(&nodes);
  record_window.Attach(&records);
  // This is -1 when the root is a leaf, and then matches no node index.
  const int64_t root_second = window.At(0)->child[1];
  for (int64_t i = 0; i < count; ++i) {
    const Node node = *window.At(i);
    if (!node.IsLeaf()) {
      const Node low = *child_window.At(node.child[0]);
      const Node high = *child_window.At(node.child[1]);
      // Inner nodes need no record reads: leaf boxes are compared with the records, and unions
      // carry that result up to the root.
      if (!IsUnion(node.box, low.box, high.box)) return false;
      if constexpr (nRec > 1) {
        if (!IsUnion(node.average_box, low.average_box, high.average_box)) return false;
      }
      continue;
    }
    Boxes<T, nDim> found;
    bool some_finite = false;
    bool some_not_finite = false;
    // The zeros are never compared, because the first record of a leaf skips the order test.
    T previous[nDim] = {};
    // Start of the current stretch of equal averages. It restarts with each leaf, so a run cannot
    // span two leaves.
    int64_t group = node.first;
    for (int64_t r = node.first; r < node.end; ++r) {
      T points[nRec][nDim];
      record_window.Read(r * static_cast<int64_t>(record_size), points, static_cast<uint32_t>(sizeof(points)));
      T average[nDim];
      Builder::Average(points, average);
      if (FinitePoints(points)) {
        some_finite = true;
        found.Widen(points, average);
      } else {
        some_not_finite = true;
      }
      if (r > node.first) {
        // Equal averages pass because r - 1 is below r, so only a real descent in the order fails.
        if (!Builder::Less(previous, r - 1, average, r)) return false;
        if (!SameAverage(previous, average)) {
          // A stretch is reported once its successor differs. Averages 1, 1, 2, 3, 3 from record
          // 10 ask for [10, 12) at r = 12 and nothing at r = 13. NaN averages equal nothing and
          // stay stretches of one.
          if (r - group > 1 && !stored_runs.Next(group, r)) return false;
          group = r;
        }
      }
      for (int k = 0; k < nDim; ++k) previous[k] = average[k];
    }
    // The last stretch has no successor to close it; in the example this asks for [13, 15).
    if (node.end - group > 1 && !stored_runs.Next(group, node.end)) return false;
    // The records with a non-finite coordinate have a leaf of their own,
    // the root or its second child.
    if (some_not_finite && (some_finite || (i != 0 && i != root_second))) return false;
    // In a leaf of non-finite records nothing was widened, so the stored box must be the empty
    // one.
    if (!SameBox(node.box, found.points)) return false;
    if constexpr (nRec > 1) {
      if (!SameBox(node.average_box, found.average)) return false;
    }
  }
  // Stored runs that no leaf accounted for make the check fail.
  return stored_runs.AllRead();
}

// The same five combinations that NodeTreeBuilder is instantiated for, whose Average and Less the
// record check calls.
template bool CheckNodeTree<double, 1, 2>(share_ns::AbstractStorage<share_ns::DataStorageNode<double, 1, 2>, int64_t>&,
                                          int64_t);
template bool CheckNodeTree<double, 2, 2>(share_ns::AbstractStorage<share_ns::DataStorageNode<double, 2, 2>, int64_t>&,
                                          int64_t);
template bool CheckNodeTree<double, 1, 3>(share_ns::AbstractStorage<share_ns::DataStorageNode<double, 1, 3>, int64_t>&,
                                          int64_t);
template bool CheckNodeTree<int32_t, 1, 2>(
    share_ns::AbstractStorage<share_ns::DataStorageNode<int32_t, 1, 2>, int64_t>&, int64_t);
template bool CheckNodeTree<int32_t, 2, 2>(
    share_ns::AbstractStorage<share_ns::DataStorageNode<int32_t, 2, 2>, int64_t>&, int64_t);

#define QE_INSTANTIATE_TREE_RECORDS_CHECK(T, R, D)                                                                   \
  template bool CheckNodeTreeRecords<T, R, D>(share_ns::AbstractStorage<share_ns::DataStorageNode<T, R, D>, int64_t>&, \
                                              share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>*,            \
                                              share_ns::AbstractStorage<char, int64_t>&, uint32_t, int64_t);
QE_INSTANTIATE_TREE_RECORDS_CHECK(double, 1, 2)
QE_INSTANTIATE_TREE_RECORDS_CHECK(double, 2, 2)
QE_INSTANTIATE_TREE_RECORDS_CHECK(double, 1, 3)
QE_INSTANTIATE_TREE_RECORDS_CHECK(int32_t, 1, 2)
QE_INSTANTIATE_TREE_RECORDS_CHECK(int32_t, 2, 2)
#undef QE_INSTANTIATE_TREE_RECORDS_CHECK

}  // namespace qe_ns
