// The bandwidth search of the second-generation regression: one candidate
// scored by a temporary model, the grid search over ln h, and the memoised
// optimum record.
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "framework/neighbours_search_param.h"
#include "qeengine/data_modificator.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/memoised_call.h"
#include "runtime/result_codes.h"
#include "runtime/status_cache_query.h"

#include "models/deterministic/log_grid_search.h"
#include "qeengine/gwr2_optimize_parameter.h"
#include "qeengine/gwr2_support.h"

namespace qe_ns {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cast is unchecked and relies on finder 0 of the model being a ConfigurableNeighbourFinder.
void SetSearch(GWR22D& model, const NeighboursSearchParam& p) {
  static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p);
}

}  // namespace

// ---- the optimum record --------------------------------------------------------------------

template <class Model>
int GWR2OptimizeParameter<Model>::OptimumParameters::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  // The order of these calls is the format of the cached record; a changed field or order needs a
  // new kOptimumVersion. The doubles are read straight into the record, so a stream that breaks
  // off can leave it partly filled.
  if (!SaveLoadTag(kOptimumTag, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(kOptimumVersion, cursor, size, mode)) return kStreamMismatch;
  for (double* v : {&lowerBound, &upperBound, &logBandwidth, &cv, &weightParameter}) {
    if (SaveLoadDouble(*v, cursor, size, mode) != kSuccess) return kStreamMismatch;
  }
  if (SaveLoadNeighboursSearchParam(nsp, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (SaveLoadDouble(conditionNumberLimit, cursor, size, mode) != kSuccess) return kStreamMismatch;
  // The counts are unsigned but travel as 32-bit signed integers, and they are copied back only on
  // a read.
  auto records = static_cast<int32_t>(nCVRecords), valid = static_cast<int32_t>(nValid);
  if (SaveLoadInt32(records, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (SaveLoadInt32(valid, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (cursor != nullptr && (mode & kStreamRead) != 0) {
    nCVRecords = static_cast<uint32_t>(records);
    nValid = static_cast<uint32_t>(valid);
  }
  return kSuccess;
}

// ---- scoring one bandwidth -----------------------------------------------------------------

template <class Model>
int GWR2OptimizeParameter<Model>::CalculateCV(double& cv, OptimumParameters& parameters, double logBandwidth,
                                              void* owner, const volatile int32_t* cancel) {
  const int32_t never = 0;
  const volatile int32_t& flag = cancel != nullptr ? *cancel : never;
  // The owner pointer is the search object that Run hands to LogGridSearch as this. It is only
  // read here, and each candidate gets a model of its own.
  const auto& self = *static_cast<const GWR2OptimizeParameter*>(owner);
  // NaN is set first, so each path that gives up on this candidate leaves it without a score.
  cv = kNaN;
  parameters.logBandwidth = logBandwidth;
  // The grid runs over ln h, so the bandwidth is the exponential: 0 means 1, and ln 50 means 50.
  // The caller's search parameters are passed on only for nspType 0.
  GWR2Support<DataStorage2D>::FillParametersCV(parameters.weightParameter, parameters.nsp,
                                               self.useConditionNumberLimit, self.weightFunction, self.nspType,
                                               self.nspType == 0 ? &self.nsp : nullptr, std::exp(logBandwidth));
  std::unique_ptr<Model> model;
  try {
    model = std::make_unique<Model>();
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  model->SetCacheArray(self.cacheArray);
  model->SetData(self.data, self.modificator);
  model->SetPower(self.power);
  const bool optimiseLimit = self.useConditionNumberLimit && self.optimizeConditionNumberLimit;
  if (optimiseLimit) {
    model->SetMaxConditionNumberLimit();
  } else {
    model->UseConditionNumberLimit(self.useConditionNumberLimit);
    if (self.useConditionNumberLimit) model->SetConditionNumberLimit(self.conditionNumberLimit);
  }
  model->SetCuttingProportion(self.cuttingProportion);
  model->UseErrorNumberLimit(false);
  SetSearch(*model, parameters.nsp);
  // After the search: the kernel decides the finder's search mode.
  model->SetWeightFunction(self.weightFunction, parameters.weightParameter);
  int code = model->InitGWR2(flag);
  // Only lack of memory and cancellation end the whole search; other codes concern this bandwidth
  // alone.
  if (code == kNotEnoughMemory || code == kCancelled) return code;
  // A bandwidth the model cannot be fitted with only scores NaN.
  if (code != kSuccess) return kSuccess;
  double measure = kNaN;
  // There are three ways to score. Without a limit and with a nonzero power, CalculateCVAll is
  // used and the process record count stands as nValid. When the limit is to be optimised and the
  // power is not 0, CalculateCV returns the best limit along with the score. The remaining cases
  // use CalculateCVFixed, which gives its own valid count.
  if (!self.useConditionNumberLimit && self.power != 0) {
    code = model->CalculateCVAll(measure, &flag);
    parameters.conditionNumberLimit = kNaN;
    parameters.nValid = model->GetnProcessRecords();
  } else if (optimiseLimit && self.power != 0) {
    uint32_t valid = 0;
    double limit = kNaN;
    code = model->CalculateCV(measure, limit, valid, &flag);
    parameters.conditionNumberLimit = limit;
    parameters.nValid = valid;
  } else {
    uint32_t valid = 0;
    code = model->CalculateCVFixed(measure, valid, &flag);
    parameters.nValid = valid;
    parameters.conditionNumberLimit = self.conditionNumberLimit;
  }
  // The record keeps the measure even if the code below rejects it, while cv, the value the grid
  // search compares, stays NaN then.
  parameters.cv = measure;
  if (code == kNotEnoughMemory || code == kCancelled) return code;
  if (code != kSuccess) return kSuccess;
  parameters.nCVRecords = model->GetnProcessRecords();
  cv = measure;
  return kSuccess;
}

namespace {

// Adapts CalculateCV to the callback form of LogGridSearch, which passes the cancel flag by
// reference and the owner as an untyped pointer.
template <class Model>
int ScoreLogBandwidth(double& value, typename GWR2OptimizeParameter<Model>::OptimumParameters& result,
                      double parameter, void* owner, const volatile int32_t& cancel) {
  return GWR2OptimizeParameter<Model>::CalculateCV(value, result, parameter, owner, &cancel);
}

// AddValue takes a plain function pointer, which a member function is not, so this forwards to the
// record's own SaveLoad.
template <class Record>
int SaveLoadRecord(Record& record, StreamCursor* cursor, uint32_t* size, int mode) {
  return record.SaveLoad(cursor, size, mode);
}

}  // namespace

// ---- the bandwidth search ---------------------------------------------------------------------

template <class Model>
int GWR2OptimizeParameter<Model>::Optimize(bool& found, OptimumParameters& optimum, double lower, double upper,
                                           const volatile int32_t& cancel) {
  // A null pool tells Run that there are no worker threads to hand to the grid search.
  return Run(found, optimum, lower, upper, cancel, nullptr);
}

template <class Model>
int GWR2OptimizeParameter<Model>::Optimize(bool& found, OptimumParameters& optimum, double lower, double upper,
                                           const volatile int32_t& cancel, WorkerPool& pool) {
  return Run(found, optimum, lower, upper, cancel, &pool);
}

// Looks the search up in the cache, runs the grid search on a miss and stores the outcome. On a
// plain failure found is false and optimum holds only the bounds and empty values.
template <class Model>
int GWR2OptimizeParameter<Model>::Run(bool& found, OptimumParameters& optimum, double lower, double upper,
                                      const volatile int32_t& cancel, WorkerPool* pool) {
  if (data == nullptr) return kSourceDatasetsProblem;
  uint8_t digest[16];
  if (const int code = data->QueryMD5(digest, true); code != kSuccess) return code;
  // The cache stores found as a byte through SaveLoadByte, so it is kept beside the bool and
  // converted at both ends.
  uint8_t foundByte = 0;
  std::optional<StatusCacheQuery> query;
  try {
    query.emplace(cacheArray, kGwr2OptimizeParameter.keep_count);
    AddMemoisedOperation(*query, kGwr2OptimizeParameter);
    StreamSaverKeeper& in = query->Input();
    in.AddDigest(digest);
    // Another transform of the same data is another search.
    if (modificator != nullptr) modificator->AddState(&in);
    in.AddInt32(static_cast<uint32_t>(power));
    in.AddByte(useConditionNumberLimit ? 1 : 0);
    if (useConditionNumberLimit) {
      in.AddByte(optimizeConditionNumberLimit ? 1 : 0);
      if (!optimizeConditionNumberLimit) in.AddDouble(conditionNumberLimit);
    }
    in.AddDouble(cuttingProportion);
    in.AddInt32(static_cast<uint32_t>(weightFunction));
    in.AddInt32(static_cast<uint32_t>(nspType));
    // The caller's search parameters are in the key only for nspType 0, as CalculateCV ignores
    // them for the other types. The kernel parameter is absent because it is what the search
    // determines.
    if (nspType == 0) {
      in.AddValue(&nsp, &SaveLoadNeighboursSearchParam);
    }
    // The bounds belong to the key, since the same data searched over another interval can have
    // another optimum.
    in.AddDouble(lower);
    in.AddDouble(upper);
    query->Output().AddValue(&foundByte, &SaveLoadByte);
    // The caller's optimum is bound directly, so a hit in Lookup fills it and only found remains
    // to be set.
    query->Output().AddValue(&optimum, &SaveLoadRecord<OptimumParameters>);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  StatusCacheKeyLock guard;
  if (!query->Lookup(guard)) return kNotEnoughMemory;
  if (query->Found()) {
    found = foundByte != 0;
    return kSuccess;
  }
  // A result never carries another caller's fields.
  optimum = OptimumParameters{lower, upper, kNaN, kNaN, kNaN, NeighboursSearchParam{}, kNaN, 0, 0};
  found = false;
  LogGridSearch<OptimumParameters> search(this, &ScoreLogBandwidth<Model>);
  // An error or a cancellation leaves before Store, so an unfinished search is not cached.
  if (const int code = search.Run(lower, upper, kLogGridFineStep, kLogGridCoarseStep, cancel, pool);
      code != kSuccess) {
    return code;
  }
  // Finding no usable bandwidth is still a success: found stays false, the scores stay NaN, and
  // this outcome is stored too, which spares repeating a hopeless search.
  if (search.Found()) {
    optimum = search.BestResult();
    found = true;
  }
  // BestResult replaced the whole record, and CalculateCV does not fill the bounds, so they are
  // written again before storing.
  optimum.lowerBound = lower;
  optimum.upperBound = upper;
  // The byte must be set before Store, which reads it through the pointer given above.
  foundByte = found ? 1 : 0;
  if (!query->Store()) return kNotEnoughMemory;
  return kSuccess;
}

template class GWR2OptimizeParameter<GWR22D>;

}  // namespace qe_ns
