/*
 * Turns one polygon into per-row lists of column boundaries, from which the inside cells can be
 * read as half-open spans. Rasterize first scans the vertices for the extent and checks its size,
 * then walks the edges twice: once to count crossings per row, once to store them in a single flat
 * array. A final step sorts each row and cancels equal columns. Both edge walks must see the same
 * polygon and use the same row rule, because the array is sized exactly from the first. CountCells
 * reads what the last Rasterize left behind.
 */
#include "models/kriging/polygon_rasterizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

// Checked before each floor is cast to int64_t, so the cast stays defined and the double still
// resolves fractions of a cell.
constexpr double kMaxGridCoordinate = 2251799813685247.0;  // 2^51 - 1
constexpr int64_t kMaxGridLines = 65536;
constexpr int64_t kMaxBoxCells = int64_t{1} << 20;

// Calls f(u1, v1, u2, v2) for every edge in grid units; false when the
// cancel flag is raised before a vertex after the first of a ring.
template <class F>
bool ForEachGridEdge(share_ns::PolygonCursor& cursor, double sx, double sy, const volatile int32_t& cancel, F&& f) {
  const uint32_t rings = cursor.GetnRings();
  // Only consecutive points are joined: a ring of 4 points gives 3 edges, and no edge runs from
  // the last point back to the first.
  for (uint32_t r = 0; r < rings; ++r) {
    share_ns::RingPoints* ring = cursor.SelectRing(r);
    if (ring == nullptr) continue;
    const uint32_t n = ring->GetnPoints();
    share_ns::PolygonPoint p;
    if (n > 0) ring->GetPoint(0, p);
    double u1 = p.x / sx, v1 = p.y / sy;
    for (uint32_t k = 1; k < n; ++k) {
      if (IsFlagRaised(&cancel)) return false;
      ring->GetPoint(k, p);
      const double u2 = p.x / sx, v2 = p.y / sy;
      f(u1, v1, u2, v2);
      u1 = u2;
      v1 = v2;
    }
  }
  return true;
}

}  // namespace

int PolygonRasterizer::Rasterize(share_ns::PolygonCursor& cursor, double sx, double sy,
                                 const volatile int32_t& cancel) {
  // The object reads as empty until a run succeeds, so results of an earlier polygon do not
  // survive a refusal or a cancel. Only box_ keeps its old values.
  empty_ = true;
  width_ = height_ = 0;
  rowStart_.clear();
  rowCount_.clear();
  crossings_.clear();

  // The extent; a vertex that is not finite would make the floors below
  // undefined, so it is refused here.
  double extent[4] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  const uint32_t rings = cursor.GetnRings();
  for (uint32_t r = 0; r < rings; ++r) {
    share_ns::RingPoints* ring = cursor.SelectRing(r);
    if (ring == nullptr) return kSourceDatasetsProblem;
    const uint32_t n = ring->GetnPoints();
    for (uint32_t k = 0; k < n; ++k) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      share_ns::PolygonPoint p;
      ring->GetPoint(k, p);
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return kSourceDatasetsProblem;
      extent[0] = std::min(extent[0], p.x);
      extent[1] = std::min(extent[1], p.y);
      extent[2] = std::max(extent[2], p.x);
      extent[3] = std::max(extent[3], p.y);
    }
  }
  if (!std::isfinite(extent[0])) return 0;  // no vertex

  int64_t lines[4];  // iu0, iv0, iu1, iv1
  const double sizes[4] = {sx, sy, sx, sy};
  for (int k = 0; k < 4; ++k) {
    const double t = extent[k] / sizes[k];
    // Written as a negated comparison so that a NaN quotient is refused along with one that is too
    // large or has overflowed to infinity.
    if (!(std::fabs(t) <= kMaxGridCoordinate)) return kGridCellTooSmall;
    lines[k] = static_cast<int64_t>(std::floor(t));
  }
  int64_t iu0 = lines[0], iu1 = lines[2], iv0 = lines[1], iv1 = lines[3];
  if (iu0 == iu1 || iv0 == iv1) return 0;  // no grid line of an axis in the extent
  if (iu0 > iu1) std::swap(iu0, iu1);
  if (iv0 > iv1) std::swap(iv0, iv1);
  // Bounding each side first keeps the product below from overflowing: it is at most 2^32 here.
  if (iu1 - iu0 > kMaxGridLines || iv1 - iv0 > kMaxGridLines) return kGridCellTooSmall;
  const int64_t width = iu1 - iu0, height = iv1 - iv0;
  if (width * height >= kMaxBoxCells) return kGridCellTooSmall;

  try {
    // Counting pass: edge a -> b crosses rows min(a, b) .. max(a, b) - 1,
    // counted with a difference array.
    std::vector<int64_t> difference(static_cast<size_t>(height) + 1, 0);
    const double base_v = static_cast<double>(iv0);
    // Every vertex lies in the extent, so a and b fall in 0 .. height, which is why the difference
    // array has height + 1 entries. Row r stands for the grid line v = iv0 + r + 1.
    const auto rows_of = [&](double v1, double v2, int64_t& a, int64_t& b) {
      a = static_cast<int64_t>(std::floor(v1)) - iv0;
      b = static_cast<int64_t>(std::floor(v2)) - iv0;
    };
    if (!ForEachGridEdge(cursor, sx, sy, cancel, [&](double, double v1, double, double v2) {
          int64_t a, b;
          rows_of(v1, v2, a, b);
          if (a == b) return;
          // An edge with a = 1 and b = 3 adds one at index 1 and takes it off at index 3, so the
          // running sum counts it in rows 1 and 2.
          ++difference[static_cast<size_t>(std::min(a, b))];
          --difference[static_cast<size_t>(std::max(a, b))];
        }))
      return kCancelled;

    rowStart_.assign(static_cast<size_t>(height) + 1, 0);
    rowCount_.assign(static_cast<size_t>(height), 0);
    int64_t running = 0, total = 0;
    for (int64_t r = 0; r < height; ++r) {
      running += difference[static_cast<size_t>(r)];
      rowStart_[static_cast<size_t>(r)] = static_cast<uint32_t>(total);
      total += running;
      if (total > std::numeric_limits<uint32_t>::max()) return kNotEnoughMemory;
    }
    rowStart_[static_cast<size_t>(height)] = static_cast<uint32_t>(total);
    // rowCount_ is still all zero here and serves as the write position of each row in the second
    // walk; it ends equal to the count found in the first.
    crossings_.assign(static_cast<size_t>(total), 0);

    // Crossings pass: the relative column of each crossing, stepped by the
    // inverse slope from row to row.
    const double base_u = static_cast<double>(iu0);
    if (!ForEachGridEdge(cursor, sx, sy, cancel, [&](double u1, double v1, double u2, double v2) {
          int64_t a, b;
          rows_of(v1, v2, a, b);
          if (a == b) return;
          double pu = u1, pv = v1, qu = u2, qv = v2;
          // The edge is turned to run towards larger v, so that stepping the rows upwards follows
          // it from p to q.
          if (b < a) {
            std::swap(pu, qu);
            std::swap(pv, qv);
          }
          // The floors of the two v values differ here, so qv > pv and the divisor is not zero.
          const double m = (qu - pu) / (qv - pv);
          const int64_t lower = std::min(a, b), upper = std::max(a, b);
          double x = (pu - base_u) + (static_cast<double>(lower + 1) - (pv - base_v)) * m;
          for (int64_t r = lower; r < upper; ++r) {
            double c = std::floor(x);
            // Rounding in the repeated steps can push x slightly outside the box. The clamp keeps
            // the conversion to uint32_t defined and each span within the row; width itself is
            // allowed, as an exclusive end.
            if (!(c >= 0.0)) c = 0.0;
            if (c > static_cast<double>(width)) c = static_cast<double>(width);
            crossings_[rowStart_[static_cast<size_t>(r)] + rowCount_[static_cast<size_t>(r)]++] =
                static_cast<uint32_t>(c);
            x += m;
          }
        }))
      return kCancelled;

    // Per row: sorted, and runs of equal columns cancel in pairs.
    for (int64_t r = 0; r < height; ++r) {
      uint32_t* row = crossings_.data() + rowStart_[static_cast<size_t>(r)];
      const uint32_t n = rowCount_[static_cast<size_t>(r)];
      std::sort(row, row + n);
      uint32_t kept = 0;
      // Columns 2, 5, 5, 7 become 2, 7, while 3, 3, 3 leaves a single 3. Compacting in place works
      // because kept never passes k; rowStart_ stays as it is, so only rowCount_ tells how much of
      // a row is valid.
      for (uint32_t k = 0; k < n;) {
        uint32_t e = k + 1;
        while (e < n && row[e] == row[k]) ++e;
        if ((e - k) % 2 == 1) row[kept++] = row[k];
        k = e;
      }
      rowCount_[static_cast<size_t>(r)] = kept;
      if (kept > 0) empty_ = false;
    }
  } catch (const std::bad_alloc&) {
    rowStart_.clear();
    rowCount_.clear();
    crossings_.clear();
    empty_ = true;
    return kNotEnoughMemory;
  }

  width_ = static_cast<uint32_t>(width);
  height_ = static_cast<uint32_t>(height);
  // A crossing in column c has u in [iu0 + c, iu0 + c + 1), so the first centre strictly to its
  // right is iu0 + c + 1. That is the source of the + 1 in every bound.
  box_[0][0] = iu0 + 1;
  box_[1][0] = iu1 + 1;
  box_[0][1] = iv0 + 1;
  box_[1][1] = iv1 + 1;
  return 0;
}

uint32_t PolygonRasterizer::CountCells() const {
  if (empty_) return 0;
  uint64_t cells = 0;
  for (uint32_t r = 0; r < height_; ++r) {
    const uint32_t* row = RowColumns(r);
    // A span [2, 7) adds 5 cells. The total stays below the 2^20 limit on the box, so the
    // narrowing on return loses nothing.
    for (uint32_t k = 0; k + 1 < rowCount_[r]; k += 2) cells += row[k + 1] - row[k];
  }
  return static_cast<uint32_t>(cells);
}

}  // namespace qe_ns
