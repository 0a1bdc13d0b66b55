// Checks of a node store and a coincident-run store read back from a save
// set, before any query trusts them.
//
// CheckNodeTree (structure): the tree is empty exactly when there are no
// records; the root covers [0, record count); every node covers a non-empty
// range; a node has two children or none; the nodes are in pre-order (child
// 0 right after its parent, child 1 right after child 0's subtree, every
// node reached exactly once); the children's ranges partition their
// parent's. CheckCoincidentRuns: each run covers at least two records inside
// [0, record count) and the runs are increasing and disjoint. These keep
// queries inside the table.
//
// CheckNodeTreeRecords (contents, for a tree that passed CheckNodeTree) holds
// the tree against the records it was read back with: a wrong box would make
// queries miss records, a wrong run would misreport coincident points. The
// boxes must be exactly the ones the build gathers: a leaf's box spans the
// points of its records with finite coordinates (for two-point records its
// average box the finite coordinates of their average points), an inner
// node's boxes are the union of its children's, bounds compared as numbers;
// so every record lies inside its leaf's box and every box inside its
// parent's. Records with a non-finite coordinate lie only in a leaf of their
// own, the root or the root's second child (its box stays [+inf, -inf]).
// Each leaf's records are in the build's leaf order, and the runs are exactly
// the groups of two or more records of one leaf with equal average points.
// Each record is read once, in index order.
//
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

// runs may be null (no leaf holds a run).
template <class T, int nRec, int nDim>
bool CheckNodeTreeRecords(share_ns::AbstractStorage<share_ns::DataStorageNode<T, nRec, nDim>, int64_t>& nodes,
                          share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>* runs,
                          share_ns::AbstractStorage<char, int64_t>& records, uint32_t record_size,
                          int64_t record_count);

}  // namespace qe_ns
