// DataStorageMultiPointNeighborFinder: the neighbour finder (kind 7) of the
// areal kriging model. Each polygon stands in a point storage as many points
// (the centres of its cells) carrying the polygon's record number in field
// 24; the finder walks the points nearest first and collects each polygon
// once, at the distance of its nearest point.
//
// Distances are scaled: 1 is the search radius a (or the ellipse of the two
// semi-axes). The first minNeighbours polygons are taken wherever they are;
// further ones while their nearest point lies inside the outer radius
// 1 + t (1 without the taper), up to maxNeighbours. Weights: 1 up to 1 - t,
// SmoothTaper over the band, 0 from 1 + t; 1 without the taper.
//
// The storage is borrowed and must be built before the first query and stay
// unchanged while queries run. A finder whose settings were never set (nor
// loaded) refuses to search (8): its radius is undefined.
//
// Threads: any number of threads may query at once, each with its own
// status; the null status is the finder's own and serves one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/data_storage.h"
#include "qeengine/data_table_status.h"
#include "qeengine/neighbour_finder_param.h"

class DataStorageMultiPointNeighborFinder : public ConfigurableNeighbourFinder {
 public:
  using Storage = share_ns::DataStorage<double, 1, 2>;
  static constexpr const char* kTag = "DataStorageMultiPointNeighborFinder";
  static constexpr int32_t kVersion = 5;

  struct Neighbour {
    int64_t record;  // the polygon
    double d2;       // squared scaled distance of its nearest point
    double distance;
    double point[2];  // its nearest point
  };

  // The per-thread status: the storage cursor, the set of polygons met and
  // the neighbour list (grown to max(64, 2 x count), kept across queries).
  // A copy starts empty.
  class Status : public sb_ns::BaseClassStatus {
   public:
    Status() = default;
    Status(const Status&) : Status() {}
    Status& operator=(const Status&) { return *this; }
    ~Status() override = default;

   private:
    friend class DataStorageMultiPointNeighborFinder;
    // Open addressing over a power-of-two table; slot value -1 is empty
    // (polygon records are never negative). The used slots are listed so
    // that emptying costs the last query's insertions, not the table size.
    bool Insert(int64_t key);
    bool Contains(int64_t key) const;
    void ClearSeen();

    std::vector<int64_t> slots_;
    std::vector<uint32_t> used_;
    Storage::RecordPos pos_;
    share_ns::DataTableStatus cursor_;
    double point_[2] = {0.0, 0.0};
    int32_t count_ = 0;
    std::vector<Neighbour> neighbours_;
    double min_distance_ = 1.7976931348623157e308;
    double max_distance_ = -1.0;
    int32_t position_ = 0;
  };

  // Zero settings and undefined derived values until SetParam.
  explicit DataStorageMultiPointNeighborFinder(const Storage* storage);
  DataStorageMultiPointNeighborFinder(const DataStorageMultiPointNeighborFinder& other);
  DataStorageMultiPointNeighborFinder& operator=(const DataStorageMultiPointNeighborFinder&) = delete;
  ~DataStorageMultiPointNeighborFinder() override;

  const Storage* GetDataStorage() const { return storage_; }
  void SetDataStorage(const Storage* storage) { storage_ = storage; }

  // Tag, int32 version 5, the 52-byte settings; 29 on a mismatch. Settings
  // read back are derived as SetParam does.
  int CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;
  int GetNeighbourFinderType() const override { return kMultiPointFinder; }
  bool IsNeighborFinderStatus() const override { return true; }
  sb_ns::BaseClassStatus* CreateNeighborFinderStatus() const override;
  // 0; 1 for a sector type other than 0 (the previous neighbours stay); 8
  // before any settings; 2 when the storage query fails or memory runs out.
  // excluded: a polygon never returned (-1: none). flag and cancel unread.
  int FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded, bool flag,
                    const volatile int32_t* cancel) override;
  int GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const override;
  int GetnNeighbours(const sb_ns::BaseClassStatus* status) const override { return StatusOf(status).count_; }
  void SetAtStart(sb_ns::BaseClassStatus* status) override { StatusOf(status).position_ = 0; }
  // The polygon, its scaled distance, its taper weight and the coordinates
  // of its nearest point; -1 after the last.
  int64_t NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight, double* point) override;
  int GetMaxNeighboursNumber(const sb_ns::BaseClassStatus*) const override { return 2147483647; }
  double GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const override {
    return StatusOf(status).max_distance_;
  }
  double GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const override {
    return StatusOf(status).min_distance_;
  }
  void ResetNeighbourFinder(sb_ns::BaseClassStatus* status) override { StatusOf(status).count_ = 0; }
  int SetParam(const NeighboursSearchParam* param) override;
  void GetParam(NeighboursSearchParam* param) const override { *param = param_; }

  // The taper weight of a scaled distance under the current settings.
  double TaperWeight(double distance) const;

 private:
  Status& StatusOf(sb_ns::BaseClassStatus* status) { return status != nullptr ? static_cast<Status&>(*status) : own_; }
  const Status& StatusOf(const sb_ns::BaseClassStatus* status) const {
    return status != nullptr ? static_cast<const Status&>(*status) : own_;
  }
  void Derive();

  const Storage* storage_;
  NeighboursSearchParam param_;
  bool elliptic_ = false;
  double angle_rad_;
  double inner_;
  double outer_;
  double band_;
  double outer_squared_;
  Status own_;
};
