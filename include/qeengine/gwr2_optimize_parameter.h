// qe_ns::GWR2OptimizeParameter: the bandwidth of the second-generation
// regression that minimises a leave-one-out measure, optionally with the
// best condition-number limit, searched on a logarithmic grid of ln h
// between two bounds. Every candidate configures a temporary model through
// its setters; the outcome (an OptimumParameters record) is memoised in the
// process-wide result cache under the data digest, the modificator's state
// and every setting.
//
// A candidate whose model cannot be fitted or measured scores NaN and is
// never chosen; 2 and 25 stop the search. Ties go to the larger bandwidth.
// The optimiser borrows the data set, modificator and cache array; it is
// used by one thread (its candidates run on the worker pool).
#pragma once

#include <cstdint>

#include "qeengine/cache_array.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/gwr2_2d.h"
#include "qeengine/gwr2_support.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

class DataModificator;
class WorkerPool;

template <class Model>
class QE_EXPORT GWR2OptimizeParameter {
 public:
  using NSPType = GWR2Support<DataStorage2D>::OptimizeNSPType;

  struct OptimumParameters {
    double lowerBound;
    double upperBound;
    double logBandwidth;
    double cv;
    double weightParameter;
    NeighboursSearchParam nsp;
    double conditionNumberLimit;
    uint32_t nCVRecords;
    uint32_t nValid;

    // "OptimumParameters", int32 version 5, then 112 bytes of fields; 29
    // for another tag or version.
    int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode);
  };
  static constexpr const char* kOptimumTag = "OptimumParameters";
  static constexpr int32_t kOptimumVersion = 5;

  void SetCacheArray(gs_ns::CacheArray* cache) { cacheArray = cache; }
  void SetData(DataStorage2D* d, const DataModificator* m) {
    data = d;
    modificator = m;
  }
  void SetPower(int p) { power = p; }
  void UseConditionNumberLimit(bool use) { useConditionNumberLimit = use; }
  void OptimizeConditionNumberLimit(bool optimise) { optimizeConditionNumberLimit = optimise; }
  void SetConditionNumberLimit(double v) { conditionNumberLimit = v; }
  void SetCuttingProportion(double v) { cuttingProportion = v; }
  void SetWeightFunction(eWeightFunctionID id) { weightFunction = id; }
  void OptimizeNSP(NSPType type) { nspType = type; }
  void SetNSP(const NeighboursSearchParam& p) { nsp = p; }

  // Searches ln h in [lower, upper]. 0 with found and optimum (found false:
  // no candidate scored a finite value; optimum then holds the bounds, NaN
  // and zeros); the digest's code; 2; 25; the first candidate's code 2 or
  // 25. optimum's bounds are always the ones passed.
  int Optimize(bool& found, OptimumParameters& optimum, double lower, double upper, const volatile int32_t& cancel);
  int Optimize(bool& found, OptimumParameters& optimum, double lower, double upper, const volatile int32_t& cancel,
               WorkerPool& pool);

  // Scores one candidate (owner: the optimiser): cv NaN when it cannot be
  // fitted or measured; 2 and 25 returned.
  static int CalculateCV(double& cv, OptimumParameters& parameters, double logBandwidth, void* owner,
                         const volatile int32_t* cancel);

  gs_ns::CacheArray* cacheArray = nullptr;
  DataStorage2D* data = nullptr;
  const DataModificator* modificator = nullptr;
  int32_t power = 0;
  bool useConditionNumberLimit = true;
  bool optimizeConditionNumberLimit = true;
  double conditionNumberLimit = 30.0;
  double cuttingProportion = 0.05;
  eWeightFunctionID weightFunction = static_cast<eWeightFunctionID>(0);
  NSPType nspType = static_cast<NSPType>(0);
  NeighboursSearchParam nsp{};

 private:
  int Run(bool& found, OptimumParameters& optimum, double lower, double upper, const volatile int32_t& cancel,
          WorkerPool* pool);
};

extern template class GWR2OptimizeParameter<GWR22D>;

class QE_EXPORT GWR2OptimizeParameter2D final : public GWR2OptimizeParameter<GWR22D> {};

}  // namespace qe_ns
