// NeighborsShortestPathInt: the neighbour finder (kind 5) whose distances are
// the lengths of the shortest paths around line barriers, on 32-bit integer
// coordinates.
//
// Data: an integer point storage whose records carry the reported record
// number in field 24, and an integer segment storage of barriers (null: no
// barriers). Either borrowed (SetStorages; the type-4 finder hands over its
// grid) or, for planar double data (SetSourceStorages), owned copies that
// the build makes by truncating every coordinate toward zero; data outside
// [-2^31 + 1, 2^31 - 2] or not finite is refused there.
//
// Build_ fills the barrier graph (framework/barrier_storage.h), or restores
// it from the save set "qe<digest>-s2" that every process shares under the
// computation mutex of that name; a query (FindNeighbors or Query) then
// adds the legs from the query point and runs Dijkstra's algorithm over the
// vertices. A record is returned with the length of its shortest path when
// that is below hi = (1 + t) d; the weights taper from lo = (1 - t) d to hi.
//
// Status: the per-thread NeighborsShortestPathInt::Status (queue, maps,
// cursors); a null status uses the embedded one (single-threaded callers).
// Threads: queries with separate statuses run at once; building, SetParam
// and the setters exclude queries. Not copyable: owners share it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/barrier_storage.h"
#include "framework/barrier_visibility.h"
#include "framework/distance_map.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/progress_bar.h"
#include "qeengine/stream_saver_keeper.h"

namespace qe_ns {

class NeighborsShortestPathInt : public ConfigurableNeighbourFinder {
 public:
  // One pending vertex of the path search.
  struct QueueItem {
    double distance;
    int64_t vertex;
  };

  class Status : public sb_ns::BaseClassStatus {
   public:
    Status() = default;
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    ~Status() override;

   private:
    friend class NeighborsShortestPathInt;
    std::vector<QueueItem> queue;
    IntPoint point{0, 0};
    DistanceMap vertexMap;
    int64_t nearest = -1;
    double nearestDistance = 1.7976931348623157e308;
    DistanceMap results;
    size_t cursor = 0;
    // Line-of-sight tests run by the queries on this status (benchmarks).
    uint64_t visibilityTests = 0;
    // Reused cursors: the point storages' tree and records, the barriers.
    CellPoints::RecordPos pointPos;
    share_ns::DataTableStatus dataTable;
    share_ns::DataTableStatus vertexTable;
    SegmentAccess barrier;
  };

  NeighborsShortestPathInt();
  NeighborsShortestPathInt(const NeighborsShortestPathInt&) = delete;
  NeighborsShortestPathInt& operator=(const NeighborsShortestPathInt&) = delete;
  ~NeighborsShortestPathInt() override;

  // Borrowed integer storages (built trees). recordLimit: reported records
  // lie in [0, recordLimit) (checked in a restored graph); -1 takes the
  // point count.
  void SetStorages(const CellPoints* points, const CellSegments* segments, int64_t recordLimit = -1);
  // Points the finder keeps (a copy made by its owner) and borrowed
  // segments.
  void AdoptStorages(std::unique_ptr<CellPoints> points, const CellSegments* segments, int64_t recordLimit = -1);
  // Planar data and barriers; Build_ truncates them into owned copies.
  void SetSourceStorages(const DataStorage2D* data, const FeatureStorage2D* barriers);

  void SetNearestOnly(bool value) { nearest_only_ = value; }
  bool NearestOnly() const { return nearest_only_; }
  void SetSearchMode(int32_t mode) { search_mode_ = mode; }
  int32_t SearchMode() const { return search_mode_; }
  double Distance() const { return d_; }
  double Taper() const { return t_; }
  double MinDistance() const { return lo_; }
  double MaxDistance() const { return hi_; }
  const BarrierStorage& Graph() const { return graph_; }
  const CellPoints* Points() const { return points_; }
  const CellSegments* Segments() const { return segments_; }

  // Builds or restores the graph for neighbourhood distance d and taper t.
  // 0; 2 when d or t is not finite, a digest fails, the data cannot be
  // copied, a builder fails or is cancelled, or the save fails (no save set
  // is left for an incomplete graph); the state digest's code otherwise.
  int Build_(const volatile int32_t& cancel, share_ns::ProgressBar* progress, double t, double d);
  // The state key; throws the integer 1 when a digest fails.
  void AddKey(StreamSaverKeeper& keeper) const;
  // "qe" + the 32 hexadecimal digits of the build key's digest + "-s2" for
  // the current storages and hi; 0 or a code (2 when a digest fails).
  int CacheName(std::wstring& name) const;

  // One query; false when cancelled or a storage read failed (the status
  // then holds a partial result). The double form truncates toward zero; a
  // point that is not finite or outside the coordinate range finds nothing.
  bool Query(Status* status, IntPoint point, int64_t excluded, bool onBarrier, CancelPointer cancel);
  bool Query(Status* status, const double* point, int64_t excluded, bool onBarrier, CancelPointer cancel);

  // The straight step between two lattice points is free of barriers: no
  // end lies on a barrier segment (ends included, so a step along a segment
  // is not free) and the step crosses none. Always true without barriers.
  // Integer arithmetic only; a storage failure throws the integer 1. Uses
  // the status's barrier cursor (the embedded one when null).
  bool IsStepFree(IntPoint p1, IntPoint p2, Status* status = nullptr);

  // Line-of-sight tests run so far by queries on the status.
  uint64_t VisibilityTests(const sb_ns::BaseClassStatus* status) const { return StatusOf(status).visibilityTests; }

  // ---- NeighbourFinderParam -------------------------------------------------
  int CheckChange(StreamCursor* cursor, uint32_t* size, int mode) override;
  int GetNeighbourFinderType() const override { return kShortestPathIntFinder; }
  bool IsNeighborFinderStatus() const override { return true; }
  sb_ns::BaseClassStatus* CreateNeighborFinderStatus() const override;
  // 0, or 2 on any failure (cancellation, a storage failure, memory).
  int FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded, bool flag,
                    const volatile int32_t* cancel) override;
  int GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const override;
  int GetnNeighbours(const sb_ns::BaseClassStatus* status) const override;
  void SetAtStart(sb_ns::BaseClassStatus* status) override;
  int64_t NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight, double* offset) override;
  int GetMaxNeighboursNumber(const sb_ns::BaseClassStatus* /*status*/) const override { return 2147483647; }
  double GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const override;
  double GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const override;
  void ResetNeighbourFinder(sb_ns::BaseClassStatus* status) override;
  // Rebuilds with d = b and t of the block (no cancel, no progress).
  int SetParam(const NeighboursSearchParam* param) override;
  void GetParam(NeighboursSearchParam* param) const override;

 private:
  Status& StatusOf(sb_ns::BaseClassStatus* s) { return s != nullptr ? static_cast<Status&>(*s) : own_; }
  const Status& StatusOf(const sb_ns::BaseClassStatus* s) const {
    return s != nullptr ? static_cast<const Status&>(*s) : own_;
  }
  int DataDigest(uint8_t (&digest)[16]) const;
  int BarrierDigest(uint8_t (&digest)[16]) const;
  bool HasBarriers() const { return source_ != nullptr ? source_barriers_ != nullptr : segments_ != nullptr; }
  bool CopySources(const volatile int32_t* cancel);
  double GraphRadius2() const;
  bool BuildVertices(const volatile int32_t* cancel, share_ns::ProgressBar* progress);
  bool BuildVertexEdges(const volatile int32_t* cancel, share_ns::ProgressBar* progress, double r2);
  bool BuildRecordLinks(const volatile int32_t* cancel, share_ns::ProgressBar* progress, double r2);
  bool CollectPointDirections(Status& s, VertexContext& context, CancelPointer cancel);
  static bool Nearer(double dist, int64_t record, const Status& s);
  bool FindDirectRecords(Status& s, const VertexContext& context, int64_t excluded, CancelPointer cancel);
  bool SeedVertices(Status& s, const VertexContext& context, CancelPointer cancel);
  bool PropagatePaths(Status& s, int64_t excluded, CancelPointer cancel);
  void StartQuery(Status& s, IntPoint point);

  const CellPoints* points_ = nullptr;
  const CellSegments* segments_ = nullptr;
  int64_t record_limit_ = -1;
  const DataStorage2D* source_ = nullptr;
  const FeatureStorage2D* source_barriers_ = nullptr;
  std::unique_ptr<CellPoints> own_points_;
  std::unique_ptr<CellSegments> own_segments_;
  bool nearest_only_ = false;
  int32_t search_mode_ = 0;
  double d_ = 0.0;
  double t_ = 0.0;
  double lo_ = 0.0;
  double hi_ = 0.0;
  double width_ = 0.0;
  double hi2_ = 0.0;
  BarrierStorage graph_;
  Status own_;
};

// Test hook: each builder's start and the save, on the building thread.
enum class BarrierGraphEvent { kBuildVertices, kBuildVertexEdges, kBuildRecordLinks, kSaving };
void SetBarrierGraphHookForTesting(void (*hook)(BarrierGraphEvent));

}  // namespace qe_ns
