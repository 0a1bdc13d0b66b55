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
// The node contents a query only computes with (spheres, corners, levels)
// are not judged: odd values there give odd results, never unsafe reads.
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

}  // namespace qe_ns::geodesic
