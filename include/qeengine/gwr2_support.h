// qe_ns::GWR2Support: the host's record of second-generation regression
// settings, and FillParametersCV, which turns a bandwidth into the kernel
// parameter and the neighbour search a candidate model of the bandwidth
// search uses. The library reads none of the members; they are plain
// values and borrowed pointers, copied member-wise.
#pragma once

#include <cstdint>

#include "qeengine/cache_array.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/weight_function_id.h"

namespace qe_ns {

template <class Data>
class QE_EXPORT GWR2Support {
 public:
  // 0: the host's search unchanged; 2: a smoothed search; 1 and any other
  // value: a plain search.
  enum OptimizeNSPType : int32_t { eGivenSearch = 0, ePlainSearch = 1, eSmoothedSearch = 2 };

  void SetCacheArray(gs_ns::CacheArray* cache) { cacheArray = cache; }
  void SetData(Data* d) { data = d; }
  void SetPower(int p) { power = p; }
  void UseNeighborhood(bool use) { useNeighborhood = use; }
  void SetNSP(const NeighboursSearchParam& p) { nsp = p; }

  // The kernel parameter (h / 3 for kernel 1, h / sqrt 3 for kernel 2, else
  // h) and the search of a candidate of bandwidth h: the given one (type 0;
  // given must not be null), or a circle of radius 1.25 h (kernels 1, 9),
  // 1.125 h (2, 10) or h, with at most 1000 neighbours, at least 10 when the
  // condition-number limit is not in use (plain search), or smoothed by
  // 0.2, 0.1 or 0.5 (kernel 8).
  static void FillParametersCV(double& weightParameter, NeighboursSearchParam& nsp, bool useConditionNumberLimit,
                               eWeightFunctionID weightFunction, OptimizeNSPType type,
                               const NeighboursSearchParam* given, double h);

  gs_ns::CacheArray* cacheArray = nullptr;
  Data* data = nullptr;
  int32_t power = 0;
  bool useNeighborhood = false;
  NeighboursSearchParam nsp{};
};

extern template class GWR2Support<DataStorage2D>;

class QE_EXPORT GWR2Support2D final : public GWR2Support<DataStorage2D> {};

}  // namespace qe_ns
