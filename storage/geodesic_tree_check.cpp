#include "storage/geodesic_tree_check.h"

#include <vector>

namespace qe_ns::geodesic {
namespace {

// A node the walk expects next: its index and range.
struct Slot {
  int64_t index;
  int64_t first;
  int64_t end;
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
  std::vector<Slot> pending{Slot{0, 0, record_count}};
  for (int64_t i = 0; i < count; ++i) {
    if (pending.empty()) return false;
    const Slot slot = pending.back();
    pending.pop_back();
    at.set_position(i);
    const Node node = *at;
    if (slot.index != i || node.first != slot.first || node.end != slot.end || !(node.first < node.end)) {
      return false;
    }
    if (node.child[0] < 0 || node.child[1] < 0) {
      if (node.child[0] != -1 || node.child[1] != -1) return false;
      continue;
    }
    if (node.child[0] != i + 1 || node.child[1] <= node.child[0] || node.child[1] >= count) return false;
    child.set_position(i + 1);
    const int64_t split = child->end;
    if (!(node.first < split && split < node.end)) return false;
    pending.push_back(Slot{node.child[1], split, node.end});
    pending.push_back(Slot{i + 1, node.first, split});
  }
  return pending.empty();
}

bool CheckGeodesicRuns(const share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>& runs,
                       int64_t record_count) {
  auto at = runs.begin();
  int64_t previous_end = 0;
  for (int64_t k = 0, n = runs.size(); k < n; ++k) {
    at.set_position(k);
    const share_ns::CoincidentRun run = *at;
    if (run.first < previous_end || run.end - run.first < 2 || run.end > record_count) return false;
    previous_end = run.end;
  }
  return true;
}

}  // namespace qe_ns::geodesic
