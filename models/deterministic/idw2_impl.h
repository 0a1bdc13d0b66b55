// The definitions of qe_ns::IDW2, included by the two translation units
// that instantiate it (idw2_2d.cpp, idw2_3d.cpp) after their storage's
// IDW2Geometry. Not a header for other users.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "framework/point_codes.h"
#include "models/deterministic/idw_weights.h"
#include "qeengine/idw2.h"
#include "qeengine/state_digest.h"
#include "qeengine/static_thread_pool.h"
#include "runtime/cancel_flag.h"
#include "runtime/cv_task_buffer.h"
#include "runtime/result_codes.h"
#include "runtime/sampled_value_view.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"
#include "runtime/value_source.h"
#include "storage/process_records.h"

namespace qe_ns {

namespace idw_detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Field = share_ns::FieldStorageBase::eFieldID;

// Gives the record cursor's frame back on every exit of a prediction.
class FrameRelease {
 public:
  explicit FrameRelease(share_ns::DataTableStatus& reader) : reader_(reader) {}
  ~FrameRelease() { reader_.ReleaseFrame(); }
  FrameRelease(const FrameRelease&) = delete;
  FrameRelease& operator=(const FrameRelease&) = delete;

 private:
  share_ns::DataTableStatus& reader_;
};

// The first component of field 1 of a storage as a value source (NaN for a
// record that cannot be read).
template <class Storage>
class FirstValueSource final : public ValueSource {
 public:
  explicit FirstValueSource(const Storage& storage) : storage_(storage) {}
  int64_t GetnRecords() const override { return storage_.GetnRecords(); }
  double GetValue(int64_t position) const override {
    double v = kNaN;
    if (!storage_.GetField(position, share_ns::FieldStorageBase::kValue, &v, 0)) return kNaN;
    return v;
  }

 private:
  const Storage& storage_;
};

}  // namespace idw_detail

// ---- cross-validation work items ----------------------------------------------------

// One ring slot: a ready flag, set with an atomic exchange once the value is
// written, and the record's term.
template <class Storage, int nRec, int nDim>
struct IDW2<Storage, nRec, nDim>::CvEntry {
  int32_t ready;
  double value;
};

template <class Storage, int nRec, int nDim>
struct IDW2<Storage, nRec, nDim>::CvPayload {
  int64_t record = -1;
  CvEntry* entry = nullptr;
};

// A work item's slot: the payload and the worker's own status, created by
// its first task and deleted with the slot.
template <class Storage, int nRec, int nDim>
struct IDW2<Storage, nRec, nDim>::CvSlot {
  using Payload = CvPayload;
  Payload payload{};
  std::unique_ptr<IDW2Status> state;
};

// ---- construction ---------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
IDW2<Storage, nRec, nDim>::IDW2() : neighborFinder(Geometry::MakeFinder()) {}

template <class Storage, int nRec, int nDim>
IDW2<Storage, nRec, nDim>::IDW2(const IDW2& other)
    : InWApproximator(other),
      CrossValidation(other),
      minWeightSum(other.minWeightSum),
      power(other.power),
      data(other.data),
      hasWeightField(other.hasWeightField),
      processRecordsFor(other.processRecordsFor),
      nProcessRecords(other.nProcessRecords),
      processRecords(other.processRecords),
      neighborFinder(other.neighborFinder) {
  std::memcpy(spheroidBox, other.spheroidBox, sizeof spheroidBox);
  std::memcpy(dataBox2D, other.dataBox2D, sizeof dataBox2D);
  // The default status keeps the source's neighbour items, never its
  // buffers or finder status (the copy's finder has its own embedded one).
  if (!defaultStatus.CopyResultsFrom(other.defaultStatus)) throw 1;
}

template <class Storage, int nRec, int nDim>
IDW2<Storage, nRec, nDim>& IDW2<Storage, nRec, nDim>::operator=(const IDW2& other) {
  if (this == &other) return *this;
  InWApproximator::operator=(other);
  CrossValidation::operator=(other);
  std::vector<int64_t> records(other.processRecords);  // may throw; nothing changed yet
  minWeightSum = other.minWeightSum;
  power = other.power;
  std::memcpy(spheroidBox, other.spheroidBox, sizeof spheroidBox);
  data = other.data;
  hasWeightField = other.hasWeightField;
  std::memcpy(dataBox2D, other.dataBox2D, sizeof dataBox2D);
  processRecordsFor = other.processRecordsFor;
  nProcessRecords = other.nProcessRecords;
  processRecords.swap(records);
  neighborFinder = other.neighborFinder;
  if (!defaultStatus.CopyResultsFrom(other.defaultStatus)) throw 1;
  return *this;
}

template <class Storage, int nRec, int nDim>
IDW2<Storage, nRec, nDim>::~IDW2() = default;

// ---- configuration ----------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
void IDW2<Storage, nRec, nDim>::SetData(Storage* storage) {
  data = storage;
  Geometry::AttachFinder(neighborFinder, storage);
  hasWeightField = storage != nullptr && storage->IsField(share_ns::FieldStorageBase::kRecordWeight);
}

template <class Storage, int nRec, int nDim>
void IDW2<Storage, nRec, nDim>::SetOriginalDataBox2D(const double (*const box)[2]) {
  dataBox2D[0][0] = box[0][0];
  dataBox2D[0][1] = box[0][1];
  dataBox2D[1][0] = box[1][0];
  dataBox2D[1][1] = box[1][1];
}

template <class Storage, int nRec, int nDim>
uint32_t IDW2<Storage, nRec, nDim>::ComponentCount() const {
  return data == nullptr ? 0 : data->GetFieldnValues(share_ns::FieldStorageBase::kValue);
}

template <class Storage, int nRec, int nDim>
sb_ns::BaseClassStatus* IDW2<Storage, nRec, nDim>::CreateNeighborWeightsStatus() const {
  sb_ns::BaseClassStatus* finderStatus = neighborFinder.CreateNeighborFinderStatus();
  if (finderStatus == nullptr && neighborFinder.IsNeighborFinderStatus()) return nullptr;
  IDW2Status* status = new (std::nothrow) IDW2Status(finderStatus);
  if (status == nullptr) delete finderStatus;
  return status;
}

// ---- prediction ---------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::InPointFuncInternal(sb_ns::BaseClassStatus* status, double* values,
                                                   const double* location, int64_t excluded, bool geographic) {
  return Predict(StatusOf(status), values, std::numeric_limits<uint32_t>::max(), location, excluded, geographic);
}

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::Predict(IDW2Status& status, double* values, uint32_t capacity,
                                       const double* location, int64_t excluded, bool geographic) {
  status.ClearItems();
  const uint32_t k = ComponentCount();
  // The output holds capacity values: more components are refused rather
  // than written past it.
  if (k > capacity) return kInputValueOutOfRange;
  for (uint32_t c = 0; c < k; ++c) values[c] = idw_detail::kNaN;
  if (data == nullptr) return kSourceDatasetsProblem;
  if (!idw::IsUsablePower(power)) return kIncorrectParameters;
  NeighboursSearchParam search;
  neighborFinder.GetParam(&search);
  // Distances are in units of the semi-axes: one too small to divide by
  // would give every neighbour an infinite or undefined distance.
  if (!idw::IsMeasurableUnit(search.a) || !idw::IsMeasurableUnit(search.b)) return kIncorrectParameters;
  if constexpr (kGeographic) {
    // The geodesic tree answers circles only, and its offsets carry no
    // direction: sectors or an ellipse would select from nothing.
    if (search.sectorType != 0 || !(search.a == search.b)) return kIncorrectParameters;
  }

  double converted[3];
  const double* point = location;
  if (geographic) {
    // The storage takes latitude first, then longitude; a planar storage
    // always refuses.
    if (!data->Convert2Dto3D(location[1], location[0], converted)) return kImproperGeographicCoordinates;
    point = converted;
  }
  try {
    const int code = PredictAt(status, values, k, point, excluded);
    if (code != kSuccess) {
      status.ClearItems();
      for (uint32_t c = 0; c < k; ++c) values[c] = idw_detail::kNaN;
    }
    return code;
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    status.ClearItems();
    for (uint32_t c = 0; c < k; ++c) values[c] = idw_detail::kNaN;
    return kNotEnoughMemory;
  }
}

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::PredictAt(IDW2Status& status, double* values, uint32_t k, const double* point,
                                         int64_t excluded) {
  using share_ns::FieldStorageBase;
  sb_ns::BaseClassStatus* const finderStatus = status.finderStatus;
  const int32_t never = 0;
  const int found = neighborFinder.FindNeighbors(finderStatus, point, excluded, false, &never);
  if (found != kSuccess) return found;
  const int n = neighborFinder.GetnNeighbours(finderStatus);
  if (n < 0) return kNotEnoughMemory;
  if (n == 0) return kNotEnoughNeighbours;
  const uint32_t count = static_cast<uint32_t>(n);
  if (!status.ReserveItems(count)) return kNotEnoughMemory;
  // Neighbour values, record after record (k doubles each), then the
  // weights as a plain array for the kernel.
  if (k > 0 && !status.ReserveScratch(uint64_t{count} * (uint64_t{k} + 1))) return kNotEnoughMemory;

  const double nearest = neighborFinder.GetNeighborFinderMinDistance(finderStatus);
  if constexpr (!kGeographic) {
    // Points far closer together than the search radius have distances
    // that underflowed, and no ranking: refused rather than weighed as if
    // they coincided. (Chords between points on the earth are that small
    // only when 0, and the geodesic tree hands back no offsets.)
    if (nearest < idw::kLeastMeasuredDistance) {
      neighborFinder.SetAtStart(finderStatus);
      for (uint32_t i = 0; i < count; ++i) {
        double d = 0.0, offset[kCoordinates] = {};  // 0 from a finder that hands back none
        if (neighborFinder.NextNeighbour(finderStatus, &d, nullptr, offset) < 0) return kNotEnoughMemory;
        if (!idw::IsMeasuredDistance(d, offset, kCoordinates)) return kIncorrectParameters;
      }
    }
  }
  const double p = power;
  const bool square = idw::IsSquarePower(p);
  const int64_t recordSize = data->GetnRecordSize();
  const int32_t valueOffset = data->GetFieldOffset(FieldStorageBase::kValue);
  const int32_t weightOffset = hasWeightField ? data->GetFieldOffset(FieldStorageBase::kRecordWeight) : -1;
  const uint32_t valueBytes = k * static_cast<uint32_t>(sizeof(double));
  IDW2Status::Item* const items = status.items.data();
  double* const scratch = status.scratch.get();
  // With values the raw weights gather after them (the kernel's array), else
  // in the items.
  double* const weights = k > 0 ? scratch + uint64_t{count} * k : nullptr;

  data->InitStatus(status.reader);
  idw_detail::FrameRelease release(status.reader);
  neighborFinder.SetAtStart(finderStatus);
  // Raw weights summed in the finder's order.
  double sum = 0.0;
  for (uint32_t i = 0; i < count; ++i) {
    double d = 0.0, f = 1.0;
    const int64_t record = neighborFinder.NextNeighbour(finderStatus, &d, &f, nullptr);
    if (record < 0) return kNotEnoughMemory;  // fewer neighbours than counted: a failed query
    double w = idw::RawWeight(d, nearest, f, p, square);
    const int64_t base = record * recordSize;
    if (weightOffset >= 0) {
      double dataWeight;
      status.reader.Read(base + weightOffset, &dataWeight, sizeof dataWeight);
      w *= dataWeight;
    }
    items[i] = IDW2Status::Item{w, record};
    sum += w;
    if (k == 1) {
      // One value: a read of a fixed size, which needs no copy call.
      status.reader.Read(base + valueOffset, scratch + i, sizeof(double));
    } else if (k > 0) {
      status.reader.Read(base + valueOffset, scratch + uint64_t{i} * k, valueBytes);
    }
  }
  if (!idw::IsUsableWeightSum(sum, minWeightSum)) return kWeightParameterTooSmall;
  const double scale = 1.0 / sum;
  if (k > 0) {
    for (uint32_t i = 0; i < count; ++i) {
      const double w = items[i].weight * scale;
      items[i].weight = w;
      weights[i] = w;
    }
    for (uint32_t c = 0; c < k; ++c) {
      const double v = idw::WeightedMean(count, weights, scratch + c, k);
      // A component that is not finite (a NaN or infinite neighbour value,
      // an overflow) has no prediction: a soft failure, never a NaN with 0.
      if (!std::isfinite(v)) return kWeightParameterTooSmall;
      values[c] = v;
    }
  } else {
    for (uint32_t i = 0; i < count; ++i) items[i].weight *= scale;
  }
  status.itemCount = count;
  return kSuccess;
}

template <class Storage, int nRec, int nDim>
double IDW2<Storage, nRec, nDim>::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool) {
  double values[kPointComponents];
  const int code = Predict(StatusOf(status), values, kPointComponents, xy, -1, kGeographic);
  const double value = code == kSuccess && ComponentCount() > 0 ? values[0] : idw_detail::kNaN;
  return FinishPointPrediction(value, code, err);
}

template <class Storage, int nRec, int nDim>
int32_t IDW2<Storage, nRec, nDim>::SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int) {
  IDW2Status& s = StatusOf(status);
  s.cursor = 0;
  return static_cast<int32_t>(s.itemCount);
}

template <class Storage, int nRec, int nDim>
double IDW2<Storage, nRec, nDim>::NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* id,
                                                      int32_t* sourceId) {
  using share_ns::FieldStorageBase;
  IDW2Status& s = StatusOf(status);
  if (s.cursor < 0 || static_cast<uint32_t>(s.cursor) >= s.itemCount) {
    // Past the last neighbour (or none): nothing to report.
    if (weight != nullptr) *weight = idw_detail::kNaN;
    if (id != nullptr) *id = -1;
    if (sourceId != nullptr) *sourceId = -1;
    return idw_detail::kNaN;
  }
  const IDW2Status::Item item = s.items[static_cast<uint32_t>(s.cursor)];
  ++s.cursor;
  if (weight != nullptr) *weight = item.weight;
  if (id != nullptr) {
    int64_t link = item.record;
    if (data != nullptr && data->IsField(FieldStorageBase::kLinkIndex) &&
        !data->GetField(item.record, FieldStorageBase::kLinkIndex, &link, 0)) {
      link = item.record;
    }
    *id = link;
  }
  if (sourceId != nullptr) {
    int32_t source = -1;
    if (data != nullptr && data->IsField(FieldStorageBase::kSourceId) &&
        !data->GetField(item.record, FieldStorageBase::kSourceId, &source, 0)) {
      source = -1;
    }
    *sourceId = source;
  }
  return item.weight;
}

// ---- data summaries ------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::GetMinMax(double* min, double* max) {
  if (min == nullptr && max == nullptr) return kSuccess;
  if (data == nullptr || !data->ComputeFieldStats(share_ns::FieldStorageBase::kValue)) return kSourceDatasetsProblem;
  double lo = idw_detail::kNaN, hi = idw_detail::kNaN;
  if (!data->QueryMinMax(share_ns::FieldStorageBase::kValue, &lo, &hi, 0)) return kSourceDatasetsProblem;
  if (min != nullptr) *min = lo;
  if (max != nullptr) *max = hi;
  return kSuccess;
}

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t&) {
  try {
    if (data == nullptr) return kSourceDatasetsProblem;
    data->ComputeFieldStats(share_ns::FieldStorageBase::kValue);  // result not needed: extremes default
    double lo = idw_detail::kNaN, hi = idw_detail::kNaN;
    data->QueryMinMax(share_ns::FieldStorageBase::kValue, &lo, &hi, 0);
    const idw_detail::FirstValueSource<Storage> source(*data);
    // The record count's low 32 bits, as the view was always sized.
    const uint64_t count = static_cast<uint32_t>(data->GetnRecords());
    const SampledValueView view(n, count, &source, lo, hi);
    samples.resize(static_cast<size_t>(view.size));
    for (uint64_t i = 0; i < view.size; ++i) samples[static_cast<size_t>(i)] = view.GetValue(i);
    return kSuccess;
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return kNotEnoughMemory;
  }
}

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::QueryOriginalDataBox(double (*const box)[2]) const {
  if constexpr (kGeographic) {
    box[0][0] = dataBox2D[0][0];
    box[0][1] = dataBox2D[0][1];
    box[1][0] = dataBox2D[1][0];
    box[1][1] = dataBox2D[1][1];
    return kSuccess;
  } else {
    double own[2][2];
    if (data == nullptr || !data->QueryBox(own)) return kUnspecifiedError;
    box[0][0] = own[0][0];
    box[0][1] = own[0][1];
    box[1][0] = own[1][0];
    box[1][1] = own[1][1];
    return kSuccess;
  }
}

template <class Storage, int nRec, int nDim>
bool IDW2<Storage, nRec, nDim>::IsSpheroidNeighborhood(double& p0, double& p1, double& p2, double& p3) const {
  if (!kGeographic) return false;
  p0 = spheroidBox[0];
  p1 = spheroidBox[1];
  p2 = spheroidBox[2];
  p3 = spheroidBox[3];
  return true;
}

// ---- state -------------------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::getCurState(unsigned char (&digest)[16]) const {
  return MakeMD5(digest, const_cast<IDW2&>(*this), &IDW2::StreamSaverCheckVersionFunction);
}

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode) {
  int32_t version = kStateVersion;
  if (SaveLoadInt32(version, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (version != kStateVersion) return kStreamMismatch;
  if (!SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
  uint8_t digest[16] = {};
  if (cursor != nullptr && (mode & kStreamWrite) != 0 && data != nullptr) {
    const int code = data->QueryMD5(digest, true);
    if (code != kSuccess) return code;
  }
  // On read the stored digest is taken and not compared: the model's data
  // set is the host's, not the stream's.
  if (SaveLoadDigest(digest, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (SaveLoadDouble(minWeightSum, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (SaveLoadDouble(power, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (const int code = neighborFinder.CheckChange(cursor, size, mode); code != kSuccess) return code;
  if (cursor != nullptr && (mode & kStreamRead) != 0) {
    // The finder's stream carries its settings only; derive its search
    // geometry from them again, so that a reloaded model predicts exactly
    // like the saved one.
    NeighboursSearchParam param;
    neighborFinder.GetParam(&param);
    if (neighborFinder.SetParam(&param) != 0) return kStreamMismatch;
  }
  return kSuccess;
}

// ---- cross-validation rows -------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
int64_t IDW2<Storage, nRec, nDim>::GetnCrossValidationPoints() {
  return data == nullptr ? 0 : data->GetnRecords();
}

template <class Storage, int nRec, int nDim>
bool IDW2<Storage, nRec, nDim>::IsCrossValidationColumn(ValidationType, int column, int& count) {
  using share_ns::FieldStorageBase;
  count = 1;
  switch (column) {
    case FieldStorageBase::kSourceId:
    case FieldStorageBase::kIncluded:
    case FieldStorageBase::kX:
    case FieldStorageBase::kY:
    case FieldStorageBase::kMeasured:
    case FieldStorageBase::kPredicted:
      return true;
    case FieldStorageBase::kWeight:
      return hasWeightField;
    default:
      return false;
  }
}

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type,
                                                           int64_t row, share_ns::DataTable<double, 0, 2>* table) {
  using share_ns::FieldStorageBase;
  if (table == nullptr) return kInputValueOutOfRange;
  if (data == nullptr) return kSourceDatasetsProblem;
  IDW2Status& s = StatusOf(status);
  const uint32_t k = ComponentCount();
  if (!s.ReserveComponents(std::max<uint32_t>(k, 1))) return kNotEnoughMemory;
  double* const values = s.components.get();
  int code;
  if (type == ePredictAllRecords || type == eLeaveOneOut) {
    if (row < 0 || row >= data->GetnRecords()) return kInputValueOutOfRange;
    double location[kCoordinates];
    int32_t sourceId = -1;
    double measured = idw_detail::kNaN;
    double weight = idw_detail::kNaN;
    double x, y;
    try {
      if (!data->GetCoordinates(row, location, 0, s.reader)) return kNotEnoughMemory;
      s.reader.ReleaseFrame();
    } catch (...) {
      s.reader.ReleaseFrame();
      return kNotEnoughMemory;
    }
    if (data->IsField(FieldStorageBase::kSourceId)) data->GetField(row, FieldStorageBase::kSourceId, &sourceId, 0);
    if (k > 0) data->GetField(row, FieldStorageBase::kValue, &measured, 0);
    if (hasWeightField) data->GetField(row, FieldStorageBase::kRecordWeight, &weight, 0);
    if constexpr (kGeographic) {
      // The row shows the record's longitude and latitude (NaN when the data
      // set does not carry them); the prediction uses its 3-D point.
      x = idw_detail::kNaN;
      y = idw_detail::kNaN;
      if (data->IsField(FieldStorageBase::kLongitude)) data->GetField(row, FieldStorageBase::kLongitude, &x, 0);
      if (data->IsField(FieldStorageBase::kLatitude)) data->GetField(row, FieldStorageBase::kLatitude, &y, 0);
    } else {
      x = location[0];
      y = location[1];
    }
    table->SetField(row, FieldStorageBase::kSourceId, &sourceId, 0);
    table->SetField(row, FieldStorageBase::kX, &x, 0);
    table->SetField(row, FieldStorageBase::kY, &y, 0);
    table->SetField(row, FieldStorageBase::kMeasured, &measured, 0);
    if (hasWeightField) table->SetField(row, FieldStorageBase::kWeight, &weight, 0);
    code = Predict(s, values, k, location, type == eLeaveOneOut ? row : -1, false);
  } else {
    // Host rows: the location is the row's (X, Y), on the sphere (longitude,
    // latitude); a table without both columns cannot be validated.
    if (!table->IsField(FieldStorageBase::kX) || !table->IsField(FieldStorageBase::kY)) {
      return kSourceDatasetsProblem;
    }
    double location[2];
    if (!table->GetField(row, FieldStorageBase::kX, &location[0], 0) ||
        !table->GetField(row, FieldStorageBase::kY, &location[1], 0)) {
      return kInputValueOutOfRange;
    }
    code = Predict(s, values, k, location, -1, kGeographic);
  }
  if (code != kSuccess && !IsSoftPointCode(code)) return code;
  if (table->IsField(FieldStorageBase::kIncluded)) {
    const uint8_t included = static_cast<uint8_t>(code);
    table->SetField(row, FieldStorageBase::kIncluded, &included, 0);
  }
  if (code == kSuccess) {
    const double predicted = k > 0 ? values[0] : idw_detail::kNaN;
    table->SetField(row, FieldStorageBase::kPredicted, &predicted, 0);
  }
  return kSuccess;
}

// ---- CalculateCV -------------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
bool IDW2<Storage, nRec, nDim>::BuildProcessRecords() {
  return RefreshProcessRecords(data->GetnRecords(), kMaxProcessRecords, processRecordsFor, nProcessRecords,
                               processRecords);
}

template <class Storage, int nRec, int nDim>
int32_t IDW2<Storage, nRec, nDim>::TaskCV(CvSlot& slot, const volatile int32_t* volatile&) {
  using share_ns::FieldStorageBase;
  if (slot.state == nullptr) {
    slot.state.reset(static_cast<IDW2Status*>(CreateNeighborWeightsStatus()));
    if (slot.state == nullptr) return kNotEnoughMemory;
  }
  IDW2Status& s = *slot.state;
  const int64_t record = slot.payload.record;
  const uint32_t k = ComponentCount();
  if (!s.ReserveComponents(std::max<uint32_t>(k, 1))) return kNotEnoughMemory;
  double location[kCoordinates];
  double z = idw_detail::kNaN;
  double w = 1.0;
  try {
    const bool read = data->GetCoordinates(record, location, 0, s.reader) &&
                      data->GetField(record, FieldStorageBase::kValue, &z, 0, s.reader) &&
                      (!hasWeightField || data->GetField(record, FieldStorageBase::kRecordWeight, &w, 0, s.reader));
    s.reader.ReleaseFrame();
    if (!read) return kNotEnoughMemory;
  } catch (...) {
    s.reader.ReleaseFrame();
    return kNotEnoughMemory;
  }
  const int code = Predict(s, s.components.get(), k, location, record, false);
  double term = 0.0;
  if (code == kSuccess) {
    const double e = z - s.components[0];
    term = w * (e * e);
    // A record whose own value (or weight) is not finite cannot be validated:
    // it adds nothing, like a location without a prediction.
    if (!std::isfinite(term)) term = 0.0;
  } else if (!IsSoftPointCode(code)) {
    return code;
  }
  slot.payload.entry->value = term;
  __atomic_exchange_n(&slot.payload.entry->ready, 1, __ATOMIC_SEQ_CST);
  return kSuccess;
}

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::CalculateCV(double& result, const volatile int32_t* cancel) {
  return RunCalculateCV(result, cancel, nullptr);
}

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::CalculateCV(double& result, const volatile int32_t* cancel, WorkerPool& pool) {
  return RunCalculateCV(result, cancel, &pool);
}

template <class Storage, int nRec, int nDim>
int IDW2<Storage, nRec, nDim>::RunCalculateCV(double& result, const volatile int32_t* cancel, WorkerPool* pool) {
  using Group = ThreadTaskGroup<CvSlot>;
  constexpr uint32_t kRing = CvTaskBuffer<CvEntry>::kCapacity;
  const int32_t never = 0;
  const volatile int32_t* const flag = cancel != nullptr ? cancel : &never;
  if (data == nullptr || ComponentCount() == 0) return kSourceDatasetsProblem;
  if (!BuildProcessRecords()) return kNotEnoughMemory;

  CvTaskBuffer<CvEntry> ring;
  std::optional<Group> group;
  try {
    ring.Allocate();
    if (pool != nullptr) {
      group.emplace(*pool);
    } else {
      group.emplace();
    }
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return kNotEnoughMemory;
  }
  group->SetCancelFlag(flag);
  const bool outside = pool != nullptr ? !pool->IsWorkerThread() : static_thread_pool<static_thread_poolT>::IsOutsideCall();
  const bool parallel = group->ThreadCount() > 1 && outside;
  CvSlot serial;  // the calling thread's item in serial runs, its status deleted on return
  const volatile int32_t* volatile serialFlag = flag;

  // Results are added strictly in submission order, so the sum is the same,
  // bit for bit, for any number of workers.
  result = 0.0;
  uint32_t head = 0, pending = 0, i = 0;
  while (!IsFlagRaised(flag)) {
    const bool last = i == nProcessRecords;
    if (parallel && (last || pending == kRing)) {
      if (const int32_t code = group->Wait(); code != kSuccess) return code;
    }
    while (pending > 0 && __atomic_load_n(&ring[head].ready, __ATOMIC_SEQ_CST) != 0) {
      result += ring[head].value;
      head = (head + 1) % kRing;
      --pending;
    }
    if (last) return kSuccess;
    const uint32_t at = (head + pending) % kRing;
    ++pending;
    __atomic_exchange_n(&ring[at].ready, 0, __ATOMIC_SEQ_CST);
    const CvPayload payload{processRecords[i], &ring[at]};
    int32_t code;
    if (parallel) {
      code = group->Run(payload, this, &IDW2::TaskCV);
    } else {
      serial.payload = payload;
      code = TaskCV(serial, serialFlag);
    }
    if (code != kSuccess) return code;
    ++i;
  }
  return kCancelled;
}

}  // namespace qe_ns
