// The nearest-first search of the point storages written out plainly, for
// tests that pin the exact order of a sorted query, ties included.
//
// It walks the built tree as the query description does: one binary
// min-heap of {distance, offsets, tag} ordered by distance alone (the
// textbook sift-up on a push, sift-down on a pop), the root first, the
// children of an internal node pushed child 0 then child 1, the records of a
// leaf pushed in index order (an excluded record is never pushed), nodes and
// records measured with the storage's arithmetic. While the count is
// positive every node and record with a non-NaN distance enters the heap,
// later only those within the limit. Which of several entries of equal
// distance comes first follows from that heap alone, so a faster engine
// matches it entry for entry only when it performs the same heap steps.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "qeengine/abstract_storage.h"
#include "qeengine/data_storage_node.h"
#include "support/point_query_oracle.h"

namespace qe_test {

template <int nRec>
using PlanarNodes = share_ns::AbstractStorage<share_ns::DataStorageNode<double, nRec, 2>, int64_t>;

// The first max_results records of a sorted query (kSortedCircle or
// kSortedEllipse) over the built nodes; records and field24 are the
// storage's records in built order (2 x nRec coordinates each) and their
// field-24 values (may be empty when the query does not exclude by field).
template <int nRec>
std::vector<QueryHit> NearestFirstReference(const PlanarNodes<nRec>& nodes,
                                            const std::vector<std::array<double, 4>>& records,
                                            const std::vector<int64_t>& field24, const PointQuery& query,
                                            size_t max_results);

extern template std::vector<QueryHit> NearestFirstReference<1>(const PlanarNodes<1>&,
                                                               const std::vector<std::array<double, 4>>&,
                                                               const std::vector<int64_t>&, const PointQuery&, size_t);
extern template std::vector<QueryHit> NearestFirstReference<2>(const PlanarNodes<2>&,
                                                               const std::vector<std::array<double, 4>>&,
                                                               const std::vector<int64_t>&, const PointQuery&, size_t);

}  // namespace qe_test
