// The settings of one candidate of the bandwidth search.
#include "qeengine/gwr2_support.h"

namespace qe_ns {
namespace {

// Radius of a candidate's search in bandwidths, and its smoothing factor.
double RadiusFactor(int id) {
  if (id == 1 || id == 9) return 1.25;
  if (id == 2 || id == 10) return 1.125;
  return 1.0;
}

double SmoothingFactor(int id) {
  if (id == 1 || id == 9) return 0.2;
  if (id == 2 || id == 10) return 0.1;
  if (id == 8) return 0.5;
  return 0.0;
}

}  // namespace

// ---- candidate settings -------------------------------------------------------------------

template <class Data>
void GWR2Support<Data>::FillParametersCV(double& weightParameter, NeighboursSearchParam& nsp,
                                         bool useConditionNumberLimit, eWeightFunctionID weightFunction,
                                         OptimizeNSPType type, const NeighboursSearchParam* given, double h) {
  const int id = weightFunction;
  // For h = 3, id 1 gives 1.0, id 2 about 1.732 (h over the square root of 3), and other ids keep
  // 3.0. Ids 9 and 10 share the radius of 1 and 2 but not this scaling.
  weightParameter = id == 1 ? h / 3.0 : (id == 2 ? h * 0.5773502691896257 : h);
  // Here given must not be null; h then affects weightParameter alone.
  if (type == eGivenSearch) {
    nsp = *given;
    return;
  }
  // For h = 8, ids 1 and 9 search to 10, ids 2 and 10 to 9, the rest to 8.
  const double r = RadiusFactor(id) * h;
  nsp = NeighboursSearchParam{};
  nsp.a = r;
  nsp.b = r;
  nsp.angle = 0.0;
  nsp.maxNeighbours = 1000;
  nsp.sectorType = 0;
  nsp.searchMode = 2;
  if (type == eSmoothedSearch) {
    nsp.minNeighbours = 0;
    nsp.flags = 1;
    nsp.t = SmoothingFactor(id);
  } else {
    // Without a condition-number limit, ten neighbours are asked for instead.
    nsp.minNeighbours = useConditionNumberLimit ? 0 : 10;
    nsp.flags = 0;
    nsp.t = 0.0;
  }
}

template class GWR2Support<DataStorage2D>;

}  // namespace qe_ns
