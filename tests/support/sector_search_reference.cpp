/*
 * Searches a cell grid ring by ring around the query, so that results which depend on scan order
 * can be reproduced. The constructor sorts the points into cells; Find derives the search frame,
 * fills one distance-sorted table per sector and stops once no unscanned cell can matter. Both
 * compute the grid shape from the same box and point count, which must stay so, or Find would read
 * the wrong cells. The order of the scan calls and of the points within a cell is part of the
 * result.
 */
#include "sector_search_reference.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "framework/search_cell_grid.h"

namespace qe_test {

ReferenceSectorSearch::ReferenceSectorSearch(const std::vector<std::array<double, 2>>& points, const double (&box)[4])
    : points_(points) {
  std::copy(box, box + 4, box_);
  const int32_t n = static_cast<int32_t>(points.size());
  const qe_ns::CellGridShape g = qe_ns::ComputeCellGridShape(box[0], box[1], box[2], box[3], n);
  cells_.resize(static_cast<size_t>(g.nx) * g.ny);
  for (int32_t i = 0; i < n; ++i) {
    const auto& p = points[static_cast<size_t>(i)];
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
    double ix = std::floor(p[0] * g.sx + g.ox), iy = std::floor(p[1] * g.sy + g.oy);
    // Points outside the box go into the nearest edge cell instead of being lost. Non-finite ones
    // were skipped above, as they have no cell.
    ix = std::clamp(ix, 0.0, g.nx - 1.0);
    iy = std::clamp(iy, 0.0, g.ny - 1.0);
    // Row-major cells, each filled in ascending point index, which fixes the order in which scan
    // meets the points.
    cells_[static_cast<size_t>(iy) * g.nx + static_cast<size_t>(ix)].push_back(i);
  }
}

std::vector<int64_t> ReferenceSectorSearch::Find(const NeighboursSearchParam& param, const double* query,
                                                 int64_t excluded) const {
  const std::vector<std::array<double, 2>>& points = points_;
  const int32_t n = static_cast<int32_t>(points.size());
  const qe_ns::CellGridShape g = qe_ns::ComputeCellGridShape(box_[0], box_[1], box_[2], box_[3], n);
  const auto& cells = cells_;

  // Settings.
  double a = param.a, b = param.b, angle = param.angle;
  if (b > a) std::swap(a, b), angle = std::fmod(angle + 90.0, 360.0);
  if ((param.flags & 1) != 0) a *= 1.0 + param.t, b *= 1.0 + param.t;
  const double a2 = a * a, b2 = b * b;
  double turn = 90.0 - angle;
  if (turn < 0.0) turn += 360.0;
  const double theta = -(turn * 0.017453292519943295);
  const double maxab2 = std::max(a2, b2);
  const int sectors = param.sectorType == 0 ? 1 : (param.sectorType == 3 ? 8 : 4);
  const int32_t nmax = std::min(n, param.maxNeighbours);
  const int32_t nmin = param.searchMode == 2 ? param.maxNeighbours : std::min(n, param.minNeighbours);
  const double r = b > 0.0 ? a / b : 1.0;
  const double c = std::cos(theta), ms = -std::sin(theta), rs = r * std::sin(theta), rc = r * std::cos(theta);
  // 0 is an unrotated circle, where the offsets serve as they are; 1 an unrotated ellipse, where
  // only v is stretched; 2 any rotated frame.
  const int family = theta == 0.0 ? (a2 == b2 ? 0 : 1) : 2;
  const int mode = param.searchMode;

  const double qx = query[0], qy = query[1];
  double r2;
  if (mode == 2) {
    r2 = a2;
  } else {
    // Takes the largest offsets from the query to the grid bounds through rotation and stretch,
    // using absolute values, to bound the distances in the box. For an unrotated circle, a query
    // at (0, 0) and a box up to (3, 4), r2 is 1.001 * 9 + 16 = 25.009.
    const double dx = std::max(std::fabs(qx - g.xmin), std::fabs(qx - g.xmax));
    const double dy = std::max(std::fabs(qy - g.ymin), std::fabs(qy - g.ymax));
    const double u = std::fabs(c) * dx + std::fabs(ms) * dy;
    const double v = r * (std::fabs(ms) * dx + std::fabs(c) * dy);
    r2 = 1.001 * u * u + v * v;
  }
  // The guard avoids dividing by zero when a is 0.
  const double r2stop = a2 > 0.0 ? r2 * maxab2 / a2 : r2;

  struct Entry {
    double d2;
    int32_t index;
  };
  std::vector<std::vector<Entry>> tables(static_cast<size_t>(sectors));
  // The -1 for an empty table is below any squared distance: an empty sector passes the "big <= d"
  // tests in enough, and replace never pops from an empty table.
  auto largest = [&](int s) { return tables[s].empty() ? -1.0 : tables[s].back().d2; };
  auto insert_sorted = [&](int s, Entry e) {
    auto& t = tables[static_cast<size_t>(s)];
    // upper_bound places a new entry behind those of equal distance, so ties keep their scan
    // order.
    t.insert(std::upper_bound(t.begin(), t.end(), e.d2, [](double d, const Entry& x) { return d < x.d2; }), e);
  };
  auto add = [&](int s, Entry e) { insert_sorted(s, e); };
  auto replace = [&](int s, Entry e) {
    // Only a strictly nearer point displaces the farthest: 5 turns distances 1, 4, 9 into 1, 4, 5,
    // but another 9 changes nothing.
    if (!(e.d2 < largest(s))) return;
    tables[static_cast<size_t>(s)].pop_back();
    insert_sorted(s, e);
  };
  // Takes the x and y gaps between the query and the cells not yet scanned, and asks whether all
  // sectors can do without them. The gap is a plain distance, which the stretch by a / b >= 1 can
  // only enlarge, so comparing it with frame distances does not stop too early.
  auto enough = [&](double px, double py) {
    const double d = py * py * 1.0 + px * px;
    for (int s = 0; s < sectors; ++s) {
      const int32_t count = static_cast<int32_t>(tables[static_cast<size_t>(s)].size());
      const double big = largest(s);
      bool ok;
      switch (mode) {
        case 0: ok = count >= nmax && big <= d; break;
        case 1: ok = big <= d; break;
        case 2: ok = r2stop <= d || (count == nmax && big <= d); break;
        // Mode 3 may stop past the search limit, or once a sector has its minimum, nothing nearer
        // can follow, and it is either full or the gap has left the ellipse.
        default: ok = r2stop <= d || (count >= nmin && big <= d && (maxab2 <= d || count == nmax)); break;
      }
      if (!ok) return false;
    }
    return true;
  };
  auto scan = [&](int64_t i, int64_t j) {
    // Rings reach beyond the grid near its edges or when the query lies outside, so cells off the
    // grid are ignored.
    if (i < 0 || i >= g.nx || j < 0 || j >= g.ny) return;
    for (int32_t index : cells[static_cast<size_t>(j * g.nx + i)]) {
      if (index == static_cast<int32_t>(excluded)) continue;
      const double dx = points[static_cast<size_t>(index)][0] - qx, dy = points[static_cast<size_t>(index)][1] - qy;
      double u = dx, v = dy;
      if (family == 1) v = rc * dy;
      if (family == 2) u = c * dx + ms * dy, v = rs * dx + rc * dy;
      const double d2 = u * u + v * v;
      int s = 0;
      // The comparisons count as 0 or 1 and give the same sector numbers as SectorFrame::Locate.
      if (param.sectorType == 1) s = 2 * (v < 0) + (u < 0);
      if (param.sectorType == 2) s = 2 * (-v > u) + (v > u);
      if (param.sectorType == 3) s = ((v > u) != (-v > u)) + 4 * (v < 0) + 2 * (u < 0);
      const int32_t count = static_cast<int32_t>(tables[static_cast<size_t>(s)].size());
      const Entry e{d2, index};
      switch (mode) {
        case 0: count < nmax ? add(s, e) : replace(s, e); break;
        case 1: if (d2 <= r2) add(s, e); break;
        case 2:
          if (d2 <= r2) count < nmax ? add(s, e) : replace(s, e);
          break;
        default:
          if (d2 > r2) break;
          if (count < nmin) {
            add(s, e);
          } else if (count == nmax) {
            replace(s, e);
          } else if (a2 > d2 && a2 > largest(s)) {
            add(s, e);
          } else {
            replace(s, e);
          }
      }
    }
  };

  // The query's cell is not clamped, so it may lie off the grid.
  const int64_t cx = static_cast<int64_t>(std::floor(g.sx * qx + g.ox));
  const int64_t cy = static_cast<int64_t>(std::floor(g.sy * qy + g.oy));
  const double x0 = g.xmin, y0 = g.ymin;
  // Gap from the query to the nearer side of the columns cx - m + 1 to cx + m - 1. With x0 = 0,
  // width 10, qx = 23 and m = 1 the sides are 20 and 30, so the gap is 3. bdy does the same for
  // rows.
  auto bdx = [&](int64_t m) {
    return std::min(x0 + g.cell_w * static_cast<double>(cx + m) - qx, qx - x0 - g.cell_w * static_cast<double>(cx - m + 1));
  };
  auto bdy = [&](int64_t m) {
    return std::min(y0 + g.cell_h * static_cast<double>(cy + m) - qy, qy - y0 - g.cell_h * static_cast<double>(cy - m + 1));
  };
  // The distance in rings to the farthest grid edge, so that the loop can reach all cells even
  // from a query outside.
  const int64_t last_ring = std::max({std::llabs(cx), std::llabs(cx - (g.nx - 1)), std::llabs(cy), std::llabs(cy - (g.ny - 1))});
  scan(cx, cy);
  for (int64_t k = 1; k <= last_ring; ++k) {
    // Ring k can be skipped, and all later ones with it, only if both its nearest column and its
    // nearest row are too far away.
    if (enough(bdx(k), 0.0) && enough(0.0, bdy(k))) break;
    scan(cx - k, cy), scan(cx + k, cy), scan(cx, cy - k), scan(cx, cy + k);
    for (int64_t j = 1; j <= k - 1; ++j) {
      // Cells further along the sides are farther still, so the rest of the side can be skipped.
      // The corners have their own test after the loop.
      if (enough(bdx(j), bdy(k)) && enough(bdx(k), bdy(j))) break;
      scan(cx - j, cy - k), scan(cx + j, cy - k), scan(cx - j, cy + k), scan(cx + j, cy + k);
      scan(cx - k, cy - j), scan(cx + k, cy - j), scan(cx - k, cy + j), scan(cx + k, cy + j);
    }
    if (!enough(bdx(k), bdy(k))) scan(cx - k, cy - k), scan(cx + k, cy - k), scan(cx - k, cy + k), scan(cx + k, cy + k);
  }

  std::vector<int64_t> out;
  // Indices come out sector by sector, nearest first, with no marker between the sectors.
  for (const auto& t : tables) {
    for (const Entry& e : t) out.push_back(e.index);
  }
  return out;
}

}  // namespace qe_test
