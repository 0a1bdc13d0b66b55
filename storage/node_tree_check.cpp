#include "storage/node_tree_check.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "qeengine/store_window.h"
#include "storage/node_tree_build.h"

namespace qe_ns {

namespace {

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

// The box the build gives the leaf of non-finite records: +inf as minimum and
// -inf as maximum on every axis. Integer cells are always finite.
template <class T, int nDim>
bool IsEmptyBox(const T (&box)[2][nDim]) {
  if constexpr (std::is_floating_point_v<T>) {
    for (int k = 0; k < nDim; ++k) {
      if (!(box[0][k] == std::numeric_limits<T>::infinity() && box[1][k] == -std::numeric_limits<T>::infinity())) {
        return false;
      }
    }
    return true;
  } else {
    (void)box;
    return false;
  }
}

// Inner lies inside outer on every axis; an empty axis [+inf, -inf] lies
// inside anything, a NaN bound inside nothing.
template <class T, int nDim>
bool Inside(const T (&inner)[2][nDim], const T (&outer)[2][nDim]) {
  for (int k = 0; k < nDim; ++k) {
    if (!(inner[0][k] >= outer[0][k] && inner[1][k] <= outer[1][k])) return false;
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
  explicit RunReader(share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>* runs)
      : count_(runs != nullptr ? runs->size() : 0) {
    window_.Attach(runs);
  }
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

template <class T, int nRec, int nDim>
bool CheckNodeTree(share_ns::AbstractStorage<share_ns::DataStorageNode<T, nRec, nDim>, int64_t>& nodes,
                   int64_t record_count) {
  using Node = share_ns::DataStorageNode<T, nRec, nDim>;
  const int64_t count = nodes.size();
  if (record_count < 0 || count < 0) return false;
  if (count == 0 || record_count == 0) return count == 0 && record_count == 0;
  share_ns::StoreWindow<Node> window;
  share_ns::StoreWindow<Node> child;
  window.Attach(&nodes);
  child.Attach(&nodes);
  std::vector<Slot> slots;
  slots.push_back(Slot{0, record_count, 0});
  for (int64_t i = 0; i < count; ++i) {
    if (slots.empty()) return false;
    const Slot slot = slots.back();
    slots.pop_back();
    const Node node = *window.At(i);
    if (slot.index != i || node.first != slot.first || node.end != slot.end || !(node.first < node.end)) return false;
    if (node.child[0] < 0 || node.child[1] < 0) {
      if (node.child[0] != -1 || node.child[1] != -1) return false;
      continue;
    }
    if (node.child[0] != i + 1 || node.child[1] <= node.child[0] || node.child[1] >= count) return false;
    const int64_t split = child.At(i + 1)->end;
    if (!(node.first < split && split < node.end)) return false;
    slots.push_back(Slot{split, node.end, node.child[1]});
    slots.push_back(Slot{node.first, split, i + 1});
  }
  return slots.empty();
}

bool CheckCoincidentRuns(share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>& runs, int64_t record_count) {
  share_ns::StoreWindow<share_ns::CoincidentRun> window;
  window.Attach(&runs);
  int64_t previous_end = 0;
  for (int64_t k = 0, n = runs.size(); k < n; ++k) {
    const share_ns::CoincidentRun run = *window.At(k);
    if (run.first < previous_end || run.end - run.first < 2 || run.end > record_count) return false;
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
  const int64_t root_second = window.At(0)->child[1];
  for (int64_t i = 0; i < count; ++i) {
    const Node node = *window.At(i);
    const bool empty = IsEmptyBox(node.box);
    if (!node.IsLeaf()) {
      if (empty) return false;
      for (const int64_t c : {node.child[0], node.child[1]}) {
        const Node child = *child_window.At(c);
        if (!Inside(child.box, node.box)) return false;
        if constexpr (nRec > 1) {
          if (!Inside(child.average_box, node.average_box)) return false;
        }
      }
      continue;
    }
    if (empty) {
      if (i != 0 && i != root_second) return false;
      if constexpr (nRec > 1) {
        if (!IsEmptyBox(node.average_box)) return false;
      }
    }
    T previous[nDim] = {};
    int64_t group = node.first;
    for (int64_t r = node.first; r < node.end; ++r) {
      T points[nRec][nDim];
      record_window.Read(r * static_cast<int64_t>(record_size), points, static_cast<uint32_t>(sizeof(points)));
      bool finite = true;
      bool inside = true;
      for (int p = 0; p < nRec; ++p) {
        for (int k = 0; k < nDim; ++k) {
          const T v = points[p][k];
          finite = finite && IsFiniteValue(v);
          inside = inside && node.box[0][k] <= v && v <= node.box[1][k];
        }
      }
      if (empty ? finite : !(finite && inside)) return false;
      T average[nDim];
      Builder::Average(points, average);
      if constexpr (nRec > 1) {
        // An average too large for T stays out of the average box.
        for (int k = 0; k < nDim; ++k) {
          if (!empty && IsFiniteValue(average[k]) &&
              !(node.average_box[0][k] <= average[k] && average[k] <= node.average_box[1][k])) {
            return false;
          }
        }
      }
      if (r > node.first) {
        if (!Builder::Less(previous, r - 1, average, r)) return false;
        if (!SameAverage(previous, average)) {
          if (r - group > 1 && !stored_runs.Next(group, r)) return false;
          group = r;
        }
      }
      for (int k = 0; k < nDim; ++k) previous[k] = average[k];
    }
    if (node.end - group > 1 && !stored_runs.Next(group, node.end)) return false;
  }
  return stored_runs.AllRead();
}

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
