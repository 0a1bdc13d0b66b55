// The published tree of a planar or three-dimensional point storage (see
// published_tree.h), which also knows where the records with a non-finite
// coordinate begin.
#pragma once

#include <cstdint>

#include "qeengine/data_storage_node.h"
#include "storage/published_tree.h"

namespace qe_ns {

template <class T, int nRec, int nDim>
class DataStorageTree final : public PublishedTree<share_ns::DataStorageNode<T, nRec, nDim>> {
 public:
  using Node = share_ns::DataStorageNode<T, nRec, nDim>;

  // Records from here on have a non-finite coordinate (the root's second
  // child is then their leaf, with an empty box); record_count when none.
  int64_t finite_end = 0;

  // finite_end as the node store shows it.
  void FindFiniteEnd() {
    finite_end = this->record_count;
    if (this->nodes->size() < 2) return;
    const Node root = this->nodes->GetValue(0);
    if (root.IsLeaf()) return;
    const Node second = this->nodes->GetValue(root.child[1]);
    if (second.IsLeaf() && !(second.box[0][0] <= second.box[1][0])) finite_end = second.first;
  }
};

}  // namespace qe_ns
