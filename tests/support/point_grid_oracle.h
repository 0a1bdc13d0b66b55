// The brute-force query oracle over a uniform grid of cells, for large data
// sets: a query tests, with the oracle's exact arithmetic, every record of
// every cell that can hold a result, so it gives the answer of
// BruteForceQuery without scanning all records.
//
// Unsorted kinds scan the cells of the query's bounding region. Sorted kinds
// scan square rings of cells around the centre until the records found so
// far include every record nearer than anything outside the scanned square
// (the distance of the square's outside, mapped through the query's metric,
// is a lower bound) for the count and the limit asked. A two-point record is
// listed in every cell its box meets. Read-only after construction: any
// number of threads may query one oracle.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/point_query_oracle.h"

namespace qe_test {

class GridQueryOracle {
 public:
  GridQueryOracle(std::vector<std::array<double, 4>> records, int nRec, std::vector<int64_t> field24, double cell);

  // The oracle's answer; for sorted kinds only the first `prefix` results
  // are expected (a caller that stops reading after them).
  OracleResult Query(const PointQuery& query, size_t prefix) const;

  const std::vector<std::array<double, 4>>& records() const { return records_; }

 private:
  void Test(int64_t record, const PointQuery& query, const share_ns::EllipseMatrix& matrix,
            std::vector<QueryHit>& hits) const;
  void ScanCells(int64_t x0, int64_t y0, int64_t x1, int64_t y1, const PointQuery& query,
                 std::vector<QueryHit>& hits) const;

  std::vector<std::array<double, 4>> records_;
  int n_rec_;
  std::vector<int64_t> field24_;
  double cell_;
  double origin_[2] = {0, 0};
  int64_t nx_ = 0;
  int64_t ny_ = 0;
  std::vector<uint32_t> cell_start_;
  std::vector<uint32_t> cell_records_;
};

}  // namespace qe_test
