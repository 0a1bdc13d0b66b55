// The empirical semivariograms and covariances a host hands to variogram
// fitting (qe_ns::KrigingVariography2D): one variogram per pair of variables,
// each a list of weighted points at lag vectors plus the observation at lag
// zero.
//
// The host builds and owns every object here; the library borrows a set for
// the duration of one fitting call, reads it only and keeps no pointer to it.
// A set must not change while a fit reads it; separate sets are independent.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/export.h"

namespace qe_ns {

struct EmpiricalVariogramPoint {
  double lagX = 0.0;  // the lag vector in map units
  double lagY = 0.0;
  double weight = 0.0;
  double value = 0.0;  // a semivariance or a covariance, by the variogram's mode
};

struct EmpiricalVariogram {
  std::vector<EmpiricalVariogramPoint> points;
  // The sample variance of the variable; read only for the variogram of a
  // variable with itself, where it scales the variable in the fit (it must
  // then be finite and positive).
  double variance = 0.0;
  // The observation at lag zero, visited after the listed points. A host that
  // does not want it in the fit gives it weight 0.
  EmpiricalVariogramPoint zeroLag;
};

struct VariablePair {
  int32_t first = 0;
  int32_t second = 0;
};

template <int Dimensions>
class Geostat2EmpiricalVariogramsBase;

// The set of variograms. Index k runs over modes, pairs and variograms alike
// (the three vectors have one entry per variogram). Limits: at most 4
// variables and 10 variograms, and every pair i <= j of the variables needs
// its variogram (given as (i, j) or (j, i)).
template <>
class QE_EXPORT Geostat2EmpiricalVariogramsBase<2> {
 public:
  Geostat2EmpiricalVariogramsBase();
  Geostat2EmpiricalVariogramsBase(const Geostat2EmpiricalVariogramsBase& other);
  Geostat2EmpiricalVariogramsBase& operator=(const Geostat2EmpiricalVariogramsBase& other);
  virtual ~Geostat2EmpiricalVariogramsBase();

  int32_t nVariables;
  // Per variogram: 0 when its values are covariances, any other value when
  // they are semivariances.
  std::vector<int32_t> modes;
  std::vector<VariablePair> pairs;
  // Borrowed from the host; never null in a set handed to a fit.
  std::vector<EmpiricalVariogram*> variograms;
};

}  // namespace qe_ns
