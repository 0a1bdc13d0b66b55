// The condition-number limit search of the second-generation regression.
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

#include "qeengine/gwr2_optimize_condition_number.h"

namespace qe_ns {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ---- the condition-number limit ------------------------------------------------------------------

template <class Model>
int GWR2OptimizeConditionNumber<Model>::Optimize(double& limit, const volatile int32_t* cancel) {
  // A local zero stands in for a null cancel pointer, so the calls below can take a reference in
  // either case.
  const int32_t never = 0;
  const volatile int32_t& flag = cancel != nullptr ? *cancel : never;
  if (data == nullptr) return kSourceDatasetsProblem;
  uint8_t digest[16];
  if (const int code = data->QueryMD5(digest, true); code != kSuccess) return code;
  int32_t code = kSuccess;
  double best = kNaN;
  std::optional<StatusCacheQuery> query;
  try {
    query.emplace(cacheArray, kGwr2OptimizeConditionNumber.keep_count);
    AddMemoisedOperation(*query, kGwr2OptimizeConditionNumber);
    // Everything that can change the result has to enter the key. A setting left out would let one
    // search return the stored limit of another.
    StreamSaverKeeper& in = query->Input();
    in.AddDigest(digest);
    if (modificator != nullptr) modificator->AddState(&in);
    in.AddInt32(static_cast<uint32_t>(power));
    in.AddDouble(cuttingProportion);
    in.AddInt32(static_cast<uint32_t>(weightFunction));
    in.AddDouble(weightParameter);
    in.AddValue(&nsp, &SaveLoadNeighboursSearchParam);
    // The outputs are bound by reference: a hit fills code and best, and Store later saves
    // whatever they hold then.
    query->Output().AddInt32Ref(&code);
    query->Output().AddDoubleRef(&best);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  // The guard lives until return, so it spans the lookup, the fit and the store.
  StatusCacheKeyLock guard;
  if (!query->Lookup(guard)) return kNotEnoughMemory;
  if (query->Found()) {
    limit = best;
    return code;
  }
  std::unique_ptr<Model> model;
  try {
    model = std::make_unique<Model>();
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  model->SetCacheArray(cacheArray);
  model->SetData(data, modificator);
  model->SetPower(power);
  // The model starts from the largest limit, and CalculateCV looks for the best one under it.
  model->SetMaxConditionNumberLimit();
  model->SetCuttingProportion(cuttingProportion);
  model->UseErrorNumberLimit(false);
  model->SetWeightFunction(weightFunction, weightParameter);
  // After the kernel: the finder keeps the search mode of nsp.
  static_cast<ConfigurableNeighbourFinder*>(model->GetNeighborFinder(0))->SetParam(&nsp);
  // Failures and cancellation return before Store, so they are not remembered and the next call
  // tries again.
  if (const int fit = model->InitGWR2(flag); fit != kSuccess) return fit;
  double measure = kNaN;
  uint32_t valid = 0;
  if (const int measured = model->CalculateCV(measure, best, valid, &flag); measured != kSuccess) return measured;
  code = kSuccess;
  if (!query->Store()) return kNotEnoughMemory;
  // The caller's limit is written only on a hit or after a successful store.
  limit = best;
  return kSuccess;
}

// The template body is in this source file, so another model type needs its own instantiation line
// here.
template class GWR2OptimizeConditionNumber<GWR22D>;

}  // namespace qe_ns
