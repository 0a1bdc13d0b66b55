/*
 * Indexes records by the grid cells they touch and answers queries from the few cells that matter.
 * The constructor lays the grid over the finite records and packs the cell lists into two flat
 * arrays, which the queries only read. A query turns coordinates into cell indices, scans cell
 * ranges clipped to the grid, and has each listed record measured by the shared MeasureRecord.
 * Unsorted kinds need one scan; sorted kinds widen the scan ring by ring until a distance bound
 * shows that nothing outside can change the answer.
 */
#include "support/point_grid_oracle.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qe_test {

namespace {

bool Finite(const std::array<double, 4>& r, int n_rec) {
  for (int k = 0; k < 2 * n_rec; ++k)
    if (!std::isfinite(r[k])) return false;
  return true;
}

// Two-point records may give their corners in any order, so the box is the minimum and maximum per
// axis; a single point gives a box of zero size.
void Bounds(const std::array<double, 4>& r, int n_rec, double (&lo)[2], double (&hi)[2]) {
  for (int k = 0; k < 2; ++k) {
    lo[k] = hi[k] = r[k];
    if (n_rec == 2) {
      lo[k] = std::min(lo[k], r[2 + k]);
      hi[k] = std::max(hi[k], r[2 + k]);
    }
  }
}

}  // namespace

GridQueryOracle::GridQueryOracle(std::vector<std::array<double, 4>> records, int nRec, std::vector<int64_t> field24,
                                 double cell)
    : records_(std::move(records)), n_rec_(nRec), field24_(std::move(field24)), cell_(cell) {
  double lo[2] = {INFINITY, INFINITY};
  double hi[2] = {-INFINITY, -INFINITY};
  for (const auto& r : records_) {
    if (!Finite(r, n_rec_)) continue;
    double a[2], b[2];
    Bounds(r, n_rec_, a, b);
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::min(lo[k], a[k]);
      hi[k] = std::max(hi[k], b[k]);
    }
  }
  // Without a finite record the bounds stay infinite and inverted. nx_ then stays 0, which Query
  // takes as the sign of an empty grid.
  if (!(lo[0] <= hi[0])) return;
  origin_[0] = lo[0];
  origin_[1] = lo[1];
  // The extra cell holds the maximum when the extent is a whole number of cells: width 10 with
  // cell 2.5 gives 5 columns, and the value 10 falls in column 4.
  nx_ = static_cast<int64_t>(std::floor((hi[0] - lo[0]) / cell_)) + 1;
  ny_ = static_cast<int64_t>(std::floor((hi[1] - lo[1]) / cell_)) + 1;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // (cell, record)
  for (size_t i = 0; i < records_.size(); ++i) {
    if (!Finite(records_[i], n_rec_)) continue;
    double a[2], b[2];
    Bounds(records_[i], n_rec_, a, b);
    const int64_t x0 = static_cast<int64_t>(std::floor((a[0] - origin_[0]) / cell_));
    const int64_t y0 = static_cast<int64_t>(std::floor((a[1] - origin_[1]) / cell_));
    const int64_t x1 = std::min(nx_ - 1, static_cast<int64_t>(std::floor((b[0] - origin_[0]) / cell_)));
    const int64_t y1 = std::min(ny_ - 1, static_cast<int64_t>(std::floor((b[1] - origin_[1]) / cell_)));
    for (int64_t y = y0; y <= y1; ++y)
      for (int64_t x = x0; x <= x1; ++x) entries.emplace_back(static_cast<uint32_t>(y * nx_ + x), uint32_t(i));
  }
  // Sorting by cell, then record, puts the entries in the order in which cell_records_ stores
  // them.
  std::sort(entries.begin(), entries.end());
  cell_start_.assign(static_cast<size_t>(nx_ * ny_ + 1), 0);
  // Counts go one slot late so that the running sum turns them into start positions. Entries in
  // cells 0, 0 and 2 of a three-cell grid give 0, 2, 0, 1 and then 0, 2, 2, 3; cell c owns the
  // range from cell_start_[c] up to cell_start_[c + 1].
  for (const auto& e : entries) ++cell_start_[e.first + 1];
  for (size_t c = 1; c < cell_start_.size(); ++c) cell_start_[c] += cell_start_[c - 1];
  cell_records_.reserve(entries.size());
  for (const auto& e : entries) cell_records_.push_back(e.second);
}

void GridQueryOracle::Test(int64_t record, const PointQuery& query, const share_ns::EllipseMatrix& matrix,
                           std::vector<QueryHit>& hits) const {
  // excluded is a record index or a field-24 value, depending on exclude_by_field; an empty
  // field24_ turns the second form off.
  if (!query.exclude_by_field && record == query.excluded) return;
  if (query.exclude_by_field && !field24_.empty() && field24_[static_cast<size_t>(record)] == query.excluded) return;
  QueryHit hit{record, 0, {0, 0}};
  if (MeasureRecord(records_[static_cast<size_t>(record)], n_rec_, query, matrix, hit)) hits.push_back(hit);
}

void GridQueryOracle::ScanCells(int64_t x0, int64_t y0, int64_t x1, int64_t y1, const PointQuery& query,
                                std::vector<QueryHit>& hits) const {
  const share_ns::EllipseMatrix matrix = share_ns::query_geometry::MakeEllipseMatrix(query.a, query.b, query.angle);
  // Callers may pass ranges that lie partly or wholly outside the grid. Clipping leaves a range
  // wholly outside with its start past its end, so the loops do not run.
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, nx_ - 1);
  y1 = std::min<int64_t>(y1, ny_ - 1);
  for (int64_t y = y0; y <= y1; ++y)
    for (int64_t x = x0; x <= x1; ++x) {
      const size_t c = static_cast<size_t>(y * nx_ + x);
      for (uint32_t k = cell_start_[c]; k < cell_start_[c + 1]; ++k) Test(cell_records_[k], query, matrix, hits);
    }
}

OracleResult GridQueryOracle::Query(const PointQuery& q, size_t prefix) const {
  OracleResult result;
  // Two-point records are listed in every cell they meet: keep one hit each.
  const auto unique = [this](std::vector<QueryHit>& hits) {
    if (n_rec_ == 1) return;
    std::sort(hits.begin(), hits.end(), [](const QueryHit& a, const QueryHit& b) { return a.record < b.record; });
    hits.erase(std::unique(hits.begin(), hits.end(),
                           [](const QueryHit& a, const QueryHit& b) { return a.record == b.record; }),
               hits.end());
  };
  if (nx_ == 0) return result;
  const auto cell_of = [&](double v, int axis) {
    const double c = std::floor((v - origin_[axis]) / cell_);
    // Converting a double outside the int64_t range is undefined, so far-off coordinates are
    // clamped first; 1e15 also leaves room for adding ring numbers.
    return static_cast<int64_t>(std::clamp(c, -1e15, 1e15));
  };
  const double margin = 1 + 1e-9;
  if (!IsSorted(q.kind)) {
    double lo[2] = {0, 0};
    double hi[2] = {0, 0};
    double radius = 0;
    switch (q.kind) {
      case QueryKind::kBox:
        for (int k = 0; k < 2; ++k) {
          lo[k] = q.box[0][k];
          hi[k] = q.box[1][k];
        }
        break;
      case QueryKind::kAtPoint:
        for (int k = 0; k < 2; ++k) lo[k] = hi[k] = q.centre[k];
        break;
      case QueryKind::kCircle:
        // Gives the reach of the circle along one axis. With a = 2 and limit 9, the sum of squares
        // reaches 2 * 3 = 6, while the sum of absolute values reaches 2 * 9 = 18.
        radius = q.absolute_sum ? q.a * q.limit : q.a * std::sqrt(std::max(q.limit, 0.0));
        break;
      default:
        // The longer semi-axis bounds the ellipse at any angle.
        radius = std::max(q.a, q.b) * std::sqrt(std::max(q.limit, 0.0));
    }
    if (q.kind == QueryKind::kCircle || q.kind == QueryKind::kEllipse) {
      for (int k = 0; k < 2; ++k) {
        lo[k] = q.centre[k] - radius * margin;
        hi[k] = q.centre[k] + radius * margin;
      }
    }
    // One spare cell on each side absorbs rounding in the cell computation; the exact test
    // discards the surplus records.
    ScanCells(cell_of(lo[0], 0) - 1, cell_of(lo[1], 1) - 1, cell_of(hi[0], 0) + 1, cell_of(hi[1], 1) + 1, q,
              result.hits);
    unique(result.hits);
    // Hits arrive in cell order, and the helper above returns early for one-point records, so the
    // index order has to be made here.
    std::sort(result.hits.begin(), result.hits.end(),
              [](const QueryHit& a, const QueryHit& b) { return a.record < b.record; });
    result.selected = result.hits.size();
    return result;
  }
  const size_t count = q.count > 0 ? static_cast<size_t>(q.count) : 0;
  const size_t wanted = std::min(count, prefix);
  // The first count results ignore the limit, so it can affect the answer only if the caller reads
  // beyond them.
  const bool limit_matters = prefix > count;
  // Dividing by the longer semi-axis never overstates an ellipse distance, which keeps the bound
  // below a lower bound.
  const double scale = q.kind == QueryKind::kSortedCircle ? 1.0 / q.a : 1.0 / std::max(q.a, q.b);
  const int64_t cx = cell_of(q.centre[0], 0);
  const int64_t cy = cell_of(q.centre[1], 1);
  std::vector<QueryHit> found;
  double bound = 0;
  // Rings that lie wholly outside the grid hold nothing: start at the first
  // ring that reaches it, scanning the whole square up to there.
  const int64_t r0 = std::max<int64_t>({0, -cx, cx - (nx_ - 1), -cy, cy - (ny_ - 1)});
  for (int64_t r = r0;; ++r) {
    if (r == r0) {
      ScanCells(cx - r, cy - r, cx + r, cy + r, q, found);
    } else {
      // The two rows include the corners and the two columns leave them out, so no cell is scanned
      // twice.
      ScanCells(cx - r, cy - r, cx + r, cy - r, q, found);
      ScanCells(cx - r, cy + r, cx + r, cy + r, q, found);
      ScanCells(cx - r, cy - r + 1, cx - r, cy + r - 1, q, found);
      ScanCells(cx + r, cy - r + 1, cx + r, cy + r - 1, q, found);
    }
    unique(found);
    const bool covers = cx - r <= 0 && cy - r <= 0 && cx + r >= nx_ - 1 && cy + r >= ny_ - 1;
    const double world = double(r) * cell_;
    // The centre lies in the middle cell, so anything outside the square is at least r cells away.
    // With cell 0.5, r = 8 and scale 0.5, that is 4 in world units and 2 scaled: a bound of 4 for
    // squares or 2 for absolute sums, lowered slightly for rounding.
    bound = covers ? INFINITY
                   : (q.kind == QueryKind::kSortedCircle && q.absolute_sum ? world * scale
                                                                            : (world * scale) * (world * scale)) /
                         margin;
    size_t nearer = 0;
    for (const QueryHit& h : found) nearer += h.distance < bound;
    // Stops once enough hits lie below the bound and, where the limit counts, the bound has passed
    // it, so that every record within the limit has been seen.
    if (covers || (nearer >= wanted && (!limit_matters || bound > q.limit))) break;
  }
  // A hit at or beyond the bound may have an unseen nearer rival, so it is dropped. The second
  // test keeps hits of infinite distance once the whole grid is covered.
  for (const QueryHit& h : found)
    if (h.distance < bound || bound == INFINITY) result.hits.push_back(h);
  std::sort(result.hits.begin(), result.hits.end(), [](const QueryHit& a, const QueryHit& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.record < b.record);
  });
  size_t n = 0;
  while (n < result.hits.size() && n < prefix && (n < count || result.hits[n].distance <= q.limit)) ++n;
  result.selected = n;
  return result;
}

}  // namespace qe_test
