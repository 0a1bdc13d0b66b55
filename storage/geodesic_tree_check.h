// Validation of a geodesic tree read back from a save set, before any query
// trusts it.
//
// CheckGeodesicNodes: the store is empty exactly when there are no records;
// the root covers [0, records); nodes are in pre-order with child 0 right
// after its parent and child 1 after child 0's subtree, both inside the
// store; every node covers a non-empty range, the children split their
// parent's range at one index; a leaf has no children. Every node is
// reached exactly once, so queries can neither leave the records nor loop.
// CheckGeodesicRuns: every run holds two or more records inside
// [0, records), runs increase and do not overlap.
//
// These keep queries inside the table.
//
// CheckGeodesicRecords (for a tree that passed CheckGeodesicNodes) holds the
// tree against the records it was read back with, since the queries prune
// whole subtrees by their spheres: every node's radius must be the one the
// build measures from its stored centroid (the root of the largest squared
// distance of a point with three finite coordinates in its range, compared
// exactly), so every such record lies inside the sphere of every node that
// covers it; a node without any such record has a NaN centroid and radius.
// Each leaf's records are in the build's leaf order, and the runs are
// exactly the groups of two or more records of one leaf with three equal
// coordinates. Each record is read once, in index order, and measured
// against its leaf and every ancestor. The centroid itself is a sum in the
// record order of the node's creation and is not recomputed; corners,
// levels and octant bits serve only the build and are not judged.
//
// Reads go through the stores' windows and may throw the integer 1.
#pragma once

#include <cstdint>

#include "qeengine/abstract_storage.h"
#include "qeengine/geodesic_node.h"

namespace qe_ns::geodesic {

bool CheckGeodesicNodes(const share_ns::AbstractStorage<share_ns::DataStorageGeodesicNode, int64_t>& nodes,
                        int64_t record_count);
bool CheckGeodesicRuns(const share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>& runs,
                       int64_t record_count);
// runs may be null (no leaf holds a run).
bool CheckGeodesicRecords(const share_ns::AbstractStorage<share_ns::DataStorageGeodesicNode, int64_t>& nodes,
                          const share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>* runs,
                          const share_ns::AbstractStorage<char, int64_t>& records, uint32_t record_size,
                          int64_t record_count);

}  // namespace qe_ns::geodesic
