/*
 * Finds the neighbours of a point among 2D records, kept in one, four or eight sectors of a turned
 * ellipse. SetDataSet notes the data and its box, Init bins the points into a grid, and SetParam
 * derives the frame constants and picks the query routine. FindNeighbors runs that routine, which
 * fills the sector tables of a status; NextNeighbour and CopyNeighbours read them. Calls without a
 * status share the finder's own one. SetParam caps the neighbour limits by the count Init stores,
 * so it or UpdateParam has to run after Init.
 */
#include "qeengine/search_neighbours_2d.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "framework/neighbour_sector_tables.h"
#include "framework/neighbours_search_param.h"
#include "framework/search_cell_grid.h"
#include "framework/search_neighbours_2d_query.h"
#include "platform/committed_pages.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

using qe_ns::NeighbourBlock;

namespace {

constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr const char* kTag = "SearchNeighbours2D";
constexpr int32_t kVersion = 5;
constexpr int32_t kChangeMarker = 1;

bool IsFinitePoint(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]); }

// The eight first blocks of a status, chained in sector order; false (none
// kept) when memory runs out.
bool ObtainSectorBlocks(PointsTableDescriptor (&tables)[8]) {
  NeighbourBlock* blocks[8] = {};
  for (int s = 0; s < 8; ++s) {
    blocks[s] = qe_ns::NewNeighbourBlock();
    if (blocks[s] == nullptr) {
      for (int i = 0; i < s; ++i) delete blocks[i];
      return false;
    }
  }
  for (int s = 0; s < 8; ++s) {
    // ReleaseBlocks starts at table 0 and follows chain_next only, so without this link the other
    // seven blocks would never be freed.
    if (s < 7) blocks[s]->chain_next = blocks[s + 1];
    tables[s] = PointsTableDescriptor{};
    tables[s].first = blocks[s];
    tables[s].current = blocks[s];
  }
  return true;
}

}  // namespace

// ---- status -----------------------------------------------------------------

SearchNeighbours2Dstate::SearchNeighbours2Dstate(const SearchNeighbours2Dstate& /*other*/) {}

// Copies no results: the target only gives up its blocks and obtains new ones at its next search.
SearchNeighbours2Dstate& SearchNeighbours2Dstate::operator=(const SearchNeighbours2Dstate& other) {
  if (this != &other) ReleaseBlocks();
  return *this;
}

SearchNeighbours2Dstate::~SearchNeighbours2Dstate() { ReleaseBlocks(); }

// Frees every block through the one chain that starts at table 0. The tables, the cursor and the
// iteration block are cleared with it, as they would otherwise point at freed blocks.
void SearchNeighbours2Dstate::ReleaseBlocks() {
  NeighbourBlock* block = tables_[0].first;
  while (block != nullptr) {
    NeighbourBlock* next = block->chain_next;
    delete block;
    block = next;
  }
  for (PointsTableDescriptor& t : tables_) t = PointsTableDescriptor{};
  block_cursor_ = nullptr;
  iteration_block_ = nullptr;
  iteration_sector_ = 0;
  iteration_position_ = 0;
  total_ = 0;
}

// ---- finder: life cycle -------------------------------------------------------

SearchNeighbours2D::SearchNeighbours2D(bool smoothing) {
  param_.flags = smoothing ? kNeighbourTaperFlag : 0;
  SetParam(&param_);  // the zero settings are valid: every query finds nothing
}

SearchNeighbours2D::SearchNeighbours2D(const SearchNeighbours2D& other) : ConfigurableNeighbourFinder(other) {
  CopySettingsFrom(other);
  if (other.pages_ != nullptr) {
    pages_ = qe_platform::CommitPages(other.pages_bytes_);
    if (pages_ == nullptr) throw std::bad_alloc();
    // A plain byte copy is enough, because the grid links its blocks by index and holds no
    // pointers.
    std::memcpy(pages_, other.pages_, other.pages_bytes_);
    pages_bytes_ = other.pages_bytes_;
  }
}

SearchNeighbours2D& SearchNeighbours2D::operator=(const SearchNeighbours2D& other) {
  if (this == &other) return *this;
  // The new pages are obtained and filled before anything is released, so a bad_alloc leaves this
  // finder as it was.
  void* pages = nullptr;
  if (other.pages_ != nullptr) {
    pages = qe_platform::CommitPages(other.pages_bytes_);
    if (pages == nullptr) throw std::bad_alloc();
    std::memcpy(pages, other.pages_, other.pages_bytes_);
  }
  // Has to come before CopySettingsFrom, since it zeroes nx_ and ny_, which the copy then sets.
  ReleaseGrid();
  CopySettingsFrom(other);
  pages_ = pages;
  pages_bytes_ = pages != nullptr ? other.pages_bytes_ : 0;
  // Drops the results of the last search, which belong to the former grid.
  own_ = SearchNeighbours2Dstate();
  return *this;
}

SearchNeighbours2D::~SearchNeighbours2D() { ReleaseGrid(); }

// Copies everything but the pages and own_. n_, nx_ and ny_ describe the layout of the pages, so
// the caller has to pair them with a copy of the same pages. The data set is shared by pointer.
void SearchNeighbours2D::CopySettingsFrom(const SearchNeighbours2D& o) {
  data_ = o.data_;
  xmin_ = o.xmin_, ymin_ = o.ymin_, xmax_ = o.xmax_, ymax_ = o.ymax_;
  cos_ = o.cos_, msin_ = o.msin_, rsin_ = o.rsin_, rcos_ = o.rcos_, r_ = o.r_;
  sx_ = o.sx_, ox_ = o.ox_, sy_ = o.sy_, oy_ = o.oy_;
  cell_w_ = o.cell_w_, x0_ = o.x0_, cell_h_ = o.cell_h_, y0_ = o.y0_;
  n_ = o.n_, nx_ = o.nx_, ny_ = o.ny_;
  r1_ = o.r1_, r2_ = o.r2_, taper_width_ = o.taper_width_;
  a2_ = o.a2_, b2_ = o.b2_, theta_ = o.theta_, max_ab2_ = o.max_ab2_, k_ = o.k_;
  sectors_ = o.sectors_, nmin_ = o.nmin_, nmax_ = o.nmax_;
  param_ = o.param_;
  mode_ = o.mode_, family_ = o.family_;
  query_ = o.query_;
}

// Leaves the state that FindNeighbors takes as nothing to search; the box and n_ stay.
void SearchNeighbours2D::ReleaseGrid() {
  qe_platform::ReleasePages(pages_, pages_bytes_);
  pages_ = nullptr;
  pages_bytes_ = 0;
  nx_ = 0;
  ny_ = 0;
}

// Only notes the data and the box widened by margin. Init has to follow: until then queries still
// run on the old grid, but with a distance bound taken from the new box. With null data the old
// box stays and Init counts no points.
void SearchNeighbours2D::SetDataSet(const DataVectArr2d* data, double margin) {
  data_ = data;
  if (data == nullptr) return;
  double xmin = 0.0, ymin = 0.0, xmax = 0.0, ymax = 0.0;
  data->QueryExtent(&xmin, &ymin, &xmax, &ymax);
  xmin_ = xmin - margin;
  ymin_ = ymin - margin;
  xmax_ = xmax + margin;
  ymax_ = ymax + margin;
}

int SearchNeighbours2D::Init() {
  // Released first, so a failed Init leaves no grid and queries find nothing. n_ changes below,
  // but nmin_ and nmax_ follow only at the next SetParam or UpdateParam.
  ReleaseGrid();
  const int32_t n = data_ != nullptr ? std::max(0, data_->GetnRecords()) : 0;
  n_ = n;

  // A box that is not a box (not finite, or inverted) is taken from the
  // finite points instead.
  double xmin = xmin_, ymin = ymin_, xmax = xmax_, ymax = ymax_;
  const bool usable_box = std::isfinite(xmin) && std::isfinite(ymin) && std::isfinite(xmax) &&
                          std::isfinite(ymax) && xmin <= xmax && ymin <= ymax;
  if (!usable_box) {
    xmin = ymin = kMaxDouble;
    xmax = ymax = -kMaxDouble;
    for (int32_t i = 0; i < n; ++i) {
      double p[2];
      data_->GetLocation(i, p);
      if (!IsFinitePoint(p)) continue;
      xmin = std::min(xmin, p[0]), ymin = std::min(ymin, p[1]);
      xmax = std::max(xmax, p[0]), ymax = std::max(ymax, p[1]);
    }
    // Without a finite point the inverted start values remain; the origin is used, which
    // ComputeCellGridShape widens to a unit box.
    if (xmin > xmax) xmin = ymin = xmax = ymax = 0.0;
  }

  const qe_ns::CellGridShape shape = qe_ns::ComputeCellGridShape(xmin, ymin, xmax, ymax, n);
  const size_t bytes = qe_ns::CellGridBytes(n, shape.nx, shape.ny);
  const uint64_t blocks = qe_ns::CellGridView::BlockCount(n, shape.nx, shape.ny);
  // A grid has at least one cell, so 0 bytes can only mean a failure. The block count is limited
  // because blocks are linked by int32 index.
  if (bytes == 0 || blocks > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return -1;
  void* pages = qe_platform::CommitPages(bytes);
  if (pages == nullptr) return -1;

  // The shape's box may be wider than the one passed in, and FindNeighbors takes its distance
  // bound from these members.
  xmin_ = shape.xmin, ymin_ = shape.ymin, xmax_ = shape.xmax, ymax_ = shape.ymax;
  sx_ = shape.sx, ox_ = shape.ox, sy_ = shape.sy, oy_ = shape.oy;
  cell_w_ = shape.cell_w, x0_ = shape.xmin, cell_h_ = shape.cell_h, y0_ = shape.ymin;
  pages_ = pages;
  pages_bytes_ = bytes;
  nx_ = shape.nx;
  ny_ = shape.ny;

  qe_ns::CellGridView grid(pages_, n, nx_, ny_);
  grid.Clear();
  int32_t next_pool = grid.FirstPoolBlock();
  const double last_column = nx_ - 1, last_row = ny_ - 1;
  for (int32_t i = 0; i < n; ++i) {
    double p[2];
    data_->GetLocation(i, p);
    // A point without finite coordinates is never anyone's neighbour.
    if (!IsFinitePoint(p)) continue;
    double ix = std::floor(p[0] * sx_ + ox_);
    double iy = std::floor(p[1] * sy_ + oy_);
    // Clamped while still a double, so the cast below stays in range. With a box from 0 to 10 and
    // 5 columns, sx_ is 0.5, x = 10 gives 5 and goes to column 4.
    ix = ix < 0.0 ? 0.0 : (ix > last_column ? last_column : ix);
    iy = iy < 0.0 ? 0.0 : (iy > last_row ? last_row : iy);
    const int64_t c = static_cast<int64_t>(iy) * nx_ + static_cast<int64_t>(ix);
    grid.Append(c, i, p[0], p[1], next_pool);
  }
  return 0;
}

// ---- settings ------------------------------------------------------------------

int SearchNeighbours2D::SetParam(const NeighboursSearchParam* param) {
  // Stored before any check: after a -1, GetParam already returns the rejected settings while
  // query_ is still the routine chosen before.
  param_ = *param;
  double a = param_.a, b = param_.b, angle = param_.angle;
  const bool taper = (param_.flags & kNeighbourTaperFlag) != 0;
  // Semi-axes the frame cannot be built from.
  if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(angle) && a >= 0.0 && b >= 0.0)) return -1;
  if (taper && !std::isfinite(param_.t)) return -1;
  // Makes a the longer axis; the quarter turn keeps the ellipse the same. Axes 2 and 5 at 30
  // degrees become 5 and 2 at 120.
  if (b > a) {
    std::swap(a, b);
    angle = std::fmod(angle + 90.0, 360.0);
  }
  // The ratio a / b below needs a positive b, except for the circle of radius 0.
  if (a > 0.0 && b == 0.0) return -1;
  if (taper) {
    // Taken from a before it is scaled. With a = 10 and t = 0.2 the weight starts to fall at 8 and
    // the search ellipse grows to 12, a taper width of 4.
    r1_ = (1.0 - param_.t) * a;
    a *= 1.0 + param_.t;
    b *= 1.0 + param_.t;
    r2_ = a;
    taper_width_ = r2_ - r1_;
  }
  a2_ = a * a;
  b2_ = b * b;
  double turn = 90.0 - angle;
  if (turn < 0.0) turn += 360.0;
  theta_ = -(turn * kDegreesToRadians);
  max_ab2_ = std::max(a2_, b2_);
  switch (param_.sectorType) {
    case 0: sectors_ = 1; break;
    case 1:
    case 2: sectors_ = 4; break;
    case 3: sectors_ = 8; break;
    default: return -1;
  }
  nmin_ = std::min(n_, param_.minNeighbours);
  nmax_ = std::min(n_, param_.maxNeighbours);
  if (param_.searchMode == 2) nmin_ = param_.maxNeighbours;
  // A circle of radius 0 is still a circle.
  r_ = b > 0.0 ? a / b : 1.0;
  k_ = 1.0;
  // The frame of the query: u = cos_ dx + msin_ dy, v = rsin_ dx + rcos_ dy. Stretching v by r_
  // turns the ellipse into a circle of radius a, so one comparison with a2_ decides. For axes 4
  // and 2, a point 2 along the short axis gets v = 4.
  cos_ = std::cos(theta_);
  msin_ = -std::sin(theta_);
  rsin_ = r_ * std::sin(theta_);
  rcos_ = r_ * std::cos(theta_);
  if (param_.searchMode < 0 || param_.searchMode > 3) return -1;
  mode_ = param_.searchMode;
  // Holds for an angle of 90, where turn is 0. A circle at another angle still takes the turned
  // family, because its sector borders turn with it.
  if (theta_ == 0.0) {
    family_ = a2_ == b2_ ? qe_ns::kCircleFamily : qe_ns::kEllipseFamily;
  } else {
    family_ = qe_ns::kTurnedEllipseFamily;
  }
  query_ = qe_ns::SectorSearch::Select(mode_, family_, param_.sectorType);
  return 0;
}

// Derives everything again from the stored settings, which brings nmin_ and nmax_ in line with the
// n_ of a new Init.
int SearchNeighbours2D::UpdateParam() {
  const NeighboursSearchParam stored = param_;
  return SetParam(&stored);
}

void SearchNeighbours2D::GetParam(NeighboursSearchParam* param) const { *param = param_; }

int SearchNeighbours2D::SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  qe_ns::SaveLoadBlock block;
  if (int code = block.Open(cursor, size, mode, kVersion, kVersion)) return code;
  if (!qe_ns::SaveLoadTag(kTag, cursor, size, mode)) return qe_ns::kStreamMismatch;
  // A copy, so that a stream that fails halfway leaves param_ alone. Values read go through
  // SetParam, which rebuilds the derived constants and rejects unusable ones.
  NeighboursSearchParam param = param_;
  if (int code = qe_ns::SaveLoadNeighboursSearchParam(param, cursor, size, mode)) return code;
  block.Close();
  if ((mode & qe_ns::kStreamRead) != 0 && SetParam(&param) != 0) return qe_ns::kLoadedParametersRejected;
  return 0;
}

int SearchNeighbours2D::CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  if (!qe_ns::SaveLoadCheckInt32(kChangeMarker, cursor, size, mode)) return qe_ns::kStreamMismatch;
  return SaveLoad(cursor, size, mode);
}

int SearchNeighbours2D::GetNeighbourFinderType() const {
  return IsNeighbourWeights() ? kSectorSearchTaperedFinder : kSectorSearchFinder;
}

// Returns null when memory is short. The status starts without blocks; its first FindNeighbors
// obtains them.
sb_ns::BaseClassStatus* SearchNeighbours2D::CreateNeighborFinderStatus() const {
  return new (std::nothrow) SearchNeighbours2Dstate;
}

// ---- queries ----------------------------------------------------------------------

SearchNeighbours2Dstate& SearchNeighbours2D::StatusOf(sb_ns::BaseClassStatus* status) {
  // The cast is unchecked, so a status passed in must be a SearchNeighbours2Dstate.
  return status != nullptr ? static_cast<SearchNeighbours2Dstate&>(*status) : own_;
}

const SearchNeighbours2Dstate& SearchNeighbours2D::StatusOf(const sb_ns::BaseClassStatus* status) const {
  return status != nullptr ? static_cast<const SearchNeighbours2Dstate&>(*status) : own_;
}

int SearchNeighbours2D::FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded,
                                      bool /*flag*/, const volatile int32_t* /*cancel*/) {
  SearchNeighbours2Dstate& s = StatusOf(status);
  const double qx = point[0], qy = point[1];
  // Blocks are obtained at the first search of a status and kept for later ones.
  if (s.tables_[0].first == nullptr && !ObtainSectorBlocks(s.tables_)) return qe_ns::kNotEnoughMemory;
  s.block_cursor_ = s.tables_[7].first;
  // Every table, in use or not, so that nothing of an earlier search stays.
  for (PointsTableDescriptor& t : s.tables_) qe_ns::ResetSectorTable(t);
  s.total_ = 0;
  s.iteration_sector_ = 0;
  s.iteration_position_ = 0;
  s.iteration_block_ = s.tables_[0].first;
  // Passing -1 excludes nothing, as record indices start at 0.
  s.excluded_ = static_cast<int32_t>(static_cast<uint32_t>(excluded));  // the low 32 bits
  s.query_[0] = qx;
  s.query_[1] = qy;
  // Tested only after the reset, so a rejected point leaves an empty result and not that of the
  // search before.
  if (!IsFinitePoint(point)) return qe_ns::kInputValueOutOfRange;

  double r2;
  // In the frame the ellipse is a circle of radius a, so mode 2 limits the squared distance to
  // a2_. The other modes start from a bound that takes in the whole box.
  if (mode_ == 2) {
    r2 = a2_;
  } else {
    // Every point of the data box lies within this bound.
    const double dx = std::max(std::fabs(qx - xmin_), std::fabs(qx - xmax_));
    const double dy = std::max(std::fabs(qy - ymin_), std::fabs(qy - ymax_));
    const double sin_abs = std::fabs(msin_), cos_abs = std::fabs(cos_);
    // The largest offsets in the frame that the box allows. For an unturned circle, a box from 0
    // to 10 on both axes and the query (2, 3), dx = 8 and dy = 7 give r2 = 1.001 * 64 + 49 =
    // 113.064.
    const double u = cos_abs * dx + sin_abs * dy;
    const double v = r_ * (sin_abs * dx + cos_abs * dy);
    r2 = 1.001 * u * u + v * v;
  }
  s.r2_ = r2;
  // After the swap in SetParam max_ab2_ equals a2_, so this is r2 up to rounding; the test avoids
  // 0 / 0 for a radius of 0.
  s.r2_stop_ = a2_ > 0.0 ? r2 * max_ab2_ / a2_ : r2;

  // Before Init (or after a failed one) there is nothing to search. The grid
  // holds the points' coordinates, so queries do not read the data set.
  if (query_ == nullptr || pages_ == nullptr) return 0;
  const int code = query_(*this, s);
  if (code != 0) {
    // A search that ran out of memory may have filled some tables; they are emptied to agree with
    // total_, which is still 0.
    for (PointsTableDescriptor& t : s.tables_) qe_ns::ResetSectorTable(t);
    return code;
  }
  int32_t total = 0;
  for (int32_t i = 0; i < sectors_; ++i) total += s.tables_[i].count;
  s.total_ = total;
  return 0;
}

int SearchNeighbours2D::GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const {
  const SearchNeighbours2Dstate& s = StatusOf(status);
  point[0] = s.query_[0];
  point[1] = s.query_[1];
  return 0;
}

int SearchNeighbours2D::GetnNeighbours(const sb_ns::BaseClassStatus* status) const { return StatusOf(status).total_; }

void SearchNeighbours2D::SetAtStart(sb_ns::BaseClassStatus* status) {
  SearchNeighbours2Dstate& s = StatusOf(status);
  s.iteration_sector_ = 0;
  s.iteration_position_ = 0;
  s.iteration_block_ = s.tables_[0].first;
}

int64_t SearchNeighbours2D::NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight,
                                          double* /*offset*/) {
  SearchNeighbours2Dstate& s = StatusOf(status);
  if (s.tables_[0].first == nullptr || s.iteration_block_ == nullptr || s.iteration_sector_ >= sectors_) return -1;
  NeighbourBlock* block = s.iteration_block_;
  // Also true for an empty first block, as 0 >= 0. The walk then follows sector_next and, at the
  // end of a chain or at an empty block, moves to the next sector that holds something.
  if (s.iteration_position_ >= block->count) {
    s.iteration_position_ = 0;
    block = block->sector_next;
    while (block == nullptr || block->count == 0) {
      // Leaves iteration_sector_ at sectors_, so further calls return -1 until SetAtStart or a new
      // search.
      if (++s.iteration_sector_ >= sectors_) return -1;
      block = s.tables_[s.iteration_sector_].first;
    }
    s.iteration_block_ = block;
  }
  const qe_ns::NeighbourEntry& entry = block->entries[s.iteration_position_++];
  // Without the taper every weight is 1: no square root for it.
  if (weight != nullptr && distance == nullptr && !IsNeighbourWeights()) {
    *weight = 1.0;
  } else if (distance != nullptr || weight != nullptr) {
    // A distance in the stretched frame, not the plain one: with axes 4 and 2, a point 2 away
    // along the short axis reports 4.
    const double dist = std::sqrt(entry.d2);
    if (distance != nullptr) *distance = dist;
    if (weight != nullptr) *weight = IsNeighbourWeights() ? TaperWeight(dist) : 1.0;
  }
  return entry.index;
}

// Weight 1 up to r1_, 0 from r2_ on, and SmoothTaper between. With r1_ = 8 and a width of 4, a
// distance of 9 passes 0.25 to it. A width of 0 never reaches the division, since x is positive
// there.
double SearchNeighbours2D::TaperWeight(double dist) const {
  const double x = dist - r1_;
  if (x <= 0.0) return 1.0;
  if (x < taper_width_) return qe_ns::SmoothTaper(x / taper_width_);
  return 0.0;
}

// Leaves the iteration state alone, so it can be mixed with NextNeighbour. A return equal to
// capacity may mean that more neighbours remain.
int32_t SearchNeighbours2D::CopyNeighbours(const sb_ns::BaseClassStatus* status, int64_t* records, double* weights,
                                           int32_t capacity) const {
  const SearchNeighbours2Dstate& s = StatusOf(status);
  if (s.tables_[0].first == nullptr) return 0;
  int32_t written = 0;
  // NextNeighbour's walk: sector by sector, each chain until an empty block.
  for (int32_t sector = 0; sector < sectors_; ++sector) {
    for (const qe_ns::NeighbourBlock* block = s.tables_[sector].first; block != nullptr && block->count > 0;
         block = block->sector_next) {
      for (int32_t e = 0; e < block->count; ++e) {
        if (written == capacity) return written;
        const qe_ns::NeighbourEntry& entry = block->entries[e];
        records[written] = entry.index;
        weights[written] = IsNeighbourWeights() ? TaperWeight(std::sqrt(entry.d2)) : 1.0;
        ++written;
      }
    }
  }
  return written;
}

int SearchNeighbours2D::GetMaxNeighboursNumber(const sb_ns::BaseClassStatus* /*status*/) const {
  return nmax_ * sectors_;
}

double SearchNeighbours2D::GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const {
  const SearchNeighbours2Dstate& s = StatusOf(status);
  double largest = -1.0;
  for (int32_t i = 0; i < sectors_; ++i) largest = std::max(largest, s.tables_[i].largest);
  // The tables hold squared distances, so the root is taken once at the end; -1 means that no
  // sector had a distance to report.
  return largest < 0.0 ? -1.0 : std::sqrt(largest);
}

double SearchNeighbours2D::GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const {
  const SearchNeighbours2Dstate& s = StatusOf(status);
  double smallest = kMaxDouble;
  for (int32_t i = 0; i < sectors_; ++i) smallest = std::min(smallest, s.tables_[i].smallest);
  // The start value is passed through without a root, so a caller can compare with it exactly to
  // see that nothing was found.
  return smallest == kMaxDouble ? kMaxDouble : std::sqrt(smallest);
}

// Zeroes the count only: the tables and the iteration state stay until the next search.
void SearchNeighbours2D::ResetNeighbourFinder(sb_ns::BaseClassStatus* status) { StatusOf(status).total_ = 0; }
