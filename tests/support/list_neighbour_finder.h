// A fixed-answer neighbour finder for model tests: every query returns the
// `neighbours` list minus the excluded record, in order, and records the
// query points (under its mutex). Configure it before queries run.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/neighbour_finder_param.h"

namespace qe_test {

// Kind 6 unless `kind` is changed.
class ListNeighbourFinder : public ConfigurableNeighbourFinder {
 public:
  struct Neighbour {
    // Compared with the excluded argument of FindNeighbors; NextNeighbour returns it, with -1 as
    // its end mark, so use non-negative numbers.
    int64_t record;
    double distance;
    double weight;
  };
  // The result of one search and the reading position in it. Give each thread its own, since
  // nothing here is locked.
  class Status : public sb_ns::BaseClassStatus {
   public:
    std::vector<Neighbour> found;
    // Index of the next entry of found to hand out; FindNeighbors and SetAtStart put it back to 0.
    size_t cursor = 0;
    double point[2] = {0.0, 0.0};
  };

  ListNeighbourFinder() = default;

  int CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;
  int GetNeighbourFinderType() const override { return kind; }
  bool IsNeighborFinderStatus() const override { return true; }
  // The caller receives a raw new object and has to delete it.
  sb_ns::BaseClassStatus* CreateNeighborFinderStatus() const override { return new Status; }
  int FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded, bool flag,
                    const volatile int32_t* cancel) override;
  int GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const override;
  int GetnNeighbours(const sb_ns::BaseClassStatus* status) const override;
  void SetAtStart(sb_ns::BaseClassStatus* status) override { Of(status).cursor = 0; }
  int64_t NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight, double* offset) override;
  // The largest 32-bit int, whatever param.maxNeighbours says; FindNeighbors does not shorten its
  // result to that parameter either.
  int GetMaxNeighboursNumber(const sb_ns::BaseClassStatus*) const override { return 2147483647; }
  double GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const override;
  double GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const override;
  // Cursor and point keep their values; with an empty list NextNeighbour returns -1 whatever the
  // cursor is.
  void ResetNeighbourFinder(sb_ns::BaseClassStatus* status) override { Of(status).found.clear(); }
  int SetParam(const NeighboursSearchParam* p) override {
    param = *p;
    return 0;
  }
  void GetParam(NeighboursSearchParam* p) const override { *p = param; }

  int kind = kDataStorageFinder;
  int find_code = 0;  // returned by every FindNeighbors when not 0
  NeighboursSearchParam param;
  std::vector<Neighbour> neighbours;
  // Guards queries alone. Hold it to read the log while searches may still be running.
  std::mutex mutex;
  std::vector<std::array<double, 2>> queries;

 private:
  // The cast is unchecked, so a non-null status must be one that CreateNeighborFinderStatus made.
  Status& Of(sb_ns::BaseClassStatus* status) { return status ? static_cast<Status&>(*status) : own_; }
  const Status& Of(const sb_ns::BaseClassStatus* status) const {
    return status ? static_cast<const Status&>(*status) : own_;
  }
  // Stands in for a null status, so calls without a status must not run on several threads at
  // once.
  Status own_;
};

}  // namespace qe_test
