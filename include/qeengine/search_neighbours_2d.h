// SearchNeighbours2D: the sector neighbour search over a host's planar
// points (DataVectArr2d), a NeighbourFinderParam of kind 1 (3 with the
// smoothing taper).
//
// Init buckets the points once into a uniform grid of about 13 points per
// cell, in pages obtained from the system. A query scans rings of cells
// around the query cell until the stopping test of the search mode proves
// that no cell left can change the result. Distances are measured in the
// frame of the search ellipse (a point on the ellipse has squared distance
// a^2); neighbours are kept per sector (1, 4, 4 turned by 45 degrees, or 8)
// in tables sorted by distance, and come back sector by sector, nearest
// first. Search modes:
//   0 N        the N nearest per sector, wherever they are;
//   1 R        every point scanned before the first stopping test holds;
//   2 NRmax    the N nearest per sector within the ellipse;
//   3 NRo_max  the Nmin nearest per sector even beyond the ellipse, and up to
//              N when they lie inside it.
// With flags bit 0 each neighbour carries a taper weight: 1 up to (1 - t) a,
// falling smoothly to 0 at (1 + t) a, which is then the ellipse's semi-axis.
//
// Life cycle: construct, SetDataSet, Init, SetParam (or SetParam first and
// UpdateParam after Init), then queries. The data set is borrowed; Init reads
// it and the grid keeps each point's index with a copy of its coordinates,
// so queries read only the grid. SetDataSet after Init leaves the grid as it
// was built.
//
// Threads: queries on different statuses may run at once; the grid and the
// settings are only read by them. Init, SetParam, UpdateParam and SetDataSet
// must not run during queries. A status (SearchNeighbours2Dstate) keeps every
// block it obtained, so a warm status allocates nothing.
//
// Beyond the interface: FindNeighbors refuses a query point that is not
// finite with 8 (no neighbours); a query before Init returns 0 with no
// neighbours; a query far outside the grid steps over the rings that hold no
// cell of it and ends once the scanned rings contain the whole grid, so every
// query ends after at most the grid's cells.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeengine/base_class_status.h"
#include "qeengine/data_vect_arr2d.h"
#include "qeengine/export.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/state_stream.h"

namespace qe_ns {
struct NeighbourBlock;
struct SectorSearch;
}  // namespace qe_ns

// One sector's table: a chain of blocks of 62 entries, ascending by squared
// distance.
struct PointsTableDescriptor {
  qe_ns::NeighbourBlock* first = nullptr;
  qe_ns::NeighbourBlock* current = nullptr;
  int32_t count = 0;
  double largest = -1.0;                       // largest squared distance held
  double smallest = 1.7976931348623157e308;    // smallest squared distance seen
};

// The per-thread status of a SearchNeighbours2D. A copy starts empty (it
// obtains blocks of its own on its first query).
class QE_EXPORT SearchNeighbours2Dstate : public sb_ns::BaseClassStatus {
 public:
  SearchNeighbours2Dstate() = default;
  SearchNeighbours2Dstate(const SearchNeighbours2Dstate& other);
  SearchNeighbours2Dstate& operator=(const SearchNeighbours2Dstate& other);
  ~SearchNeighbours2Dstate() override;

 private:
  friend class SearchNeighbours2D;
  friend struct qe_ns::SectorSearch;

  // Releases every block; the status is then as new.
  void ReleaseBlocks();

  PointsTableDescriptor tables_[8];
  qe_ns::NeighbourBlock* block_cursor_ = nullptr;    // last block of the chain in use
  qe_ns::NeighbourBlock* iteration_block_ = nullptr;
  double query_[2] = {0.0, 0.0};
  double r2_ = 0.0;       // radius bound R^2
  double r2_stop_ = 0.0;  // stopping bound R2'
  int32_t excluded_ = -1;
  int32_t iteration_sector_ = 0;
  int32_t iteration_position_ = 0;
  int32_t total_ = 0;
};

class QE_EXPORT SearchNeighbours2D : public ConfigurableNeighbourFinder {
 public:
  // flags = 1 (taper) when smoothing; every other setting 0; no data set, no
  // grid.
  explicit SearchNeighbours2D(bool smoothing = false);
  // Copies duplicate the grid pages (std::bad_alloc when they cannot be had)
  // and start with an empty embedded status.
  SearchNeighbours2D(const SearchNeighbours2D& other);
  SearchNeighbours2D& operator=(const SearchNeighbours2D& other);
  ~SearchNeighbours2D() override;

  // Stores the pointer; when not null, reads the data box and widens it by
  // margin on each side.
  void SetDataSet(const DataVectArr2d* data, double margin);
  // Builds the grid: 0, or -1 when the pages cannot be obtained (no grid).
  int Init();
  // Runs SetParam on the stored block again (to re-clamp after Init).
  int UpdateParam();
  bool IsNeighbourWeights() const { return (param_.flags & kNeighbourTaperFlag) != 0; }

  // NeighbourFinderParam.
  // The int32 1, then SaveLoad; 29 when the marker read differs.
  int CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;
  int GetNeighbourFinderType() const override;
  bool IsNeighborFinderStatus() const override { return true; }
  sb_ns::BaseClassStatus* CreateNeighborFinderStatus() const override;
  // excluded is compared with point indices as a 32-bit integer.
  int FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded, bool flag,
                    const volatile int32_t* cancel) override;
  int GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const override;
  int GetnNeighbours(const sb_ns::BaseClassStatus* status) const override;
  void SetAtStart(sb_ns::BaseClassStatus* status) override;
  // offset is not written.
  int64_t NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight, double* offset) override;
  // N times the number of sectors.
  int GetMaxNeighboursNumber(const sb_ns::BaseClassStatus* status) const override;
  double GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const override;
  double GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const override;
  // The neighbours of the last query on the status in NextNeighbour's
  // order, with the weights it gives them (without a distance): at most
  // capacity records and weights; the number written. One call for a whole
  // neighbourhood; the iteration of NextNeighbour is left where it was.
  int32_t CopyNeighbours(const sb_ns::BaseClassStatus* status, int64_t* records, double* weights,
                         int32_t capacity) const;
  // The count becomes 0; the sector tables stay until the next query.
  void ResetNeighbourFinder(sb_ns::BaseClassStatus* status) override;

  // Stores the block and derives the working values: 0, or -1 for a sector
  // type or search mode outside 0 to 3, or semi-axes (or, with the taper, a
  // factor t) that are negative or not finite, or a zero second semi-axis
  // under a positive first one. Per-sector counts are clamped to the points
  // of the last Init.
  int SetParam(const NeighboursSearchParam* param) override;
  void GetParam(NeighboursSearchParam* param) const override;
  // A block {version 5, length}, the tag "SearchNeighbours2D" with its zero
  // and the 52-byte settings. Reading: 29 for another version or tag, 5 when
  // SetParam rejects the settings read.
  virtual int SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode);

  // The grid size of the last Init (0 before).
  int32_t GridColumns() const { return nx_; }
  int32_t GridRows() const { return ny_; }

 private:
  friend struct qe_ns::SectorSearch;
  using QueryRoutine = int (*)(const SearchNeighbours2D& finder, SearchNeighbours2Dstate& status);

  SearchNeighbours2Dstate& StatusOf(sb_ns::BaseClassStatus* status);
  const SearchNeighbours2Dstate& StatusOf(const sb_ns::BaseClassStatus* status) const;
  void ReleaseGrid();
  // The taper weight at a distance (with the taper flag).
  double TaperWeight(double dist) const;
  void CopySettingsFrom(const SearchNeighbours2D& other);

  const DataVectArr2d* data_ = nullptr;
  double xmin_ = 0.0, ymin_ = 0.0, xmax_ = 0.0, ymax_ = 0.0;
  // Ellipse frame: cos θ, -sin θ, r sin θ, r cos θ, with r = a / b.
  double cos_ = 1.0, msin_ = 0.0, rsin_ = 0.0, rcos_ = 1.0, r_ = 1.0;
  // Grid transform and cells.
  double sx_ = 0.0, ox_ = 0.0, sy_ = 0.0, oy_ = 0.0;
  double cell_w_ = 0.0, x0_ = 0.0, cell_h_ = 0.0, y0_ = 0.0;
  int32_t n_ = 0, nx_ = 0, ny_ = 0;
  void* pages_ = nullptr;
  size_t pages_bytes_ = 0;
  // Taper radii and width.
  double r1_ = 0.0, r2_ = 0.0, taper_width_ = 0.0;
  double a2_ = 0.0, b2_ = 0.0, theta_ = 0.0, max_ab2_ = 0.0, k_ = 1.0;
  int32_t sectors_ = 1, nmin_ = 0, nmax_ = 0;
  NeighboursSearchParam param_;
  // The stopping test, insertion rule and distance function selected by
  // SetParam, as one instantiated scan.
  int32_t mode_ = 0, family_ = 0;
  QueryRoutine query_ = nullptr;
  SearchNeighbours2Dstate own_;
};
