// qe_ns::GWR2: construction, settings, the fit step, the result kinds, the
// value ranges, the state streams and the neighbour weights. Included by
// gwr2_2d.cpp, which instantiates the template; not a header for others.
#pragma once

#include <cfloat>
#include <cmath>
#include <new>

#include "framework/neighbours_search_param.h"
#include "models/deterministic/local_polynomial_basis.h"
#include "qeengine/data_modificator.h"
#include "qeengine/data_table.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/gwr2.h"
#include "qeengine/query_area_data.h"
#include "qeengine/state_digest.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/cancel_flag.h"
#include "runtime/descriptive_statistics.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "runtime/sampled_value_view.h"
#include "storage/data_modificator_values.h"
#include "storage/process_records.h"

namespace qe_ns {

namespace gwr2_detail {
using Field = share_ns::FieldStorageBase;
// The search mode the kernels that vanish at the bandwidth (and the
// constant one) leave in the finder's parameters.
inline constexpr int32_t kBoundedKernelSearchMode = 768;
// An id listed here makes SetWeightFunction put kBoundedKernelSearchMode into the finder; every
// other id gets search mode 0. A new kernel therefore needs a decision here as well.
inline bool IsBoundedKernel(eWeightFunctionID id) { return id == 3 || id == 4 || id == 5 || id == 8; }
// These codes concern one location, not the model. InPointFunc treats the same three as an answer
// of NaN with kSuccess, except that result kind 9 still reports its number after
// kLargeConditionNumber.
inline bool IsSoftCode(int code) {
  return code == kNotEnoughNeighbours || code == kWeightParameterTooSmall || code == kLargeConditionNumber;
}
}  // namespace gwr2_detail

// Each member definition below opens with these two macros, so a change to the template parameters
// is made here and in the class declaration only.
#define QE_GWR2_TEMPLATE template <class Data, int nRec, int nDim>
#define QE_GWR2 GWR2<Data, nRec, nDim>

// ---- construction -----------------------------------------------------------------------

QE_GWR2_TEMPLATE
QE_GWR2::GWR2() : logConditionNumberLimit(std::log(30.0)) {}

// The copy refers to the same data and modificator objects as the source but gets its own basis
// through Clone, since the basis has a single owner. A Clone that returns null becomes bad_alloc,
// so a copy never silently loses the fit of its source.
QE_GWR2_TEMPLATE
QE_GWR2::GWR2(const GWR2& other)
    : InWApproximator(other),
      CrossValidation(other),
      data(other.data),
      modificator(other.modificator),
      hasWeightField(other.hasWeightField),
      processRecordsFor(other.processRecordsFor),
      nProcessRecords(other.nProcessRecords),
      processRecords(other.processRecords),
      cacheArray(other.cacheArray),
      reportMeasured(other.reportMeasured),
      adaptiveBandwidth(other.adaptiveBandwidth),
      maxConditionNumberLimit(other.maxConditionNumberLimit),
      singularityRatio(other.singularityRatio),
      useConditionNumberLimit(other.useConditionNumberLimit),
      conditionNumberLimit(other.conditionNumberLimit),
      logConditionNumberLimit(other.logConditionNumberLimit),
      useErrorNumberLimit(other.useErrorNumberLimit),
      errorNumberLimit(other.errorNumberLimit),
      cuttingProportion(other.cuttingProportion),
      power(other.power),
      neighborFinder(other.neighborFinder),
      weightFunction(other.weightFunction),
      weightParameter(other.weightParameter),
      bandwidth(other.bandwidth),
      mean(other.mean),
      failurePenalty(other.failurePenalty),
      sigma2(other.sigma2),
      effectiveNumber(other.effectiveNumber),
      resultType(other.resultType),
      variable0(other.variable0),
      variable1(other.variable1),
      defaultStatus(other.defaultStatus) {
  if (other.basis != nullptr) {
    basis = other.basis->Clone();
    if (basis == nullptr) throw std::bad_alloc();
  }
}

// Assignment copies the process records and clones the basis into locals first, then moves them in
// with swap and move, which cannot throw. A source without a basis leaves this model without one
// too, so it counts as not fitted.
QE_GWR2_TEMPLATE
QE_GWR2& QE_GWR2::operator=(const GWR2& other) {
  // Self-assignment returns before any cloning; there is nothing to change.
  if (this == &other) return *this;
  // Everything that may throw first, so a failure changes nothing.
  std::vector<int64_t> records(other.processRecords);
  std::unique_ptr<LocalPolynomialBasis2D> copy;
  if (other.basis != nullptr) {
    copy = other.basis->Clone();
    if (copy == nullptr) throw std::bad_alloc();
  }
  defaultStatus = other.defaultStatus;
  InWApproximator::operator=(other);
  CrossValidation::operator=(other);
  data = other.data;
  modificator = other.modificator;
  hasWeightField = other.hasWeightField;
  processRecordsFor = other.processRecordsFor;
  nProcessRecords = other.nProcessRecords;
  processRecords.swap(records);
  cacheArray = other.cacheArray;
  reportMeasured = other.reportMeasured;
  adaptiveBandwidth = other.adaptiveBandwidth;
  maxConditionNumberLimit = other.maxConditionNumberLimit;
  singularityRatio = other.singularityRatio;
  useConditionNumberLimit = other.useConditionNumberLimit;
  conditionNumberLimit = other.conditionNumberLimit;
  logConditionNumberLimit = other.logConditionNumberLimit;
  useErrorNumberLimit = other.useErrorNumberLimit;
  errorNumberLimit = other.errorNumberLimit;
  cuttingProportion = other.cuttingProportion;
  power = other.power;
  neighborFinder = other.neighborFinder;
  weightFunction = other.weightFunction;
  weightParameter = other.weightParameter;
  bandwidth = other.bandwidth;
  basis = std::move(copy);
  mean = other.mean;
  failurePenalty = other.failurePenalty;
  sigma2 = other.sigma2;
  effectiveNumber = other.effectiveNumber;
  resultType = other.resultType;
  variable0 = other.variable0;
  variable1 = other.variable1;
  return *this;
}

// Defined here rather than in the class because destroying the basis pointer needs the complete
// LocalPolynomialBasis2D type.
QE_GWR2_TEMPLATE
QE_GWR2::~GWR2() = default;

// ---- settings ------------------------------------------------------------------------------

QE_GWR2_TEMPLATE
void QE_GWR2::SetData(Data* d, const DataModificator* m) {
  // Only the sources change here. The basis, mean and bandwidth still belong to the previous data
  // until InitGWR2 runs again.
  data = d;
  modificator = m;
  neighborFinder.SetDataStorage(d);
  // The presence of the weight field is looked up once, so a field added later is noticed only
  // after another SetData. With null data the flag is false, which keeps RecordWeight from
  // touching the pointer.
  hasWeightField = d != nullptr && d->IsField(gwr2_detail::Field::kRecordWeight);
}

// Kernel 6 takes no parameter, so 0 is stored whatever the caller passes. The finder's parameters
// are read, changed in the search mode alone and written back, so its other search settings
// survive. A later SetParam on the finder overwrites the mode chosen here, which makes the order
// of the two calls matter.
QE_GWR2_TEMPLATE
void QE_GWR2::SetWeightFunction(eWeightFunctionID id, double parameter) {
  weightFunction = id;
  weightParameter = id == 6 ? 0.0 : parameter;
  NeighboursSearchParam p;
  neighborFinder.GetParam(&p);
  p.searchMode = gwr2_detail::IsBoundedKernel(id) ? gwr2_detail::kBoundedKernelSearchMode : 0;
  neighborFinder.SetParam(&p);
}

QE_GWR2_TEMPLATE
void QE_GWR2::SetConditionNumberLimit(double v) {
  // The limit and its logarithm must change together; assigning conditionNumberLimit alone would
  // leave the logarithm at the old limit.
  conditionNumberLimit = v;
  logConditionNumberLimit = std::log(v);
}

// Switches the limit on at its largest permitted value. The limit searches call this before
// CalculateCV, which then reports the best limit it found.
QE_GWR2_TEMPLATE
void QE_GWR2::SetMaxConditionNumberLimit() {
  useConditionNumberLimit = true;
  conditionNumberLimit = maxConditionNumberLimit;
  logConditionNumberLimit = std::log(maxConditionNumberLimit);
}

// The count is 0 until InitGWR2 has succeeded, as there is no basis before that.
QE_GWR2_TEMPLATE
int QE_GWR2::GetnBasisFunctions() const { return basis == nullptr ? 0 : basis->GetnBasisFunctions(); }

// Without a weight field each record weighs 1. A failed read gives NaN instead of an error code,
// and the NaN carries on into the sums of InitGWR2.
QE_GWR2_TEMPLATE
double QE_GWR2::RecordWeight(int64_t record) const {
  double w = 1.0;
  if (hasWeightField && !data->GetField(record, gwr2_detail::Field::kRecordWeight, &w, 0)) return kNaN;
  return w;
}

// ---- fitting -----------------------------------------------------------------------------------

QE_GWR2_TEMPLATE
int QE_GWR2::InitGWR2(const volatile int32_t& cancel) {
  // No fit may be reached with a partial mean beside an older basis.
  basis.reset();
  // From here on an early return leaves the model without a basis, and both prediction entry
  // points then answer kSourceDatasetsProblem.
  if (data == nullptr || modificator == nullptr) return kSourceDatasetsProblem;
  const int64_t n = data->GetnRecords();
  double sum = 0.0, W = 0.0;
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  mean = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    // The flag is polled for each record so that a long table can be abandoned; the mean then
    // holds only the partial sum, which the missing basis keeps out of use.
    if (IsFlagRaised(&cancel)) {
      mean = sum;
      return kCancelled;
    }
    const double w = RecordWeight(i);
    const double v = modificator->GetValue(i);
    // The unweighted extremes are gathered to bound the weighted mean below.
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    sum += v * w;
    W += w;
  }
  mean = sum;
  // The total weight has to exceed the cutting proportion. With no records W is 0, so a cutting
  // proportion of 0 already returns here, before the division by W.
  if (cuttingProportion >= W) return kWeightParameterTooSmall;
  double m = sum / W;
  // Rounding can push the quotient just outside the data, so it is clamped to [lo, hi]. Three
  // values of 0.1 with weight 1 sum to 0.30000000000000004 and give 0.10000000000000002, which is
  // set back to 0.1. The negated tests also catch a NaN quotient, which becomes lo.
  if (!(m > lo)) m = lo;
  if (!(m <= hi)) m = hi;
  mean = m;
  double penalty = 0.0;
  // A second pass is needed because the deviations are taken from the final mean. Values 2 and 4
  // with weight 1 have mean 3 and a mean squared deviation of 1, so failurePenalty becomes 10.
  for (int64_t i = 0; i < n; ++i) {
    if (IsFlagRaised(&cancel)) {
      failurePenalty = penalty;
      return kCancelled;
    }
    const double w = RecordWeight(i);
    const double e = modificator->GetValue(i) - mean;
    penalty += e * e * w;
  }
  penalty /= W;
  constexpr double kSqrtDblMin = 1.4916681462400413e-154;
  // Constant data has no spread, and the floor, the square root of DBL_MIN, keeps the penalty
  // above zero in that case.
  if (penalty < kSqrtDblMin) penalty = kSqrtDblMin;
  failurePenalty = penalty * 10.0;

  NeighboursSearchParam p;
  neighborFinder.GetParam(&p);
  // The two factors differ from 1 only when the lowest flag bit is set: p.t = 0.2 gives 0.8 and
  // 1.2. They reach the basis only if the condition-number limit is in use.
  double r0 = 1.0, r1 = 1.0;
  if ((p.flags & 1) != 0) {
    r0 = 1.0 - p.t;
    r1 = 1.0 + p.t;
  }
  // A fixed bandwidth is expressed in units of p.a: a parameter of 50 with p.a = 100 gives 0.5. An
  // adaptive one is 1 by definition here, and the parameter is not consulted.
  bandwidth = adaptiveBandwidth ? 1.0 : weightParameter / p.a;

  std::unique_ptr<LocalPolynomialBasis2D> built;
  // With the condition-number limit on, the orthonormal basis is built for the actual kernel,
  // bandwidth and factors. With it off, powers below 4 use an orthonormal basis built for kernel 8
  // at bandwidth 1, whatever kernel is set, and powers from 4 up use plain monomials.
  if (useConditionNumberLimit || power < 4) {
    std::unique_ptr<OrthonormalBasis2D> orthonormal;
    if (useConditionNumberLimit) {
      orthonormal.reset(new (std::nothrow) OrthonormalBasis2D(r0, r1, weightFunction, bandwidth));
    } else {
      orthonormal.reset(new (std::nothrow) OrthonormalBasis2D(1.0, 1.0, static_cast<eWeightFunctionID>(8), 1.0));
    }
    if (orthonormal == nullptr) return kNotEnoughMemory;
    // A solve that fails means the kernel gives no usable moments here.
    if (!orthonormal->Build(power)) return kSourceDatasetsProblem;
    built = std::move(orthonormal);
  } else {
    built.reset(new (std::nothrow) MonomialBasis2D(power));
    if (built == nullptr) return kNotEnoughMemory;
  }
  // The basis is published last, so a non-null basis means that the mean, the penalty and the
  // bandwidth are complete as well.
  basis = std::move(built);
  // Values estimated from an earlier fit no longer apply. While sigma2 is NaN, result kinds 3, 6
  // and 7 return NaN.
  sigma2 = kNaN;
  effectiveNumber = kNaN;
  return kSuccess;
}

// Brings the cached record list up to date for the current record count and returns a pointer into
// the model's own vector. The caller must not free it or keep it past the next refresh, assignment
// or destruction. Null means no data or a failed refresh.
QE_GWR2_TEMPLATE
int64_t* QE_GWR2::GetProcessRecords() {
  if (data == nullptr) return nullptr;
  try {
    if (!RefreshProcessRecords(data->GetnRecords(), kMaxProcessRecords, processRecordsFor, nProcessRecords,
                               processRecords)) {
      return nullptr;
    }
  } catch (...) {
    ResetFloatingPointUnit();
    // No table has -1 records, so a list left half built by the exception is not taken for a
    // current one.
    processRecordsFor = -1;
    return nullptr;
  }
  return processRecords.data();
}

// The list has to be refreshed before nProcessRecords is read, otherwise the count could belong to
// earlier data. A failed refresh counts as 0 records.
QE_GWR2_TEMPLATE
uint32_t QE_GWR2::GetnProcessRecords() { return GetProcessRecords() == nullptr ? 0 : nProcessRecords; }

// ---- prediction ------------------------------------------------------------------------------

QE_GWR2_TEMPLATE
sb_ns::BaseClassStatus* QE_GWR2::CreateNeighborWeightsStatus() const { return new (std::nothrow) Status; }

// Turns resultType into the one request the local fit has to serve, runs that fit at xy and reads
// the answer from the status. The return value is meaningful only together with err: kSuccess with
// NaN means no value at this location, while other codes are real failures.
QE_GWR2_TEMPLATE
double QE_GWR2::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool) {
  Status& s = StatusOf(status);
  int32_t request = 0;
  switch (resultType) {
    case 0:
      request = kRequestLocalValue;
      break;
    case 3:
      request = kRequestPredictionVariance;
      break;
    case 5:
      request = kRequestCoefficients;
      break;
    case 6:
    case 7:
    case 8:
      request = kRequestCovariance;
      break;
    case 10:
      request = kRequestLocalR2;
      break;
    default:
      break;
  }
  if (basis == nullptr) {
    err = kSourceDatasetsProblem;
    return kNaN;
  }
  const int nb = basis->GetnBasisFunctions();
  // Kinds 5 to 8 index the coefficients by variable0, and 7 and 8 also by variable1. Both are
  // checked before the fit because they go straight into the arrays below: with 3 basis functions
  // only 0, 1 and 2 pass.
  const bool one = resultType >= 5 && resultType <= 8;
  const bool two = resultType == 7 || resultType == 8;
  if ((one && (variable0 < 0 || variable0 >= nb)) || (two && (variable1 < 0 || variable1 >= nb))) {
    err = kInputValueOutOfRange;
    return kNaN;
  }
  // The first -1 means that no record is left out; InPointFuncInternalImpl passes its excluded
  // record in the same place.
  const int code = InPointFuncInternal(s, request, xy, -1, -1);
  err = code;
  // Too few neighbours or too little weight is an ordinary gap in the surface, so the caller is
  // told kSuccess and can go on to the next location.
  if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall) {
    err = kSuccess;
    return kNaN;
  }
  if (code == kLargeConditionNumber) {
    err = kSuccess;
    // For kind 9 the large number is itself the answer, so control continues to the final switch;
    // other kinds have no usable value here.
    if (resultType != 9) return kNaN;
  } else if (code != kSuccess) {
    return kNaN;
  }
  const int i = variable0, k = variable1;
  switch (resultType) {
    case 0:
      // The local fit works on deviations from the mean computed in InitGWR2, so the mean is added
      // back. Data with mean 12 and a local value of -0.5 predict 11.5.
      return mean + s.localValue;
    case 3:
      return std::sqrt(sigma2 * s.predictionVarianceFactor);
    case 5:
      return s.coefficients[i];
    case 6:
      return std::isfinite(sigma2) ? std::sqrt(s.coefficientCovariance[i][i] * sigma2) : kNaN;
    case 7:
      return std::isfinite(sigma2) ? s.coefficientCovariance[i][k] * sigma2 : kNaN;
    case 8: {
      const double c = s.coefficientCovariance[i][k];
      // The correlation is the covariance over the root of the two variances, and sigma2 cancels
      // out of it, so it works even while sigma2 is NaN. A covariance of -2 with variances 4 and 4
      // gives -0.5. When rounding makes the ratio reach or pass 1 in size, the sign alone is
      // returned, and 0 over 0 becomes 0. A NaN operand passes through the division.
      const double d = std::sqrt(s.coefficientCovariance[k][k] * s.coefficientCovariance[i][i]);
      if (std::fabs(c) < d || std::isnan(c) || std::isnan(d)) return c / d;
      return c < 0.0 ? -1.0 : (c == 0.0 ? 0.0 : 1.0);
    }
    case 10:
      return s.localR2;
    default:
      return s.conditionNumber;
  }
}

// Prediction with one record optionally left out. Unlike InPointFunc it returns every code from
// the fit unchanged, so the caller must deal with sparse neighbourhoods itself, and value is
// written only on success.
QE_GWR2_TEMPLATE
int QE_GWR2::InPointFuncInternalImpl(sb_ns::BaseClassStatus* status, const double* xy, double& value,
                                     int64_t excluded) {
  if (basis == nullptr) return kSourceDatasetsProblem;
  Status& s = StatusOf(status);
  const int code = InPointFuncInternal(s, kRequestLocalValue, xy, excluded, -1);
  if (code != kSuccess) return code;
  // A fit may report success and still overflow; an infinite or NaN local value is turned into an
  // error before the mean is added.
  if (!std::isfinite(s.localValue)) return kInternalResultOutOfRange;
  value = mean + s.localValue;
  return kSuccess;
}

// Only records the wish on the status object, so it applies to that status and not to the model or
// to other statuses.
QE_GWR2_TEMPLATE
bool QE_GWR2::CalculateNeighboursWeights(sb_ns::BaseClassStatus* status, bool on) {
  StatusOf(status).computeInfluence = on;
  return true;
}

// Rewinds the walk over the neighbours left in the status and adds up their absolute influences,
// which NextNeighbourWeight divides by. It must therefore run before the first NextNeighbourWeight
// call for each new set of neighbours. It returns how many entries the walk will give.
QE_GWR2_TEMPLATE
int32_t QE_GWR2::SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int) {
  Status& s = StatusOf(status);
  double sum = 0.0;
  for (const auto& e : s.neighbours) sum += std::fabs(e.influence);
  s.influenceSum = sum;
  s.cursor = 0;
  return static_cast<int32_t>(s.neighbours.size());
}

// The influence written to weight keeps its sign, while the return value is its share of the
// absolute total. Influences 0.6, -0.2 and 0.2 total 1.0, so the second call writes -0.2 and
// returns 0.2. Each output pointer may be null.
QE_GWR2_TEMPLATE
double QE_GWR2::NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                                    int32_t* sourceId) {
  Status& s = StatusOf(status);
  if (s.cursor < 0 || static_cast<size_t>(s.cursor) >= s.neighbours.size()) {
    // Past the entries: nothing to read.
    if (weight != nullptr) *weight = kNaN;
    if (record != nullptr) *record = -1;
    if (sourceId != nullptr) *sourceId = -1;
    return kNaN;
  }
  const auto& e = s.neighbours[static_cast<size_t>(s.cursor++)];
  if (weight != nullptr) *weight = e.influence;
  if (record != nullptr) *record = e.record;
  if (sourceId != nullptr) {
    // The source id stays -1 if the data has no such field or the field cannot be read.
    int32_t id = -1;
    if (data != nullptr && data->IsField(gwr2_detail::Field::kSourceId) &&
        !data->GetField(e.record, gwr2_detail::Field::kSourceId, &id, 0)) {
      id = -1;
    }
    *sourceId = id;
  }
  // A total of 0 occurs when all influences are 0; the share is then 0 rather than 0 divided by 0.
  return s.influenceSum > 0.0 ? std::fabs(e.influence) / s.influenceSum : 0.0;
}

// ---- ranges and samples ------------------------------------------------------------------------

QE_GWR2_TEMPLATE
int QE_GWR2::GetMinMax(double* min, double* max) {
  if (min == nullptr && max == nullptr) return kSuccess;
  // Only predictions and their standard errors take their range from the data; the other kinds
  // have fixed bounds. Either output may be null and is then skipped.
  if (resultType == 0 || resultType == 3) {
    if (modificator == nullptr) return kSourceDatasetsProblem;
    try {
      StatisticsMap request;
      if (resultType == 0) {
        // The keys name the statistics wanted; the zeros are placeholders that the sampling call
        // fills in.
        request[statistic_names::kMin] = 0.0;
        request[statistic_names::kMax] = 0.0;
      } else {
        request[statistic_names::kStddev] = 0.0;
      }
      const DataModificatorValues source(modificator);
      // The whole 64-bit count of values.
      const int code = SampleStatisticsNoStatus(request, source, 0, modificator->GetnRecords());
      if (code != kSuccess) return code;
      if (resultType == 0) {
        if (min != nullptr) *min = request[statistic_names::kMin];
        if (max != nullptr) *max = request[statistic_names::kMax];
      } else {
        // The standard error is shown from 0 up to the standard deviation of the values
        // themselves.
        if (min != nullptr) *min = 0.0;
        if (max != nullptr) *max = request[statistic_names::kStddev];
      }
      return kSuccess;
    } catch (...) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
  }
  // Kinds without a natural bound, such as coefficients and covariances, keep the whole double
  // range. Standard errors of coefficients get only the lower bound 0.
  double lo = -DBL_MAX, hi = DBL_MAX;
  switch (resultType) {
    case 6:
      lo = 0.0;
      break;
    case 8:
      lo = -1.0;
      hi = 1.0;
      break;
    case 9:
      lo = 1.0;
      hi = maxConditionNumberLimit;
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

QE_GWR2_TEMPLATE
int QE_GWR2::QueryOriginalDataBox(double (*const box)[2]) const {
  // The query fills a local box, so the caller's box stays unchanged when there is no data or the
  // query fails.
  double own[2][2];
  if (data == nullptr || !data->QueryBox(own)) return kUnspecifiedError;
  box[0][0] = own[0][0];
  box[0][1] = own[0][1];
  box[1][0] = own[1][0];
  box[1][1] = own[1][1];
  return kSuccess;
}

QE_GWR2_TEMPLATE
int QE_GWR2::FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) {
  // Kinds other than the prediction have no measured counterpart, so their samples come from
  // evaluating this model over the data's extent. Predictions use the modified data values
  // instead, which needs no fit.
  if (resultType != 0) {
    double box[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    QueryOriginalDataBox(box);
    return QueryAreaData2(samples, box, this, 1024, cancel);
  }
  if (modificator == nullptr) return kSourceDatasetsProblem;
  try {
    StatisticsMap request;
    request[statistic_names::kMin] = 0.0;
    request[statistic_names::kMax] = 0.0;
    const DataModificatorValues source(modificator);
    const int64_t count = modificator->GetnRecords();
    if (const int code = SampleSummaryStatistics(request, &cancel, source, 0, count); code != kSuccess) return code;
    // The view decides how many samples there are, given the wanted n, the record count and the
    // value range, so samples is sized from view.size and not from n.
    const SampledValueView view(n, static_cast<uint64_t>(count), &source, request[statistic_names::kMin],
                                request[statistic_names::kMax]);
    samples.resize(static_cast<size_t>(view.size));
    for (uint64_t i = 0; i < view.size; ++i) samples[static_cast<size_t>(i)] = view.GetValue(i);
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

// ---- state ------------------------------------------------------------------------------------------

QE_GWR2_TEMPLATE
int QE_GWR2::getCurState(unsigned char (&digest)[16]) const {
  // The digest runs over the same stream function that saves and loads, so a setting added there
  // becomes part of the state identity too. The cast is needed because that function also has a
  // reading mode, and its members are assigned only in that mode.
  return MakeMD5(digest, const_cast<GWR2&>(*this), &GWR2::StreamSaverCheckVersionFunction);
}

// The data digest, the modificator's state keeper and the digest again;
// on read the stored ones are passed over, never compared.
QE_GWR2_TEMPLATE
int QE_GWR2::ModifierState(StreamCursor* cursor, uint32_t* size, int mode, const uint8_t* digestIn) {
  // A null cursor leaves both flags false: nothing is transferred and only size is counted.
  const bool writing = cursor != nullptr && (mode & kStreamWrite) != 0;
  const bool readingOnly = cursor != nullptr && (mode & kStreamRead) != 0 && !writing;
  uint8_t digest[16];
  // The digest is copied because a read may overwrite it, while digestIn belongs to the caller.
  for (int i = 0; i < 16; ++i) digest[i] = digestIn[i];
  if (SaveLoadDigest(digest, cursor, size, mode) != kSuccess) return kStreamMismatch;
  StreamSaverKeeper keeper;
  try {
    if (modificator != nullptr) modificator->AddState(&keeper);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  // A read never changes the modificator. Its current state is measured with a null cursor, and
  // that many bytes are claimed and skipped. The stream can thus be followed only if the present
  // modificator has a state of the same length as the stored one.
  if (readingOnly) {
    uint32_t length = 0;
    if (const int code = keeper.SaveLoad(nullptr, &length, kStreamWrite); code != kSuccess) return code;
    if (cursor->Claim(length, mode) == nullptr) return kStreamMismatch;
    if (size != nullptr) *size += length;
  } else if (const int code = keeper.SaveLoad(cursor, size, mode); code != kSuccess) {
    return code;
  }
  if (SaveLoadDigest(digest, cursor, size, mode) != kSuccess) return kStreamMismatch;
  return kSuccess;
}

// One pass serves sizing, writing and reading, so the order of the calls is the stream format. Any
// change of order or of a condition needs a new kStateVersion. The basis, mean and bandwidth are
// not stored; InitGWR2 has to rebuild them after a read.
QE_GWR2_TEMPLATE
int QE_GWR2::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode) {
  try {
    if (!SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
    if (!SaveLoadCheckInt32(kStateVersion, cursor, size, mode)) return kStreamMismatch;
    uint8_t digest[16] = {};
    // The data is hashed only when bytes are really written. Sizing needs just the length, and a
    // read skips the digests, so zeros do for both.
    if (cursor != nullptr && (mode & kStreamWrite) != 0 && data != nullptr) {
      if (const int code = data->QueryMD5(digest, true); code != kSuccess) return code;
    }
    if (const int code = ModifierState(cursor, size, mode, digest); code != kSuccess) return code;
    const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
    // Fields travel through locals, so a stream that breaks off among them leaves these members as
    // they were.
    uint8_t reported = reportMeasured ? 1 : 0, useLimit = useConditionNumberLimit ? 1 : 0;
    uint8_t useError = useErrorNumberLimit ? 1 : 0;
    double maxLimit = maxConditionNumberLimit, limit = conditionNumberLimit, cutting = cuttingProportion;
    double parameter = weightParameter, errorLimit = errorNumberLimit;
    int32_t p = power, kernel = weightFunction, kind = resultType, v0 = variable0, v1 = variable1;
    if (SaveLoadByte(reported, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadDouble(maxLimit, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadByte(useLimit, cursor, size, mode) != kSuccess) return kStreamMismatch;
    // The flag byte comes first and decides whether its value follows, on reading as on writing.
    // With useLimit 0 the cutting proportion comes directly after the byte.
    if (useLimit != 0 && SaveLoadDouble(limit, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadDouble(cutting, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadInt32(p, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (const int code = neighborFinder.CheckChange(cursor, size, mode); code != kSuccess) return code;
    if (SaveLoadInt32(kernel, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (kernel != 6 && SaveLoadDouble(parameter, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadInt32(kind, cursor, size, mode) != kSuccess) return kStreamMismatch;
    // The variable indexes are stored only for the kinds that use them, by the same ranges that
    // InPointFunc checks: kind 5 stores one, kind 8 stores two.
    if (kind >= 5 && kind <= 8 && SaveLoadInt32(v0, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if ((kind == 7 || kind == 8) && SaveLoadInt32(v1, cursor, size, mode) != kSuccess) return kStreamMismatch;
    // The error-number limit changes predictions, so it names the state too.
    if (SaveLoadByte(useError, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (useError != 0 && SaveLoadDouble(errorLimit, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (reading) {
      reportMeasured = reported != 0;
      maxConditionNumberLimit = maxLimit;
      useConditionNumberLimit = useLimit != 0;
      // The setter is used so that the logarithm follows the loaded limit. With the flag off the
      // previous limit stays in place.
      if (useConditionNumberLimit) SetConditionNumberLimit(limit);
      cuttingProportion = cutting;
      power = p;
      // The kernel is assigned directly, because SetWeightFunction would also rewrite the search
      // mode of a finder whose settings have just gone through CheckChange.
      weightFunction = static_cast<eWeightFunctionID>(kernel);
      weightParameter = kernel == 6 ? 0.0 : parameter;
      resultType = kind;
      if (kind >= 5 && kind <= 8) variable0 = v0;
      if (kind == 7 || kind == 8) variable1 = v1;
      useErrorNumberLimit = useError != 0;
      if (useErrorNumberLimit) errorNumberLimit = errorLimit;
    }
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

// A smaller stream with its own tag and version: the fit settings without the result kind, the
// variables, the reporting flag or the maximum limit. Field order differs from the state stream,
// and the kernel parameter is present for kernel 6 as well, so the two formats cannot be
// exchanged.
QE_GWR2_TEMPLATE
int QE_GWR2::Parameters(StreamCursor* cursor, uint32_t* size, int mode) {
  try {
    if (!SaveLoadTag(kParametersTag, cursor, size, mode)) return kStreamMismatch;
    if (!SaveLoadCheckInt32(kParametersVersion, cursor, size, mode)) return kStreamMismatch;
    uint8_t digest[16] = {};
    if (cursor != nullptr && (mode & kStreamWrite) != 0 && data != nullptr) {
      if (const int code = data->QueryMD5(digest, true); code != kSuccess) return code;
    }
    if (const int code = ModifierState(cursor, size, mode, digest); code != kSuccess) return code;
    const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
    uint8_t useLimit = useConditionNumberLimit ? 1 : 0, useError = useErrorNumberLimit ? 1 : 0;
    double limit = conditionNumberLimit, errorLimit = errorNumberLimit, cutting = cuttingProportion;
    double parameter = weightParameter;
    int32_t p = power, kernel = weightFunction;
    if (SaveLoadInt32(p, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadByte(useLimit, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (useLimit != 0 && SaveLoadDouble(limit, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadByte(useError, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (useError != 0 && SaveLoadDouble(errorLimit, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadDouble(cutting, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadInt32(kernel, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadDouble(parameter, cursor, size, mode) != kSuccess) return kStreamMismatch;
    // The finder comes last, and its code is the result of the whole call; the members below are
    // assigned only if it and all earlier fields succeeded.
    const int code = neighborFinder.CheckChange(cursor, size, mode);
    if (code == kSuccess && reading) {
      power = p;
      useConditionNumberLimit = useLimit != 0;
      if (useConditionNumberLimit) SetConditionNumberLimit(limit);
      useErrorNumberLimit = useError != 0;
      if (useErrorNumberLimit) errorNumberLimit = errorLimit;
      cuttingProportion = cutting;
      weightFunction = static_cast<eWeightFunctionID>(kernel);
      weightParameter = parameter;
    }
    return code;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
