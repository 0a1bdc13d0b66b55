// The definitions of qe_ns::GPI2, included by the translation unit that
// instantiates it (gpi2_2d.cpp). Not a header for other users.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "framework/polynomial_basis_2d.h"
#include "framework/polynomial_fit_status.h"
#include "models/deterministic/gpi2_core.h"
#include "qeengine/data_modificator.h"
#include "qeengine/data_table.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/gpi2.h"
#include "qeengine/query_area_data.h"
#include "qeengine/state_digest.h"
#include "qeengine/static_thread_pool.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/cancel_flag.h"
#include "runtime/cv_task_buffer.h"
#include "runtime/descriptive_statistics.h"
#include "runtime/floating_point_reset.h"
#include "runtime/memoised_call.h"
#include "runtime/result_codes.h"
#include "runtime/sampled_value_view.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"
#include "storage/data_modificator_values.h"
#include "storage/process_records.h"

namespace qe_ns {

namespace gpi_detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// (p + 1)(p + 2) / 2, or 0 for a power without a basis: negative, or with
// more terms than an int32 counts.
inline int32_t TermCount(int32_t power) {
  if (power < 0) return 0;
  // The product is formed in 64 bits because it can pass the int32 range before the halving. Power
  // 2 gives 3 · 4 / 2 = 6 terms; power 65534 gives 2147450880, which still fits, and power 65535
  // gives 2147516416, which does not and becomes 0.
  const int64_t count = (int64_t{power} + 1) * (int64_t{power} + 2) / 2;
  return count > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(count);
}

// Codes of a prediction that leave a table row without a value instead of
// failing the build: a degenerate or ill-conditioned leave-one-out system,
// too few records, or no fit.
inline bool IsSoftRowCode(int code) {
  return code == kSourceDatasetsProblem || code == kNotEnoughData || code == kLargeConditionNumber;
}

}  // namespace gpi_detail

// ---- CalculateCVAll work items -----------------------------------------------------------

// One ring entry: the done flag, set with an atomic exchange after the value.
template <class Storage, int nRec, int nDim>
struct GPI2<Storage, nRec, nDim>::CvEntry {
  // Accessed with the atomic builtins by the worker that fills the entry and by the summing
  // thread; value may be read once this is seen as nonzero.
  int32_t done;
  double value;
};

template <class Storage, int nRec, int nDim>
struct GPI2<Storage, nRec, nDim>::CvPayload {
  // The record to leave out and predict; the squared error goes to the ring entry below, which the
  // payload points to but does not own.
  int64_t record = -1;
  CvEntry* entry = nullptr;
};

// A worker's slot: the payload and the worker's own status, created by its
// first task and deleted with the group.
template <class Storage, int nRec, int nDim>
struct GPI2<Storage, nRec, nDim>::CvSlot {
  using Payload = CvPayload;
  // Replaced for each task, while the status below stays with the slot, so its working memory
  // serves one record after another.
  Payload payload{};
  std::unique_ptr<GPI2Status> state;
};

// ---- construction ------------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
GPI2<Storage, nRec, nDim>::GPI2() : core(std::make_unique<GPI2Core<Storage>>()) {
  // The core keeps its own copy of the power and the term count, so it is given the model's
  // initial values here, as SetPower does for later changes.
  core->SetPowerAndTerms(power, terms);
}

template <class Storage, int nRec, int nDim>
GPI2<Storage, nRec, nDim>::GPI2(const GPI2& other)
    : InWApproximator(other),
      CrossValidation(other),
      firstParameter(other.firstParameter),
      processRecordsFor(other.processRecordsFor),
      nProcessRecords(other.nProcessRecords),
      processRecords(other.processRecords),
      cacheArray(other.cacheArray),
      dataSet(other.dataSet),
      modificator(other.modificator),
      useWeights(other.useWeights),
      power(other.power),
      terms(other.terms),
      resultType(other.resultType),
      fitKind(other.fitKind),
      core(std::make_unique<GPI2Core<Storage>>()) {
  // The data set and modificator pointers are shared with the other model, but the fit is copied
  // into a core of this model's own. A failed copy throws, so no model exists with half a fit.
  if (!core->CopyFrom(*other.core)) throw std::bad_alloc();
}

template <class Storage, int nRec, int nDim>
GPI2<Storage, nRec, nDim>& GPI2<Storage, nRec, nDim>::operator=(const GPI2& other) {
  if (this == &other) return *this;
  std::vector<int64_t> records(other.processRecords);  // may throw; nothing changed yet
  InWApproximator::operator=(other);
  CrossValidation::operator=(other);
  firstParameter = other.firstParameter;
  processRecordsFor = other.processRecordsFor;
  nProcessRecords = other.nProcessRecords;
  // Takes over the list copied at the start; a swap allocates nothing and so cannot fail halfway
  // through the assignment.
  processRecords.swap(records);
  cacheArray = other.cacheArray;
  dataSet = other.dataSet;
  modificator = other.modificator;
  useWeights = other.useWeights;
  power = other.power;
  terms = other.terms;
  resultType = other.resultType;
  fitKind = other.fitKind;
  // The settings are already the other model's when this copy fails, so the old fit no longer
  // belongs to them: the model is marked as not fitted before the exception leaves.
  if (!core->CopyFrom(*other.core)) {
    fitKind = kNotFitted;
    throw std::bad_alloc();
  }
  return *this;
}

template <class Storage, int nRec, int nDim>
GPI2<Storage, nRec, nDim>::~GPI2() = default;

// ---- configuration ------------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
void GPI2<Storage, nRec, nDim>::SetData(Storage* data, const DataModificator* values) {
  dataSet = data;
  modificator = values;
  // Decided once here from the fields of the data set: with a null data set or without a record
  // weight field, the weights count as 1 in the predictions and the weight column is not offered.
  useWeights = data != nullptr && data->IsField(share_ns::FieldStorageBase::kRecordWeight);
  core->SetData(data, values, useWeights);
}

template <class Storage, int nRec, int nDim>
void GPI2<Storage, nRec, nDim>::SetPower(int p) {
  power = p;
  // A power without a basis gives 0 terms; it is not refused here, but InPointFunc and
  // CalculateError answer it with kIncorrectParameters.
  terms = gpi_detail::TermCount(p);
  core->SetPowerAndTerms(power, terms);
}

template <class Storage, int nRec, int nDim>
double GPI2<Storage, nRec, nDim>::GetRadiusMult() const {
  return core->GetRadiusMult();
}

template <class Storage, int nRec, int nDim>
void GPI2<Storage, nRec, nDim>::QueryCenter(double centre[2]) const {
  centre[0] = core->QueryCenter()[0];
  centre[1] = core->QueryCenter()[1];
}

template <class Storage, int nRec, int nDim>
void GPI2<Storage, nRec, nDim>::QueryCoefficients(double* out) const {
  // Writes as many values as the model has terms, so the array must have room for them. The
  // polynomial is one in the centred and scaled coordinates: QueryCenter and GetRadiusMult are
  // needed to evaluate it at a map location.
  const PolynomialFitState& fit = core->GetFitState();
  if (fit.n != terms || terms < 1) {
    // No fit of this power: nothing but NaN to report.
    for (int32_t k = 0; k < terms; ++k) out[k] = gpi_detail::kNaN;
    return;
  }
  for (int32_t k = 0; k < terms; ++k) out[k] = fit.c[k];
  // The fit runs on values with their mean taken off; adding the mean to the constant term makes
  // the coefficients give values in data units.
  out[0] += core->GetValueMean();
}

template <class Storage, int nRec, int nDim>
double GPI2<Storage, nRec, nDim>::GetResidualVariance() const {
  return core->GetResidualVariance();
}

template <class Storage, int nRec, int nDim>
sb_ns::BaseClassStatus* GPI2<Storage, nRec, nDim>::CreateNeighborWeightsStatus() const {
  // Gives null when memory runs out instead of throwing. StatusOf accepts that null and falls back
  // to the core's own status.
  return new (std::nothrow) GPI2Status();
}

template <class Storage, int nRec, int nDim>
GPI2Status& GPI2<Storage, nRec, nDim>::StatusOf(sb_ns::BaseClassStatus* status) {
  // The cast is unchecked, so a status passed in must be a GPI2Status, as
  // CreateNeighborWeightsStatus makes. Calls with a null status share the one in the core; calls
  // that run at the same time therefore need a status each.
  return status != nullptr ? *static_cast<GPI2Status*>(status) : core->OwnStatus();
}

// ---- fits ---------------------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::Fitted(int code, FitKind kind) {
  // The kind recorded here becomes part of the key in Memoised, so a failed fit must not keep the
  // kind of an earlier one.
  fitKind = code == kSuccess ? kind : kNotFitted;
  return code;
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::InitGPI2(const volatile int32_t& cancel) {
  // Cleared before the core starts, so that an exception from the fit also leaves the model marked
  // as not fitted. The robust variant does the same.
  fitKind = kNotFitted;
  return Fitted(core->InitGPI2(cancel), kPlainFit);
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::InitGPI2Robust(const volatile int32_t& cancel) {
  fitKind = kNotFitted;
  return Fitted(core->InitGPI2Robust(cancel), kRobustFit);
}

// ---- prediction ---------------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
double GPI2<Storage, nRec, nDim>::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool) {
  if (terms < 1) {
    err = kIncorrectParameters;
    return gpi_detail::kNaN;
  }
  GPI2Status& s = StatusOf(status);
  // One quantity is requested per call: the value, or the factor q of the prediction variance. The
  // standard error is sqrt(variance · q), so a residual variance of 4 and q = 0.25 give 1. The
  // final argument -1 leaves no record out.
  const bool standardError = resultType != 0;
  double value = gpi_detail::kNaN, q = gpi_detail::kNaN;
  const int code = core->InPointFuncInternal(s, !standardError, value, standardError, q, xy, -1);
  if (code != kSuccess) {
    err = code;
    return gpi_detail::kNaN;
  }
  err = kSuccess;
  // The core predicts the deviation from the mean of the values; the mean is added back here. The
  // standard error below is a spread and takes no mean.
  if (!standardError) return core->GetValueMean() + value;
  // NaN while the residual variance is unknown.
  return std::sqrt(core->GetResidualVariance() * q);
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::InPointFuncInternalImpl(sb_ns::BaseClassStatus* status, const double* xy,
                                                       double& value, int64_t excludedRecord) {
  double q = gpi_detail::kNaN;
  int code;
  try {
    // Asks for the value whatever resultType says, unlike InPointFunc, and passes on the record to
    // leave out, with -1 for none.
    code = core->InPointFuncInternal(StatusOf(status), true, value, false, q, xy, excludedRecord);
  } catch (...) {
    ResetFloatingPointUnit();
    value = gpi_detail::kNaN;
    return kNotEnoughMemory;
  }
  if (code != kSuccess) return code;
  value += core->GetValueMean();
  // An overflowing polynomial is reported by code, though value has already been overwritten with
  // the non-finite result.
  return std::isfinite(value) ? kSuccess : kInternalResultOutOfRange;
}

// ---- data range and samples ------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::GetMinMax(double* min, double* max) {
  if (min == nullptr && max == nullptr) return kSuccess;
  if (modificator == nullptr) return kSourceDatasetsProblem;
  try {
    // The keys placed in the map are the request: a null pointer adds no key, and the statistic is
    // then not asked for.
    StatisticsMap request;
    if (min != nullptr) request[statistic_names::kMin] = 0.0;
    if (max != nullptr) request[statistic_names::kMax] = 0.0;
    const DataModificatorValues source(modificator);
    const int code = SampleSummaryStatistics(request, nullptr, source, 0, modificator->GetnRecords());
    if (code != kSuccess) return code;
    // The outputs are written after the statistics succeed, so a failure leaves the caller's
    // numbers as they were.
    if (min != nullptr) *min = request[statistic_names::kMin];
    if (max != nullptr) *max = request[statistic_names::kMax];
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::QueryOriginalDataBox(double (*const box)[2]) const {
  double own[2][2];
  // Filled through a local array, so the caller's box keeps its contents on failure. FillSamples
  // relies on this: its zero box survives when the data set is missing or has no box.
  if (dataSet == nullptr || !dataSet->QueryBox(own)) return kUnspecifiedError;
  box[0][0] = own[0][0];
  box[0][1] = own[0][1];
  box[1][0] = own[1][0];
  box[1][1] = own[1][1];
  return kSuccess;
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) {
  if (resultType != 0) {
    // The standard-error surface over the data box. Without a box the
    // sampler meets an empty rectangle and refuses it.
    double box[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    QueryOriginalDataBox(box);
    return QueryAreaData2(samples, box, this, 1024, cancel);
  }
  if (modificator == nullptr) return kSourceDatasetsProblem;
  try {
    double lo = gpi_detail::kNaN, hi = gpi_detail::kNaN;
    // The range comes first because the view below is built from it as well as from the values and
    // the requested count.
    if (const int code = GetMinMax(&lo, &hi); code != kSuccess) return code;
    const DataModificatorValues source(modificator);
    const auto count = static_cast<uint64_t>(modificator->GetnRecords());
    const SampledValueView view(n, count, &source, lo, hi);
    // The view decides how many samples there are; its size, not n, sets the length of the result.
    samples.resize(static_cast<size_t>(view.size));
    for (uint64_t i = 0; i < view.size; ++i) samples[static_cast<size_t>(i)] = view.GetValue(i);
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

// ---- state ----------------------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::getCurState(unsigned char (&digest)[16]) const {
  // The cast is needed because the one stream function also loads the model and therefore is not
  // const.
  return MakeMD5(digest, const_cast<GPI2&>(*this), &GPI2::StreamSaverCheckVersionFunction);
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode) {
  // One function sizes, writes and reads the state, so the order of the steps is the format: tag,
  // version, dimensions, data digest, modificator state, the digest again, then first parameter,
  // power and term count. A step moved or added changes all three uses and also the digest from
  // getCurState.
  if (!SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(kStateVersion, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(kLocationDimension, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(nRec, cursor, size, mode) || !SaveLoadCheckInt32(nDim, cursor, size, mode)) {
    return kStreamMismatch;
  }
  // A mode with both bits set counts as writing. Without a cursor both flags are false and the
  // pass merely adds up sizes.
  const bool writing = cursor != nullptr && (mode & kStreamWrite) != 0;
  const bool readingOnly = cursor != nullptr && (mode & kStreamRead) != 0 && !writing;
  uint8_t digest[16] = {};
  // The data set is asked for its digest just for a real write; a sizing pass needs no more than
  // the fixed 16 bytes and sends zeros through.
  if (writing && dataSet != nullptr) {
    if (const int code = dataSet->QueryMD5(digest, true); code != kSuccess) return code;
  }
  if (SaveLoadDigest(digest, cursor, size, mode) != kSuccess) return kStreamMismatch;

  StreamSaverKeeper keeper;
  try {
    if (modificator != nullptr) modificator->AddState(&keeper);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  if (readingOnly) {
    // The stored modificator state is the saving model's, read past and
    // never compared: its length is that of this model's own keeper.
    uint32_t length = 0;
    // A pass without a cursor measures the keeper's length; the cursor then claims that many
    // bytes, and size is advanced by hand because the keeper itself never touches the stream on
    // this path.
    if (const int code = keeper.SaveLoad(nullptr, &length, kStreamWrite); code != kSuccess) return code;
    if (cursor->Claim(length, mode) == nullptr) return kStreamMismatch;
    if (size != nullptr) *size += length;
  } else if (const int code = keeper.SaveLoad(cursor, size, mode); code != kSuccess) {
    return code;
  }
  if (SaveLoadDigest(digest, cursor, size, mode) != kSuccess) return kStreamMismatch;

  // Loading goes through locals, so a stream that breaks off in these last fields leaves the
  // model's settings unchanged.
  double first = firstParameter;
  int32_t p = power, n = terms;
  if (SaveLoadDouble(first, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (SaveLoadInt32(p, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (SaveLoadInt32(n, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (cursor != nullptr && (mode & kStreamRead) != 0) {
    // A term count that is not the power's would size the basis rows wrong.
    if (n != gpi_detail::TermCount(p)) return kStreamMismatch;
    firstParameter = first;
    // Set through SetPower so that the core gets the new power too. The check above means that a
    // stored power of 2, for example, is accepted just with 6 terms.
    SetPower(p);
  }
  return kSuccess;
}

// ---- cross-validation rows ------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
int64_t GPI2<Storage, nRec, nDim>::GetnCrossValidationPoints() {
  return dataSet == nullptr ? 0 : dataSet->GetnRecords();
}

template <class Storage, int nRec, int nDim>
bool GPI2<Storage, nRec, nDim>::IsCrossValidationColumn(ValidationType, int column, int& flag) {
  using share_ns::FieldStorageBase;
  // The caller's flag is raised to 1 for a known column and left alone otherwise, so it must be
  // initialised before the call.
  bool present = false;
  switch (column) {
    case FieldStorageBase::kSourceId:
    case FieldStorageBase::kIncluded:
    case FieldStorageBase::kX:
    case FieldStorageBase::kY:
    case FieldStorageBase::kMeasured:
    case FieldStorageBase::kPredicted:
      present = true;
      break;
    case FieldStorageBase::kWeight:
      present = useWeights;
      break;
    case FieldStorageBase::kStandardError:
      // The column appears once the core's flag is set, which CalculateErrorCache does before it
      // computes anything.
      present = core->GetStandardErrorFlag();
      break;
    default:
      break;
  }
  if (present) flag = 1;
  return present;
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type,
                                                           int64_t record, share_ns::DataTable<double, 0, 2>* table) {
  using share_ns::FieldStorageBase;
  if (table == nullptr) return kInputValueOutOfRange;
  if (dataSet == nullptr || modificator == nullptr) return kSourceDatasetsProblem;
  GPI2Status& s = StatusOf(status);
  // Stays 1 unless a data record supplies a weight, so host rows are treated as new observations
  // of unit weight.
  double w = 1.0;
  double location[2];
  int64_t excluded = -1;
  double value = gpi_detail::kNaN, q = gpi_detail::kNaN;
  int code;
  try {
    // These two types take location and measured value from the data set and copy them to the
    // table row of the same index. The others read their location from the table itself.
    if (type == ePredictAllRecords || type == eLeaveOneOut) {
      if (record < 0 || record >= dataSet->GetnRecords()) return kInputValueOutOfRange;
      if (!dataSet->GetCoordinates(record, location, 0)) return kNotEnoughMemory;
      // Written to the table as -1 when the data set has no source id field.
      int32_t sourceId = -1;
      if (dataSet->IsField(FieldStorageBase::kSourceId)) {
        dataSet->GetField(record, FieldStorageBase::kSourceId, &sourceId, 0);
      }
      double measured = modificator->RecordValue(record);
      table->SetField(record, FieldStorageBase::kSourceId, &sourceId, 0);
      table->SetField(record, FieldStorageBase::kX, &location[0], 0);
      table->SetField(record, FieldStorageBase::kY, &location[1], 0);
      table->SetField(record, FieldStorageBase::kMeasured, &measured, 0);
      if (useWeights) {
        if (!dataSet->GetField(record, FieldStorageBase::kRecordWeight, &w, 0)) return kNotEnoughMemory;
        table->SetField(record, FieldStorageBase::kWeight, &w, 0);
      }
      // Leaving the record out of its own prediction is the sole difference between the two types
      // up to this point; its measured value then does not pull the surface towards itself.
      if (type == eLeaveOneOut) excluded = record;
    } else {
      // Host rows: the location is the row's (X, Y).
      if (!table->IsField(FieldStorageBase::kX) || !table->IsField(FieldStorageBase::kY)) {
        return kSourceDatasetsProblem;
      }
      if (!table->GetField(record, FieldStorageBase::kX, &location[0], 0) ||
          !table->GetField(record, FieldStorageBase::kY, &location[1], 0)) {
        return kInputValueOutOfRange;
      }
    }
    code = core->InPointFuncInternal(s, true, value, true, q, location, excluded);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  if (code != kSuccess && !gpi_detail::IsSoftRowCode(code)) return code;
  if (table->IsField(FieldStorageBase::kIncluded)) {
    // The cell holds the result code itself, not a yes or no, so a row without a prediction also
    // tells why.
    const auto included = static_cast<uint8_t>(code);
    table->SetField(record, FieldStorageBase::kIncluded, &included, 0);
  }
  // A soft failure ends the row, not the table: the predicted and error cells are not written and
  // the caller sees success.
  if (code != kSuccess) return kSuccess;
  const double predicted = core->GetValueMean() + value;
  table->SetField(record, FieldStorageBase::kPredicted, &predicted, 0);
  if (table->IsField(FieldStorageBase::kStandardError) && type != ePredictAllRecords) {
    // A record predicted with all data has no error of a new observation:
    // its cell stays empty. Host rows and left-out records are new
    // observations (of weight w), other types the surface itself.
    const double sigma2 = core->GetResidualVariance();
    // A new observation scatters about the surface by itself, which adds 1/w to q. With variance 4
    // and q = 0.25, a weight of 1 gives sqrt(4 · 1.25) ≈ 2.24, a weight of 4 gives sqrt(4 · 0.5) ≈
    // 1.41, and the surface alone gives 1.
    const double error = type == eHostPointRows || type == eLeaveOneOut ? std::sqrt(sigma2 * (1.0 / w + q))
                                                                        : std::sqrt(sigma2 * q);
    table->SetField(record, FieldStorageBase::kStandardError, &error, 0);
  }
  return kSuccess;
}

// ---- process records and CalculateCVAll ------------------------------------------------------

template <class Storage, int nRec, int nDim>
const int64_t* GPI2<Storage, nRec, nDim>::GetProcessRecords() {
  if (dataSet == nullptr) return nullptr;
  try {
    // The list is tied to the number of records it was made for and refreshed through this call,
    // so the pointer returned should not be kept across a change of the data.
    if (!RefreshProcessRecords(dataSet->GetnRecords(), kMaxProcessRecords, processRecordsFor, nProcessRecords,
                               processRecords)) {
      return nullptr;
    }
  } catch (...) {
    ResetFloatingPointUnit();
    // No data set has -1 records, so a list left half built by the exception is not taken for a
    // current one.
    processRecordsFor = -1;
    return nullptr;
  }
  return processRecords.data();
}

template <class Storage, int nRec, int nDim>
uint32_t GPI2<Storage, nRec, nDim>::GetnProcessRecords() {
  // GetProcessRecords runs first because it is what brings nProcessRecords up to date; a failure
  // reads as 0 records.
  return GetProcessRecords() == nullptr ? 0 : nProcessRecords;
}

template <class Storage, int nRec, int nDim>
int32_t GPI2<Storage, nRec, nDim>::TaskCVAll(CvSlot& slot, const volatile int32_t* volatile&) {
  // Created on first use and kept in the slot, so two workers never share a status and a worker
  // does not allocate one per record.
  if (slot.state == nullptr) {
    slot.state.reset(new (std::nothrow) GPI2Status());
    if (slot.state == nullptr) return kNotEnoughMemory;
  }
  const int64_t record = slot.payload.record;
  double location[2];
  double w = 1.0;
  if (!core->ReadLocationAndWeight(record, location, w)) return kNotEnoughMemory;
  double value = gpi_detail::kNaN, q = gpi_detail::kNaN;
  const int code = core->InPointFuncInternal(*slot.state, true, value, false, q, location, record);
  // Unlike a table row, a degenerate leave-one-out system is not skipped here: its code ends the
  // whole sum.
  if (code != kSuccess) return code;
  // Both sides are taken relative to the mean. A measured 12 with mean 10 and a predicted
  // deviation of 1.5 gives e = 0.5; with weight 2 the entry receives 2 · 0.25 = 0.5.
  const double e = (modificator->RecordValue(record) - core->GetValueMean()) - value;
  slot.payload.entry->value = w * (e * e);
  // Must come after the value is stored: the summing thread reads the value as soon as it sees
  // this flag.
  __atomic_exchange_n(&slot.payload.entry->done, 1, __ATOMIC_SEQ_CST);
  return kSuccess;
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::CalculateCVAll(double& sum, const volatile int32_t* cancel) {
  return RunCalculateCVAll(sum, cancel, nullptr);
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::CalculateCVAll(double& sum, const volatile int32_t* cancel, WorkerPool& pool) {
  return RunCalculateCVAll(sum, cancel, &pool);
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::RunCalculateCVAll(double& sum, const volatile int32_t* cancel, WorkerPool* pool) {
  using Group = ThreadTaskGroup<CvSlot>;
  constexpr uint32_t kRing = CvTaskBuffer<CvEntry>::kCapacity;
  // Stands in for a missing cancel flag. It is declared ahead of the group, so it outlives the
  // tasks' use of its address.
  const int32_t never = 0;
  const volatile int32_t* const flag = cancel != nullptr ? cancel : &never;
  if (dataSet == nullptr || modificator == nullptr) return kSourceDatasetsProblem;
  const int64_t* const records = GetProcessRecords();
  if (records == nullptr) return kNotEnoughMemory;

  // Declared before the group so that it is destroyed after it: tasks write through pointers into
  // these entries.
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
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  group->SetCancelFlag(flag);
  const bool outside =
      pool != nullptr ? !pool->IsWorkerThread() : static_thread_pool<static_thread_poolT>::IsOutsideCall();
  // A call made from a pool thread runs its tasks inline rather than block that thread waiting for
  // tasks of the same pool.
  const bool parallel = group->ThreadCount() > 1 && outside;
  CvSlot serial;  // the caller's slot when every task runs inline; one status for all
  const volatile int32_t* volatile serialFlag = flag;

  // Results are added strictly in the order of the process records, so the
  // sum has the same bits for any number of workers.
  sum = 0.0;
  // head is the oldest entry not yet summed, pending the number of entries in use from there on,
  // and i the next record to hand out.
  uint32_t head = 0, pending = 0, i = 0;
  while (!IsFlagRaised(flag)) {
    const bool last = i == nProcessRecords;
    // Waiting is needed when the ring has no free entry or no record is left; after a successful
    // wait the loop below can empty the ring completely.
    if (parallel && (last || pending == kRing)) {
      if (const int32_t code = group->Wait(); code != kSuccess) return code;
    }
    // Stops at the first unfinished entry even if later ones are ready: with the first and third
    // done, just the first is added, which keeps the order of summation fixed.
    while (pending > 0 && __atomic_load_n(&ring[head].done, __ATOMIC_SEQ_CST) != 0) {
      sum += ring[head].value;
      head = (head + 1) % kRing;
      --pending;
    }
    if (last) return kSuccess;
    // Wraps round the ring: with 8 entries, head 6 and pending 3 the next one is entry 1. It is
    // free, since a full ring was emptied above and an inline task is summed on the next pass.
    const uint32_t at = (head + pending) % kRing;
    ++pending;
    // Cleared before the task is handed over; a flag left from the previous lap would let the old
    // value be added a second time.
    __atomic_exchange_n(&ring[at].done, 0, __ATOMIC_SEQ_CST);
    const CvPayload payload{records[i], &ring[at]};
    int32_t code;
    if (parallel) {
      code = group->Run(payload, this, &GPI2::TaskCVAll);
    } else {
      serial.payload = payload;
      try {
        code = TaskCVAll(serial, serialFlag);
      } catch (...) {
        ResetFloatingPointUnit();
        code = kNotEnoughMemory;
      }
    }
    if (code != kSuccess) return code;
    ++i;
  }
  // Tasks already started still write into the ring, so they are waited for before it goes out of
  // scope. The sum is then a partial one.
  if (parallel) group->Wait();
  return kCancelled;
}

// ---- memoised measures -------------------------------------------------------------------------

template <class Storage, int nRec, int nDim>
template <class Compute>
int GPI2<Storage, nRec, nDim>::Memoised(bool errorOperation, double& result, Compute&& compute) {
  int32_t code = kSuccess;
  const MemoisedOperation& operation = errorOperation ? kGpi2CalculateError : kGpi2CalculateCVAll;
  // Both measures share this path: the key is the model's state plus the kind of fit, the result
  // is one double, and the last callback turns that double into NaN.
  return RunMemoised(
      cacheArray, operation, code,
      [&](StatusCacheQuery& query) {
        query.Input().AddMemberState(this, &GPI2::StreamSaverCheckVersionFunction);
        // The state stream names the settings, not the fit: the kind of the
        // last fit keeps plain and robust results apart.
        query.Input().AddByte(static_cast<uint8_t>(fitKind));
        query.Output().AddDoubleRef(&result);
      },
      compute, [&result]() { result = gpi_detail::kNaN; });
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::CalculateCVAllCache(double& sum, const volatile int32_t* cancel) {
  return Memoised(false, sum, [&]() { return CalculateCVAll(sum, cancel); });
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::CalculateGoodnessOfFit(double& value, const volatile int32_t* cancel) {
  value = gpi_detail::kNaN;
  double sum = gpi_detail::kNaN;
  if (const int code = CalculateCVAllCache(sum, cancel); code != kSuccess) return code;
  // The divisor is the number of records summed, not their weight.
  const uint32_t m = GetnProcessRecords();
  // The root of the mean weighted squared error: a sum of 50 over 200 records gives 0.5.
  value = std::sqrt(sum / static_cast<double>(m));
  return kSuccess;
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::CalculateError(const volatile int32_t& cancel) {
  if (terms < 1) return kIncorrectParameters;
  GPI2Status local;
  if (!local.Prepare(power, terms)) return kNotEnoughMemory;
  // Cleared ahead of the remaining checks, so a failure or a cancelled run leaves NaN and not the
  // variance of an earlier fit.
  core->SetResidualVariance(gpi_detail::kNaN);
  if (dataSet == nullptr || modificator == nullptr) return kSourceDatasetsProblem;
  const int64_t count = dataSet->GetnRecords();
  // At least one degree of freedom must remain for the division below: power 2 has 6 terms and
  // needs 7 records or more.
  if (count <= terms) return kNotEnoughData;
  if (!core->IsFitted()) return kSourceDatasetsProblem;
  const PolynomialFitState& fit = core->GetFitState();
  const double* const centre = core->QueryCenter();
  const double scale = core->GetRadiusMult();
  const double mean = core->GetValueMean();
  try {
    PolynomialFitRecordReader<Storage> reader(*dataSet);
    double rss = 0.0;
    double location[2];
    // Unweighted residuals of every record, summed in record order.
    for (int64_t i = 0; i < count; ++i) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      if (!reader.Location(i, location)) return kNotEnoughMemory;
      // The polynomial gives deviations from the mean, so the mean is taken off the measured value
      // as well before the two are compared.
      const double e = PolynomialBasis2D::Evaluate(local, fit, location, centre, scale) -
                       (modificator->RecordValue(i) - mean);
      rss += e * e;
    }
    // Divides by the degrees of freedom, not by the record count: a residual sum of 8 from 10
    // records and 6 terms gives 8 / 4 = 2.
    core->SetResidualVariance(rss / static_cast<double>(count - terms));
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  return kSuccess;
}

template <class Storage, int nRec, int nDim>
int GPI2<Storage, nRec, nDim>::CalculateErrorCache(const volatile int32_t& cancel) {
  // The table gets its StdError column even when the variance fails.
  core->SetStandardErrorFlag(true);
  double variance = gpi_detail::kNaN;
  // CalculateError leaves its result in the core, so it is copied out here to become the double
  // that Memoised stores.
  const int code = Memoised(true, variance, [&]() {
    const int computed = CalculateError(cancel);
    variance = core->GetResidualVariance();
    return computed;
  });
  // A result taken from the cache has not passed through the core, whose predictions need the
  // variance for their standard errors, so it is put there now. After a cancelled run or a lack of
  // memory the core keeps what it has.
  if (code != kNotEnoughMemory && code != kCancelled) core->SetResidualVariance(variance);
  return code;
}

}  // namespace qe_ns
