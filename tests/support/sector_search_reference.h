// A plain, unoptimised rendering of the sector search's ring scan, step by
// step as the search is defined: the same grid (shape from
// qe_ns::ComputeCellGridShape, points bucketed in index order), the same
// frame and insertion rules, every ring scanned with its in-ring cut-offs,
// no stepping over empty rings and no clipping to the grid. Rings stop after
// the last one that holds a grid cell. Sector tables are sorted vectors.
//
// Its use: search mode 1 depends on the scan order, so it has no brute-force
// oracle; this reference checks that the optimised scan visits the cells in
// the defined order. Keep queries within a few grid widths of the data (the
// reference walks every ring).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "qeengine/neighbour_finder_param.h"

namespace qe_test {

class ReferenceSectorSearch {
 public:
  // box: the data box the finder was given (after its margin). The points
  // are borrowed.
  ReferenceSectorSearch(const std::vector<std::array<double, 2>>& points, const double (&box)[4]);
  // The neighbours in the order NextNeighbour gives them.
  std::vector<int64_t> Find(const NeighboursSearchParam& param, const double* query, int64_t excluded) const;

 private:
  const std::vector<std::array<double, 2>>& points_;
  double box_[4];
  std::vector<std::vector<int32_t>> cells_;
};

}  // namespace qe_test
