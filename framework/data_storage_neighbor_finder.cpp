/*
 * Finds the records around a point and hands them out one by one. FindNeighbors queries the
 * storage, picks records by count, radius and sector, and keeps them in a Status, whose list
 * NextNeighbour then walks. The search settings belong to the finder, while what changes during a
 * search sits in the Status. SetParam, or reading through CheckChange, has to come before a
 * search, because the values derived there start as NaN.
 */
#include "qeengine/data_storage_neighbor_finder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "framework/neighbours_search_param.h"
#include "storage/data_raster_storage.h"
#include "storage/records_query_engine.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxDouble = 1.7976931348623157e308;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr const char* kTag = "DataStorageNeighborFinder";
constexpr int32_t kVersion = 4;
constexpr int32_t kMinimumGrowth = 64;

// The planar point storage's records answered ahead are taken from its
// query engine in one go instead of one virtual call each.
template <class Storage>
constexpr bool kTakesAhead = std::is_base_of_v<share_ns::DataStorage<double, 1, 2>, Storage>;

}  // namespace

// ---- status -------------------------------------------------------------------

template <class Storage, int nDim>
DataStorageNeighborFinder<Storage, nDim>::Status::Status(const Status& other)
    : pos_(other.pos_),
      min_remaining_(other.min_remaining_),
      max_remaining_(other.max_remaining_),
      min_distance_(other.min_distance_),
      max_distance_(other.max_distance_) {
  // The list, its capacity and the cursor are left out of the copy, so two statuses never delete
  // the same items_ array.
  std::copy(other.point_, other.point_ + nDim, point_);
  std::copy(other.sector_count_, other.sector_count_ + 8, sector_count_);
}

template <class Storage, int nDim>
typename DataStorageNeighborFinder<Storage, nDim>::Status& DataStorageNeighborFinder<Storage, nDim>::Status::operator=(
    const Status& other) {
  if (this == &other) return *this;
  pos_ = other.pos_;
  std::copy(other.point_, other.point_ + nDim, point_);
  min_remaining_ = other.min_remaining_;
  max_remaining_ = other.max_remaining_;
  std::copy(other.sector_count_, other.sector_count_ + 8, sector_count_);
  count_ = 0;  // the list of the source is not taken over
  cursor_ = 0;
  min_distance_ = other.min_distance_;
  max_distance_ = other.max_distance_;
  return *this;
}

template <class Storage, int nDim>
DataStorageNeighborFinder<Storage, nDim>::Status::~Status() {
  delete[] items_;
}

// The larger array is allocated before the old one is released, so the list stays intact when
// memory is short. The first check keeps the doubling within int32.
template <class Storage, int nDim>
bool DataStorageNeighborFinder<Storage, nDim>::Status::Grow() {
  if (capacity_ > std::numeric_limits<int32_t>::max() / 2) return false;
  const int32_t grown = std::max(kMinimumGrowth, 2 * capacity_);
  Item* bigger = new (std::nothrow) Item[static_cast<size_t>(grown)];
  if (bigger == nullptr) return false;
  if (count_ > 0) std::memcpy(bigger, items_, sizeof(Item) * static_cast<size_t>(count_));
  delete[] items_;
  items_ = bigger;
  capacity_ = grown;
  return true;
}

// One doubling may not be enough: with 60 items in 64 places and 200 more wanted, the capacity
// goes to 128, 256 and then 512.
template <class Storage, int nDim>
bool DataStorageNeighborFinder<Storage, nDim>::Status::Room(int32_t more) {
  while (capacity_ - count_ < more) {
    if (!Grow()) return false;
  }
  return true;
}

// Inline in the query loop: the growth stays out of line.
template <class Storage, int nDim>
inline bool DataStorageNeighborFinder<Storage, nDim>::Status::Append(int64_t record, double d2,
                                                                     const double* offset) {
  if (count_ == capacity_ && !Grow()) return false;
  Item& item = items_[count_++];
  item.record = record;
  item.d2 = d2;
  item.distance = std::sqrt(d2);
  std::copy(offset, offset + nDim, item.offset);
  return true;
}

// ---- finder -------------------------------------------------------------------

template <class Storage, int nDim>
DataStorageNeighborFinder<Storage, nDim>::DataStorageNeighborFinder(bool distance_unit)
    : distance_unit_(distance_unit),
      theta_(kNaN),
      cos_(kNaN),
      msin_(kNaN),
      lo_(kNaN),
      hi_(kNaN),
      width_(kNaN),
      hi2_(kNaN) {}

template <class Storage, int nDim>
DataStorageNeighborFinder<Storage, nDim>::DataStorageNeighborFinder(const DataStorageNeighborFinder& other)
    : ConfigurableNeighbourFinder(other),
      distance_unit_(other.distance_unit_),
      storage_(other.storage_),
      param_(other.param_),
      is_ellipse_(other.is_ellipse_),
      theta_(other.theta_),
      cos_(other.cos_),
      msin_(other.msin_),
      lo_(other.lo_),
      hi_(other.hi_),
      width_(other.width_),
      hi2_(other.hi2_),
      own_(other.own_) {}

template <class Storage, int nDim>
DataStorageNeighborFinder<Storage, nDim>& DataStorageNeighborFinder<Storage, nDim>::operator=(
    const DataStorageNeighborFinder& other) {
  if (this == &other) return *this;
  distance_unit_ = other.distance_unit_;
  storage_ = other.storage_;
  param_ = other.param_;
  is_ellipse_ = other.is_ellipse_;
  theta_ = other.theta_, cos_ = other.cos_, msin_ = other.msin_;
  lo_ = other.lo_, hi_ = other.hi_, width_ = other.width_, hi2_ = other.hi2_;
  own_ = other.own_;
  return *this;
}

template <class Storage, int nDim>
DataStorageNeighborFinder<Storage, nDim>::~DataStorageNeighborFinder() = default;

// Must run after each change of param_, since the search uses these values. With the taper flag
// and t = 0.25, lo_ is 0.75, hi_ 1.25, width_ 0.5 and hi2_ 1.5625; without the flag both factors
// are 1 and the width is 0. An angle of 120 gives a turn of -30, wrapped to 330 degrees.
template <class Storage, int nDim>
void DataStorageNeighborFinder<Storage, nDim>::Derive() {
  const bool taper = (param_.flags & kNeighbourTaperFlag) != 0;
  lo_ = taper ? 1.0 - param_.t : 1.0;
  hi_ = taper ? 1.0 + param_.t : 1.0;
  // A NaN semi-axis counts as different.
  is_ellipse_ = !(param_.a == param_.b);
  double turn = 90.0 - param_.angle;
  if (turn < 0.0) turn += 360.0;
  theta_ = turn * kDegreesToRadians;
  cos_ = std::cos(theta_);
  msin_ = -std::sin(theta_);
  width_ = hi_ - lo_;
  hi2_ = hi_ * hi_;
}

template <class Storage, int nDim>
int DataStorageNeighborFinder<Storage, nDim>::SetParam(const NeighboursSearchParam* param) {
  param_ = *param;
  Derive();  // no swap of the axes
  return 0;
}

// One routine serves each mode, so the order of tag, version and settings is the stream layout. A
// wrong tag or version returns before param_ is touched.
template <class Storage, int nDim>
int DataStorageNeighborFinder<Storage, nDim>::CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  if (!qe_ns::SaveLoadTag(kTag, cursor, size, mode)) return qe_ns::kStreamMismatch;
  if (!qe_ns::SaveLoadCheckInt32(kVersion, cursor, size, mode)) return qe_ns::kStreamMismatch;
  if (int code = qe_ns::SaveLoadNeighboursSearchParam(param_, cursor, size, mode)) return code;
  // Settings read back are searched with, not only stored.
  if ((mode & qe_ns::kStreamRead) != 0) Derive();
  return 0;
}

template <class Storage, int nDim>
sb_ns::BaseClassStatus* DataStorageNeighborFinder<Storage, nDim>::CreateNeighborFinderStatus() const {
  return new (std::nothrow) Status;
}

// Sector type 0 takes the records as the query yields them; types 1 to 3 sort them into sectors,
// each with its own minimum and maximum. A failure leaves an empty list, not a partial one.
// Without a storage the result is empty but counts as success.
template <class Storage, int nDim>
int DataStorageNeighborFinder<Storage, nDim>::FindNeighbors(sb_ns::BaseClassStatus* status, const double* point,
                                                           int64_t excluded, bool /*flag*/,
                                                           const volatile int32_t* /*cancel*/) {
  Status& s = StatusOf(status);
  std::copy(point, point + nDim, s.point_);
  s.count_ = 0;
  s.cursor_ = 0;
  s.min_distance_ = kMaxDouble;
  s.max_distance_ = -1.0;
  if (storage_ == nullptr) return 0;

  const int32_t min_n = param_.minNeighbours;
  const int32_t max_n = param_.maxNeighbours;
  const int32_t type = param_.sectorType;
  // Order matters when a minimum is asked for or the maximum could cut the records short;
  // otherwise each record in range is taken anyway.
  const bool ordered = min_n > 0 || static_cast<int64_t>(max_n) < storage_->GetnRecords();
  int64_t record_limit;
  int32_t count_arg;
  if (type == 0) {
    record_limit = max_n;
    count_arg = min_n;
  } else {
    // The minimum holds per sector here, so it can't be given to the query as a total; the largest
    // int32 is given instead and the loop decides when to stop.
    count_arg = min_n != 0 ? 2147483647 : 0;
    const int64_t sectors = (type == 1 || type == 2) ? 4 : (type == 3 ? 8 : 1);
    // Bounds the scan when a sector stays empty: a maximum of 5 with four sectors reads at most
    // 200 records. The product is formed in 64 bits.
    record_limit = 10 * static_cast<int64_t>(max_n) * sectors;
  }
  // Squared outer radius: with a = 10 and hi_ = 1.25 it is 156.25, or 1.5625 when distance_unit_
  // is set.
  const double r2 = distance_unit_ ? hi2_ : param_.a * param_.a * hi2_;

  if (is_ellipse_) {
    storage_->InitQuery(s.pos_, excluded, false, point, param_.a, param_.b, theta_, hi2_, ordered, count_arg);
  } else {
    storage_->InitQuery(s.pos_, excluded, false, point, distance_unit_ ? param_.a : 1.0, r2, ordered, count_arg,
                        false);
  }

  if (type != 0) {
    const int32_t fill = min_n == 0 ? 0 : (type == 3 ? 8 : 4);
    s.min_remaining_ = fill;
    s.max_remaining_ = fill;
    std::fill(s.sector_count_, s.sector_count_ + 8, 0);
  }

  for (int64_t taken = 0; taken < record_limit; ++taken) {
    double d2 = 0.0;
    double offset[nDim] = {};
    const int64_t record = storage_->NextRecord(s.pos_, &d2, offset);
    // Tested before the general negative check, so that a failed query isn't mistaken for the end
    // of the records.
    if (record == share_ns::kQueryError) {
      s.count_ = 0;
      return qe_ns::kNotEnoughMemory;
    }
    if (record < 0) break;
    if (type == 0) {
      if (!s.Append(record, d2, offset)) {
        s.count_ = 0;
        return qe_ns::kNotEnoughMemory;
      }
      // Answers already waiting in the engine are moved over in one go. With a limit of 20 and 7
      // waiting after the first record, left is 19 and wanted 7; taken becomes 7 and the loop adds
      // 1, matching the 8 items in the list.
      if constexpr (kTakesAhead<Storage>) {
        using Engine = qe_ns::RecordsQueryEngine<double, 1, 2>;
        const int64_t left = record_limit - taken - 1;
        const int32_t most = left < int64_t{1} << 30 ? static_cast<int32_t>(left) : int32_t{1} << 30;
        const int32_t waiting = Engine::Waiting(s.pos_);
        const int32_t wanted = waiting < most ? waiting : most;
        if (wanted > 0) {
          // Has to come before out is set: growing moves the list, and the callback writes without
          // checking the capacity.
          if (!s.Room(wanted)) {
            s.count_ = 0;
            return qe_ns::kNotEnoughMemory;
          }
          Item* out = s.items_ + s.count_;
          const int32_t handed = Engine::TakeAhead(s.pos_, wanted, [&out](const typename Engine::Entry& entry) {
            out->record = entry.tag;
            out->d2 = entry.distance;
            out->distance = std::sqrt(entry.distance);
            out->offset[0] = entry.offset[0];
            out->offset[1] = entry.offset[1];
            ++out;
          });
          s.count_ += handed;
          taken += handed;
        }
      }
      continue;
    }
    const bool inside = r2 >= d2;
    // Relies on rising distances: once each sector has its minimum, nothing after the first record
    // outside the radius can be accepted.
    if (s.min_remaining_ == 0 && !inside) break;
    double u = offset[0], v = offset[1];
    // Offsets of an ellipse query are used as they come; the others are turned here. At angle 0,
    // cos_ is about 0 and msin_ is -1, so the offset (0, 1) becomes (1, 0).
    if (!is_ellipse_) {
      // Into the search frame: sin θ = -msin.
      const double uu = u * cos_ - v * msin_;
      const double vv = u * msin_ + v * cos_;
      u = uu, v = vv;
    }
    int sector;
    // Type 1 splits at the axes, type 2 at the diagonals, type 3 at both. For type 3, (2, 1) gives
    // 0, (1, 2) gives 1, (-2, 1) gives 2, (-1, 2) gives 3, and a negative v adds 4.
    switch (type) {
      case 1: sector = 2 * (v < 0.0) + (u < 0.0); break;
      case 2: sector = 2 * (-v > u) + (v > u); break;
      case 3: sector = ((v > u) != (-v > u)) + 4 * (v < 0.0) + 2 * (u < 0.0); break;
      default:
        s.count_ = 0;
        return qe_ns::kUnspecifiedError;
    }
    int32_t& in_sector = s.sector_count_[sector];
    // With a minimum of 2 and a maximum of 5, a sector holding 1 takes a record even beyond the
    // radius, one holding 3 takes only records within it, and one holding 5 takes none.
    if (!(in_sector < min_n || (inside && in_sector < max_n))) continue;
    if (!s.Append(record, d2, offset)) {
      s.count_ = 0;
      return qe_ns::kNotEnoughMemory;
    }
    ++in_sector;
    if (in_sector == min_n) --s.min_remaining_;
    if (in_sector == max_n && --s.max_remaining_ == 0) break;
  }

  double smallest = kMaxDouble, largest = -1.0;
  for (int32_t i = 0; i < s.count_; ++i) {
    const double distance = s.items_[i].distance;
    if (distance < smallest) smallest = distance;
    if (distance > largest) largest = distance;
  }
  s.min_distance_ = smallest;
  s.max_distance_ = largest;
  s.cursor_ = 0;
  return 0;
}

template <class Storage, int nDim>
int DataStorageNeighborFinder<Storage, nDim>::GetFindPoint(const sb_ns::BaseClassStatus* status,
                                                          double* point) const {
  const Status& s = StatusOf(status);
  std::copy(s.point_, s.point_ + nDim, point);
  return 0;
}

// With the taper flag, a = 10, t = 0.25 and distance_unit_ off, the taper starts at 7.5 and is 5
// wide: a distance of 9 gives SmoothTaper(0.3), and 12.5 gives 0. A zero width never reaches the
// division.
template <class Storage, int nDim>
double DataStorageNeighborFinder<Storage, nDim>::ItemWeight(const Item& item) const {
  if ((param_.flags & kNeighbourTaperFlag) == 0) return 1.0;
  const double scale = distance_unit_ ? 1.0 : param_.a;
  const double x = item.distance - lo_ * scale;
  if (x <= 0.0) return 1.0;
  if (width_ * scale > x) return qe_ns::SmoothTaper(x / (width_ * scale));
  return 0.0;
}

// Returns -1 at the end, and again on further calls, until a new search resets the cursor. Each
// output pointer may be null. The weight comes from the current settings, so changing them between
// search and walk changes the weights.
template <class Storage, int nDim>
int64_t DataStorageNeighborFinder<Storage, nDim>::NextNeighbour(sb_ns::BaseClassStatus* status, double* distance,
                                                               double* weight, double* offset) {
  Status& s = StatusOf(status);
  if (s.cursor_ >= s.count_) return -1;
  const Item& item = s.items_[s.cursor_++];
  if (distance != nullptr) *distance = item.distance;
  if (weight != nullptr) *weight = ItemWeight(item);
  if (offset != nullptr) std::copy(item.offset, item.offset + nDim, offset);
  return item.record;
}

template class DataStorageNeighborFinder<qe_ns::DataStorage2D, 2>;
template class DataStorageNeighborFinder<qe_ns::DataStorage3DGeodesic, 3>;
// The diffusion kernel's lattice grid, searched by its disc query.
template class DataStorageNeighborFinder<share_ns::DataRasterStorage, 2>;
