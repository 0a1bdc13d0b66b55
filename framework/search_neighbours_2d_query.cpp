#include "framework/search_neighbours_2d_query.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "framework/neighbour_sector_tables.h"
#include "framework/search_cell_grid.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr int SectorCount(int type) { return type == 0 ? 1 : (type == 3 ? 8 : 4); }

// Beyond this many cells from the grid the ring arithmetic is left for a
// plain scan of every cell.
constexpr double kFarCells = 0x1p50;

struct CellSpan {
  int64_t lo;
  int64_t hi;
};

struct CellAt {
  int64_t i;
  int64_t j;
};

}  // namespace

template <int Mode, int Family, int SectorType>
int SectorSearch::Query(const SearchNeighbours2D& f, SearchNeighbours2Dstate& s) {
  constexpr int kSectors = SectorCount(SectorType);
  const CellGridView grid(f.pages_, f.n_, f.nx_, f.ny_);
  const int64_t nx = f.nx_;
  const int64_t ny = f.ny_;
  const double qx = s.query_[0];
  const double qy = s.query_[1];
  const int32_t excluded = s.excluded_;

  // Squared distance in the ellipse frame and sector of an offset (all
  // comparisons strict).
  auto locate = [&](double dx, double dy, double& d2, int& sector) {
    double u, v;
    if constexpr (Family == kCircleFamily) {
      u = dx, v = dy;
    } else if constexpr (Family == kEllipseFamily) {
      u = dx, v = f.rcos_ * dy;
    } else {
      u = f.cos_ * dx + f.msin_ * dy;
      v = f.rsin_ * dx + f.rcos_ * dy;
    }
    d2 = u * u + v * v;
    if constexpr (SectorType == 0) {
      sector = 0;
    } else if constexpr (SectorType == 1) {
      sector = 2 * (v < 0.0) + (u < 0.0);
    } else if constexpr (SectorType == 2) {
      sector = 2 * (-v > u) + (v > u);
    } else {
      sector = ((v > u) != (-v > u)) + 4 * (v < 0.0) + 2 * (u < 0.0);
    }
  };

  // The stopping test for the offset (px, py): no sector can gain from a
  // point at least this far.
  auto enough = [&f, &s](double px, double py) {
    const double d = py * py * f.k_ + px * px;
    for (int i = 0; i < kSectors; ++i) {
      const PointsTableDescriptor& t = s.tables_[i];
      bool ok;
      if constexpr (Mode == 0) {
        ok = t.count >= f.nmax_ && t.largest <= d;
      } else if constexpr (Mode == 1) {
        ok = t.largest <= d;
      } else if constexpr (Mode == 2) {
        ok = s.r2_stop_ <= d || (t.count == f.nmax_ && t.largest <= d);
      } else {
        ok = s.r2_stop_ <= d || (t.count >= f.nmin_ && t.largest <= d && (f.max_ab2_ <= d || t.count == f.nmax_));
      }
      if (!ok) return false;
    }
    return true;
  };

  // The insertion rule; non-zero only when a block could not be obtained.
  auto add = [&](int sector, int32_t index, double d2) -> int {
    PointsTableDescriptor& t = s.tables_[sector];
    if constexpr (Mode == 0) {
      if (t.count < f.nmax_) return AddToSectorTable(t, s.block_cursor_, index, d2);
      InsertIntoSectorTable(t, index, d2);
    } else if constexpr (Mode == 1) {
      if (d2 > s.r2_) return 0;
      return AddToSectorTable(t, s.block_cursor_, index, d2);
    } else if constexpr (Mode == 2) {
      if (d2 > s.r2_) return 0;
      if (t.count < f.nmax_) return AddToSectorTable(t, s.block_cursor_, index, d2);
      InsertIntoSectorTable(t, index, d2);
    } else {
      if (d2 > s.r2_) return 0;
      if (t.count < f.nmin_) return AddToSectorTable(t, s.block_cursor_, index, d2);
      if (t.count == f.nmax_) {
        InsertIntoSectorTable(t, index, d2);  // only when the largest is above d2
      } else if (f.a2_ > d2 && f.a2_ > t.largest) {
        return AddToSectorTable(t, s.block_cursor_, index, d2);
      } else {
        InsertIntoSectorTable(t, index, d2);
      }
    }
    return 0;
  };

  // Mode 0 only: whether no point of the cell can enter any table, as every
  // table is full and no farther than the cell's box (a point not below the
  // farthest held is never inserted). The box distance is a lower bound of
  // every point's squared distance as computed: exactly so without a turn
  // (rounding is monotone and the frame only stretches), and once lowered
  // by a margin far above the rounding errors for a turned frame (kept out
  // of the range where underflow or overflow could spoil that).
  auto cell_left_out = [&](const SearchCell& cell) {
    const double gx = cell.box[0] > qx ? cell.box[0] - qx : (qx > cell.box[2] ? qx - cell.box[2] : 0.0);
    const double gy = cell.box[1] > qy ? cell.box[1] - qy : (qy > cell.box[3] ? qy - cell.box[3] : 0.0);
    double d = gx * gx + gy * gy;
    if constexpr (Family == kTurnedEllipseFamily) {
      if (!(d > 0x1p-900 && d < 0x1p900)) return false;
      d *= 1.0 - 0x1p-44;
    }
    for (int t = 0; t < kSectors; ++t) {
      if (!(s.tables_[t].count >= f.nmax_ && s.tables_[t].largest <= d)) return false;
    }
    return true;
  };

  auto scan = [&](int64_t i, int64_t j) -> int {
    if (i < 0 || i >= nx || j < 0 || j >= ny) return 0;
    const SearchCell& cell = grid.cell(j * nx + i);
    if (cell.count == 0) return 0;
    if constexpr (Mode == 0) {
      if (cell_left_out(cell)) return 0;
    }
    for (int32_t b = cell.first_block; b >= 0;) {
      const CellBlock& block = grid.block(b);
      const CellBlockPoints& xy = grid.points(b);
      for (int32_t e = 0; e < block.count; ++e) {
        const int32_t index = block.index[e];
        if (index == excluded) continue;
        double d2;
        int sector;
        locate(xy.xy[e][0] - qx, xy.xy[e][1] - qy, d2, sector);
        if (d2 != d2) continue;  // a point the frame cannot place
        if (add(sector, index, d2) != 0) return kNotEnoughMemory;
      }
      b = block.next;
    }
    return 0;
  };

  const double cxd = std::floor(f.sx_ * qx + f.ox_);
  const double cyd = std::floor(f.sy_ * qy + f.oy_);
  if (!(std::fabs(cxd) <= kFarCells && std::fabs(cyd) <= kFarCells)) {
    // Astronomically far: no ring geometry; the stopping test at the
    // distance of the grid's box, then every cell.
    const double gx0 = f.x0_, gx1 = f.x0_ + f.cell_w_ * f.nx_;
    const double gy0 = f.y0_, gy1 = f.y0_ + f.cell_h_ * f.ny_;
    const double gapx = qx < gx0 ? gx0 - qx : (qx > gx1 ? qx - gx1 : 0.0);
    const double gapy = qy < gy0 ? gy0 - qy : (qy > gy1 ? qy - gy1 : 0.0);
    if (enough(gapx, 0.0) && enough(0.0, gapy)) return 0;
    for (int64_t j = 0; j < ny; ++j) {
      for (int64_t i = 0; i < nx; ++i) {
        if (int code = scan(i, j)) return code;
      }
    }
    return 0;
  }
  const int64_t cx = static_cast<int64_t>(cxd);
  const int64_t cy = static_cast<int64_t>(cyd);
  // Distances from q to the nearer edge of the band of columns cx - m + 1 ..
  // cx + m - 1 (rows likewise).
  auto band_dx = [&](int64_t m) {
    return std::min(f.x0_ + f.cell_w_ * static_cast<double>(cx + m) - qx,
                    qx - f.x0_ - f.cell_w_ * static_cast<double>(cx - m + 1));
  };
  auto band_dy = [&](int64_t m) {
    return std::min(f.y0_ + f.cell_h_ * static_cast<double>(cy + m) - qy,
                    qy - f.y0_ - f.cell_h_ * static_cast<double>(cy - m + 1));
  };
  auto in_column = [nx](int64_t i) { return i >= 0 && i < nx; };
  auto in_row = [ny](int64_t j) { return j >= 0 && j < ny; };

  if (int code = scan(cx, cy)) return code;

  // Rings closer than the grid hold no cell of it, and rings beyond the
  // farthest grid cell hold none either: they change nothing, so they are
  // stepped over (the stopping tests only grow with the ring).
  const int64_t gap_x = std::max<int64_t>({0, -cx, cx - (nx - 1)});
  const int64_t gap_y = std::max<int64_t>({0, -cy, cy - (ny - 1)});
  const int64_t nearest_ring = std::max(gap_x, gap_y);
  const int64_t farthest_ring = std::max({std::llabs(cx), std::llabs(cx - (nx - 1)), std::llabs(cy),
                                          std::llabs(cy - (ny - 1))});
  int64_t k = 1;
  if (nearest_ring >= 2) {
    const int64_t before = nearest_ring - 1;
    if (enough(band_dx(before), 0.0) && enough(0.0, band_dy(before))) return 0;
    k = nearest_ring;
  }

  for (; k <= farthest_ring; ++k) {
    const double dxk = band_dx(k);
    const double dyk = band_dy(k);
    if (enough(dxk, 0.0) && enough(0.0, dyk)) return 0;
    for (auto [i, j] : {CellAt{cx - k, cy}, CellAt{cx + k, cy}, CellAt{cx, cy - k}, CellAt{cx, cy + k}}) {
      if (int code = scan(i, j)) return code;
    }

    // The sides of the ring, j = 1 .. k - 1, cut short once the stopping test
    // holds for the rest. Only the values of j that reach into the grid are
    // visited; a run of others is passed after testing its last value.
    CellSpan spans[4];
    int span_count = 0;
    auto add_span = [&](int64_t lo, int64_t hi) {
      lo = std::max<int64_t>(lo, 1);
      hi = std::min<int64_t>(hi, k - 1);
      if (lo <= hi) spans[span_count++] = CellSpan{lo, hi};
    };
    if (in_row(cy - k) || in_row(cy + k)) {
      add_span(-cx, nx - 1 - cx);
      add_span(cx - nx + 1, cx);
    }
    if (in_column(cx - k) || in_column(cx + k)) {
      add_span(-cy, ny - 1 - cy);
      add_span(cy - ny + 1, cy);
    }
    for (int a = 1; a < span_count; ++a) {  // at most four: insertion sort by start
      for (int b = a; b > 0 && spans[b].lo < spans[b - 1].lo; --b) std::swap(spans[b], spans[b - 1]);
    }
    auto side_done = [&](int64_t j) { return enough(band_dx(j), dyk) && enough(dxk, band_dy(j)); };
    int64_t visited = 0;
    bool cut = false;
    for (int n = 0; n < span_count && !cut; ++n) {
      int64_t lo = std::max(spans[n].lo, visited + 1);
      const int64_t hi = spans[n].hi;
      if (lo > hi) continue;
      if (lo > visited + 1 && side_done(lo - 1)) break;
      for (int64_t j = lo; j <= hi; ++j) {
        if (side_done(j)) {
          cut = true;
          break;
        }
        for (auto [i2, j2] : {CellAt{cx - j, cy - k}, CellAt{cx + j, cy - k}, CellAt{cx - j, cy + k},
                              CellAt{cx + j, cy + k}, CellAt{cx - k, cy - j}, CellAt{cx + k, cy - j},
                              CellAt{cx - k, cy + j}, CellAt{cx + k, cy + j}}) {
          if (int code = scan(i2, j2)) return code;
        }
      }
      visited = hi;
    }

    if (!enough(dxk, dyk)) {
      for (auto [i, j] : {CellAt{cx - k, cy - k}, CellAt{cx + k, cy - k}, CellAt{cx - k, cy + k},
                          CellAt{cx + k, cy + k}}) {
        if (int code = scan(i, j)) return code;
      }
    }
  }
  return 0;
}

SectorSearch::QueryRoutine SectorSearch::Select(int32_t mode, int32_t family, int32_t sector_type) {
#define QE_SECTOR_TYPES(M, F)                                                                    \
  switch (sector_type) {                                                                         \
    case 0: return &Query<M, F, 0>;                                                              \
    case 1: return &Query<M, F, 1>;                                                              \
    case 2: return &Query<M, F, 2>;                                                              \
    case 3: return &Query<M, F, 3>;                                                              \
    default: return nullptr;                                                                     \
  }
#define QE_FAMILIES(M)                          \
  switch (family) {                             \
    case kCircleFamily: QE_SECTOR_TYPES(M, 0)   \
    case kEllipseFamily: QE_SECTOR_TYPES(M, 1)  \
    default: QE_SECTOR_TYPES(M, 2)              \
  }
  switch (mode) {
    case 0: QE_FAMILIES(0)
    case 1: QE_FAMILIES(1)
    case 2: QE_FAMILIES(2)
    case 3: QE_FAMILIES(3)
    default: return nullptr;
  }
#undef QE_FAMILIES
#undef QE_SECTOR_TYPES
}

}  // namespace qe_ns
