/*
 * Finds the polygons nearest to a point, through a spatial query that yields records and a set of
 * polygons already seen. SetParam or a stream read supplies the settings and derives the radii
 * from them; FindNeighbors then fills a status object, and NextNeighbour reads it out one
 * neighbour at a time. The search state lives in the status, while the finder holds the settings
 * and the storage pointer. Distances are in units of the semi-axes, so 1 is the edge of the search
 * ellipse before tapering.
 */
#include "models/kriging/data_storage_multi_point_neighbor_finder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "framework/neighbours_search_param.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxDouble = 1.7976931348623157e308;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr int32_t kAllRecords = 2147483647;
constexpr size_t kFirstSlots = 64;

// The mask must be a power of two minus one, which the table sizes 64, 128 and so on ensure.
uint32_t SlotOf(int64_t key, size_t mask) {
  // Fibonacci hashing spreads the consecutive record numbers of one table.
  return static_cast<uint32_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

// ---- seen set -------------------------------------------------------------------

bool DataStorageMultiPointNeighborFinder::Status::Contains(int64_t key) const {
  // A negative slot is empty and ends the probe. The table is at most half full, so the loop meets
  // one.
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t s = SlotOf(key, mask);; s = (s + 1) & mask) {
    if (slots_[s] == key) return true;
    if (slots_[s] < 0) return false;
  }
}

// Returns true for a key already present as well; false means that memory ran out.
bool DataStorageMultiPointNeighborFinder::Status::Insert(int64_t key) {
  try {
    // Kept at most half full, so probes stay short.
    if (slots_.empty() || 2 * (used_.size() + 1) > slots_.size()) {
      std::vector<int64_t> old;
      old.swap(slots_);
      // With 64 slots the 33rd key makes 66 > 64 and the table grows to 128. The keys must be
      // placed again because their slots depend on the mask, and the list of used slots is rebuilt
      // with them.
      slots_.assign(std::max(kFirstSlots, 2 * old.size()), -1);
      used_.clear();
      const size_t mask = slots_.size() - 1;
      for (int64_t k : old) {
        if (k < 0) continue;
        size_t s = SlotOf(k, mask);
        while (slots_[s] >= 0) s = (s + 1) & mask;
        slots_[s] = k;
        used_.push_back(static_cast<uint32_t>(s));
      }
    }
    const size_t mask = slots_.size() - 1;
    size_t s = SlotOf(key, mask);
    while (slots_[s] >= 0) {
      if (slots_[s] == key) return true;
      s = (s + 1) & mask;
    }
    slots_[s] = key;
    used_.push_back(static_cast<uint32_t>(s));
    return true;
  } catch (...) {
    return false;
  }
}

// Empties the used slots alone, so the cost follows the number of keys and the table keeps its
// size for the next search.
void DataStorageMultiPointNeighborFinder::Status::ClearSeen() {
  for (uint32_t s : used_) slots_[s] = -1;
  used_.clear();
}

// ---- finder -------------------------------------------------------------------

DataStorageMultiPointNeighborFinder::DataStorageMultiPointNeighborFinder(const Storage* storage)
    : storage_(storage),
      angle_rad_(kNaN),
      inner_(kNaN),
      outer_(kNaN),
      band_(kNaN),
      outer_squared_(kNaN) {}

DataStorageMultiPointNeighborFinder::DataStorageMultiPointNeighborFinder(
    const DataStorageMultiPointNeighborFinder& other)
    : ConfigurableNeighbourFinder(other),
      storage_(other.storage_),
      param_(other.param_),
      elliptic_(other.elliptic_),
      angle_rad_(other.angle_rad_),
      inner_(other.inner_),
      outer_(other.outer_),
      band_(other.band_),
      outer_squared_(other.outer_squared_) {}

DataStorageMultiPointNeighborFinder::~DataStorageMultiPointNeighborFinder() = default;

// Turns the angle from clockwise from north into counterclockwise from east: 120 gives -30, then
// 330 degrees. With the taper flag and t = 0.2 the radii are 0.8 and 1.2, the band 0.4 and the
// squared outer radius 1.44; without the flag both radii are 1 and the band is 0.
void DataStorageMultiPointNeighborFinder::Derive() {
  double turn = 90.0 - param_.angle;
  if (turn < 0.0) turn += 360.0;
  angle_rad_ = turn * kDegreesToRadians;
  const bool taper = (param_.flags & kNeighbourTaperFlag) != 0;
  inner_ = taper ? 1.0 - param_.t : 1.0;
  outer_ = taper ? 1.0 + param_.t : 1.0;
  band_ = outer_ - inner_;
  outer_squared_ = outer_ * outer_;
  // A NaN semi-axis counts as different.
  elliptic_ = !(param_.a == param_.b);
}

int DataStorageMultiPointNeighborFinder::SetParam(const NeighboursSearchParam* param) {
  param_ = *param;
  Derive();
  return qe_ns::kSuccess;
}

// The derived values are not in the stream, so a read computes them again from the loaded
// settings.
int DataStorageMultiPointNeighborFinder::CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  if (!qe_ns::SaveLoadTag(kTag, cursor, size, mode)) return qe_ns::kStreamMismatch;
  if (!qe_ns::SaveLoadCheckInt32(kVersion, cursor, size, mode)) return qe_ns::kStreamMismatch;
  if (int code = qe_ns::SaveLoadNeighboursSearchParam(param_, cursor, size, mode)) return code;
  // Loaded settings are searched with, not only stored.
  if ((mode & qe_ns::kStreamRead) != 0) Derive();
  return qe_ns::kSuccess;
}

sb_ns::BaseClassStatus* DataStorageMultiPointNeighborFinder::CreateNeighborFinderStatus() const {
  return new (std::nothrow) Status;
}

int DataStorageMultiPointNeighborFinder::FindNeighbors(sb_ns::BaseClassStatus* status, const double* point,
                                                       int64_t excluded, bool /*flag*/,
                                                       const volatile int32_t* /*cancel*/) {
  if (param_.sectorType != 0) return qe_ns::kUnspecifiedError;
  // Never configured: the radius is NaN and every point would count as inside.
  if (std::isnan(outer_squared_)) return qe_ns::kInputValueOutOfRange;
  Status& s = StatusOf(status);
  // Reset before the storage is checked, so that a failure from here on leaves an empty result.
  // The two refusals above leave the status as it was.
  s.point_[0] = point[0];
  s.point_[1] = point[1];
  s.count_ = 0;
  s.position_ = 0;
  s.min_distance_ = kMaxDouble;
  s.max_distance_ = -1.0;
  if (storage_ == nullptr) return qe_ns::kNotEnoughMemory;

  if (elliptic_) {
    storage_->InitQuery(s.pos_, -1, false, point, param_.a, param_.b, angle_rad_, outer_squared_, true, kAllRecords);
  } else {
    storage_->InitQuery(s.pos_, -1, false, point, param_.a, outer_squared_, true, kAllRecords, false);
  }
  s.ClearSeen();
  // The excluded polygon is entered as already seen, so the loop skips its records without a test
  // of its own. A negative number excludes nothing.
  if (excluded >= 0 && !s.Insert(excluded)) return qe_ns::kNotEnoughMemory;
  if (!storage_->IsStatusAttached(s.cursor_)) storage_->InitStatus(s.cursor_);

  try {
    for (;;) {
      double d2 = 0.0;
      double offset[2];
      const int64_t r = storage_->NextRecord(s.pos_, &d2, offset);
      if (r == share_ns::kQueryError) {
        s.count_ = 0;
        return qe_ns::kNotEnoughMemory;
      }
      if (r < 0) break;
      int64_t polygon = -1;
      if (!storage_->GetFieldCached<share_ns::FieldStorageBase::kLinkIndex>(r, &polygon, s.cursor_)) {
        s.count_ = 0;
        return qe_ns::kNotEnoughMemory;
      }
      // Several records can link to one polygon; the first one met stands for it and gives its
      // distance and point.
      if (s.Contains(polygon)) continue;
      // Until the minimum count is reached, a record beyond the outer radius is still taken.
      // Stopping here, as at the maximum count, relies on records arriving nearest first.
      if (s.count_ >= param_.minNeighbours && d2 >= outer_squared_) break;
      double xy[2];
      if (!s.Insert(polygon) || !storage_->GetCoordinates(r, xy, 0, s.cursor_)) {
        s.count_ = 0;
        return qe_ns::kNotEnoughMemory;
      }
      // The vector's size serves as capacity (64, then doubling) and count_ tells how many entries
      // are valid, so later searches reuse the memory.
      if (static_cast<size_t>(s.count_) == s.neighbours_.size()) {
        s.neighbours_.resize(std::max<size_t>(64, 2 * s.neighbours_.size()));
      }
      s.neighbours_[static_cast<size_t>(s.count_++)] = {polygon, d2, 0.0, {xy[0], xy[1]}};
      // The count is at least 1 here, so a maximum of 0 or less sets no limit.
      if (s.count_ == param_.maxNeighbours) break;
    }
  } catch (...) {
    s.count_ = 0;
    return qe_ns::kNotEnoughMemory;
  }
  s.cursor_.ReleaseFrame();

  // With no neighbours these starting values remain, leaving the smallest distance above the
  // largest.
  double smallest = kMaxDouble, largest = -1.0;
  for (int32_t i = 0; i < s.count_; ++i) {
    Neighbour& n = s.neighbours_[static_cast<size_t>(i)];
    n.distance = std::sqrt(n.d2);
    smallest = std::min(smallest, n.distance);
    largest = std::max(largest, n.distance);
  }
  s.min_distance_ = smallest;
  s.max_distance_ = largest;
  return qe_ns::kSuccess;
}

int DataStorageMultiPointNeighborFinder::GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const {
  const Status& s = StatusOf(status);
  point[0] = s.point_[0];
  point[1] = s.point_[1];
  return qe_ns::kSuccess;
}

// With radii 0.8 and 1.2, a distance of 1 lies halfway through the band and gives
// SmoothTaper(0.5). A neighbour taken beyond the outer radius to reach the minimum count gets
// weight 0. When the band is 0, the comparison with it also prevents a division by zero.
double DataStorageMultiPointNeighborFinder::TaperWeight(double distance) const {
  if ((param_.flags & kNeighbourTaperFlag) == 0) return 1.0;
  const double x = distance - inner_;
  if (x <= 0.0) return 1.0;
  if (x < band_) return qe_ns::SmoothTaper(x / band_);
  return 0.0;
}

// Neighbours come in the order found, and -1 marks the end until another search resets the
// position. Each output pointer may be null. The number returned is the polygon's link index, not
// the storage record it was read from.
int64_t DataStorageMultiPointNeighborFinder::NextNeighbour(sb_ns::BaseClassStatus* status, double* distance,
                                                           double* weight, double* point) {
  Status& s = StatusOf(status);
  if (s.position_ >= s.count_) return -1;
  const Neighbour& n = s.neighbours_[static_cast<size_t>(s.position_++)];
  if (distance != nullptr) *distance = n.distance;
  if (weight != nullptr) *weight = TaperWeight(n.distance);
  if (point != nullptr) {
    point[0] = n.point[0];
    point[1] = n.point[1];
  }
  return n.record;
}
