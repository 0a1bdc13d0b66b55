// qe_ns::GWR2OptimizeConditionNumber: for a fixed kernel and search of the
// second-generation regression, the condition-number limit that minimises
// the penalised leave-one-out error (records above the limit charged the
// failure penalty), from one CalculateCV pass of a model at the maximal
// limit. The result is memoised in the process-wide result cache under the
// data digest, the modificator's state and every setting. Borrows the data
// set, modificator and cache array; used by one thread.
#pragma once

#include <cstdint>

#include "qeengine/cache_array.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/gwr2_2d.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/weight_function_id.h"

namespace qe_ns {

class DataModificator;

template <class Model>
class QE_EXPORT GWR2OptimizeConditionNumber {
 public:
  void SetCacheArray(gs_ns::CacheArray* cache) { cacheArray = cache; }
  void SetData(DataStorage2D* d, const DataModificator* m) {
    data = d;
    modificator = m;
  }
  void SetPower(int p) { power = p; }
  void SetCuttingProportion(double v) { cuttingProportion = v; }
  void SetWeightFunction(eWeightFunctionID id, double parameter) {
    weightFunction = id;
    weightParameter = parameter;
  }
  void SetNSP(const NeighboursSearchParam& p) { nsp = p; }

  // The best limit (1.01 .. the model's maximal limit); written only on 0.
  // The digest's code, 2, 25, or the fit's or measure's code (not stored).
  int Optimize(double& limit, const volatile int32_t* cancel);

  gs_ns::CacheArray* cacheArray = nullptr;
  DataStorage2D* data = nullptr;
  const DataModificator* modificator = nullptr;
  int32_t power = 0;
  double cuttingProportion = 0.05;
  eWeightFunctionID weightFunction = static_cast<eWeightFunctionID>(0);
  double weightParameter = 0.0;
  NeighboursSearchParam nsp{};
};

extern template class GWR2OptimizeConditionNumber<GWR22D>;

class QE_EXPORT GWR2OptimizeConditionNumber2D final : public GWR2OptimizeConditionNumber<GWR22D> {};

}  // namespace qe_ns
