/*
 * Finds the bandwidth or neighbour count that gives a GWR2D model its best score, by scoring
 * candidates one at a time through a search object. Run picks the search: whole counts go to
 * NeighbourCountSearch, while bandwidths are searched as logarithms between limits that
 * BandwidthBounds takes from neighbour distances. Both searches call back through a small adapter
 * into PenaltyFunctionInternal, which builds and scores a fresh model per candidate. Running out
 * of memory and cancellation end the work, whereas a candidate that merely cannot be fitted is
 * left with a NaN score.
 */
#include "qeengine/gwr_optimize_parameter.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "models/deterministic/log_grid_search.h"
#include "models/deterministic/neighbour_count_search.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// No bandwidth range, or no candidate with a finite score.
constexpr int32_t kNoOptimum = 38;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Optimizer = GWROptimizeParameter<GWR2D>;

// The result is handed back still as a logarithm; Run applies exp once, to the winner.
int ScoreLogBandwidth(double& value, double& result, double parameter, void* owner, const volatile int32_t& cancel) {
  result = parameter;
  return static_cast<Optimizer*>(owner)->PenaltyFunctionInternal(value, parameter, cancel);
}

int ScoreCount(double& value, uint32_t& result, uint32_t count, void* owner, const volatile int32_t& cancel) {
  result = count;
  return static_cast<Optimizer*>(owner)->PenaltyFunctionInternal(value, static_cast<double>(count), cancel);
}

// A copy of the data set's locations with each run of consecutive records at
// exactly one location kept once, its tree built. 0, 2 or 25.
int DistinctLocations(DataStorage2D& data, std::unique_ptr<DataStorage2D>& out, const volatile int32_t& cancel) {
  out.reset(new (std::nothrow) DataStorage2D(false));
  if (out == nullptr) return kNotEnoughMemory;
  // A storage step reports only that it failed, so the flag is read afterwards to tell
  // cancellation from lack of memory.
  const auto failed = [&]() { return IsFlagRaised(&cancel) ? kCancelled : kNotEnoughMemory; };
  try {
    if (!out->Init(0, nullptr, nullptr)) return failed();
    double previous[2] = {kNaN, kNaN};
    const int64_t n = data.GetnRecords();
    for (int64_t i = 0; i < n; ++i) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      double point[2];
      if (!data.GetCoordinates(i, point, 0)) return failed();
      // Only the last kept location is compared, so the sequence P, P, Q, P is kept as P, Q, P.
      if (i > 0 && point[0] == previous[0] && point[1] == previous[1]) continue;
      previous[0] = point[0];
      previous[1] = point[1];
      const int64_t r = out->AddRecord(true);
      if (r < 0 || !out->SetCoordinates(r, point, 0)) return failed();
    }
    if (!out->BuildNodes(&cancel)) return failed();
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return failed();
  }
  return kSuccess;
}

}  // namespace

template <class Model>
GWROptimizeParameter<Model>::~GWROptimizeParameter() = default;

GWROptimizeParameter2D::~GWROptimizeParameter2D() = default;

// Scores one candidate, given as a neighbour count or as the logarithm of a bandwidth. The model
// is local to the call, so candidates scored on different workers share no model state. The value
// is NaN unless a score was computed.
template <class Model>
int GWROptimizeParameter<Model>::PenaltyFunctionInternal(double& value, double parameter,
                                                         const volatile int32_t& cancel) {
  value = kNaN;
  std::unique_ptr<Model> model(new (std::nothrow) Model);
  if (model == nullptr) return kNotEnoughMemory;
  double radius;
  int minimum, maximum;
  if (bandwidthSelection_ == eNeighbourCount) {
    // The count arrives as a double and is rounded to the nearest integer. Equal minimum and
    // maximum fix the neighbourhood size, and the NaN bandwidth makes the kernel adapt to each
    // location.
    const int n = static_cast<int>(std::floor(parameter + 0.5));
    model->SetWeightFunction(weightFunction_, kNaN);
    radius = 0.0;
    minimum = n;
    maximum = n;
  } else {
    const double h = std::exp(parameter);
    model->SetWeightFunction(weightFunction_, h);
    radius = h * kRadiusPerBandwidth;
    minimum = 0;
    maximum = kMaxNeighbours;
  }
  model->UseConditionNumberLimit(useConditionNumberLimit_);
  model->SetConditionNumberLimit(conditionNumberLimit_);
  model->SetCuttingProportion(cuttingProportion_);
  int code = model->InitGWR(data_, barrier_, radius, 0.0, minimum, maximum, cancel);
  if (code == kNotEnoughMemory || code == kCancelled) return code;
  // A candidate the model rejects is no error of the search: success with value still NaN marks it
  // as having no usable score.
  if (code != kSuccess) return kSuccess;
  double score = kNaN;
  if (optimizationCriterion_ == eAICc) {
    code = model->CalcualateErrorAndAICc(score, true, &cancel);
  } else {
    code = model->CalculateCV(score, &cancel);
  }
  if (code == kNotEnoughMemory || code == kCancelled) return code;
  if (code == kSuccess) value = score;
  return kSuccess;
}

// Derives the search range from the records themselves: the largest nearest-neighbour distance
// sets the lower limit and the largest k-th neighbour distance the upper one. The limits are
// written only on success.
template <class Model>
int GWROptimizeParameter<Model>::BandwidthBounds(const DataStorage2D& storage, double& lower, double& upper,
                                                 const volatile int32_t& cancel) {
  const int64_t n = storage.GetnRecords();
  // A record has at most n - 1 others. With a single record k is 0, the loop is skipped and the
  // result is kNoOptimum.
  const int64_t k = std::min<int64_t>(n - 1, kMaxNeighbours);
  double d1_max = 0.0, dk_max = 0.0;
  typename DataStorage2D::RecordPos pos;
  share_ns::DataTableStatus reader;
  storage.InitStatus(reader);
  for (int64_t i = 0; i < n && k > 0; ++i) {
    if (IsFlagRaised(&cancel)) return kCancelled;
    double point[2];
    bool read = false;
    try {
      read = storage.GetCoordinates(i, point, 0, reader);
    } catch (...) {
      std::feclearexcept(FE_ALL_EXCEPT);
    }
    // A record that cannot be read, or whose query returns nothing, is left out of both maxima.
    if (!read) continue;
    storage.InitQuery(pos, i, false, static_cast<const double*>(point), 1.0, 0.0, true, static_cast<int>(k), false);
    double d1 = 0.0;
    if (storage.NextRecord(pos, &d1, nullptr) < 0) continue;
    // The k-th nearest; with one neighbour the nearest itself. A query that
    // ends early keeps the last distance it gave.
    double dk = d1;
    for (int64_t j = 1; j < k; ++j) {
      double d = 0.0;
      if (storage.NextRecord(pos, &d, nullptr) < 0) break;
      dk = d;
    }
    d1_max = std::max(d1_max, d1);
    dk_max = std::max(dk_max, dk);
  }
  // Past this test lower is positive, which the logarithm taken in Run needs.
  if (!(d1_max > 0.0)) return kNoOptimum;
  // Roots are taken of the distances the query returned: maxima of 4 and 100 give limits of 2 and
  // 10 x 10 = 100.
  lower = std::sqrt(d1_max);
  upper = 10.0 * std::sqrt(dk_max);
  return kSuccess;
}

template <class Model>
int GWROptimizeParameter<Model>::Optimize(double& optimum, double&, const volatile int32_t* cancel) {
  return Run(optimum, cancel, nullptr);
}

template <class Model>
int GWROptimizeParameter<Model>::Optimize(double& optimum, double&, const volatile int32_t* cancel,
                                          WorkerPool& pool) {
  return Run(optimum, cancel, &pool);
}

// Common body of both Optimize overloads; a null pool means none was supplied. The optimum is
// assigned only when the search found one, so on any other code the caller's value is unchanged.
template <class Model>
int GWROptimizeParameter<Model>::Run(double& optimum, const volatile int32_t* cancel, WorkerPool* pool) {
  const int32_t never = 0;
  // The searches take the flag by reference, so a null pointer is replaced by a local that stays
  // 0.
  const volatile int32_t& flag = cancel != nullptr ? *cancel : never;
  const int64_t records = data_ == nullptr ? 0 : data_->GetnRecords();
  if (bandwidthSelection_ == eNeighbourCount) {
    // The minimum is taken in 64 bits before narrowing, so a large record count cannot wrap.
    const uint32_t max_n = static_cast<uint32_t>(std::min<int64_t>(records, kMaxNeighbours));
    if (max_n == 0) return kNoOptimum;
    NeighbourCountSearch search(this, &ScoreCount);
    if (const int code = search.Run(max_n, flag, pool); code != kSuccess) return code;
    if (!search.Found()) return kNoOptimum;
    optimum = static_cast<double>(search.BestResult());
    return kSuccess;
  }

  if (data_ == nullptr || records == 0) return kNoOptimum;
  std::unique_ptr<DataStorage2D> distinct;
  // Coincident records would contribute nearest distances of 0 and distort the limits, so these
  // are measured on a thinned copy. Candidates are still scored on the full data set.
  if (data_->GetnCoincident() > 0) {
    if (const int code = DistinctLocations(*data_, distinct, flag); code != kSuccess) return code;
  }
  double lower = 0.0, upper = 0.0;
  const int bounds = BandwidthBounds(distinct != nullptr ? *distinct : *data_, lower, upper, flag);
  // The copy serves the limits only and is freed before the long search begins.
  distinct.reset();
  if (bounds != kSuccess) return bounds;

  LogGridSearch<double> search(this, &ScoreLogBandwidth);
  // Steps of equal size in the logarithm are equal ratios of bandwidth. Limits of 2 and 100 become
  // about 0.693 and 4.605.
  if (const int code = search.Run(std::log(lower), std::log(upper), kLogGridFineStep, kLogGridCoarseStep, flag, pool);
      code != kSuccess) {
    return code;
  }
  if (!search.Found()) return kNoOptimum;
  optimum = std::exp(search.BestResult());
  return kSuccess;
}

template class GWROptimizeParameter<GWR2D>;

}  // namespace qe_ns
