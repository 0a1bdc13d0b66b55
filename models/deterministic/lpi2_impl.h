// The definitions of qe_ns::LPI2 apart from the local fit
// (lpi2_local_fit.h) and the error and cross-validation sums
// (lpi2_cross_validation.h): construction, Init2, the interface
// operations, the state stream and the memoised sums. Included by the
// translation unit that instantiates the template (li.cpp); not a header
// for other users.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/lpi2.h"
#include "qeengine/query_area_data.h"
#include "qeengine/state_digest.h"
#include "runtime/floating_point_reset.h"
#include "runtime/memoised_call.h"
#include "runtime/result_codes.h"
#include "runtime/sampled_value_view.h"
#include "runtime/value_source.h"
#include "storage/process_records.h"

namespace qe_ns {

namespace lpi_detail {

using Field = share_ns::FieldStorageBase;

// The first value of field 1 of a data set as a value source (NaN for a
// record that cannot be read).
template <class Data>
class FirstValueSource final : public ValueSource {
 public:
  // Keeps a reference to the data set, which must outlive the source.
  FirstValueSource(const Data& data, Field::eFieldID field) : data_(data), field_(field) {}
  int64_t GetnRecords() const override { return data_.GetnRecords(); }
  double GetValue(int64_t position) const override {
    double v = std::numeric_limits<double>::quiet_NaN();
    // Returns a fresh NaN rather than v, so the result does not depend on what a failed read left
    // there.
    if (!data_.GetField(position, field_, &v, 0)) return std::numeric_limits<double>::quiet_NaN();
    return v;
  }

 private:
  const Data& data_;
  Field::eFieldID field_;
};

}  // namespace lpi_detail

// ---- construction ---------------------------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
LPI2<D, R, N, B, V, G>::LPI2(const LPI2& other)
    : InWApproximator(other), CrossValidation(other), FinderBase(other) {
  *this = other;
}

// Copies the settings, the computed terms and the process record list. The copies that may throw
// are made first into locals, so running out of memory there leaves this model as it was.
template <class D, int R, int N, class B, int V, int G>
LPI2<D, R, N, B, V, G>& LPI2<D, R, N, B, V, G>::operator=(const LPI2& other) {
  if (this == &other) return *this;
  std::vector<int64_t> records(other.processRecords);  // may throw; nothing changed yet
  // Also copied ahead of the members, for the same reason as the record list.
  Status status(other.defaultStatus);
  InWApproximator::operator=(other);
  CrossValidation::operator=(other);
  FinderBase::operator=(other);
  initialised = other.initialised;
  // Both models then refer to the same data set; its records are not duplicated.
  data = other.data;
  hasWeightField = other.hasWeightField;
  valueCount = other.valueCount;
  findDensity = other.findDensity;
  cuttingProportion = other.cuttingProportion;
  order = other.order;
  stabilityProportion = other.stabilityProportion;
  totalWeight = other.totalWeight;
  dataMean = other.dataMean;
  failurePenalty = other.failurePenalty;
  densityNormalization = other.densityNormalization;
  inverseDensityNormalization = other.inverseDensityNormalization;
  resultType = other.resultType;
  processRecordsFor = other.processRecordsFor;
  nProcessRecords = other.nProcessRecords;
  // Swapping takes over the prepared list without allocating, so it cannot fail at this point.
  processRecords.swap(records);
  cacheArray = other.cacheArray;
  slopeErrorTerm = other.slopeErrorTerm;
  residualErrorTerm = other.residualErrorTerm;
  defaultStatus = status;
  return *this;
}

template <class D, int R, int N, class B, int V, int G>
LPI2<D, R, N, B, V, G>::~LPI2() = default;

// ---- Init2 ------------------------------------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::Init2(D* dataSet, B* barriers, double d, double t, const volatile int32_t& cancel,
                                  share_ns::ProgressBar* progress) {
  using lpi_detail::Field;
  // Cleared first and set only at the two successful ends, so an early return leaves a model that
  // the sums and table rows refuse.
  initialised = false;
  // Stays set even if the steps below fail, which is why other methods test initialised as well as
  // data.
  data = dataSet;
  SubProgressBar sub;
  sub.Attach(progress, -1.0f);
  // The lattice grid's barrier search runs on its integer nodes.
  const int type = barriers == nullptr ? kDataStorageFinder : (G != 0 ? kShortestPathIntFinder : kShortestPathFinder);
  if (!this->InitNeighbors(type, dataSet, barriers, d, t, 0, 0x7FFFFFFF, cancel, &sub)) return kNotEnoughMemory;
  // With V equal to 1 weights are ruled out at compile time, even if the data set has the field.
  hasWeightField = V != 1 && dataSet->IsField(kWeightField);
  // A density needs only the points, so a data set without values is refused just for the other
  // mode.
  valueCount = static_cast<int32_t>(dataSet->GetFieldnValues(kValueField));
  if (!findDensity && valueCount == 0) return kSourceDatasetsProblem;

  const int64_t n = dataSet->GetnRecords();
  double total = 0.0, weighted = 0.0;
  // Start values that the first ordinary number replaces in both comparisons below.
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  try {
    share_ns::DataTableStatus reader;
    for (int64_t i = 0; i < n; ++i) {
      // Tested for each record in both passes, so a cancel does not wait for the end of a large
      // data set.
      if (cancel != 0) return kCancelled;
      double w = 1.0;
      if (hasWeightField && !dataSet->GetField(i, kWeightField, &w, 0, reader)) return kSourceDatasetsProblem;
      total += w;
      if (!findDensity) {
        double v = 0.0;
        if (!dataSet->GetField(i, kValueField, &v, 0, reader)) return kSourceDatasetsProblem;
        if (lo > v) lo = v;
        if (v > hi) hi = v;
        weighted += v * w;
      }
    }
    totalWeight = total;
    // Beyond the cutting rule this guards the divisions by total below: with cuttingProportion 0
    // an empty data set has total 0 and is refused here.
    if (cuttingProportion >= total) return kWeightParameterTooSmall;
    if (findDensity) {
      // A density has no measured values to be wrong about, so there is no variance to build a
      // penalty from.
      failurePenalty = kNaN;
      densityNormalization = CalculateNormalization(this->GetWeightFunction(), this->GetMinDistance(),
                                                    this->GetMaxDistance(), this->GetParameter());
      // Kept as a factor because NextNeighbourWeight and GetMinMax multiply by it.
      inverseDensityNormalization = 1.0 / densityNormalization;
      // The density model is complete here; the mean and variance below need values.
      initialised = true;
      return kSuccess;
    }
    double mean = weighted / total;
    // Rounding can push the mean just outside the data: three values of 0.1 average to
    // 0.10000000000000002. Clamping brings it back to 0.1, so constant data have deviations of
    // exactly 0.
    if (mean < lo) mean = lo;
    if (mean > hi) mean = hi;
    dataMean = mean;
    double s = 0.0;
    // A second pass is needed because the deviations are taken from the finished mean.
    for (int64_t i = 0; i < n; ++i) {
      if (cancel != 0) return kCancelled;
      double w = 1.0, v = 0.0;
      if (hasWeightField && !dataSet->GetField(i, kWeightField, &w, 0, reader)) return kSourceDatasetsProblem;
      if (!dataSet->GetField(i, kValueField, &v, 0, reader)) return kSourceDatasetsProblem;
      s += w * ((v - mean) * (v - mean));
    }
    // 2^-511: the smallest variance whose square still is a normal double.
    constexpr double kLeastVariance = 1.4916681462400413e-154;
    double variance = s / total;
    // Constant data have variance 0; the floor keeps the penalty above 0, so a failed prediction
    // still costs more than an exact one.
    if (variance < kLeastVariance) variance = kLeastVariance;
    // TaskCV charges this for a record it cannot predict. Values 1 and 3 with equal weights have
    // mean 2 and variance 1, so the penalty is 10.
    failurePenalty = 10.0 * variance;
    // Not used by a model of values; set so that nothing remains from an earlier density run.
    densityNormalization = 0.0;
    inverseDensityNormalization = 0.0;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  // Last, after the sums and the penalty are in place.
  initialised = true;
  return kSuccess;
}

// ---- statuses and neighbours ----------------------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
sb_ns::BaseClassStatus* LPI2<D, R, N, B, V, G>::CreateNeighborWeightsStatus() const {
  // Builds the working state for one thread of evaluations, including the finder's own status
  // where it has one. The caller owns the result; null means out of memory.
  const NeighbourFinderParam* finder = FinderBase::NeighborFinder();
  sb_ns::BaseClassStatus* finderStatus = finder != nullptr ? finder->CreateNeighborFinderStatus() : nullptr;
  // A null finder status is a failure only if the finder says it uses one; otherwise the new
  // status simply holds null.
  if (finderStatus == nullptr && finder != nullptr && finder->IsNeighborFinderStatus()) return nullptr;
  Status* status = new (std::nothrow) Status(finderStatus);
  // The Status takes the finder's status over when constructed. If it was never constructed,
  // nobody owns that object and it must be freed here.
  if (status == nullptr) delete finderStatus;
  return status;
}

// Starts a walk over the neighbours that the last fit left in this status, and returns their
// number. Call it after the fit and before NextNeighbourWeight.
template <class D, int R, int N, class B, int V, int G>
int32_t LPI2<D, R, N, B, V, G>::SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int) {
  Status& s = StatusOf(status);
  double sum = 0.0;
  // Absolute values, because weights can be negative and would otherwise cancel: 0.6, 0.5 and -0.1
  // add up to 1.2.
  for (const auto& n : s.neighbours) sum += std::fabs(n.weight);
  s.absoluteWeightSum = sum;
  s.cursor = 0;
  return static_cast<int32_t>(s.neighbours.size());
}

// Hands out one neighbour per call and moves the cursor on. The return value is the neighbour's
// share of the absolute weight sum, while the signed weight goes to the output; each output
// pointer may be null.
template <class D, int R, int N, class B, int V, int G>
double LPI2<D, R, N, B, V, G>::NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                                                   int32_t* sourceId) {
  using lpi_detail::Field;
  Status& s = StatusOf(status);
  if (s.cursor < 0 || static_cast<size_t>(s.cursor) >= s.neighbours.size()) {
    // Past the last neighbour (or before SetNeighboursAtStart).
    if (weight != nullptr) *weight = kNaN;
    if (record != nullptr) *record = -1;
    if (sourceId != nullptr) *sourceId = -1;
    return kNaN;
  }
  const Status::Neighbour& n = s.neighbours[static_cast<size_t>(s.cursor)];
  ++s.cursor;
  // A density's stored weights are not yet normalised. The returned share needs no such factor, as
  // it would cancel in the quotient.
  if (weight != nullptr) *weight = findDensity ? n.weight * inverseDensityNormalization : n.weight;
  if (record != nullptr) *record = n.record;
  if (sourceId != nullptr) {
    int32_t id = -1;
    // A missing data set, field or value gives -1 and does not end the walk.
    if (data == nullptr || !data->IsField(Field::kSourceId) || !data->GetField(n.record, Field::kSourceId, &id, 0)) {
      id = -1;
    }
    *sourceId = id;
  }
  // A weight of -0.1 in a sum of 1.2 gives about 0.083. If all weights are 0 the share is 0
  // instead of a division by zero.
  return s.absoluteWeightSum > 0.0 ? std::fabs(n.weight) / s.absoluteWeightSum : 0.0;
}

// ---- predictions through the interface ---------------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
double LPI2<D, R, N, B, V, G>::StandardErrorOf(const Status& status) const {
  // NaN until CalculateError has succeeded, since both terms are needed below.
  if (!std::isfinite(residualErrorTerm)) return kNaN;
  // Squared bias and variance add under the root. With slope term 0.5, bias2 8, varianceFactor
  // 0.25 and residual term 20 it is sqrt(4 + 5) = 3.
  return std::sqrt(slopeErrorTerm * status.bias2 + status.varianceFactor * residualErrorTerm);
}

// Evaluates whatever resultType asks for at one point. The fit fills the status, and the standard
// error or bias is then formed from it and the terms of CalculateError.
template <class D, int R, int N, class B, int V, int G>
double LPI2<D, R, N, B, V, G>::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool) {
  double values[kPointValues];
  const bool wantValue = resultType == kPrediction;
  // A data set with more values per record than the buffer holds predicts
  // into a heap buffer instead.
  std::unique_ptr<double[]> heap;
  // Stays null when only an error measure is wanted, so no predicted value is requested from the
  // fit.
  double* result = nullptr;
  if (wantValue) {
    // A density is a single number, however many values a record holds.
    const uint32_t k = findDensity ? 1u : static_cast<uint32_t>(valueCount);
    if (k > kPointValues) {
      heap.reset(new (std::nothrow) double[k]);
      if (heap == nullptr) {
        err = kNotEnoughMemory;
        return kNaN;
      }
      result = heap.get();
    } else {
      result = values;
    }
  }
  // The standard error includes the bias, so it asks for both parts; the smoothing bias asks for
  // the first alone.
  const bool bias = resultType == kStandardError || resultType == kSmoothingBias;
  const bool variance = resultType == kStandardError;
  Status& s = StatusOf(status);
  const int code = InPointFuncInternal(&s, result, false, bias, variance, xy, -1, -1);
  err = code;
  // A point without a usable neighbourhood is an ordinary gap in the surface: NaN with err set to
  // success. Other failures keep their code in err.
  if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall) {
    err = kSuccess;
    return kNaN;
  }
  if (code != kSuccess) return kNaN;
  switch (resultType) {
    case kPrediction:
      return result[0];
    case kStandardError:
      return StandardErrorOf(s);
    case kSmoothingBias:
      return std::sqrt(slopeErrorTerm * s.bias2);
    default:
      return kNaN;
  }
}

// ---- data summaries --------------------------------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::GetMinMax(double* min, double* max) {
  using lpi_detail::Field;
  // With nothing to fill in, the call succeeds even without a data set.
  if (min == nullptr && max == nullptr) return kSuccess;
  double lo, hi;
  if (findDensity) {
    lo = 0.0;
    // A range derived from the total weight, not found by evaluating the density. Both factors
    // come from Init2: a total of 50 and a factor of 0.02 give 1.
    hi = inverseDensityNormalization * totalWeight;
  } else if (resultType == kPrediction) {
    // The statistics are computed before they are queried. The range is that of the measured
    // values; a local plane may predict beyond it.
    if (data == nullptr || !data->ComputeFieldStats(kValueField)) return kSourceDatasetsProblem;
    if (!data->QueryMinMax(kValueField, &lo, &hi, 0)) return kSourceDatasetsProblem;
  } else if (resultType == kStandardError || resultType == kSmoothingBias) {
    lo = 0.0;
    // The largest finite double: errors are not negative, but no upper limit is known without
    // evaluating them.
    hi = 1.7976931348623157e308;
  } else {
    return kUnspecifiedError;
  }
  if (min != nullptr) *min = lo;
  if (max != nullptr) *max = hi;
  return kSuccess;
}

// The caller supplies two rows of two doubles; they are written only on success.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::QueryOriginalDataBox(double (*const box)[2]) const {
  if (data == nullptr) return kUnspecifiedError;
  if constexpr (G != 0) {
    int32_t own[2][2];
    if (!data->QueryBox(own)) return kUnspecifiedError;
    for (int i = 0; i < 2; ++i) {
      // The grid's box is in integer nodes, which a double holds exactly.
      for (int d = 0; d < 2; ++d) box[i][d] = own[i][d];
    }
  } else {
    double own[2][2];
    if (!data->QueryBox(own)) return kUnspecifiedError;
    std::memcpy(box, own, sizeof own);
  }
  return kSuccess;
}

// Gives the record's point as doubles for both kinds of data set. On success with a non-grid data
// set the reader may hold a frame, which callers release once they have the coordinates.
template <class D, int R, int N, class B, int V, int G>
bool LPI2<D, R, N, B, V, G>::ReadPoint(int64_t record, double (&xy)[2], share_ns::DataTableStatus& reader) const {
  if constexpr (G != 0) {
    (void)reader;
    int32_t node[2];
    if (!data->GetCoordinates(record, node)) return false;
    xy[0] = node[0];
    xy[1] = node[1];
    return true;
  } else {
    return data->GetCoordinates(record, xy, 0, reader);
  }
}

// Supplies sample values of the surface. For predictions it takes measured values from the data
// set and needs no finished Init2; for densities and error measures it evaluates the model over
// the data's box.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) {
  using lpi_detail::Field;
  if (!findDensity && resultType == kPrediction) {
    try {
      if (data == nullptr) return kSourceDatasetsProblem;
      data->ComputeFieldStats(kValueField);  // without finite values the extremes stay at their defaults
      double lo = kNaN, hi = kNaN;
      data->QueryMinMax(kValueField, &lo, &hi, 0);
      const lpi_detail::FirstValueSource<D> source(*data, kValueField);
      const SampledValueView view(n, static_cast<uint64_t>(data->GetnRecords()), &source, lo, hi);
      // The view decides how many samples there are; n is only what the caller asked for.
      samples.resize(static_cast<size_t>(view.size));
      for (uint64_t i = 0; i < view.size; ++i) samples[static_cast<size_t>(i)] = view.GetValue(i);
      return kSuccess;
    } catch (...) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
  }
  // From here on the model itself is evaluated, so Init2 must have succeeded.
  if (!initialised) return kSourceDatasetsProblem;
  double box[2][2];
  if (const int code = QueryOriginalDataBox(box); code != kSuccess) return code;
  return QueryAreaData2(samples, box, this, 1024, cancel);
}

// ---- process records ------------------------------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
int64_t* LPI2<D, R, N, B, V, G>::GetProcessRecords() {
  // Returns the list of records that the sums run over, brought up to date with the data set's
  // record count and limited by kMaxProcessRecords. The array belongs to the model, so callers
  // must not free it or keep it past a refresh.
  if (data == nullptr) return nullptr;
  try {
    if (!RefreshProcessRecords(data->GetnRecords(), kMaxProcessRecords, processRecordsFor, nProcessRecords,
                               processRecords)) {
      return nullptr;
    }
  } catch (...) {
    // No data set has -1 records, so a list left half made is not taken for a current one on the
    // next call.
    processRecordsFor = -1;
    return nullptr;
  }
  return processRecords.data();
}

template <class D, int R, int N, class B, int V, int G>
unsigned LPI2<D, R, N, B, V, G>::GetnProcessRecords() {
  // The list is refreshed before its count is read; a failed refresh gives 0, not an old count.
  return GetProcessRecords() == nullptr ? 0u : nProcessRecords;
}

// ---- state ---------------------------------------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::getCurState(unsigned char (&digest)[16]) const {
  // The stream function serves reading as well and so is not const, hence the cast.
  return MakeMD5(digest, const_cast<LPI2&>(*this), &LPI2::StreamSaverCheckVersionFunction);
}

// One function measures, writes and reads the state, so the three cannot drift apart. The order of
// the calls is the stream's format, and the same stream is the key of the memoised sums: a setting
// that changes a sum has to pass through here.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode) {
  if (!SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(kStateVersion, cursor, size, mode)) return kStreamMismatch;
  if (data == nullptr) return kSourceDatasetsProblem;
  uint8_t digest[16] = {};
  // Digesting the data is costly and needed only when writing; otherwise the zeros just hold the
  // place.
  if (cursor != nullptr && (mode & kStreamWrite) != 0) {
    if constexpr (G != 0) {
      // The grid's own digest covers its nodes as well as its records.
      if (const int code = data->BuildMD5(); code != kSuccess) return code;
      std::memcpy(digest, data->Digest(), sizeof digest);
    } else {
      if (const int code = data->QueryMD5(digest, true); code != kSuccess) return code;
    }
  }
  // Read back, never compared: the data set is the host's, not the stream's.
  if (const int code = SaveLoadDigest(digest, cursor, size, mode); code != kSuccess) return code;
  if (const int code = FinderBase::CheckChange(cursor, size, mode); code != kSuccess) return code;
  // Passed as a byte and stored back afterwards. It comes before the fields that depend on it, so
  // a reader knows which of them follow.
  uint8_t density = findDensity ? 1 : 0;
  if (const int code = SaveLoadByte(density, cursor, size, mode); code != kSuccess) return code;
  findDensity = density != 0;
  if (!findDensity) {
    if (const int code = SaveLoadDouble(cuttingProportion, cursor, size, mode); code != kSuccess) return code;
  }
  if (const int code = SaveLoadInt32(order, cursor, size, mode); code != kSuccess) return code;
  // The stability setting is streamed only for a nonzero order, which must therefore be known
  // first.
  if (order != 0) {
    if (const int code = SaveLoadDouble(stabilityProportion, cursor, size, mode); code != kSuccess) return code;
  }
  if (!findDensity) {
    if (const int code = SaveLoadInt32(resultType, cursor, size, mode); code != kSuccess) return code;
  }
  // The inner finder's own settings last: a search retuned through
  // GetNeighborFinder (say a neighbour count) changes the state, so cached
  // sums of the old search are not taken for the new one.
  NeighbourFinderParam* finder = FinderBase::NeighborFinder();
  if (finder == nullptr) return kSourceDatasetsProblem;
  if (const int code = finder->CheckChange(cursor, size, mode); code != kSuccess) return code;
  if (cursor != nullptr && (mode & kStreamRead) != 0 && finder->GetNeighbourFinderType() == kDataStorageFinder) {
    // The stream carries the settings only; derive the search from them.
    auto& storageFinder = static_cast<ConfigurableNeighbourFinder&>(*finder);
    // Getting the settings and setting them again makes the finder rebuild what it derives from
    // them. If it refuses them, the stream does not suit this model.
    NeighboursSearchParam param;
    storageFinder.GetParam(&param);
    if (storageFinder.SetParam(&param) != 0) return kStreamMismatch;
  }
  return kSuccess;
}

// ---- memoised sums --------------------------------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::CalculateErrorCache(const volatile int32_t* cancel) {
  // Refused before the cache is asked: a model whose Init2 failed (say when
  // cancelled) may have the state of a good one, which must not find 10.
  if (!initialised) return kSourceDatasetsProblem;
  // Receives the stored result code of the memoised call.
  int32_t code = 0;
  return RunMemoised(
      cacheArray, kLpi2CalculateError, code,
      [&](StatusCacheQuery& query) {
        // The key is the model's whole state stream, so a change of data, finder or settings leads
        // to a new calculation.
        query.Input().AddMember(this, &LPI2::StreamSaverCheckVersionFunction);
        // Bound by reference: a hit fills the two terms directly, as if CalculateError had run.
        query.Output().AddDoubleRef(&slopeErrorTerm);
        query.Output().AddDoubleRef(&residualErrorTerm);
      },
      [&] { return CalculateError(cancel); },
      // The terms stay as the failed run left them (NaN, or only the slope
      // term for too few degrees of freedom).
      [] {});
}

template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::CalculateCVCache(double& cv, const volatile int32_t* cancel) {
  if (!initialised) {
    // NaN rather than the 0 that CalculateCV starts from, so a refused model cannot pass for a
    // perfect score.
    cv = kNaN;
    return kSourceDatasetsProblem;
  }
  int32_t code = 0;
  return RunMemoised(
      cacheArray, kLpi2CalculateCV, code,
      [&](StatusCacheQuery& query) {
        // The same key as for the error terms; the call's own identifier keeps the two results
        // apart.
        query.Input().AddMember(this, &LPI2::StreamSaverCheckVersionFunction);
        // On a hit the score is written straight to the caller's variable; a failed run leaves NaN
        // there.
        query.Output().AddDoubleRef(&cv);
      },
      [&] { return CalculateCV(cv, cancel); }, [&] { cv = kNaN; });
}

}  // namespace qe_ns
