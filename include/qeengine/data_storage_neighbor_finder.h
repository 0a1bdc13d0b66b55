// DataStorageNeighborFinder: the neighbour finder (kind 6) that asks a point
// storage's node tree for the records around a location, as a circle or an
// ellipse, applies per-sector quotas when sectors are requested, and keeps
// the accepted records with their distances in the status.
//
// One template serves the storages: DataStorageNeighborFinder2D is the
// planar instance over qe_ns::DataStorage2D, DataStorageNeighborFinder3D the
// one over the geodesic data set qe_ns::DataStorage3DGeodesic (query points
// and offsets of three cartesian coordinates, straight-line distances, always
// in units of a; that storage answers circles only and reports no offsets,
// so its sectors are not told apart). The storage is borrowed: the
// owner sets it before the first query and keeps it alive and unchanged
// while queries run. Distances and offsets are the storage's (planar: the
// plane's; an ellipse query reports offsets in the ellipse's frame, in which
// the ellipse is the unit circle).
//
// Settings (SetParam): a, b, angle (degrees clockwise from y), the per-sector
// minimum and maximum, the sector type (0 one sector, 1 quadrants, 2
// quadrants turned by 45 degrees, 3 octants), flags bit 0 with factor t for
// the smoothing taper. The search mode is kept but not used. With the
// distance-unit flag (a constructor argument) circle distances are in units
// of a. A query asks the storage for records nearest first when a minimum
// is set or the maximum is below the record count: the first minimum come
// whatever their distance, later ones only within the radius (1 + t) a. In
// sector mode at most 10 x maximum x sectors records are taken from the
// storage per query, however the sectors fill.
//
// Weights: without the taper 1.0; with it 1 up to (1 - t) a, SmoothTaper
// between, 0 from (1 + t) a (in units of a with the distance-unit flag).
//
// Threads: queries on different statuses run at once; the storage's tree is
// only read. The embedded status (null argument) serves one thread.
// FindNeighbors passes an exception of the storage through unchanged.
#pragma once

#include <cstdint>

#include "qeengine/base_class_status.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/export.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/state_stream.h"

template <class Storage, int nDim>
class QE_EXPORT DataStorageNeighborFinder : public ConfigurableNeighbourFinder {
 public:
  using RecordPos = typename Storage::RecordPos;

  // One accepted record.
  struct Item {
    int64_t record;
    double d2;
    double distance;
    double offset[nDim];
  };

  // The per-thread status: the storage cursor, the query point, the sector
  // counts and the found list, which grows to max(64, 2 x capacity) and is
  // kept for later queries. A copy takes the cursor's position (never its
  // frames) and starts with an empty list.
  class QE_EXPORT Status : public sb_ns::BaseClassStatus {
   public:
    Status() = default;
    Status(const Status& other);
    Status& operator=(const Status& other);
    ~Status() override;

   private:
    friend class DataStorageNeighborFinder;
    // Appends an item; false when the list cannot grow.
    bool Append(int64_t record, double d2, const double* offset);
    // Room for one more item (the list full); false when memory is short.
    bool Grow();
    // Room for more items beyond the count; false when memory is short.
    bool Room(int32_t more);

    RecordPos pos_;
    double point_[nDim] = {};
    int32_t min_remaining_ = 0;
    int32_t max_remaining_ = 0;
    int32_t sector_count_[8] = {};
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    Item* items_ = nullptr;
    double min_distance_ = 1.7976931348623157e308;
    double max_distance_ = -1.0;
    int32_t cursor_ = 0;
  };

  // distance_unit: circle distances in units of a (the models pass true).
  explicit DataStorageNeighborFinder(bool distance_unit = true);
  DataStorageNeighborFinder(const DataStorageNeighborFinder& other);
  DataStorageNeighborFinder& operator=(const DataStorageNeighborFinder& other);
  ~DataStorageNeighborFinder() override;

  void SetDataStorage(const Storage* storage) { storage_ = storage; }
  const Storage* GetDataStorage() const { return storage_; }
  bool IsDistanceUnit() const { return distance_unit_; }

  // The tag "DataStorageNeighborFinder" with its zero, the int32 version 4 and
  // the 52-byte settings. Reading: 29 for another tag or version; the
  // settings read are then derived as SetParam does. The storage and the
  // distance-unit flag are not part of the stream.
  int CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;
  int GetNeighbourFinderType() const override { return kDataStorageFinder; }
  bool IsNeighborFinderStatus() const override { return true; }
  sb_ns::BaseClassStatus* CreateNeighborFinderStatus() const override;
  // 0; 2 when the found list cannot grow or the storage fails (no valid
  // result); 1 when a record reaches the sector step with a sector type
  // outside 0 to 3. A query without a storage finds nothing. flag and cancel
  // are not read.
  int FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded, bool flag,
                    const volatile int32_t* cancel) override;
  int GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const override;
  int GetnNeighbours(const sb_ns::BaseClassStatus* status) const override { return StatusOf(status).count_; }
  void SetAtStart(sb_ns::BaseClassStatus* status) override { StatusOf(status).cursor_ = 0; }
  int64_t NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight, double* offset) override;
  // The list the last query on a status found: GetnNeighbours items in the
  // order NextNeighbour hands them out, valid until the next query on it;
  // with the weight NextNeighbour gives with an item. For callers that read
  // the whole list without a call per neighbour.
  const Item* FoundItems(const sb_ns::BaseClassStatus* status) const { return StatusOf(status).items_; }
  double ItemWeight(const Item& item) const;
  int GetMaxNeighboursNumber(const sb_ns::BaseClassStatus* /*status*/) const override { return 2147483647; }
  double GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const override {
    return StatusOf(status).max_distance_;
  }
  double GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const override {
    return StatusOf(status).min_distance_;
  }
  void ResetNeighbourFinder(sb_ns::BaseClassStatus* status) override { StatusOf(status).count_ = 0; }

  // Stores the block and derives the working values; 0 (no value is
  // refused; a sector type outside 0 to 3 is refused by the queries).
  int SetParam(const NeighboursSearchParam* param) override;
  void GetParam(NeighboursSearchParam* param) const override { *param = param_; }

 private:
  Status& StatusOf(sb_ns::BaseClassStatus* status) { return status != nullptr ? static_cast<Status&>(*status) : own_; }
  const Status& StatusOf(const sb_ns::BaseClassStatus* status) const {
    return status != nullptr ? static_cast<const Status&>(*status) : own_;
  }
  void Derive();

  bool distance_unit_;
  const Storage* storage_ = nullptr;
  NeighboursSearchParam param_;
  bool is_ellipse_ = false;
  double theta_;      // radians
  double cos_;        // cos θ
  double msin_;       // -sin θ
  double lo_, hi_;    // 1 -+ t with the taper, else 1 and 1
  double width_;      // hi - lo
  double hi2_;        // hi^2
  Status own_;
};

using DataStorageNeighborFinder2D = DataStorageNeighborFinder<qe_ns::DataStorage2D, 2>;
using DataStorageNeighborFinder3D = DataStorageNeighborFinder<qe_ns::DataStorage3DGeodesic, 3>;

extern template class DataStorageNeighborFinder<qe_ns::DataStorage2D, 2>;
extern template class DataStorageNeighborFinder<qe_ns::DataStorage3DGeodesic, 3>;
