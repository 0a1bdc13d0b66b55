// The built tree of a point storage as its cursors see it: the node store,
// the coincident runs and a snapshot of the record layout, shared between
// the storage and the cursors started on it.
//
// A tree is immutable once published. The storage retires it (QueryAnchor)
// before it changes, closes or destroys any store behind it; cursors then
// drop their windows without touching the stores. The record store is
// borrowed from the table and valid only while the tree is not retired.
#pragma once

#include <cstdint>
#include <memory>

#include "qeengine/abstract_storage.h"
#include "qeengine/data_storage_node.h"
#include "qeengine/records_query.h"

namespace qe_ns {

template <class T, int nRec, int nDim>
class DataStorageTree final : public share_ns::QueryAnchor {
 public:
  using Node = share_ns::DataStorageNode<T, nRec, nDim>;
  using NodeStore = share_ns::AbstractStorage<Node, int64_t>;
  using RunStore = share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>;
  using ByteStore = share_ns::AbstractStorage<char, int64_t>;

  std::shared_ptr<NodeStore> nodes;  // never null
  std::shared_ptr<RunStore> runs;    // null when no leaf holds a run
  ByteStore* records = nullptr;
  uint32_t record_size = 0;
  int64_t record_count = 0;      // the records the tree covers
  int32_t field24_offset = -1;   // byte offset of field 24 in a record, -1 when absent
  // Records from here on have a non-finite coordinate (the root's second
  // child is then their leaf, with an empty box); record_count when none.
  int64_t finite_end = 0;

  // finite_end as the node store shows it.
  void FindFiniteEnd() {
    finite_end = record_count;
    if (nodes->size() < 2) return;
    const Node root = nodes->GetValue(0);
    if (root.IsLeaf()) return;
    const Node second = nodes->GetValue(root.child[1]);
    if (second.IsLeaf() && !(second.box[0][0] <= second.box[1][0])) finite_end = second.first;
  }
};

}  // namespace qe_ns
