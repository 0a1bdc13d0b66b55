// NeighborsShortestPath: the shortest-path neighbour finder (kind 4) over
// planar data in real coordinates.
//
// Build lays an integer grid over the data (the box widened by the smallest
// power of two not below hi on every side, and the largest power-of-two
// scale that maps it onto 0 .. 2^31 - 2), converts the points and the
// barrier segments onto it (the memoised DataStorageConverter) and builds an
// embedded NeighborsShortestPathInt on the grid, whose distances are scaled
// back by the grid's cell. Query points are rounded half up onto the grid;
// a point outside the grid box (or not finite) finds nothing.
//
// Borrows the data and the barriers (null: none); owns the converted copies
// and the embedded finder. Status: NeighborsShortestPath::Status, owning the
// embedded finder's status. Threads: as the embedded finder. Not copyable.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/neighbors_shortest_path_int.h"
#include "storage/data_storage_converter.h"

namespace qe_ns {

class NeighborsShortestPath : public ConfigurableNeighbourFinder {
 public:
  class Status : public sb_ns::BaseClassStatus {
   public:
    Status() = default;
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    ~Status() override;

   private:
    friend class NeighborsShortestPath;
    sb_ns::BaseClassStatus* inner = nullptr;
    double point[2] = {0.0, 0.0};
  };

  NeighborsShortestPath();
  NeighborsShortestPath(const NeighborsShortestPath&) = delete;
  NeighborsShortestPath& operator=(const NeighborsShortestPath&) = delete;
  ~NeighborsShortestPath() override;

  void SetStorages(const DataStorage2D* data, const FeatureStorage2D* barriers) {
    data_ = data;
    barriers_ = barriers;
  }
  NeighborsShortestPathInt& Embedded() { return embedded_; }
  const NeighborsShortestPathInt& Embedded() const { return embedded_; }
  // Grid frame: lo x, lo y, hi x, hi y, scale, cell.
  const double* Frame() const { return frame_; }

  // 0; the converters' codes (2 without a data box, 25 when cancelled there);
  // the embedded Build_'s code; 2 when d or t is not finite or the default
  // status cannot be made.
  int Build(const volatile int32_t& cancel, share_ns::ProgressBar* progress, double t, double d);

  // ---- NeighbourFinderParam -------------------------------------------------
  // Tag "NeighborsShortestPath", int32 2, d, t.
  int CheckChange(StreamCursor* cursor, uint32_t* size, int mode) override;
  int GetNeighbourFinderType() const override { return kShortestPathFinder; }
  bool IsNeighborFinderStatus() const override { return embedded_.IsNeighborFinderStatus(); }
  sb_ns::BaseClassStatus* CreateNeighborFinderStatus() const override;
  int FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded, bool flag,
                    const volatile int32_t* cancel) override;
  int GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const override;
  int GetnNeighbours(const sb_ns::BaseClassStatus* status) const override;
  void SetAtStart(sb_ns::BaseClassStatus* status) override;
  int64_t NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight, double* offset) override;
  int GetMaxNeighboursNumber(const sb_ns::BaseClassStatus* status) const override;
  double GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const override;
  double GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const override;
  void ResetNeighbourFinder(sb_ns::BaseClassStatus* status) override;
  int SetParam(const NeighboursSearchParam* param) override;
  void GetParam(NeighboursSearchParam* param) const override;

 private:
  Status* StatusOf(sb_ns::BaseClassStatus* s) { return s != nullptr ? static_cast<Status*>(s) : own_.get(); }
  const Status* StatusOf(const sb_ns::BaseClassStatus* s) const {
    return s != nullptr ? static_cast<const Status*>(s) : own_.get();
  }
  sb_ns::BaseClassStatus* Inner(const sb_ns::BaseClassStatus* s) const {
    const Status* st = StatusOf(s);
    return st != nullptr ? st->inner : nullptr;
  }

  const DataStorage2D* data_ = nullptr;
  const FeatureStorage2D* barriers_ = nullptr;
  double d_ = 0.0;
  double t_ = 0.0;
  double frame_[6] = {0.0, 0.0, 0.0, 0.0, 1.0, 1.0};
  share_ns::DataStorageConverter<double, 1> grid_points_;
  share_ns::DataStorageConverter<double, 2> grid_segments_;
  NeighborsShortestPathInt embedded_;
  std::unique_ptr<Status> own_;
};

}  // namespace qe_ns
