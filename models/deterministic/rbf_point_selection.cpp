/*
 * Searches for the point spacing whose thinned subset has an acceptable size. Select reads and
 * transforms the points once, derives the band, then repeats BuildGrid and Thin while halving the
 * interval of spacings. Thin needs the zeroed cells that BuildGrid has just made, and leaves the
 * accepted indices in them for Accepted to collect. The cells point into indexStore_, so both
 * belong to the same trial.
 */
#include "models/deterministic/rbf_point_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace qe_ns {

namespace {

constexpr double kMaxCells = 40000.0;

// floor(v) as a cell count, bounded in double before the conversion so that
// a huge or undefined ratio cannot overflow it: 1 to 40,000.
int32_t CellCount(double v) {
  // The negated test also sends NaN to one cell.
  if (!(v >= 1.0)) return 1;
  if (v > kMaxCells) return static_cast<int32_t>(kMaxCells);
  return static_cast<int32_t>(std::floor(v));
}

}  // namespace

int RbfPointSelection::Select(float fraction, float lowerTolerance, float upperTolerance,
                              const volatile int32_t* cancel) {
  try {
    nPoints_ = data_->GetnRecords();
    const size_t n = static_cast<size_t>(std::max(nPoints_, 0));
    x_.resize(n), y_.resize(n), tx_.resize(n), ty_.resize(n);
    // Without points the box stays inverted and its width is minus infinity. The tests for a
    // positive size then give a single cell, and the first trial returns 0.
    double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[2] = {-lo[0], -lo[1]};
    for (size_t i = 0; i < n; ++i) {
      double xy[2];
      data_->GetLocation(static_cast<int>(i), xy);
      x_[i] = xy[0], y_[i] = xy[1];
      anisotropy_->Transform(xy[0], xy[1], tx_[i], ty_[i]);
      lo[0] = std::min(lo[0], tx_[i]), hi[0] = std::max(hi[0], tx_[i]);
      lo[1] = std::min(lo[1], ty_[i]), hi[1] = std::max(hi[1], ty_[i]);
    }
    boxMin_[0] = lo[0], boxMin_[1] = lo[1];
    width_ = static_cast<float>(hi[0] - lo[0]);
    height_ = static_cast<float>(hi[1] - lo[1]);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // The products are truncated: 1000 points at fraction 0.25 give a target of 250, and tolerances
  // of 0.25 give 62 on each side, so the band is 188 to 312.
  target_ = static_cast<int32_t>(static_cast<float>(nPoints_) * fraction);
  lower_ = target_ - static_cast<int32_t>(static_cast<float>(target_) * lowerTolerance);
  upper_ = target_ + static_cast<int32_t>(static_cast<float>(target_) * upperTolerance);

  // The spacing at which target points fill the box in a hexagonal
  // arrangement; on a line (zero width or height) the spacing of target
  // points along it.
  float lo = 0.0f;
  float hi;
  if (width_ > 0.0f && height_ > 0.0f) {
    // Each point of a hexagonal arrangement covers s * s * sqrt(3) / 2. For a 100 by 100 box and
    // 100 points this gives s of about 10.75, and the first trial uses half of it.
    hi = static_cast<float>(
        std::sqrt(2.0f / std::sqrt(3.0f) * width_ * height_ / static_cast<float>(std::max(target_, 1))));
  } else {
    hi = std::max(width_, height_) / static_cast<float>(std::max(target_, 1));
  }
  int32_t below = 1, above = nPoints_, stall = 0;
  for (;;) {
    const float s = (lo + hi) / 2;
    if (!BuildGrid(s)) return -1;
    const int32_t count = Thin();
    if (lower_ <= count && count <= upper_) return count;
    // Progress means a count strictly between the best counts known on either side. The third
    // trial in a row without it returns a count outside the band, which ends searches where no
    // spacing can meet the band.
    if (below < count && count < above) {
      stall = 0;
    } else if (++stall > 2) {
      return count;
    }
    // Too few points means the spacing was too wide, so the upper end moves down; too many raise
    // the lower end.
    if (count < lower_) {
      below = count;
      hi = s;
    } else {
      above = count;
      lo = s;
    }
    if (cancel != nullptr && *cancel != 0) return -2;
  }
}

// Rounding the number of cells down makes them at least one spacing wide: width 10 and spacing 3
// give three columns of 3.33. Points closer than the spacing then lie in the same or adjoining
// cells.
bool RbfPointSelection::BuildGrid(float spacing) {
  minSquaredSpacing_ = spacing * spacing;
  const double w = width_, h = height_, s = spacing;
  // The ratios stay in double until they are known to fit a cell count.
  const double across = w > 0.0 ? std::max(std::floor(w / s), 1.0) : 1.0;
  const double down = h > 0.0 ? std::max(std::floor(h / s), 1.0) : 1.0;
  if (across > kMaxCells || down > kMaxCells || across * down > kMaxCells || !(across * down >= 1.0)) {
    // About 40,000 cells in the box's proportions; fewer cells are wider,
    // which keeps every close point within the nine cells examined.
    if (w > 0.0 && h > 0.0) {
      // k is the row count. A 400 by 100 box gives sqrt(40000 * 100 / 400) = 100 rows and 400
      // columns.
      const double k = static_cast<float>(std::sqrt(static_cast<float>(kMaxCells * h / w)));
      ny_ = CellCount(k);
      nx_ = CellCount(w * k / h);
    } else {
      nx_ = w > 0.0 ? static_cast<int32_t>(kMaxCells) : 1;
      ny_ = h > 0.0 ? static_cast<int32_t>(kMaxCells) : 1;
    }
  } else {
    nx_ = static_cast<int32_t>(across);
    ny_ = static_cast<int32_t>(down);
  }
  nCells_ = nx_ * ny_;
  cellsPerUnit_[0] = w > 0.0 ? nx_ / w : 0.0;
  cellsPerUnit_[1] = h > 0.0 ? ny_ / h : 0.0;
  try {
    indexStore_.assign(static_cast<size_t>(nPoints_), 0);
    cells_.assign(static_cast<size_t>(nCells_), Cell{0, nullptr});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int32_t RbfPointSelection::CellOf(int32_t i) const {
  int32_t col = static_cast<int32_t>((tx_[static_cast<size_t>(i)] - boxMin_[0]) * cellsPerUnit_[0]);
  int32_t row = static_cast<int32_t>((ty_[static_cast<size_t>(i)] - boxMin_[1]) * cellsPerUnit_[1]);
  // A point on the upper edge computes a column equal to nx_, one past the last, and is pulled
  // back.
  col = std::clamp(col, 0, nx_ - 1);
  row = std::clamp(row, 0, ny_ - 1);
  return row * nx_ + col;
}

// Counts the points per cell, gives each cell a slice of indexStore_ of that length, then resets
// the count to mean accepted points. Points are taken greedily in index order, so an earlier point
// wins over a later close one.
int32_t RbfPointSelection::Thin() {
  for (int32_t i = 0; i < nPoints_; ++i) ++cells_[static_cast<size_t>(CellOf(i))].count;
  int32_t* next = indexStore_.data();
  for (Cell& cell : cells_) {
    cell.indices = next;
    next += cell.count;
    cell.count = 0;
  }
  const double spacing2 = minSquaredSpacing_;
  int32_t accepted = 0;
  for (int32_t i = 0; i < nPoints_; ++i) {
    const int32_t at = CellOf(i);
    const int32_t col = at % nx_, row = at / nx_;
    const double xi = x_[static_cast<size_t>(i)], yi = y_[static_cast<size_t>(i)];
    bool tooClose = false;
    for (int32_t r = std::max(row - 1, 0); r <= std::min(row + 1, ny_ - 1) && !tooClose; ++r) {
      for (int32_t c = std::max(col - 1, 0); c <= std::min(col + 1, nx_ - 1) && !tooClose; ++c) {
        const Cell& cell = cells_[static_cast<size_t>(r * nx_ + c)];
        for (int32_t k = 0; k < cell.count; ++k) {
          const size_t j = static_cast<size_t>(cell.indices[k]);
          // The comparison is strict: two points exactly one spacing apart are both accepted.
          if (anisotropy_->SquaredDistance(xi - x_[j], yi - y_[j]) < spacing2) {
            tooClose = true;
            break;
          }
        }
      }
    }
    if (tooClose) continue;
    Cell& own = cells_[static_cast<size_t>(at)];
    own.indices[own.count++] = i;
    ++accepted;
  }
  return accepted;
}

std::vector<int32_t> RbfPointSelection::Accepted() const {
  std::vector<int32_t> out;
  for (const Cell& cell : cells_) out.insert(out.end(), cell.indices, cell.indices + cell.count);
  return out;
}

}  // namespace qe_ns
