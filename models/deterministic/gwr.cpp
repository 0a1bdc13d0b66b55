// qe_ns::GWR: configuration, prediction of the result types, cross-validation
// rows, the information table, the state stream and copies. The whole-data
// sums are in gwr_error.cpp, the local fit in gwr_local_fit.cpp.
#include "qeengine/gwr.h"

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>

#include "models/deterministic/gwr_local_fit.h"
#include "qeengine/data_table.h"
#include "qeengine/state_digest.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// Stands for "no value" in this model: a location that cannot be fitted, a result index out of
// range, or a measurement error that has not been set.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Field = share_ns::FieldStorageBase;

// The information table's names: the table holds these pointers.
const wchar_t* const c_sBandwidth = L"Bandwidth";
// Both names are string literals, which live as long as the program, so table entries duplicated
// by the copy constructor or assignment keep valid pointers.
const wchar_t* const c_sNumberOfNearestNeighbours = L"Neighbors";

}  // namespace

// The parameter list and the class name with its arguments, needed in front of every member
// defined outside the class. A new template parameter has to be added to both macros and to the
// instantiation at the end.
#define QE_GWR_TEMPLATE template <class Data, int nRec, int nFields, int nDim, class Barriers>
#define QE_GWR GWR<Data, nRec, nFields, nDim, Barriers>

// ---- construction ---------------------------------------------------------------------

QE_GWR_TEMPLATE
QE_GWR::GWR() : MeasurementError2(kNaN) {}

// Written out by hand, so a field added to the class must also be added here and in operator=, or
// copies silently lose it. The copy reads the same data object as its source; the records are not
// duplicated.
QE_GWR_TEMPLATE
QE_GWR::GWR(const GWR& other)
    : InWApproximator(other),
      CrossValidation(other),
      Search(other),
      ReportRegressionColumns(other.ReportRegressionColumns),
      MaxConditionNumber(other.MaxConditionNumber),
      EigenRatioTolerance(other.EigenRatioTolerance),
      UseRecordWeights(other.UseRecordWeights),
      WeightedMean(other.WeightedMean),
      UseConditionNumberLimit_(other.UseConditionNumberLimit_),
      ConditionNumberLimit(other.ConditionNumberLimit),
      ResultType(other.ResultType),
      Variable0(other.Variable0),
      Variable1(other.Variable1),
      CuttingProportion(other.CuttingProportion),
      nTrend(other.nTrend),
      MeasurementError2(other.MeasurementError2),
      data_(other.data_),
      initialised_(other.initialised_),
      information_(other.information_),
      defaultStatus_(other.defaultStatus_) {}

QE_GWR_TEMPLATE
QE_GWR& QE_GWR::operator=(const GWR& other) {
  if (this == &other) return *this;
  std::vector<Information> information(other.information_);  // may throw; nothing changed yet
  defaultStatus_ = other.defaultStatus_;
  InWApproximator::operator=(other);
  CrossValidation::operator=(other);
  Search::operator=(other);
  ReportRegressionColumns = other.ReportRegressionColumns;
  MaxConditionNumber = other.MaxConditionNumber;
  EigenRatioTolerance = other.EigenRatioTolerance;
  UseRecordWeights = other.UseRecordWeights;
  WeightedMean = other.WeightedMean;
  UseConditionNumberLimit_ = other.UseConditionNumberLimit_;
  ConditionNumberLimit = other.ConditionNumberLimit;
  ResultType = other.ResultType;
  Variable0 = other.Variable0;
  Variable1 = other.Variable1;
  CuttingProportion = other.CuttingProportion;
  nTrend = other.nTrend;
  MeasurementError2 = other.MeasurementError2;
  data_ = other.data_;
  initialised_ = other.initialised_;
  // The swap cannot fail, so the one copy made here that needs memory for the table is already
  // over when the fields change.
  information_.swap(information);
  return *this;
}

QE_GWR_TEMPLATE
QE_GWR::~GWR() = default;

// ---- fitting --------------------------------------------------------------------------------

QE_GWR_TEMPLATE
int QE_GWR::InitGWR(Data* data, Barriers* /*barriers*/, double d, double t, int nMin, int nMax,
                    const volatile int32_t& cancel) {
  // Refused before any field is touched, so a call with a bad neighbour range leaves an earlier
  // set-up usable.
  if (nMin < 0 || nMax < nMin || nMax > kMaxNeighbours) return kInputValueOutOfRange;
  // The model stays unusable until the last step sets this again. Each early return below
  // therefore leaves an object that FitAt, InPointFunc and DoCrossValidationPrediction refuse,
  // never one with half of the new data.
  initialised_ = false;
  information_.clear();
  // The table lists what the caller's arguments imply. With d = 0, t = 0 and nMin = nMax = 30
  // there is one row, Neighbors 30; with nMin = nMax = 0 both rows appear; with t = 5 neither
  // does.
  if (t == 0.0 && nMin == 0) information_.push_back({c_sBandwidth, Search::GetParameter()});
  if (d == 0.0 && t == 0.0 && nMin == nMax) information_.push_back({c_sNumberOfNearestNeighbours, double(nMin)});
  data_ = data;
  // The straight-line storage finder: the barriers are not used.
  if (!Search::InitNeighbors(kDataStorageFinder, data, nullptr, d, t, nMin, nMax, cancel, nullptr)) {
    // InitNeighbors reports just true or false, so the flag is read to tell the two causes apart.
    // A raised flag wins even if memory ran short as well.
    return IsFlagRaised(&cancel) ? kCancelled : kNotEnoughMemory;
  }
  // Taken from the data at each set-up, replacing whatever the field held before.
  UseRecordWeights = data->IsField(Field::kRecordWeight);
  double sum_wy = 0.0, sum_w = 0.0;
  try {
    share_ns::DataTableStatus reader;
    data->InitStatus(reader);
    const int64_t n = data->GetnRecords();
    for (int64_t i = 0; i < n; ++i) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      double omega = 1.0, y = kNaN;
      if (UseRecordWeights) data->GetField(i, Field::kRecordWeight, &omega, 0, reader);
      data->GetField(i, Field::kValue, &y, 0, reader);
      // Values 2 and 4 with weights 1 and 3 give sum_wy = 14 and sum_w = 4, a mean of 3.5. Without
      // a weight field omega stays 1 and the mean is the plain 3.
      sum_wy += omega * y;
      sum_w += omega;
    }
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return kNotEnoughMemory;
  }
  // Must come before the division: an empty data set has sum_w = 0 and returns here whenever
  // CuttingProportion is zero or more.
  if (CuttingProportion >= sum_w) return kWeightParameterTooSmall;
  WeightedMean = sum_wy / sum_w;
  // An error estimated for earlier data must not scale the new fits. While this is NaN, result
  // types 6 and 7 yield NaN and the standard error columns are not written.
  MeasurementError2 = kNaN;
  initialised_ = true;
  return kSuccess;
}

QE_GWR_TEMPLATE
int QE_GWR::GetnExplanatoryVariables() const {
  // Zero explanatory variables is a legal answer: with nTrend = 1 the local model is then a
  // constant alone.
  if (data_ == nullptr || !data_->IsField(Field::kRegressionExplanatory)) return 0;
  return static_cast<int>(data_->GetFieldnValues(Field::kRegressionExplanatory));
}

// Hands back FitAt's code unchanged, whereas InPointFunc turns two of those codes into a NaN
// result without an error.
QE_GWR_TEMPLATE
int QE_GWR::InPointFuncInternal(Status& status, int32_t mode, const double* point, int64_t exclude,
                                int64_t target) {
  return FitAt(status, mode, point, exclude, target);
}

// The single passage from this class to GwrLocalFit. The settings are gathered anew on each call,
// so a changed field takes effect at the next fit, and the results are left in status for the
// caller to read. An exclude or target of -1 names no record.
QE_GWR_TEMPLATE
int QE_GWR::FitAt(Status& status, int32_t mode, const double* point, int64_t exclude, int64_t target) {
  if (!initialised_ || Search::NeighborFinder() == nullptr) return kSourceDatasetsProblem;
  const int nExpl = GetnExplanatoryVariables();
  // The sum alone would not do: 3 explanatory variables with nTrend = -1 add up to 2 and pass the
  // first test, so the sign is checked too.
  if (nExpl + nTrend < 1 || nTrend < 0) return kInputValueOutOfRange;
  GwrFitSettings settings;
  settings.data = data_;
  settings.finder = Search::NeighborFinder();
  settings.kernel = Search::GetWeightFunction();
  settings.parameter = Search::GetParameter();
  settings.nExpl = nExpl;
  settings.nTrend = nTrend;
  settings.useRecordWeights = UseRecordWeights;
  settings.cuttingProportion = CuttingProportion;
  settings.eigenRatioTolerance = EigenRatioTolerance;
  try {
    return GwrLocalFit(settings, status, mode, point, exclude, target);
  } catch (...) {
    // A storage failure while a neighbour was read.
    std::feclearexcept(FE_ALL_EXCEPT);
    // The throw may have left the reader holding its frame; the status is used again for later
    // points, so it is released here.
    status.reader.ReleaseFrame();
    return kNotEnoughMemory;
  }
}

// Puts the regressors of one data record into status.x0 in the order of beta: the explanatory
// values, then a 1 for each trend column. Two variables and one trend column give {v0, v1, 1}.
// False means that memory ran short or a value could not be read, and x0 is then not to be used.
QE_GWR_TEMPLATE
bool QE_GWR::FillTargetRow(Status& status, int64_t record) {
  const int nExpl = GetnExplanatoryVariables();
  const uint32_t m = static_cast<uint32_t>(nExpl + nTrend);
  // The room must be there before the loops below write up to m entries.
  if (!status.ReserveTarget(m)) return false;
  bool read = true;
  try {
    for (int j = 0; j < nExpl && read; ++j) {
      read = data_->GetField(record, Field::kRegressionExplanatory, &status.x0[j], static_cast<unsigned>(j),
                             status.reader);
    }
    // Reached after a failed read too, since the loop just stops; the frame is let go on either
    // outcome.
    status.reader.ReleaseFrame();
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    status.reader.ReleaseFrame();
    return false;
  }
  for (uint32_t j = static_cast<uint32_t>(nExpl); j < m; ++j) status.x0[j] = 1.0;
  return read;
}

// ---- the interpolator interface ---------------------------------------------------------

QE_GWR_TEMPLATE
sb_ns::BaseClassStatus* QE_GWR::CreateNeighborWeightsStatus() const { return new (std::nothrow) Status; }

// Predicts one quantity at xy, chosen by ResultType. A NaN returned with err at kSuccess means the
// place has no value; a different err means the call itself failed.
QE_GWR_TEMPLATE
double QE_GWR::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool) {
  err = kSuccess;
  Status& s = StatusOf(status);
  int32_t mode = 0;
  // Asks the fit for no more than the result needs. Type 9 stays at mode 0, as the condition
  // number is read without requesting an extra part.
  switch (ResultType) {
    case 5:
      mode = kModeCoefficients;
      break;
    case 6:
    case 7:
    case 8:
      mode = kModeCovariance;
      break;
    case 10:
      mode = kModeLocalR2;
      break;
    default:
      break;
  }
  if (!initialised_) {
    err = kSourceDatasetsProblem;
    return kNaN;
  }
  // The variables name coefficients: an index outside them reads nothing.
  const int m = Coefficients();
  // Type 5 and 6 use Variable0 alone, 7 and 8 use both, so an unused Variable1 may hold any
  // number. With m = 3 the valid indices are 0 to 2.
  const bool one = ResultType >= 5 && ResultType <= 8;
  const bool two = ResultType == 7 || ResultType == 8;
  if ((one && (Variable0 < 0 || Variable0 >= m)) || (two && (Variable1 < 0 || Variable1 >= m))) {
    err = kInputValueOutOfRange;
    return kNaN;
  }
  const int code = FitAt(s, mode, xy, -1, -1);
  // Too few neighbours or too little weight is an ordinary outcome at some locations, so err stays
  // kSuccess and the caller can go on with the next point.
  if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall) return kNaN;
  if (code != kSuccess) {
    err = code;
    return kNaN;
  }
  const double sigma2 = MeasurementError2;
  const int i = Variable0, k = Variable1;
  switch (ResultType) {
    case 5:
      return s.beta[i];
    case 6:
      // Standard error of a coefficient: C[i][i] = 0.04 and sigma2 = 25 give sqrt(1) = 1.
      return std::isfinite(sigma2) ? std::sqrt(s.C[i][i] * sigma2) : kNaN;
    case 7:
      return std::isfinite(sigma2) ? s.C[i][k] * sigma2 : kNaN;
    case 8: {
      // The correlation of two coefficients. The measurement error would cancel out, so this type
      // works while sigma2 is still NaN. With variances 4 and 9 the root is 6, and a covariance of
      // 3 gives 0.5.
      const double cik = s.C[i][k];
      const double root = std::sqrt(s.C[k][k] * s.C[i][i]);
      // Rounding can push the ratio slightly past 1, so it is held at -1 or 1. The same branch
      // catches a root of 0, where a zero covariance yields 0 instead of 0 / 0.
      if (std::fabs(cik) >= root) return cik < 0.0 ? -1.0 : (cik == 0.0 ? 0.0 : 1.0);
      return cik / root;
    }
    case 9:
      return s.conditionNumber;
    case 10:
      return s.localR2;
    default:
      return kNaN;
  }
}

// Rewinds the walk over the weights held in status and tells how many there are. Call it before
// the first NextNeighbourWeight, otherwise the walk goes on from the old cursor.
QE_GWR_TEMPLATE
int32_t QE_GWR::SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int) {
  Status& s = StatusOf(status);
  s.cursor = 0;
  return static_cast<int32_t>(s.weights.size());
}

QE_GWR_TEMPLATE
double QE_GWR::NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                                   int32_t* sourceId) {
  Status& s = StatusOf(status);
  double w = kNaN;
  // Past the end the cursor stays where it is, so further calls keep returning NaN.
  if (s.cursor >= 0 && static_cast<size_t>(s.cursor) < s.weights.size()) {
    w = s.weights[static_cast<size_t>(s.cursor)];
    ++s.cursor;
  }
  if (weight != nullptr) *weight = w;
  // The walk knows weights alone; a caller cannot learn from it which record a weight belongs to.
  if (record != nullptr) *record = -1;
  if (sourceId != nullptr) *sourceId = -1;
  return w;
}

QE_GWR_TEMPLATE
int QE_GWR::GetMinMax(double* min, double* max) {
  // Types without a natural limit, such as coefficients and covariances, keep the whole range of
  // double.
  double lo = -DBL_MAX, hi = DBL_MAX;
  switch (ResultType) {
    case 6:
      lo = 0.0;
      break;
    case 8:
      lo = -1.0;
      hi = 1.0;
      break;
    case 9:
      // A condition number is a largest-to-smallest ratio and cannot fall below 1; the upper end
      // is the configured maximum, not one found in the data.
      lo = 1.0;
      hi = MaxConditionNumber;
      break;
    case 10:
      lo = 0.0;
      hi = 1.0;
      break;
    default:
      break;
  }
  if (min != nullptr) *min = lo;
  if (max != nullptr) *max = hi;
  return kSuccess;
}

QE_GWR_TEMPLATE
int QE_GWR::QueryOriginalDataBox(double (*const box)[2]) const {
  // Queried into a local box so that the caller's box is untouched on failure.
  double own[2][2];
  if (data_ == nullptr || !data_->QueryBox(own)) return kUnspecifiedError;
  box[0][0] = own[0][0];
  box[0][1] = own[0][1];
  box[1][0] = own[1][0];
  box[1][1] = own[1][1];
  return kSuccess;
}

QE_GWR_TEMPLATE
NeighbourFinderParam* QE_GWR::GetNeighborFinder(int) { return Search::NeighborFinder(); }

QE_GWR_TEMPLATE
const NeighbourFinderParam* QE_GWR::GetNeighborFinder(int) const { return Search::NeighborFinder(); }

// Sampling is not offered by this model: the call reports an error and leaves the vector as it
// was.
QE_GWR_TEMPLATE
int QE_GWR::FillSamples(std::vector<double>&, unsigned, const volatile int32_t&) {
  return kUnspecifiedError;
}

// ---- information table and state ------------------------------------------------------------

QE_GWR_TEMPLATE
const wchar_t* QE_GWR::GetInformationName(int i) const {
  // The sign is tested first, because a negative index cast to size_t would become a huge number.
  if (i < 0 || static_cast<size_t>(i) >= information_.size()) return nullptr;
  return information_[static_cast<size_t>(i)].name;
}

QE_GWR_TEMPLATE
double QE_GWR::GetInformationValue(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= information_.size()) return kNaN;
  return information_[static_cast<size_t>(i)].value;
}

QE_GWR_TEMPLATE
int QE_GWR::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode) {
  if (!SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
  int32_t version = kStateVersion;
  SaveLoadInt32(version, cursor, size, mode);
  // The model has no state that names it: every caller gets 29, so that
  // nothing is memoised under a key of this model.
  return kStreamMismatch;
}

QE_GWR_TEMPLATE
int QE_GWR::getCurState(unsigned char (&digest)[16]) const {
  // The cast is needed to pass a const object with a non-const member function; that function
  // assigns none of the object's fields.
  return MakeMD5(digest, const_cast<GWR&>(*this), &GWR::StreamSaverCheckVersionFunction);
}

// ---- cross-validation rows -----------------------------------------------------------------

QE_GWR_TEMPLATE
int64_t QE_GWR::GetnCrossValidationPoints() { return data_ == nullptr ? 0 : data_->GetnRecords(); }

// Decides whether a result column exists for this validation type and how many values it holds per
// row. The count is 0 whenever the answer is false.
QE_GWR_TEMPLATE
bool QE_GWR::IsCrossValidationColumn(ValidationType type, int column, int& count) {
  count = 0;
  if (column > Field::kCoefficientStandardError) return false;
  const bool r = ReportRegressionColumns;
  bool wanted = false;
  int values = 1;
  switch (column) {
    case Field::kSourceId:
    case Field::kX:
    case Field::kY:
    case Field::kConditionNumber:
    case Field::kPredicted:
    case Field::kStandardError:
    // Always, so that rows a fit gave up on are not counted as included.
    case Field::kIncluded:
      wanted = true;
      break;
    case Field::kMeasured:
    case Field::kR2:
      // Measured and Observed are filled with the same number later on; ReportRegressionColumns
      // decides which of the two the table has.
      wanted = r;
      break;
    case Field::kObserved:
      wanted = !r;
      break;
    case Field::kWeight:
      wanted = UseRecordWeights;
      break;
    case Field::kExplanatory:
      wanted = r;
      values = Coefficients();
      break;
    case Field::kLocalR2:
      // With regression columns the same statistic goes out as R2 instead, so a table never gets
      // both.
      wanted = !r && type != eLeaveOneOut;
      break;
    case Field::kCoefficient:
    case Field::kCoefficientStandardError:
      wanted = true;
      values = Coefficients();
      break;
    default:
      break;
  }
  if (wanted) count = values;
  return wanted;
}

// Fits one row and writes its results. For the two types that run over the model's own records,
// row indexes both the data and the table, and the location and regressors come from the data; for
// the others the table itself must supply them.
QE_GWR_TEMPLATE
int QE_GWR::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                        share_ns::DataTable<double, 0, 2>* table) {
  if (table == nullptr) return kInputValueOutOfRange;
  if (!initialised_) return kSourceDatasetsProblem;
  Status& s = StatusOf(status);
  const int nExpl = GetnExplanatoryVariables();
  const int m = nExpl + nTrend;
  if (m < 1 || nTrend < 0) return kInputValueOutOfRange;
  // x0 is written below, in one branch without going through FillTargetRow, so the room is
  // reserved up front.
  if (!s.ReserveTarget(static_cast<uint32_t>(m))) return kNotEnoughMemory;
  double w = 1.0;
  int32_t mode = kModeCoefficients | kModeCovariance;
  const bool has_std_error = table->IsField(Field::kStandardError);
  const bool has_expl = table->IsField(Field::kExplanatory);
  bool prediction = false;
  double point[2];
  const bool own_rows = type == ePredictAllRecords || type == eLeaveOneOut;
  if (own_rows) {
    if (row < 0 || row >= data_->GetnRecords()) return kInputValueOutOfRange;
    prediction = true;
    mode |= kModePrediction;
    if (has_std_error) mode |= kModePredictionVariance;
    // Leverage has a meaning only where the record takes part in its own fit, which leave-one-out
    // rules out.
    if (type == ePredictAllRecords) mode |= kModeLeverage;
    int32_t source = -1;
    double measured = kNaN;
    try {
      const bool read = data_->GetCoordinates(row, point, 0, s.reader);
      s.reader.ReleaseFrame();
      if (!read) return kNotEnoughMemory;
    } catch (...) {
      std::feclearexcept(FE_ALL_EXCEPT);
      s.reader.ReleaseFrame();
      return kNotEnoughMemory;
    }
    // Without a source field the id written to the table stays -1.
    if (data_->IsField(Field::kSourceId)) data_->GetField(row, Field::kSourceId, &source, 0);
    data_->GetField(row, Field::kValue, &measured, 0);
    table->SetField(row, Field::kSourceId, &source, 0);
    table->SetField(row, Field::kX, &point[0], 0);
    table->SetField(row, Field::kY, &point[1], 0);
    table->SetField(row, Field::kMeasured, &measured, 0);
    table->SetField(row, Field::kObserved, &measured, 0);
    if (UseRecordWeights) {
      data_->GetField(row, Field::kRecordWeight, &w, 0);
      table->SetField(row, Field::kWeight, &w, 0);
    }
    if (!FillTargetRow(s, row)) return kNotEnoughMemory;
    if (has_expl) {
      for (int j = 0; j < m; ++j) table->SetField(row, Field::kExplanatory, &s.x0[j], static_cast<unsigned>(j));
    }
  } else {
    if (!table->IsField(Field::kX) || !table->IsField(Field::kY)) return kSourceDatasetsProblem;
    if (!table->GetField(row, Field::kX, &point[0], 0) || !table->GetField(row, Field::kY, &point[1], 0)) {
      return kInputValueOutOfRange;
    }
    // Host points without explanatory columns still get coefficients and their errors, but no
    // prediction.
    if (has_expl) {
      prediction = true;
      mode |= kModePrediction;
      if (has_std_error) mode |= kModePredictionVariance;
      for (int j = 0; j < nExpl; ++j) {
        // Status is reused between rows: a value that is not delivered must become NaN, or the
        // previous row's number would enter this prediction.
        s.x0[j] = kNaN;
        table->GetField(row, Field::kExplanatory, &s.x0[j], static_cast<unsigned>(j));
      }
      for (int j = nExpl; j < m; ++j) s.x0[j] = 1.0;
    }
  }
  if (table->IsField(Field::kR2) || table->IsField(Field::kLocalR2)) mode |= kModeLocalR2;

  // At most one of these is set: leave-one-out keeps the record out of its own fit, while
  // predict-all keeps it in and names it as the target.
  const int64_t exclude = type == eLeaveOneOut ? row : -1;
  const int64_t target = type == ePredictAllRecords ? row : -1;
  const int code = FitAt(s, mode, point, exclude, target);
  // The two codes for a fit that gave up are results of the row, not failures of the run. They go
  // into the Included column and the call succeeds, leaving the remaining result columns
  // unwritten; other codes stop the caller.
  if (code != kSuccess && code != kNotEnoughNeighbours && code != kWeightParameterTooSmall) return code;
  const uint8_t included = static_cast<uint8_t>(code);
  table->SetField(row, Field::kIncluded, &included, 0);
  if (code != kSuccess) return kSuccess;

  const double sigma2 = MeasurementError2;
  table->SetField(row, Field::kConditionNumber, &s.conditionNumber, 0);
  table->SetField(row, Field::kR2, &s.localR2, 0);
  table->SetField(row, Field::kLocalR2, &s.localR2, 0);
  if (type == ePredictAllRecords) {
    // w is still 1 when the data has no record weights.
    const double influence = s.leverage / w;
    table->SetField(row, Field::kInfluence, &influence, 0);
  }
  // With 2 explanatory variables and 1 trend column, j = 0, 1, 2 go to table positions 1, 2, 0.
  for (int j = 0; j < m; ++j) {
    // Trend columns first in the table.
    const unsigned at = static_cast<unsigned>(j < nExpl ? nTrend + j : j - nExpl);
    table->SetField(row, Field::kCoefficient, &s.beta[j], at);
    if (std::isfinite(sigma2)) {
      const double se = std::sqrt(s.C[j][j] * sigma2);
      table->SetField(row, Field::kCoefficientStandardError, &se, at);
    }
  }
  if (prediction) {
    table->SetField(row, Field::kPredicted, &s.prediction, 0);
    if ((mode & kModePredictionVariance) != 0 && std::isfinite(sigma2)) {
      double se;
      if (type == eHostPointRows || type == eLeaveOneOut) {
        // The record had no part in the fit, so its own noise and the uncertainty of the estimate
        // add up. For host points w is 1: sigma2 = 4 and q = 1.25 give sqrt(4 * 2.25) = 3.
        se = std::sqrt(sigma2 * (1.0 / w + s.q));
      } else if (type == ePredictAllRecords) {
        // Here the record helped to make its own prediction, and the shared part is taken off
        // twice. Leverage 0.25, w = 1, q = 0.0625 and sigma2 = 4 give sqrt(4 * 0.5625) = 1.5.
        se = std::sqrt(sigma2 * ((1.0 - 2.0 * s.leverage) / w + s.q));
      } else {
        // The uncertainty of the estimate alone, without the noise of a single measurement.
        se = std::sqrt(sigma2 * s.q);
      }
      table->SetField(row, Field::kStandardError, &se, 0);
    }
  }
  return kSuccess;
}

// The member bodies live in this source file, so other sources can link just to what is
// instantiated explicitly. A further combination of parameters needs its own line here.
template class GWR<DataStorage2D, 1, 3, 2, FeatureStorage2D>;

}  // namespace qe_ns
