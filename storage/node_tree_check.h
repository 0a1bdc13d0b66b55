// Structural checks of a node store and a coincident-run store read back
// from a save set, before any query trusts them.
//
// A tree passes when: it is empty exactly when there are no records; the
// root covers [0, record count); every node covers a non-empty range; a node
// has two children or none; the nodes are in pre-order (child 0 right after
// its parent, child 1 right after child 0's subtree, every node reached
// exactly once); the children's ranges partition their parent's. Runs pass
// when each covers at least two records inside [0, record count) and they
// are increasing and disjoint. Box contents are not checked (a wrong box
// makes queries miss records, it cannot make them read outside the table).
// The checks read the stores through windows and allocate a stack bounded by
// the node count; a store that cannot map a window throws the integer 1.
#pragma once

#include <cstdint>

#include "qeengine/abstract_storage.h"
#include "qeengine/data_storage_node.h"

namespace qe_ns {

template <class T, int nRec, int nDim>
bool CheckNodeTree(share_ns::AbstractStorage<share_ns::DataStorageNode<T, nRec, nDim>, int64_t>& nodes,
                   int64_t record_count);

bool CheckCoincidentRuns(share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>& runs, int64_t record_count);

}  // namespace qe_ns
