// A brute-force oracle for the storage-based neighbour finder
// (DataStorageNeighborFinder): the record stream the storage's query
// delivers is formed directly from the records (nearest first when the
// search is ordered: the first `count` records whatever their distance, then
// those within the limit; otherwise every record within the limit in index
// order), and the finder's per-sector quotas are then applied to it as the
// search defines them. Distances and ellipse offsets use the storage's own
// arithmetic (offsets times 1 / scale; the ellipse matrix of the query
// geometry), so boundary decisions agree.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "qeengine/neighbour_finder_param.h"

namespace qe_test {

struct StorageFinderHit {
  int64_t record;
  double distance;
};

// points: the storage's records in their (built) order. Returns the
// neighbours in the order the finder gives them; code receives 0 or 1 (a
// sector type without an algorithm met by a record).
std::vector<StorageFinderHit> ExpectedStorageNeighbours(const std::vector<std::array<double, 2>>& points,
                                                        const NeighboursSearchParam& param, bool distance_unit,
                                                        const double* query, int64_t excluded, int* code);

}  // namespace qe_test
