/*
 * Finds neighbours along shortest paths round barriers for data in real coordinates by moving the
 * whole problem onto an integer grid. Build converts the points first, hands their grid frame to
 * the barrier converter and then builds the embedded finder with the distance in grid units. A
 * query maps its point through the same frame and runs in the embedded finder, and the result
 * calls turn grid distances back into data units. Build has to succeed before a query is of use,
 * and a null status stands for the object's own one.
 */
#include "framework/neighbors_shortest_path.h"

#include <cmath>
#include <new>

#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr const char* kTag = "NeighborsShortestPath";
constexpr int32_t kVersion = 2;
constexpr double kMaxDouble = 1.7976931348623157e308;

}  // namespace

NeighborsShortestPath::Status::~Status() { delete inner; }

NeighborsShortestPath::NeighborsShortestPath() = default;

NeighborsShortestPath::~NeighborsShortestPath() = default;

int NeighborsShortestPath::Build(const volatile int32_t& cancel, share_ns::ProgressBar* progress, double t,
                                 double d) {
  d_ = d;
  t_ = t;
  const double hi = (1.0 + t) * d;
  if (!std::isfinite(d) || !std::isfinite(t) || data_ == nullptr) return kNotEnoughMemory;
  int code = grid_points_.ConvertDataAutoCell(*data_, &cancel, hi);
  if (code != kSuccess) return code;
  for (int k = 0; k < 4; ++k) frame_[k] = grid_points_.box[k];
  frame_[4] = grid_points_.scale;
  frame_[5] = grid_points_.cellSize;
  const CellSegments* segments = nullptr;
  if (barriers_ != nullptr) {
    // Points and barriers have to share one frame, or the segments would shift against the points
    // they separate, so box, scale and cell are set before ConvertData runs.
    for (int k = 0; k < 4; ++k) grid_segments_.box[k] = frame_[k];
    grid_segments_.scale = frame_[4];
    grid_segments_.cellSize = frame_[5];
    code = grid_segments_.ConvertData(*barriers_, &cancel);
    if (code != kSuccess) return code;
    segments = &grid_segments_.output;
  }
  embedded_.SetStorages(&grid_points_.output, segments, data_->GetnRecords());
  // Only d is a length and takes the scale; t is a fraction of it. With a scale of 4 and d = 10
  // the embedded finder gets 40.
  code = embedded_.Build_(cancel, progress, t, frame_[4] * d);
  if (code != kSuccess) return code;
  if (embedded_.IsNeighborFinderStatus() && own_ == nullptr) {
    own_.reset(static_cast<Status*>(CreateNeighborFinderStatus()));
    if (own_ == nullptr) return kNotEnoughMemory;
  }
  return kSuccess;
}

int NeighborsShortestPath::CheckChange(StreamCursor* cursor, uint32_t* size, int mode) {
  if (!SaveLoadTag(kTag, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(kVersion, cursor, size, mode)) return kStreamMismatch;
  if (int code = SaveLoadDouble(d_, cursor, size, mode)) return code;
  return SaveLoadDouble(t_, cursor, size, mode);
}

sb_ns::BaseClassStatus* NeighborsShortestPath::CreateNeighborFinderStatus() const {
  Status* status = new (std::nothrow) Status;
  if (status == nullptr) return nullptr;
  if (embedded_.IsNeighborFinderStatus()) {
    status->inner = embedded_.CreateNeighborFinderStatus();
    if (status->inner == nullptr) {
      delete status;
      return nullptr;
    }
  }
  return status;
}

int NeighborsShortestPath::FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded,
                                         bool flag, const volatile int32_t* cancel) {
  Status* s = StatusOf(status);
  sb_ns::BaseClassStatus* inner = s != nullptr ? s->inner : nullptr;
  // Kept before the range tests, so GetFindPoint gives back the asked point even when it lies off
  // the grid.
  if (s != nullptr) {
    s->point[0] = point[0];
    s->point[1] = point[1];
  }
  int32_t cell[2];
  for (int a = 0; a < 2; ++a) {
    // Also a NaN coordinate: no place on the grid.
    if (!(point[a] >= frame_[a] && point[a] <= frame_[a + 2])) {
      embedded_.ResetNeighbourFinder(inner);
      return kSuccess;
    }
    // Rounds to the nearest node: with a lower edge of 10 and a scale of 4, 10.3 gives floor(1.2 +
    // 0.5) = 1 and 10.375 gives floor(1.5 + 0.5) = 2.
    const double v = std::floor((point[a] - frame_[a]) * frame_[4] + 0.5);
    // Casting a double outside the int32_t range is undefined, so the limits are tested before the
    // cast.
    if (!(v >= kLowestCoordinate && v <= kHighestCoordinate)) {
      embedded_.ResetNeighbourFinder(inner);
      return kSuccess;
    }
    cell[a] = static_cast<int32_t>(v);
  }
  try {
    return embedded_.Query(static_cast<NeighborsShortestPathInt::Status*>(inner), IntPoint{cell[0], cell[1]},
                           excluded, flag, cancel)
               ? kSuccess
               : kNotEnoughMemory;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

int NeighborsShortestPath::GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const {
  const Status* s = StatusOf(status);
  point[0] = s != nullptr ? s->point[0] : 0.0;
  point[1] = s != nullptr ? s->point[1] : 0.0;
  return 0;
}

int NeighborsShortestPath::GetnNeighbours(const sb_ns::BaseClassStatus* status) const {
  return embedded_.GetnNeighbours(Inner(status));
}

void NeighborsShortestPath::SetAtStart(sb_ns::BaseClassStatus* status) { embedded_.SetAtStart(Inner(status)); }

int64_t NeighborsShortestPath::NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight,
                                             double* /*offset*/) {
  // The weight needs no scaling, as it comes from a ratio of grid lengths. When the list has
  // ended, record is negative and distance has not been written, so it is not multiplied.
  const int64_t record = embedded_.NextNeighbour(Inner(status), distance, weight, nullptr);
  if (record >= 0 && distance != nullptr) *distance *= frame_[5];
  return record;
}

int NeighborsShortestPath::GetMaxNeighboursNumber(const sb_ns::BaseClassStatus* status) const {
  return embedded_.GetMaxNeighboursNumber(Inner(status));
}

double NeighborsShortestPath::GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const {
  const double d = embedded_.GetNeighborFinderMaxDistance(Inner(status));
  // -1 marks an empty result and is passed on unscaled; a cell of 0.25 would turn it into -0.25.
  return d < 0.0 ? -1.0 : d * frame_[5];
}

double NeighborsShortestPath::GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const {
  const double d = embedded_.GetNeighborFinderMinDistance(Inner(status));
  return d == kMaxDouble ? kMaxDouble : d * frame_[5];
}

void NeighborsShortestPath::ResetNeighbourFinder(sb_ns::BaseClassStatus* status) {
  embedded_.ResetNeighbourFinder(Inner(status));
}

// Reads t and b alone and rebuilds everything, with no progress and no way to cancel. The search
// mode in param is not taken over; it is set through Embedded().
int NeighborsShortestPath::SetParam(const NeighboursSearchParam* param) {
  const volatile int32_t never = 0;
  return Build(never, nullptr, param->t, param->b);
}

void NeighborsShortestPath::GetParam(NeighboursSearchParam* param) const {
  param->a = d_;
  param->b = d_;
  param->angle = 90.0;
  param->minNeighbours = 0;
  param->maxNeighbours = 2147483647;
  param->sectorType = 0;
  param->searchMode = embedded_.SearchMode();
  param->flags = 7;
  param->t = t_;
}

}  // namespace qe_ns
