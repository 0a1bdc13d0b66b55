/*
 * Predicts a value as the weighted mean of the records around a location, with weights that fall
 * exponentially with distance. SetDataVectArr borrows the data, Init derives the decay rate and
 * the cut-off from their extent and weight sum, and only then does InPointFunc predict. Each
 * prediction makes two passes over the records: one for the squared distances and the nearest of
 * them, one for the sums. The state digest covers the derived values and the data themselves.
 */
#include "qeengine/optimal_interpolation.h"

#include <cmath>
#include <limits>
#include <new>

#include "qeengine/data_vect_arr2d.h"
#include "qeengine/state_digest.h"
#include "runtime/floating_point_reset.h"
#include "runtime/md5.h"
#include "runtime/result_codes.h"

using qe_ns::kNotEnoughMemory;
using qe_ns::kSourceDatasetsProblem;
using qe_ns::kStreamMismatch;
using qe_ns::kSuccess;

namespace {

// 8 pi, as the decay rate's formula fixes it.
constexpr double kEightPi = 25.132741228718345;
// An extent below this area has none.
constexpr double kLeastArea = 2.2250738585072014e-298;
// A weight falls to this fraction of the nearest record's at the cut-off.
constexpr double kCutoffWeight = 0.001;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

OptimalInterpolationStatus::~OptimalInterpolationStatus() = default;

OptimalInterpolation::OptimalInterpolation(const OptimalInterpolation& other)
    : InWApproximator(other),
      GeoStatAbort(other),
      useWeights(other.useWeights),
      data(other.data),
      initialised(other.initialised),
      weights(other.weights),
      decayRate(other.decayRate),
      cutoff(other.cutoff) {
  // The copy borrows the same data array as the original but gets its own distance buffer.
  defaultStatus.squaredDistances = other.defaultStatus.squaredDistances;
}

OptimalInterpolation& OptimalInterpolation::operator=(const OptimalInterpolation& other) {
  if (this == &other) return *this;
  // Both vectors are copied before any member changes, because copying may throw; the moves
  // further down allocate nothing.
  std::vector<double> weightsCopy = other.weights;
  std::vector<double> distancesCopy = other.defaultStatus.squaredDistances;
  InWApproximator::operator=(other);
  GeoStatAbort::operator=(other);
  useWeights = other.useWeights;
  data = other.data;
  initialised = other.initialised;
  weights = std::move(weightsCopy);
  defaultStatus.squaredDistances = std::move(distancesCopy);
  decayRate = other.decayRate;
  cutoff = other.cutoff;
  return *this;
}

OptimalInterpolation::~OptimalInterpolation() = default;

void OptimalInterpolation::SetDataVectArr(DataVectArr2d* array, bool weighted) {
  data = array;
  useWeights = weighted;
  // The rate, cut-off and weights still describe the former array, so InPointFunc refuses to
  // predict until Init has run again.
  initialised = false;
}

int OptimalInterpolation::Init() {
  if (data == nullptr) return kSourceDatasetsProblem;
  try {
    const int n = data->GetnRecords() > 0 ? data->GetnRecords() : 0;
    std::vector<double> recordWeights;
    double weightSum = 0.0;
    if (useWeights) {
      recordWeights.resize(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        recordWeights[static_cast<size_t>(i)] = data->GetWeight(i);
        weightSum += recordWeights[static_cast<size_t>(i)];
      }
    } else {
      // Without record weights every record weighs 1: the weight sum is the
      // record count (a sum of 0 would give a rate of 0 and the global mean
      // everywhere).
      weightSum = static_cast<double>(n);
    }
    double e[4];
    data->QueryExtent(&e[0], &e[1], &e[2], &e[3]);
    const double area = (e[2] - e[0]) * (e[3] - e[1]);
    // The negated test also turns away a NaN area. Records on one horizontal or vertical line have
    // no area and end here too, before the division below.
    if (!(area >= kLeastArea)) return kSourceDatasetsProblem;
    // The rate is an inverse length. For 16 unweighted records over an area of 100 it is
    // sqrt(25.13 * 4 / 100), about 1.003, and the cut-off is 6.908 / 1.003, about 6.89.
    const double rate = std::sqrt(kEightPi * std::sqrt(weightSum) / area);
    // Members change only from here on, after the extent has passed.
    weights = std::move(recordWeights);
    decayRate = rate;
    cutoff = -std::log(kCutoffWeight) / rate;
    initialised = true;
    return kSuccess;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

sb_ns::BaseClassStatus* OptimalInterpolation::CreateNeighborWeightsStatus() const {
  return new (std::nothrow) OptimalInterpolationStatus();
}

double OptimalInterpolation::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool) {
  err = kSuccess;
  const int n = data != nullptr && data->GetnRecords() > 0 ? data->GetnRecords() : 0;
  // The rate, cut-off and weights belong to the data of the last Init.
  if (!initialised || data == nullptr || (useWeights && weights.size() != static_cast<size_t>(n))) {
    err = kSourceDatasetsProblem;
    return kNaN;
  }
  // Without a status the distances go into the object's own buffer, so calls that run at the same
  // time each need a status of their own.
  OptimalInterpolationStatus& work =
      status != nullptr ? *static_cast<OptimalInterpolationStatus*>(status) : defaultStatus;
  try {
    std::vector<double>& d2 = work.squaredDistances;
    d2.resize(static_cast<size_t>(n));
    double nearest = std::numeric_limits<double>::max();
    for (int i = 0; i < n; ++i) {
      double location[2];
      data->GetLocation(i, location);
      const double dx = location[0] - xy[0];
      const double dy = location[1] - xy[1];
      d2[static_cast<size_t>(i)] = dx * dx + dy * dy;
      if (d2[static_cast<size_t>(i)] < nearest) nearest = d2[static_cast<size_t>(i)];
    }
    const double dmin = std::sqrt(nearest);
    // The cut-off is measured from the nearest record, not from the location, so a location far
    // from all data still finds neighbours. With a cut-off of 6.89 and the nearest record at 2,
    // records closer than 8.89 count.
    const double reach = cutoff + dmin;
    const double reach2 = reach * reach;
    // Summed in record order.
    double weightSum = 0.0;
    double weightedSum = 0.0;
    for (int i = 0; i < n; ++i) {
      const double di2 = d2[static_cast<size_t>(i)];
      if (!(di2 < reach2)) continue;
      // Taking dmin out of the exponent gives the nearest record exp(0) = 1 before its own weight,
      // so the sum does not underflow to zero at a great distance. It scales all weights alike and
      // cancels in the quotient.
      double w = std::exp((dmin - std::sqrt(di2)) * decayRate);
      if (useWeights) w *= weights[static_cast<size_t>(i)];
      weightSum += w;
      weightedSum += w * data->GetValue(static_cast<uint32_t>(i));
    }
    // When no record was summed this is 0 / 0, a NaN, and err stays kSuccess.
    return weightedSum / weightSum;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    err = kNotEnoughMemory;
    return kNaN;
  }
}

int OptimalInterpolation::GetMinMax(double* min, double* max) {
  if (data == nullptr) return qe_ns::kUnspecifiedError;
  // The range is worked out on the first request and kept in the shared data array, so this call
  // may write to it.
  if (!data->minMaxFlag) data->CalculateMinMaxMean();
  if (min != nullptr) *min = data->min;
  if (max != nullptr) *max = data->max;
  return kSuccess;
}

int OptimalInterpolation::QueryOriginalDataBox(double (*const box)[2]) const {
  if (data == nullptr) return qe_ns::kUnspecifiedError;
  // The first row takes the lower corner and the second the upper one, the order in which Init
  // subtracts them for the area.
  data->QueryExtent(&box[0][0], &box[0][1], &box[1][0], &box[1][1]);
  return kSuccess;
}

// Sampling is not offered here: the call fails without touching the vector.
int OptimalInterpolation::FillSamples(std::vector<double>&, unsigned, const volatile int32_t&) {
  return qe_ns::kUnspecifiedError;
}

int OptimalInterpolation::getCurState(unsigned char (&digest)[16]) const {
  // The stream function is not const because it serves reading as well, but it puts what it reads
  // into locals, so the cast changes no member.
  return qe_ns::MakeMD5(digest, const_cast<OptimalInterpolation&>(*this),
                        &OptimalInterpolation::StreamSaverCheckVersionFunction);
}

int OptimalInterpolation::StreamSaverCheckVersionFunction(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  if (!qe_ns::SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
  if (!qe_ns::SaveLoadTag(kToolTag, cursor, size, mode)) return kStreamMismatch;
  // What the predictions depend on. Read back into locals: the data are the
  // host's and the rate and cut-off follow from them by Init.
  uint8_t flags = static_cast<uint8_t>((initialised ? 1 : 0) | (useWeights ? 2 : 0));
  double rate = decayRate;
  double reach = cutoff;
  // A count of -1 keeps a missing array apart from an empty one.
  int32_t records = data != nullptr ? data->GetnRecords() : -1;
  uint8_t dataDigest[16] = {};
  // Hashing visits every record, so it is done only when bytes are really written; a pass without
  // a cursor skips it.
  if (cursor != nullptr && (mode & qe_ns::kStreamWrite) != 0 && data != nullptr) {
    qe_ns::Md5Context md5;
    for (int32_t i = 0; i < records; ++i) {
      double record[4];
      data->GetLocation(i, record);
      record[2] = data->GetValue(static_cast<uint32_t>(i));
      // Unweighted records are hashed with weight 1, and the flag byte still tells them from
      // weighted records that all weigh 1.
      record[3] = useWeights ? data->GetWeight(i) : 1.0;
      md5.Update(record, sizeof(record));
    }
    md5.Final(dataDigest);
  }
  // The order of these calls is the layout of the stream, and the first failure stops the rest.
  if (qe_ns::SaveLoadByte(flags, cursor, size, mode) != kSuccess ||
      qe_ns::SaveLoadDouble(rate, cursor, size, mode) != kSuccess ||
      qe_ns::SaveLoadDouble(reach, cursor, size, mode) != kSuccess ||
      qe_ns::SaveLoadInt32(records, cursor, size, mode) != kSuccess ||
      qe_ns::SaveLoadDigest(dataDigest, cursor, size, mode) != kSuccess) {
    return kStreamMismatch;
  }
  return kSuccess;
}
