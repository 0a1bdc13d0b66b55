// qe_ns::NeighborsShortestPathFindNeighbors: the front of the neighbour
// searches that respect line barriers. A local model derives from it, calls
// InitNeighbors with its data, its barrier segments and its neighbourhood
// distance, and then queries only the inner finder that this object built
// and owns (NeighborFinder). The object itself does no searching: it picks
// and configures the inner finder, carries the model's kernel choice and
// adds its settings to the model's state stream.
//
// Inner finder by type: 4 the shortest path around the barriers measured on
// an integer grid laid over the data; 5 the same on the coordinates
// truncated to integers (data outside [-2^31 + 1, 2^31 - 2] or not finite
// is refused); 6 the straight-line storage finder, barriers ignored. Every
// finder searches up to hi = (1 + t) d and tapers the weights from
// lo = (1 - t) d to hi.
//
// Ownership: data and barriers are borrowed (null until InitNeighbors) and
// must outlive the object unchanged. The inner finder is shared by copies
// of the object and lives as long as one of them does. Threads:
// InitNeighbors, SetWeightFunction and CheckChange exclude queries; queries
// through the inner finder run at once, one status per thread.
#pragma once

#include <cstdint>
#include <memory>

#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/progress_bar.h"
#include "qeengine/state_stream.h"
#include "qeengine/weight_function_id.h"

namespace qe_ns {

template <class Data, class Barriers>
class QE_EXPORT NeighborsShortestPathFindNeighbors {
 public:
  NeighborsShortestPathFindNeighbors() = default;
  NeighborsShortestPathFindNeighbors(const NeighborsShortestPathFindNeighbors&) = default;
  NeighborsShortestPathFindNeighbors& operator=(const NeighborsShortestPathFindNeighbors&) = default;
  virtual ~NeighborsShortestPathFindNeighbors();

  // Builds the inner finder; true on success. False, with no inner finder,
  // for another type, non-finite d or t, data of type 5 outside the integer
  // range, a failed build (cancellation included) or a refused parameter
  // block. cancel is read, never written.
  bool InitNeighbors(int type, Data* data, Barriers* barriers, double d, double t, int minimumCount,
                     int maximumCount, const volatile int32_t& cancel, share_ns::ProgressBar* progress);

  // The kernel; id 6 keeps parameter 0. Ids 3, 4, 5 and 8 set the search
  // mode 768, the others 0 (written into an existing inner finder).
  void SetWeightFunction(eWeightFunctionID id, double parameter);

  // The neighbourhood distance d and the taper fraction t of the last
  // InitNeighbors; lo and hi the radii they give.
  double GetDistance() const { return d_; }
  double GetTaperFraction() const { return t_; }
  double GetMinDistance() const { return lo_; }
  double GetMaxDistance() const { return hi_; }
  eWeightFunctionID GetWeightFunction() const { return weight_function_; }
  double GetParameter() const { return weight_parameter_; }
  int32_t GetSearchMode() const { return search_mode_; }
  int GetType() const { return type_; }

  // Null before a successful InitNeighbors.
  NeighbourFinderParam* NeighborFinder() { return finder_.get(); }
  const NeighbourFinderParam* NeighborFinder() const { return finder_.get(); }

  // Tag "NeighborsShortestPathFindNeighbors", int32 5 and 1, the data digest,
  // a barrier byte and the barrier digest when the byte is 1, type, d, t,
  // both counts, the weight function and, unless it is 6, its parameter.
  // Reading assigns the fields and follows the stored barrier byte. 29 on a
  // tag or version mismatch, 10 without data, a digest's code.
  int CheckChange(StreamCursor* cursor, uint32_t* size, int mode);

 private:
  void SetSearchMode(int32_t mode);
  void WriteSearchMode();

  int32_t type_ = 0;
  Data* data_ = nullptr;
  Barriers* barriers_ = nullptr;
  double d_ = 0.0;
  double t_ = 0.0;
  int32_t minimum_count_ = 0;
  int32_t maximum_count_ = 0;
  double lo_ = 0.0;
  double hi_ = 0.0;
  eWeightFunctionID weight_function_ = static_cast<eWeightFunctionID>(0);
  double weight_parameter_ = 0.0;
  int32_t search_mode_ = 0;
  std::shared_ptr<NeighbourFinderParam> finder_;
};

extern template class NeighborsShortestPathFindNeighbors<DataStorage2D, FeatureStorage2D>;

}  // namespace qe_ns
