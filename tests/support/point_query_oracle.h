// A brute-force oracle for the point-storage queries: every record is
// tested with the query's own arithmetic, no tree involved, and the
// results are compared with what a storage returned.
//
// Records are planar, one point (x, y) or two points (x0, y0, x1, y1) each;
// records with a non-finite coordinate never match. Unsorted kinds must
// return exactly the oracle's records in increasing index order with equal
// distances and offsets. Sorted kinds return records by increasing distance:
// the first `count` of them whatever their distance, then those within the
// limit; ties make the choice at the boundary open, so the comparison checks
// the order, every returned record's distance and offsets, and the multiset
// of distances.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qeengine/query_geometry.h"

namespace qe_test {

enum class QueryKind { kBox = 1, kSortedCircle = 2, kSortedEllipse = 3, kCircle = 4, kEllipse = 5, kAtPoint = 6 };

struct PointQuery {
  QueryKind kind = QueryKind::kCircle;
  double centre[2] = {0, 0};  // also the point of kAtPoint
  double a = 1;
  double b = 1;
  double angle = 0;
  double limit = 0;
  int count = 0;
  bool absolute_sum = false;
  double box[2][2] = {{0, 0}, {0, 0}};
  int64_t excluded = -1;
  bool exclude_by_field = false;
};

struct QueryHit {
  int64_t record;
  double distance;
  double offsets[2];
};

// Unsorted kinds: hits are the results, in index order. Sorted kinds: hits
// are every candidate ordered by (distance, record), of which the query
// returns the first `selected` (up to ties).
struct OracleResult {
  std::vector<QueryHit> hits;
  size_t selected = 0;
};

// records: 2 x nRec coordinates each; field24: the records' field-24 values
// (may be empty when no query excludes by field).
OracleResult BruteForceQuery(const std::vector<std::array<double, 4>>& records, int nRec, const PointQuery& query,
                             const std::vector<int64_t>& field24);

bool IsSorted(QueryKind kind);

// One record: false when it cannot be a result (a non-finite coordinate, no
// match, a NaN distance, or for the unsorted distance kinds a distance over
// the limit); else its distance and offsets. Exclusion is the caller's.
// matrix: the query's ellipse matrix (MakeEllipseMatrix of a, b, angle).
bool MeasureRecord(const std::array<double, 4>& record, int nRec, const PointQuery& query,
                   const share_ns::EllipseMatrix& matrix, QueryHit& hit);

// Empty when the results agree, else a description of the first difference.
std::string CompareQueryResults(const PointQuery& query, const OracleResult& expected,
                                const std::vector<QueryHit>& actual);

}  // namespace qe_test
