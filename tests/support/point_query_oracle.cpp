/*
 * Measures records one by one against a query and judges a storage's answer by the result.
 * MeasureRecord rejects non-finite records, lets Measure work out match, distance and offsets for
 * the query kind, and applies the limit only to unsorted distance kinds. BruteForceQuery runs it
 * over all records that are not excluded, sorts the candidates where the kind asks for it and
 * works out how many the query returns. CompareQueryResults relies on that order and that number.
 */
#include "support/point_query_oracle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <unordered_map>

#include "qeengine/query_geometry.h"

namespace qe_test {

namespace qg = share_ns::query_geometry;

bool IsSorted(QueryKind kind) { return kind == QueryKind::kSortedCircle || kind == QueryKind::kSortedEllipse; }

namespace {

// Compares bit patterns, so 0.0 and -0.0 differ and a NaN equals one with the same bits.
bool Same(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Distance and offsets of one record; false when it does not match at all
// (for the distance kinds: a NaN distance).
bool Measure(const std::array<double, 4>& r, int nRec, const PointQuery& q, const share_ns::EllipseMatrix& m,
             QueryHit& hit) {
  double lo[2], hi[2];
  for (int k = 0; k < 2; ++k) {
    lo[k] = hi[k] = r[k];
    if (nRec == 2) {
      if (r[2 + k] < lo[k]) {
        lo[k] = r[2 + k];
      } else if (r[2 + k] > hi[k]) {
        hi[k] = r[2 + k];
      }
    }
  }
  hit.distance = 0;
  hit.offsets[0] = hit.offsets[1] = 0;
  switch (q.kind) {
    case QueryKind::kBox:
      for (int k = 0; k < 2; ++k) {
        // The box is half open for points: on an axis from 0 to 1, the value 0 matches and 1 does
        // not.
        if (nRec == 1 && !(q.box[0][k] <= r[k] && r[k] < q.box[1][k])) return false;
        // A two-point record matches when its box overlaps the query's: ending exactly on the
        // query's lower edge counts, starting on its upper edge does not.
        if (nRec == 2 && !(lo[k] < q.box[1][k] && q.box[0][k] <= hi[k])) return false;
      }
      return true;
    case QueryKind::kAtPoint:
      for (int k = 0; k < 2; ++k) {
        if (nRec == 1 && !(r[k] == q.centre[k])) return false;
        if (nRec == 2 && !(lo[k] <= q.centre[k] && q.centre[k] <= hi[k])) return false;
      }
      return true;
    case QueryKind::kCircle:
    case QueryKind::kSortedCircle: {
      const double s = 1.0 / q.a;
      double sum = 0;
      for (int k = 0; k < 2; ++k) {
        double term;
        if (nRec == 1) {
          // The terms keep their sign because they are also reported as offsets.
          term = (r[k] - q.centre[k]) * s;
        } else if (lo[k] > q.centre[k]) {
          // Measures to the nearest edge of the record's box, and an axis on which the centre lies
          // within the box adds nothing. With a = 2 and a box from 3 to 5, centre 1 gives 1,
          // centre 9 gives -2 and centre 4 gives 0.
          term = (lo[k] - q.centre[k]) * s;
        } else if (q.centre[k] > hi[k]) {
          term = (hi[k] - q.centre[k]) * s;
        } else {
          term = 0;
        }
        hit.offsets[k] = term;
        sum += q.absolute_sum ? std::fabs(term) : term * term;
      }
      hit.distance = sum;
      return !std::isnan(sum);
    }
    case QueryKind::kEllipse:
    case QueryKind::kSortedEllipse: {
      if (nRec == 1) {
        const qg::Point t = qg::ApplyEllipse(qg::Point{r[0], r[1]}, q.centre, m);
        hit.offsets[0] = t.x;
        hit.offsets[1] = t.y;
        hit.distance = t.x * t.x + t.y * t.y;
      } else {
        const double box[2][2] = {{lo[0], lo[1]}, {hi[0], hi[1]}};
        // Only the distance is computed for a box against an ellipse; the offsets keep the zeros
        // set above.
        hit.distance = qg::EllipseBoxDistanceByEdges2(box, q.centre, m);
      }
      return !std::isnan(hit.distance);
    }
  }
  return false;
}

}  // namespace

bool MeasureRecord(const std::array<double, 4>& record, int nRec, const PointQuery& query,
                   const share_ns::EllipseMatrix& matrix, QueryHit& hit) {
  // Only the first 2 * nRec numbers belong to the record; with one point the other two are not
  // looked at.
  for (int k = 0; k < 2 * nRec; ++k)
    if (!std::isfinite(record[k])) return false;
  if (!Measure(record, nRec, query, matrix, hit)) return false;
  const bool distance_kind = query.kind != QueryKind::kBox && query.kind != QueryKind::kAtPoint;
  // Sorted kinds let records over the limit through, because the nearest count of them are
  // returned whatever their distance.
  return IsSorted(query.kind) || !distance_kind || hit.distance <= query.limit;
}

OracleResult BruteForceQuery(const std::vector<std::array<double, 4>>& records, int nRec, const PointQuery& query,
                             const std::vector<int64_t>& field24) {
  OracleResult result;
  const share_ns::EllipseMatrix matrix = qg::MakeEllipseMatrix(query.a, query.b, query.angle);
  for (size_t i = 0; i < records.size(); ++i) {
    const int64_t index = static_cast<int64_t>(i);
    // Indices start at 0, so the default of -1 excludes nothing.
    if (!query.exclude_by_field && index == query.excluded) continue;
    if (query.exclude_by_field && !field24.empty() && field24[i] == query.excluded) continue;
    QueryHit hit{index, 0, {0, 0}};
    if (MeasureRecord(records[i], nRec, query, matrix, hit)) result.hits.push_back(hit);
  }
  if (!IsSorted(query.kind)) {
    result.selected = result.hits.size();
    return result;
  }
  std::sort(result.hits.begin(), result.hits.end(), [](const QueryHit& a, const QueryHit& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.record < b.record);
  });
  const size_t count = query.count > 0 ? static_cast<size_t>(query.count) : 0;
  // With distances 0.5, 2 and 3 and a count of 2, a limit of 1 selects 2 records and a limit of 3
  // selects all three. The hits beyond n stay in the list as candidates for ties.
  size_t n = 0;
  while (n < result.hits.size() && (n < count || result.hits[n].distance <= query.limit)) ++n;
  result.selected = n;
  return result;
}

std::string CompareQueryResults(const PointQuery& query, const OracleResult& expected,
                                const std::vector<QueryHit>& actual) {
  std::ostringstream out;
  // Seventeen significant digits tell any two different doubles apart in the message.
  out.precision(17);
  // Checking the size first also keeps the indexing of expected.hits below within range.
  if (actual.size() != expected.selected) {
    out << "returned " << actual.size() << " records, expected " << expected.selected;
    return out.str();
  }
  if (!IsSorted(query.kind)) {
    for (size_t i = 0; i < actual.size(); ++i) {
      const QueryHit& a = actual[i];
      const QueryHit& e = expected.hits[i];
      if (a.record != e.record || !Same(a.distance, e.distance) || !Same(a.offsets[0], e.offsets[0]) ||
          !Same(a.offsets[1], e.offsets[1])) {
        out << "at " << i << ": record " << a.record << " d " << a.distance << " expected record " << e.record
            << " d " << e.distance;
        return out.str();
      }
    }
    return {};
  }
  // Sorted results are looked up by record, not by position, since tied records may come in any
  // order. A match is erased once used, so a record returned twice is not found the second time.
  std::unordered_map<int64_t, const QueryHit*> by_record;
  for (const QueryHit& h : expected.hits) by_record[h.record] = &h;
  std::vector<double> distances;
  for (size_t i = 0; i < actual.size(); ++i) {
    const QueryHit& a = actual[i];
    if (i > 0 && a.distance < actual[i - 1].distance) {
      out << "not nearest first at " << i;
      return out.str();
    }
    const auto it = by_record.find(a.record);
    if (it == by_record.end()) {
      out << "record " << a.record << " is no candidate (or returned twice)";
      return out.str();
    }
    const QueryHit& e = *it->second;
    if (!Same(a.distance, e.distance) || !Same(a.offsets[0], e.offsets[0]) || !Same(a.offsets[1], e.offsets[1])) {
      out << "record " << a.record << " d " << a.distance << " expected " << e.distance;
      return out.str();
    }
    by_record.erase(it);
    distances.push_back(a.distance);
  }
  // Both lists ascend, so comparing them by position compares the multisets. If the candidates lie
  // at 1, 2 and 2 and two are selected, either record at 2 passes, but leaving out the one at 1
  // does not.
  for (size_t i = 0; i < distances.size(); ++i) {
    if (!Same(distances[i], expected.hits[i].distance)) {
      out << "distance multiset differs at " << i << ": " << distances[i] << " vs " << expected.hits[i].distance;
      return out.str();
    }
  }
  return {};
}

}  // namespace qe_test
