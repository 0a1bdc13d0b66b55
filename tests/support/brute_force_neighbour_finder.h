// A brute-force neighbour finder over a point table, for model tests that
// need a real search without the node tree: every query measures the
// straight-line distance to every record and keeps the maxNeighbours nearest
// (all records when maxNeighbours <= 0), nearest first, ties by record
// index, optionally only those within the radius param.a (when a > 0).
// Each neighbour's weight is record_weights[record] when that vector is set
// (a stand-in for a taper), else 1. Sector types other than 0 are refused
// with code 1. Configure it before queries run; queries on different
// statuses may run at once.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/data_table.h"
#include "qeengine/neighbour_finder_param.h"

namespace qe_test {

// kDims coordinates per record (2 planar, 3 on the sphere).
template <int kDims>
class BruteForceNeighbourFinder : public ConfigurableNeighbourFinder {
 public:
  using Points = share_ns::DataTable<double, 1, kDims>;

  struct Found {
    int64_t record;
    double distance;
  };
  class Status : public sb_ns::BaseClassStatus {
   public:
    std::vector<Found> found;
    size_t cursor = 0;
    double point[kDims] = {};
  };

  BruteForceNeighbourFinder() = default;
  BruteForceNeighbourFinder(const BruteForceNeighbourFinder& other)
      : ConfigurableNeighbourFinder(other),
        points(other.points),
        param(other.param),
        record_weights(other.record_weights) {}
  BruteForceNeighbourFinder& operator=(const BruteForceNeighbourFinder& other) {
    points = other.points;
    param = other.param;
    record_weights = other.record_weights;
    return *this;
  }

  int CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;
  int GetNeighbourFinderType() const override { return kDataStorageFinder; }
  bool IsNeighborFinderStatus() const override { return true; }
  sb_ns::BaseClassStatus* CreateNeighborFinderStatus() const override { return new Status; }
  int FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded, bool flag,
                    const volatile int32_t* cancel) override;
  int GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const override;
  int GetnNeighbours(const sb_ns::BaseClassStatus* status) const override {
    return static_cast<int>(Of(status).found.size());
  }
  void SetAtStart(sb_ns::BaseClassStatus* status) override { Of(status).cursor = 0; }
  int64_t NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight, double* offset) override;
  int GetMaxNeighboursNumber(const sb_ns::BaseClassStatus*) const override { return 2147483647; }
  double GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const override;
  double GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const override;
  void ResetNeighbourFinder(sb_ns::BaseClassStatus* status) override { Of(status).found.clear(); }
  // Refuses (-1) sector types other than 0, as a stand-in for a finder's own
  // checks.
  int SetParam(const NeighboursSearchParam* p) override;
  void GetParam(NeighboursSearchParam* p) const override { *p = param; }

  Points* points = nullptr;
  NeighboursSearchParam param;
  std::vector<double> record_weights;

 private:
  Status& Of(sb_ns::BaseClassStatus* status) { return status != nullptr ? static_cast<Status&>(*status) : own_; }
  const Status& Of(const sb_ns::BaseClassStatus* status) const {
    return status != nullptr ? static_cast<const Status&>(*status) : own_;
  }
  Status own_;
};

extern template class BruteForceNeighbourFinder<2>;
extern template class BruteForceNeighbourFinder<3>;

}  // namespace qe_test
