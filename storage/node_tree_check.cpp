#include "storage/node_tree_check.h"

#include <vector>

#include "qeengine/store_window.h"

namespace qe_ns {

namespace {

struct Slot {
  int64_t first;
  int64_t end;
  int64_t index;  // the node that must fill the slot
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

}  // namespace qe_ns
