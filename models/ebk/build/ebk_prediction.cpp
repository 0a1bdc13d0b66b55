// Prediction, neighbour listing and cross-validation of the empirical
// Bayesian model: every location first merges the models of the subsets
// around it on the calling thread, then the mixture answers the output the
// caller asked for; where no subset model reaches, the neighbours' mean
// stands in.
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "models/ebk/build/ebk_merge.h"
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/ebk_prediction_results.h"
#include "models/ebk/build/ebk_prediction_status.h"
#include "models/ebk/fit/prediction_at_point.h"
#include "qeengine/query_area_data.h"
#include "runtime/result_codes.h"
#include "runtime/sampled_value_view.h"
#include "runtime/value_source.h"

namespace qe_ns {
namespace {

using Field = share_ns::FieldStorageBase;

// The prediction routine's status: the slot of the status that made it.
class PredictionStatus final : public sb_ns::BaseClassStatus {
 public:
  explicit PredictionStatus(ContextSlot& slot) : slot_(&slot) {}
  ContextSlot& Slot() const { return *slot_; }

 private:
  // Borrowed from the Status that holds this object in predictionStatus, so it must not be used
  // after that Status is gone.
  ContextSlot* slot_;
};

// Field 1 of the data set as a value source.
template <class TStorage>
class RecordValues final : public ValueSource {
 public:
  // Keeps a reference, so the data set has to outlive this adapter. Values are read through the
  // same RecordValue that fills the measured column in cross-validation.
  explicit RecordValues(TStorage& data) : data_(data) {}
  int64_t GetnRecords() const override { return data_.GetnRecords(); }
  double GetValue(int64_t position) const override { return ebk_merge_detail::RecordValue(data_, position); }

 private:
  TStorage& data_;
};

}  // namespace

// Makes the working state that one prediction call at a time writes to: merged components,
// location and neighbour list. Ownership passes to the caller, and null means that it could not be
// made.
template <class S, class B, int R, int D>
sb_ns::BaseClassStatus* EmpiricalBayesianKriging<S, B, R, D>::CreateNeighborWeightsStatus() const {
  try {
    std::unique_ptr<Status> status(new Status);
    status->predictionStatus = std::make_unique<PredictionStatus>(status->Slot());
    status->finderStatus.reset(m_NeighborFinder.CreateNeighborFinderStatus());
    // A missing finder status is an error only if the finder says that it uses one. The unique
    // pointer frees the half-made status on this path.
    if (m_NeighborFinder.IsNeighborFinderStatus() && status->finderStatus == nullptr) return nullptr;
    return status.release();
  } catch (...) {
    // No free context slot, or no memory.
    return nullptr;
  }
}

// Predicts one location and returns the single number the output type selects. NaN together with
// kSuccess means that the location has no value; NaN with another code means that the call failed.
template <class S, class B, int R, int D>
double EmpiricalBayesianKriging<S, B, R, D>::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err,
                                                         bool) {
  // Set first, so that the early returns below report a failure without setting it again.
  err = kUnspecifiedError;
  EmpiricalBayesianKrigingResults results;
  if (!RequestOutput(results, m_nOutputType, m_dQuantile, m_dThreshold)) return kNaN;
  if (m_pData == nullptr) return kNaN;
  std::unique_ptr<sb_ns::BaseClassStatus> own;
  // A call without a status makes one for itself and frees it on return. A caller with many
  // locations saves that work by passing its own, one for each thread, since the merge writes into
  // it.
  if (status == nullptr) {
    own.reset(CreateNeighborWeightsStatus());
    if (own == nullptr) {
      err = kNotEnoughMemory;
      return kNaN;
    }
    status = own.get();
  }
  // Record -1 excludes nothing. On the sphere xy is longitude and latitude, and
  // InPointFuncInternal converts it to model coordinates.
  err = InPointFuncInternal(results, xy, -1, kGeodesic, false, static_cast<Status&>(*status));
  // A soft failure concerns this location alone, so it becomes NaN with success and a run over a
  // surface can go on.
  if (IsSoftFailure(err)) {
    err = kSuccess;
    return kNaN;
  }
  return SelectedOutput(results, m_nOutputType);
}

// Brings a location into the coordinates of the data set. With a conversion two input values are
// read, longitude then latitude; without one, location must hold kDimensions values.
template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::ModelLocation(const double* location, bool convert,
                                                        double (&at)[kDimensions]) const {
  if (convert && kGeodesic) {
    // The data set takes latitude first.
    if (!m_pData->Convert2Dto3D(location[1], location[0], at)) return kImproperGeographicCoordinates;
  } else {
    for (int d = 0; d < kDimensions; ++d) at[d] = location[d];
  }
  return kSuccess;
}

// The common core of prediction and cross-validation. MergeVariograms collects the neighbours in
// data and the weighted subset models in status.components, then EbkPredictAtPoint evaluates the
// mixture. Exceptions end here as kNotEnoughMemory, so none reach the callers.
template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::InPointFuncInternal(EmpiricalBayesianKrigingResults& results,
                                                              const double* location, int64_t excludedRecord,
                                                              bool convert, bool crossValidation, Status& status) {
  try {
    if (m_pData == nullptr) return kUnspecifiedError;
    double point[kDimensions];
    if (int code = ModelLocation(location, convert, point); code != kSuccess) return code;
    EBK_DataBase<double> data;
    // Has to run before anything below, which reads the components, the location and the
    // coordinates it leaves behind. Any nonzero code goes to the caller unchanged.
    if (int code = MergeVariograms(point, data, excludedRecord, status, false)) return code;
    if (status.components.empty()) {
      FillWithoutModels(results, data, status.Slot());
      return kSuccess;
    }
    // The location in the data base's coordinates: the tangent plane's
    // origin when the merge projected the neighbours around it.
    const uint32_t columns = data.coordinates.Matrix<double>().Cols();
    // Starts at zero, which is the origin needed when the neighbours were projected and have fewer
    // columns than the model has dimensions. Only the first columns entries are copied, so columns
    // must not exceed kDimensions.
    double at[kDimensions] = {};
    if (columns == static_cast<uint32_t>(kDimensions)) {
      for (int d = 0; d < kDimensions; ++d) at[d] = status.location[d];
    }
    SharedMatrix where;
    where.CreateVectorNode<double>(status.Slot());
    where.Vector<double>().Assign(columns, at);
    return EbkPredictAtPoint(results, m_pExplanatoryDouble, static_cast<uint32_t>(status.components.size()),
                             status.components.data(), data, where, m_nTransformation, m_nSemivariogramKind,
                             m_bExplanatoryVariables, crossValidation, status);
  } catch (...) {
    return kNotEnoughMemory;
  }
}

// Gathers the model's settings and storages for MergeSubsetModels. The source record only borrows
// these pointers, so they need to stay valid just for the call, and a failed merge comes back as
// its code.
template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::MergeVariograms(const double* location, EBK_DataBase<double>& data,
                                                          int64_t excludedRecord, Status& status, bool mergeBins) {
  if (m_pData == nullptr) return kUnspecifiedError;
  EbkMergeSource<S, MemberRecord> source;
  source.data = m_pData;
  source.finder = &m_NeighborFinder;
  source.subsets = m_Subsets.get();
  source.binTables = m_BinTableStorage.get();
  source.whitening = m_WhiteningStorage.get();
  source.models = m_ModelStorage.get();
  source.adapter = m_pExplanatoryDouble;
  source.minWeightSum = m_dMinWeightSum;
  source.kind = m_nSemivariogramKind;
  source.transformation = m_nTransformation;
  source.explanatoryVariables = m_bExplanatoryVariables;
  // Only the geodesic merge gets a z scale and a limit on the squared extent; the planar source
  // keeps its initial values.
  if constexpr (kGeodesic) {
    source.zScale = m_dGeodesicParams[2];
    source.maxExtent2 = m_dMaxSubsetExtent2;
  }
  return MergeSubsetModels(source, location, data, excludedRecord, status, status.Slot(), status.finderStatus.get(),
                           mergeBins);
}

// Rewinds the neighbour list held in the status and returns its length. It must be called before a
// walk with NextNeighbourWeight, and it gives 0 without a status.
template <class S, class B, int R, int D>
int32_t EmpiricalBayesianKriging<S, B, R, D>::SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int) {
  if (status == nullptr) return 0;
  Status& s = static_cast<Status&>(*status);
  s.neighbourCursor = 0;
  return static_cast<int32_t>(s.neighbourIds.size());
}

// Steps through the neighbours kept in the status. The weight and the return value are NaN on
// every path, in line with CalculateNeighboursWeights returning false, so only record and sourceId
// carry information.
template <class S, class B, int R, int D>
double EmpiricalBayesianKriging<S, B, R, D>::NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight,
                                                                 int64_t* record, int32_t* sourceId) {
  if (weight != nullptr) *weight = kNaN;
  if (status == nullptr || m_pData == nullptr) return kNaN;
  Status& s = static_cast<Status&>(*status);
  // At the end of the list record and sourceId stay untouched. The return value is NaN here as
  // well, so a caller has to stop by the count from SetNeighboursAtStart.
  if (s.neighbourCursor < 0 || static_cast<size_t>(s.neighbourCursor) >= s.neighbourIds.size()) return kNaN;
  const int64_t position = s.neighbourIds[static_cast<size_t>(s.neighbourCursor++)];
  // The position in the data set is the fallback; a link index field, where present, replaces it.
  if (record != nullptr) {
    *record = position;
    if (m_pData->IsField(Field::kLinkIndex)) m_pData->template GetField<Field::kLinkIndex>(position, record);
  }
  if (sourceId != nullptr) {
    *sourceId = -1;
    // Without a source id field the caller sees -1.
    if (m_pData->IsField(Field::kSourceId)) m_pData->template GetField<Field::kSourceId>(position, sourceId);
  }
  return kNaN;
}

// Gives the range expected for the current output, which is not computed from predictions. Either
// pointer may be null, and with both null there is nothing to do.
template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::GetMinMax(double* min, double* max) {
  if (min == nullptr && max == nullptr) return kSuccess;
  switch (m_nOutputType) {
    // Predictions and quantiles are in the units of the data, so they take the range of the
    // measured values.
    case kOutputPrediction:
    case kOutputQuantileB:
    case kOutputQuantileA: {
      if (m_pData == nullptr) return kUnspecifiedError;
      double lo = kNaN;
      double hi = kNaN;
      // The statistics are computed before the range is queried, and a failure in either step
      // leaves min and max unwritten.
      if (!m_pData->ComputeFieldStats(Field::kValue) || !m_pData->QueryMinMax(Field::kValue, &lo, &hi, 0)) {
        return kSourceDatasetsProblem;
      }
      if (min != nullptr) *min = lo;
      if (max != nullptr) *max = hi;
      return kSuccess;
    }
    case kOutputProbabilityExceed:
    case kOutputProbabilityNotExceed:
      if (min != nullptr) *min = 0.0;
      if (max != nullptr) *max = 1.0;
      return kSuccess;
    case kOutputStandardError:
      if (min != nullptr) *min = 0.0;
      // The lower bound needs no data, so a caller that asks for it alone succeeds even before a
      // data set exists. The upper bound is the standard deviation of the measured values.
      if (max == nullptr) return kSuccess;
      if (m_pData == nullptr) return kUnspecifiedError;
      if (!m_pData->ComputeFieldStats(Field::kValue)) return kSourceDatasetsProblem;
      *max = m_pData->GetStandardDeviation(Field::kValue, 0);
      return kSuccess;
    default:
      return kUnspecifiedError;
  }
}

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::QueryOriginalDataBox(double (*const box)[2]) const {
  // The geodesic data set holds converted coordinates, so the box comes from SetOriginalDataBox2D.
  // This branch needs no data set and cannot fail.
  if constexpr (kGeodesic) {
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) box[i][j] = m_OriginalDataBox[i][j];
    }
    return kSuccess;
  } else {
    if (m_pData == nullptr) return kUnspecifiedError;
    return m_pData->QueryBox(box) ? kSuccess : kUnspecifiedError;
  }
}

// Collects sample values for the current output: measured values for predictions and quantiles,
// and points of the predicted surface for probabilities and standard errors.
template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::FillSamples(std::vector<double>& samples, unsigned n,
                                                      const volatile int32_t& cancel) {
  try {
    if (m_pData == nullptr) return kUnspecifiedError;
    if (m_nOutputType == kOutputPrediction || m_nOutputType == kOutputQuantileB ||
        m_nOutputType == kOutputQuantileA) {
      m_pData->ComputeFieldStats(Field::kValue);
      double lo = kNaN;
      double hi = kNaN;
      m_pData->QueryMinMax(Field::kValue, &lo, &hi, 0);
      const RecordValues<S> values(*m_pData);
      // The view decides how many samples there are, so the vector takes view.size and not n.
      const SampledValueView view(n, static_cast<uint64_t>(m_pData->GetnRecords()), &values, lo, hi);
      samples.resize(static_cast<size_t>(view.size));
      for (uint64_t i = 0; i < view.size; ++i) samples[static_cast<size_t>(i)] = view.GetValue(i);
      return kSuccess;
    }
    // The model's own surface; a data set without a box is not sampled.
    double box[2][2];
    if (int code = QueryOriginalDataBox(box)) return code;
    // Passes the model itself as the surface to evaluate. Only this path can be cancelled; the
    // sampling of records above runs to its end.
    return QueryAreaData2(samples, box, this, 1024, cancel);
  } catch (...) {
    return kNotEnoughMemory;
  }
}

// One row for each data record, matching the leave-one-out rows, whose number is the record
// position.
template <class S, class B, int R, int D>
int64_t EmpiricalBayesianKriging<S, B, R, D>::GetnCrossValidationPoints() {
  return m_pData != nullptr ? m_pData->GetnRecords() : 0;
}

// Tells which columns a result table needs. Quantile and probability columns appear only for the
// outputs for which DoCrossValidationPrediction requests them; the count is 1 even when the answer
// is false.
template <class S, class B, int R, int D>
bool EmpiricalBayesianKriging<S, B, R, D>::IsCrossValidationColumn(ValidationType, int fieldId, int& count) {
  count = 1;
  switch (fieldId) {
    case Field::kSourceId:
    case Field::kIncluded:
    case Field::kX:
    case Field::kY:
    case Field::kMeasured:
    case Field::kPredicted:
    case Field::kStandardError:
      return true;
    case Field::kIndicatorPrediction:
      return m_nOutputType == kOutputProbabilityExceed || m_nOutputType == kOutputProbabilityNotExceed;
    case Field::kQuantile:
      return m_nOutputType == kOutputQuantileB;
    case Field::kQuantile2:
      return m_nOutputType == kOutputQuantileA;
    default:
      return false;
  }
}

// Fills one table row: it finds the location, predicts there and writes the columns that the table
// has. The return code tells whether the run may go on, while the outcome for the row goes into
// its included column.
template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status,
                                                                      ValidationType type, int64_t row,
                                                                      share_ns::DataTable<double, 0, 2>* table) {
  try {
    if (m_pData == nullptr) return kUnspecifiedError;
    if (table == nullptr || row < 0 || row >= table->GetnRecords()) return kInputValueOutOfRange;
    std::unique_ptr<sb_ns::BaseClassStatus> own;
    if (status == nullptr) {
      own.reset(CreateNeighborWeightsStatus());
      if (own == nullptr) return kNotEnoughMemory;
      status = own.get();
    }
    EmpiricalBayesianKrigingResults results;
    // Value and standard error are requested for every output type, since their columns always
    // belong to the table.
    results.wantValue = 1;
    results.wantStandardError = 1;
    // The two quantile outputs use separate places: type B travels through p2 and q2 into
    // kQuantile, type A through p1 and q1 into kQuantile2.
    if (m_nOutputType == kOutputQuantileB) {
      results.wantQuantile2 = 1;
      results.p2 = m_dQuantile;
    } else if (m_nOutputType == kOutputQuantileA) {
      results.wantQuantile1 = 1;
      results.p1 = m_dQuantile;
    } else if (m_nOutputType == kOutputProbabilityExceed || m_nOutputType == kOutputProbabilityNotExceed) {
      results.wantProbability = 1;
      results.threshold = m_dThreshold;
    }

    // Skips a column that the table lacks, so the calls below need no test of their own.
    const auto put = [&](Field::eFieldID id, double v) {
      if (table->IsField(id)) table->SetField(row, id, &v, 0);
    };
    double location[kDimensions];
    bool convert = false;
    const bool dataRow = type == ePredictAllRecords || type == eLeaveOneOut;
    if (dataRow) {
      // The row is the data record of the same position.
      if (row >= m_pData->GetnRecords()) return kInputValueOutOfRange;
      if (table->IsField(Field::kSourceId)) {
        int32_t id = -1;
        if (m_pData->IsField(Field::kSourceId)) m_pData->template GetField<Field::kSourceId>(row, &id);
        table->SetField(row, Field::kSourceId, &id, 0);
      }
      if (!m_pData->GetCoordinates(row, location, 0)) return kNotEnoughMemory;
      // The location of a geodesic record is in converted coordinates, so the X and Y columns are
      // filled from its longitude and latitude fields instead.
      if constexpr (kGeodesic) {
        double longitude = kNaN;
        double latitude = kNaN;
        m_pData->template GetField<Field::kLongitude>(row, &longitude);
        m_pData->template GetField<Field::kLatitude>(row, &latitude);
        put(Field::kX, longitude);
        put(Field::kY, latitude);
      } else {
        put(Field::kX, location[0]);
        put(Field::kY, location[1]);
      }
      put(Field::kMeasured, ebk_merge_detail::RecordValue(*m_pData, row));
    } else {
      // A host location (longitude and latitude on the sphere).
      location[0] = location[1] = kNaN;
      table->GetField(row, Field::kX, &location[0], 0);
      table->GetField(row, Field::kY, &location[1], 0);
      convert = kGeodesic;
    }

    // Leave-one-out hides the record of this row from the merge; otherwise the measured value
    // would take part in its own prediction. The row number serves as the record position.
    const int64_t excluded = type == eLeaveOneOut ? row : -1;
    const bool withNugget = type == eHostPointRows || type == eLeaveOneOut;
    int code = InPointFuncInternal(results, location, excluded, convert, withNugget, static_cast<Status&>(*status));
    // Points on a line are reported as a large condition number, which puts them among the codes
    // accepted below and into the included column.
    if (code == kSubsetOnLine) code = kLargeConditionNumber;
    // The listed codes describe a location that cannot be predicted and stay with the row. Any
    // other code, such as a lack of memory, ends the call with an error.
    if (code != kSuccess && code != kNotEnoughNeighbours && code != kWeightParameterTooSmall &&
        code != kImproperGeographicCoordinates && code != kLargeConditionNumber && code != kNeighbourBeyondExtent) {
      return code;
    }
    if (table->IsField(Field::kIncluded)) {
      const uint8_t included = static_cast<uint8_t>(code);
      table->SetField(row, Field::kIncluded, &included, 0);
    }
    // The row counts as done: the included column holds the reason and the prediction columns are
    // not written.
    if (code != kSuccess) return kSuccess;
    put(Field::kPredicted, results.value);
    put(Field::kQuantile, results.q2);
    put(Field::kQuantile2, results.q1);
    put(Field::kIndicatorPrediction, results.probabilityExceed);
    put(Field::kStandardError, results.standardError);
    return kSuccess;
  } catch (...) {
    return kNotEnoughMemory;
  }
}

// Only the probability outputs have numbers to give: 7 is the threshold, 8 is 1 for exceeding and
// 0 for not exceeding. Any other request succeeds with NaN.
template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::GetValue(int numberId, double& value) {
  value = kNaN;
  const bool probability = m_nOutputType == kOutputProbabilityExceed || m_nOutputType == kOutputProbabilityNotExceed;
  if (!probability) return kSuccess;
  if (numberId == 7) value = m_dThreshold;
  if (numberId == 8) value = m_nOutputType == kOutputProbabilityExceed ? 1.0 : 0.0;
  return kSuccess;
}

// Instantiates the members defined in this source for one class. A member added here needs a line
// in this list with exactly the same signature, or other sources that call it will not link.
#define QE_EBK_PREDICTION_MEMBERS(C)                                                                              \
  template class C::Status;                                                                                       \
  template sb_ns::BaseClassStatus* C::CreateNeighborWeightsStatus() const;                                        \
  template double C::InPointFunc(sb_ns::BaseClassStatus*, const double*, int&, bool);                             \
  template int C::InPointFuncInternal(EmpiricalBayesianKrigingResults&, const double*, int64_t, bool, bool,       \
                                      C::Status&);                                                                \
  template int C::MergeVariograms(const double*, EBK_DataBase<double>&, int64_t, C::Status&, bool);               \
  template int C::ModelLocation(const double*, bool, double (&)[C::kDimensions]) const;                           \
  template int32_t C::SetNeighboursAtStart(sb_ns::BaseClassStatus*, int);                                         \
  template double C::NextNeighbourWeight(sb_ns::BaseClassStatus*, double*, int64_t*, int32_t*);                   \
  template int C::GetMinMax(double*, double*);                                                                    \
  template int C::QueryOriginalDataBox(double (*const)[2]) const;                                                 \
  template int C::FillSamples(std::vector<double>&, unsigned, const volatile int32_t&);                           \
  template int64_t C::GetnCrossValidationPoints();                                                                \
  template bool C::IsCrossValidationColumn(C::ValidationType, int, int&);                                         \
  template int C::DoCrossValidationPrediction(sb_ns::BaseClassStatus*, C::ValidationType, int64_t,                \
                                              share_ns::DataTable<double, 0, 2>*);                                \
  template int C::GetValue(int, double&);

QE_EBK_PREDICTION_MEMBERS(EbkPlanar)
QE_EBK_PREDICTION_MEMBERS(EbkGeodesic)

}  // namespace qe_ns
